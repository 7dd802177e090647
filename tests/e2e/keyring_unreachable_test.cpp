// Run without any D-Bus session (ctest clears the variables): the store fails at once with its
// own message, and the PIN rules log it instead of crashing or hanging.
#include <chrono>

#include <gtest/gtest.h>

#include "config/pin_protection.h"
#include "support/platform/credential_store.h"
#include "test_support.h"

namespace pellora {
namespace {

TEST(KeyringUnreachable, FailsQuicklyWithTheStoresMessage) {
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    const auto start = std::chrono::steady_clock::now();
    test::LogCapture log;
    auto store = make_system_credential_store();
    AppConfiguration config;
    config.connection.last_ip = "192.168.0.10";
    config.connection.last_box_name = "scan01";

    store_pin(config, "192.168.0.10", "scan01", "1357", *store, get_logger());
    EXPECT_TRUE(log.contains(LogLevel::err, "Failed to save PIN to keyring: "));

    const PinRestoreResult restored = restore_pin(config, *store, get_logger());
    EXPECT_EQ(restored.pin, "");
    ASSERT_TRUE(restored.store_error.has_value());
    EXPECT_FALSE(restored.store_error->empty());
    EXPECT_TRUE(log.contains(LogLevel::err, "Failed to load PIN from keyring: "));
    EXPECT_THROW(store->read(Config::APP_NAME, "x-y"), CredentialStoreError);

    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(log.all_text().find("1357"), std::string::npos);
}

}  // namespace
}  // namespace pellora
