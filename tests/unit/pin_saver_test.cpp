// The PIN reaches the credential store from a worker, in order, and only when it changed: a
// keyring that prompts or hangs never holds up the window.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/pin_saver.h"
#include "memory_credential_store.h"
#include "test_support.h"

namespace pellora {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records every call; a closed gate makes calls wait, as a keyring prompt does.
class RecordingStore final : public CredentialStore {
  public:
    // Answers that nothing is stored and leaves no entry in calls_, so the lists the tests compare
    // hold writes and removes alone.
    std::optional<std::string> read(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void write(const std::string&, const std::string& account, const std::string& pin) override {
        // The gate comes before the lock: pass_gate() takes the same non-recursive mutex_, so
        // calling it with the lock held would deadlock.
        pass_gate();
        std::lock_guard lock(mutex_);
        calls_.push_back("write " + account + " " + pin);
    }
    void remove(const std::string&, const std::string& account) override {
        pass_gate();
        std::lock_guard lock(mutex_);
        calls_.push_back("remove " + account);
    }
    void close_gate() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    // The wait gives mutex_ back while it blocks, so open_gate() and calls() still get through
    // while a write hangs here.
    void pass_gate() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    std::vector<std::string> calls_;
};

class PinSaverTest : public ::testing::Test {
  protected:
    // The gate opens first because a test that ended early may have left it closed, and a call
    // waiting at it would keep the saver from becoming idle. Both waits run before any member is
    // destroyed.
    ~PinSaverTest() override {
        store->open_gate();
        saver.wait_idle(5s);
        threads.wait_for(5s);
    }
    // Declaration order matters: saver is built from store and threads, so it comes after them and
    // is destroyed before them.
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    BackgroundThreads threads;
    PinSaver saver{store, get_logger(), &threads};
    AppConfiguration config;
};

// Each wait_idle stands for a save of the configuration that records the pair.
TEST_F(PinSaverTest, WritesOnlyWhatChangedInOrder) {
    saver.assume_stored(config, "10.0.0.5", "scan01", "1234");  // restored at start
    for (const char* pin : {"1234", "1234", "5678", "5678", "", "", "5678"}) {
        saver.save(config, "10.0.0.5", "scan01", pin);
        ASSERT_TRUE(saver.wait_idle(5s));
    }
    saver.save(config, "10.0.0.5", "scan02", "5678");  // another box is another account
    ASSERT_TRUE(saver.wait_idle(5s));
    EXPECT_THAT(store->calls(),
                ElementsAre("write 10.0.0.5-scan01 5678", "remove 10.0.0.5-scan01",
                            "write 10.0.0.5-scan01 5678", "write 10.0.0.5-scan02 5678"));
    EXPECT_EQ(config.connection.pin, "");
}

TEST_F(PinSaverTest, AStoreThatHangsDoesNotHoldUpTheCaller) {
    store->close_gate();
    const auto before = std::chrono::steady_clock::now();
    saver.save(config, "10.0.0.5", "scan01", "1234");
    ASSERT_FALSE(saver.wait_idle(100ms));  // the write waits at the gate
    saver.save(config, "10.0.0.5", "scan01", "4321");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_FALSE(saver.wait_idle(100ms));
    store->open_gate();
    ASSERT_TRUE(saver.wait_idle(5s));
    EXPECT_THAT(store->calls(),
                ElementsAre("write 10.0.0.5-scan01 1234", "write 10.0.0.5-scan01 4321"));
}

// The window saves at every change of a field: a pair typed letter by letter leaves one entry,
// for the pair the configuration is saved with, and the next start restores it.
TEST(PinSaverPairs, OnlyTheCompletePairTheSaveUsesIsStored) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> typed;  // address, box; PIN 1234
        std::vector<std::string> accounts;
    } cases[] = {
        {"box typed letter by letter",
         {{"127.0.0.1:8443", ""},
          {"127.0.0.1:8443", "s"},
          {"127.0.0.1:8443", "sc"},
          {"127.0.0.1:8443", "sca"},
          {"127.0.0.1:8443", "scan"},
          {"127.0.0.1:8443", "scans"}},
         {"127.0.0.1:8443-scans"}},
        {"box first", {{"", "scans"}, {"1", "scans"}, {"127.0.0.1", "scans"}}, {"127.0.0.1-scans"}},
        {"half a pair only", {{"127.0.0.1:8443", ""}}, {}},
        {"box cleared again", {{"127.0.0.1:8443", "scans"}, {"127.0.0.1:8443", " "}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<test::MemoryCredentialStore>();
        BackgroundThreads threads;
        AppConfiguration config;
        {
            PinSaver saver{store, get_logger(), &threads};
            for (const auto& [address, box] : c.typed) {
                config.connection.last_ip = address;
                config.connection.last_box_name = box;
                saver.save(config, address, box, "1234");
            }
            ASSERT_TRUE(saver.wait_idle(5s));  // the configuration is saved
            EXPECT_EQ(store->accounts(Config::APP_NAME), c.accounts);
        }
        ASSERT_TRUE(threads.wait_for(5s));
        const PinRestoreResult restored = restore_pin(config, *store, get_logger());
        EXPECT_EQ(restored.pin, c.accounts.empty() ? "" : "1234");
    }
}

// Without anything waiting for it, the PIN reaches the store once the fields have stood still
// as long as the configuration's debounced save waits; a flush (a check or a save uses the
// pair) and the end of the saver (the program's exit) write what is still to be written at once.
TEST(PinSaverPairs, TheWriteFollowsTheSettledFieldsOrTheEnd) {
    auto store = std::make_shared<test::MemoryCredentialStore>();
    BackgroundThreads threads;
    AppConfiguration config;
    {
        PinSaver saver{store, get_logger(), &threads, 50ms};
        saver.save(config, "10.0.0.5", "scan01", "1234");
        EXPECT_TRUE(test::wait_until(
            [&] { return store->read(Config::APP_NAME, "10.0.0.5-scan01") == "1234"; }, 5s));
    }
    {
        PinSaver saver{store, get_logger(), &threads, 1h};
        saver.save(config, "10.0.0.5", "scan03", "4321");
        saver.flush();
        EXPECT_TRUE(test::wait_until(
            [&] { return store->read(Config::APP_NAME, "10.0.0.5-scan03") == "4321"; }, 5s));
        saver.save(config, "10.0.0.5", "scan02", "5678");
    }
    ASSERT_TRUE(threads.wait_for(5s));
    EXPECT_EQ(store->read(Config::APP_NAME, "10.0.0.5-scan02"), "5678");
}

TEST_F(PinSaverTest, TheConfigMethodEncryptsAtOnceAndClearsTheStoreOnce) {
    config.config.pin_storage_method = "config";
    saver.save(config, "10.0.0.5", "scan01", "1234");
    // Checked before wait_idle(): the encrypted PIN must be in the configuration as soon as save()
    // returns.
    EXPECT_FALSE(config.connection.pin.empty());
    EXPECT_EQ(decrypt(config.connection.pin), "1234");
    saver.save(config, "10.0.0.5", "scan01", "1234");
    ASSERT_TRUE(saver.wait_idle(5s));
    EXPECT_THAT(store->calls(), ElementsAre("remove 10.0.0.5-scan01"));
}

}  // namespace
}  // namespace pellora
