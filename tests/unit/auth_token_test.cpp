// The notification token is made once for a configuration file, however many first starts
// reach for it at once: the device notifies with one token, and every start must hold that one.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "server/auth_token.h"
#include "test_support.h"

namespace pellora {
namespace {

AppConfigManager manager() {
    return AppConfigManager(Config::APP_NAME, Config::CONFIG_FILE_NAME, get_logger());
}

std::string token_in_file() {
    return manager().load_config().settings.http_auth_token;
}

// Two starts read the fresh file before either made a token, then each asks for one.
TEST(AuthTokenTest, TheSecondOfTwoFirstStartsTakesTheFirstOnesToken) {
    test::Sandbox sandbox;
    AppConfigManager first_manager = manager();
    AppConfigManager second_manager = manager();
    AppConfiguration first = first_manager.load_config();
    AppConfiguration second = second_manager.load_config();
    ASSERT_TRUE(first.settings.http_auth_token.empty());

    const std::string a = ensure_auth_token_exists(first, first_manager, get_logger());
    const std::string b = ensure_auth_token_exists(second, second_manager, get_logger());
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(b, a);
    EXPECT_EQ(second.settings.http_auth_token, a);
    EXPECT_EQ(token_in_file(), a);
    // A token that is there stays.
    AppConfiguration later = manager().load_config();
    EXPECT_EQ(ensure_auth_token_exists(later, first_manager, get_logger()), a);
}

// The same at once, each start with its own manager and model, released together.
TEST(AuthTokenTest, StartsAtOnceAllHoldTheOneTokenOfTheFile) {
    test::Sandbox sandbox;
    constexpr int starts = 8;
    std::vector<AppConfigManager> managers;
    std::vector<AppConfiguration> models;
    for (int i = 0; i < starts; ++i) {
        managers.push_back(manager());
        models.push_back(managers.back().load_config());
    }
    std::vector<std::string> tokens(starts);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < starts; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < starts) {
                std::this_thread::yield();
            }
            tokens[i] = ensure_auth_token_exists(models[i], managers[i], get_logger());
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::string stored = token_in_file();
    ASSERT_FALSE(stored.empty());
    for (const std::string& t : tokens) {
        EXPECT_EQ(t, stored);
    }
}

}  // namespace
}  // namespace pellora
