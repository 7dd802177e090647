// The credential store against a real Secret Service (gnome-keyring in a private D-Bus
// session), checked with secret-tool, the desktop's own client.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "child_process.h"
#include "config/pin_protection.h"
#include "support/platform/credential_store.h"
#include "test_support.h"

namespace pellora {
namespace {

class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Distinct accounts per test so runs never see each other's entries.
        std::random_device rd;
        ip = "10." + std::to_string(rd() % 250) + "." + std::to_string(rd() % 250) + "." +
             std::to_string(rd() % 250);
    }
    void TearDown() override {
        for (const auto& account : {ip + "-scan01", ip + "-scan02"}) {
            store->remove(Config::APP_NAME, account);
        }
    }
    test::CommandResult lookup(const std::string& account) {
        return test::run_command(
            {"secret-tool", "lookup", "service", Config::APP_NAME, "username", account});
    }

    std::unique_ptr<CredentialStore> store = make_system_credential_store();
    std::string ip;
};

TEST_F(KeyringTest, WriteReadDeleteAsTheDesktopSeesIt) {
    const std::string account = ip + "-scan01";
    EXPECT_EQ(store->read(Config::APP_NAME, account), std::nullopt);
    store->write(Config::APP_NAME, account, "1234");
    EXPECT_EQ(store->read(Config::APP_NAME, account), "1234");
    EXPECT_EQ(lookup(account).out, "1234");

    store->write(Config::APP_NAME, account, "5678");  // replaces, no second entry
    EXPECT_EQ(lookup(account).out, "5678");

    store->remove(Config::APP_NAME, account);
    EXPECT_EQ(store->read(Config::APP_NAME, account), std::nullopt);
    EXPECT_NE(lookup(account).exit_code, 0);
    EXPECT_NO_THROW(store->remove(Config::APP_NAME, account));  // missing is no failure
}

// Every entry of the service is listed (one the desktop tool made too), another service's not.
TEST_F(KeyringTest, ListsTheAccountsOfTheServiceOnly) {
    store->write(Config::APP_NAME, ip + "-scan01", "1234");
    store->write("Another", ip + "-other", "9999");
    const auto made = test::run_command({"secret-tool", "store", "--label=made by hand", "service",
                                         Config::APP_NAME, "username", ip + "-scan02"},
                                        "2468");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::vector<std::string> ours;
    for (const std::string& account : store->accounts(Config::APP_NAME)) {
        if (account.starts_with(ip + "-")) {
            ours.push_back(account);
        }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{ip + "-scan01", ip + "-scan02"}));
    const std::vector<std::string> others = store->accounts("Another");
    EXPECT_NE(std::find(others.begin(), others.end(), ip + "-other"), others.end());
    store->remove("Another", ip + "-other");
}

TEST_F(KeyringTest, FindsAnEntryTheDesktopToolMade) {
    const std::string account = ip + "-scan02";
    const auto stored = test::run_command({"secret-tool", "store", "--label=made by hand",
                                           "service", Config::APP_NAME, "username", account},
                                          "2468");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_EQ(store->read(Config::APP_NAME, account), "2468");
}

TEST_F(KeyringTest, PinRulesAgainstTheRealStoreNeverLogThePin) {
    test::LogCapture log;
    AppConfiguration config;
    config.connection.last_ip = ip;
    config.connection.last_box_name = "scan01";
    store_pin(config, ip, "scan01", "97531", *store, get_logger());
    EXPECT_EQ(config.connection.pin, "");
    EXPECT_EQ(lookup(ip + "-scan01").out, "97531");

    // Box name changed: the former pair's entry stays, the new one gets the PIN.
    config.connection.last_box_name = "scan02";
    store_pin(config, ip, "scan02", "97531", *store, get_logger());
    EXPECT_EQ(lookup(ip + "-scan01").out, "97531");
    EXPECT_EQ(restore_pin(config, *store, get_logger()).pin, "97531");

    // Switching to the file method removes the current pair's entry.
    config.config.pin_storage_method = "config";
    store_pin(config, ip, "scan02", "97531", *store, get_logger());
    EXPECT_NE(lookup(ip + "-scan02").exit_code, 0);
    EXPECT_EQ(restore_pin(config, *store, get_logger()).pin, "97531");
    EXPECT_EQ(log.all_text().find("97531"), std::string::npos) << log.all_text();
}

}  // namespace
}  // namespace pellora
