/*
 * Pins down how a PIN is kept between runs: as AES-256-CBC text in the configuration or as an
 * entry in a credential store, chosen by pin_storage_method. The cipher and Base64 tests work on
 * plain strings; the storage tests run store_pin and restore_pin against a FakeStore held in
 * memory. There store_pin gets the address and box as arguments while restore_pin finds them in
 * config.connection, so the fixture has to set both. The last test drives a CliFront that takes
 * its PIN from a file.
 */
#include <map>

#include <gtest/gtest.h>

#include "cli/cli_front.h"
#include "config/config.h"
#include "config/pin_protection.h"
#include "support/encoding.h"
#include "support/fs_util.h"
#include "support/platform/machine_id.h"
#include "support/utils.h"
#include "test_support.h"

namespace pellora {
namespace {

// Made with: openssl enc -aes-256-cbc -K $(printf test-key | sha256) -iv 000102..0f, IV prepended.
constexpr const char* KEY_TEXT = "test-key";

TEST(PinCipher, DecryptsWhatTheOpensslToolMade) {
    // Fixed texts tie the format to an outside tool: a round trip alone would still pass if
    // encrypting and decrypting changed together. The second PIN fills one block of 16 bytes, so
    // padding adds a whole further block; the third is 12 bytes of UTF-8 for six characters.
    const std::pair<const char*, const char*> vectors[] = {
        {"AAECAwQFBgcICQoLDA0OD+ywBH5juwAFsUA5fY05fn0=", "1234"},
        {"AAECAwQFBgcICQoLDA0OD4PGBcHcppmEYYx+Vud+g6I1ENB1UXGWjpPqccylEjPn", "0123456789abcdef"},
        {"AAECAwQFBgcICQoLDA0OD0LJdkdAWrlOYuVWDITn9KM=", "스캔함PIN"},
    };
    for (const auto& [cipher, pin] : vectors) {
        EXPECT_EQ(decrypt_with_key_text(cipher, KEY_TEXT), pin);
    }
}

TEST(PinCipher, FreshIvEveryTimeAndLengthsFollowTheBlocks) {
    const std::string a = encrypt_with_key_text("1234", KEY_TEXT);
    const std::string b = encrypt_with_key_text("1234", KEY_TEXT);
    // With a repeated IV the two texts would be equal and would show that two stored PINs are the
    // same.
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_with_key_text(a, KEY_TEXT), "1234");
    EXPECT_EQ(decrypt_with_key_text(b, KEY_TEXT), "1234");
    // Padding adds 1 to 16 bytes and the IV another 16, then Base64 turns every 3 bytes into 4
    // characters. 15 gives 16 + 16 = 32 bytes, 44 characters; 16 gives 16 + 32 = 48 bytes, 64
    // characters; 32 gives 16 + 48 = 64 bytes, 88 characters.
    const std::pair<std::size_t, std::size_t> lengths[] = {{1, 44},  {4, 44},  {15, 44},
                                                           {16, 64}, {31, 64}, {32, 88}};
    for (const auto& [pin_length, text_length] : lengths) {
        const std::string pin(pin_length, '7');
        const std::string cipher = encrypt_with_key_text(pin, KEY_TEXT);
        EXPECT_EQ(cipher.size(), text_length) << pin_length;
        // Some Base64 encoders break lines after 64 or 76 characters. The 88-character text would
        // show it, and decrypting refuses a text with a line break.
        EXPECT_EQ(cipher.find('\n'), std::string::npos);
        EXPECT_EQ(decrypt_with_key_text(cipher, KEY_TEXT), pin);
    }
    // No PIN stays empty text instead of becoming an IV and a block of padding (44 characters), so
    // an empty field can be told without the key.
    EXPECT_EQ(encrypt_with_key_text("", KEY_TEXT), "");
    // The process key (the machine identity on Windows, the fallback elsewhere) round-trips.
    EXPECT_EQ(decrypt(encrypt("98765")), "98765");
    EXPECT_EQ(_get_encryption_key().size(), 32u);
    EXPECT_EQ(_get_encryption_key_text(),
              read_machine_guid().value_or(std::string(Config::FALLBACK_ENCRYPTION_KEY)));
}

// Callers get the same empty text for every failure, with no exception and no reason. Cut to 40
// characters, the text decodes to 30 bytes: the IV and 14 more, which is no whole block.
TEST(PinCipher, EveryFailureGivesEmptyText) {
    const std::string good = "AAECAwQFBgcICQoLDA0OD+ywBH5juwAFsUA5fY05fn0=";
    std::string altered = good;
    // Puts another valid Base64 character in place, so decoding still succeeds and the cipher has
    // to fail. Index 30 lies behind the IV, which ends within the first 22 characters; a change in
    // the IV would only flip bits of the first block in CBC and could pass as a different PIN.
    altered[30] = altered[30] == 'A' ? 'B' : 'A';
    const std::pair<const char*, std::string> cases[] = {
        {"wrong key", good},  // decrypted below with another key text
        {"empty", ""},
        {"not Base64", "AAECAwQFBgcICQoLDA0OD+ywBH5juwAFsUA5fY05fn0*"},
        {"bad padding position", "AAECAwQFBgcICQoLDA0OD+ywBH5juwAFsUA5fY0=fn0="},
        {"length not a multiple of four", good.substr(0, 43)},
        {"only an IV", "AAECAwQFBgcICQoLDA0ODw=="},
        {"truncated block", good.substr(0, 40)},
        {"altered cipher text", altered},
        {"line break inside", good.substr(0, 20) + "\n" + good.substr(20)},
    };
    for (const auto& [name, cipher] : cases) {
        // Made a std::string because == on two const char* would compare addresses, not text.
        const std::string key = std::string(name) == "wrong key" ? "other-key" : KEY_TEXT;
        EXPECT_EQ(decrypt_with_key_text(cipher, key), "") << name;
    }
    // Valid padding over bytes that are not UTF-8 is still no PIN.
    EXPECT_EQ(decrypt_with_key_text(encrypt_with_key_text("\xff\xfe", KEY_TEXT), KEY_TEXT), "");
}

TEST(Base64, EncodesAndDecodesStrictly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
    for (const auto& [raw, text] : cases) {
        const std::vector<unsigned char> bytes(raw.begin(), raw.end());
        EXPECT_EQ(base64_encode(bytes), text);
        // Empty text decodes to an empty vector, which is a value; nullopt is kept for refused
        // text.
        EXPECT_EQ(base64_decode(text), bytes);
    }
    // In order: length not a multiple of four, too much padding, padding before the end, a foreign
    // character, padding alone, a blank.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "====", "Zm 9"}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

// Remembers entries and the calls made; can be told to fail like an unreachable store.
class FakeStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service,
                                    const std::string& account) override {
        calls.push_back("read " + account);
        fail_if_asked();
        const auto it = entries.find({service, account});
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }
    void write(const std::string& service, const std::string& account,
               const std::string& secret) override {
        calls.push_back("write " + account);
        fail_if_asked();
        entries[{service, account}] = secret;
    }
    void remove(const std::string& service, const std::string& account) override {
        calls.push_back("remove " + account);
        fail_if_asked();
        entries.erase({service, account});
    }
    // Looks into the map directly, so a test's own check adds nothing to calls and works while
    // failing is set.
    std::optional<std::string> entry(const std::string& account) const {
        const auto it = entries.find({Config::APP_NAME, account});
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }

    std::map<std::pair<std::string, std::string>, std::string> entries;
    std::vector<std::string> calls;
    bool failing = false;

  private:
    // Runs after the call is noted and before the map is touched: a failing call still counts but
    // changes no entry.
    void fail_if_asked() const {
        if (failing) {
            throw CredentialStoreError("Cannot autolaunch D-Bus without X11 $DISPLAY");
        }
    }
};

class PinStorageTest : public ::testing::Test {
  protected:
    // The arguments go on untrimmed, so store_pin must trim them itself for its account to match
    // the one restore_pin builds from config.connection.
    void store(const std::string& ip, const std::string& box, const std::string& pin) {
        // The window's save keeps the trimmed fields.
        config.connection.last_ip = std::string(trim(ip));
        config.connection.last_box_name = std::string(trim(box));
        store_pin(config, ip, box, pin, keyring, get_logger());
    }
    PinRestoreResult restore() { return restore_pin(config, keyring, get_logger()); }

    test::LogCapture log;
    AppConfiguration config;
    FakeStore keyring;
};

TEST_F(PinStorageTest, ConfigMethodKeepsCipherTextAndDeletesTheStoreEntry) {
    config.config.pin_storage_method = "config";
    keyring.entries[{Config::APP_NAME, "10.0.0.5-box"}] = "old";
    store("10.0.0.5", "box", "4321");
    // Four digits make one padded block: 16 + 16 = 32 bytes, 44 characters of Base64.
    EXPECT_EQ(config.connection.pin.size(), 44u);
    EXPECT_EQ(keyring.entry("10.0.0.5-box"), std::nullopt);
    EXPECT_EQ(restore().pin, "4321");

    store("10.0.0.5", "box", "");
    EXPECT_EQ(config.connection.pin, "");
    EXPECT_EQ(restore().pin, "");

    // Cipher text from another machine restores to an empty field (with a warning, below).
    config.connection.pin = encrypt_with_key_text("4321", "another machine");
    const auto restored = restore();
    EXPECT_EQ(restored.pin, "");
    // Text that cannot be decrypted is not a store failure; store_error is for the credential
    // store alone.
    EXPECT_EQ(restored.store_error, std::nullopt);
    // A failing store does not matter to this method.
    keyring.failing = true;
    store("10.0.0.5", "box", "5555");
    EXPECT_EQ(restore().pin, "5555");
    EXPECT_EQ(log.all_text().find("Failed"), std::string::npos);
}

TEST_F(PinStorageTest, KeyringMethodWritesDeletesAndKeepsFormerPairs) {
    // An unknown or empty method behaves like "keyring".
    for (const char* method : {"keyring", "vault", ""}) {
        SCOPED_TRACE(method);
        // An entry left by the previous method would let the checks below pass without a write.
        keyring.entries.clear();
        config.config.pin_storage_method = method;
        config.connection.pin = "stale cipher";

        store(" 192.168.0.10 ", " scan01 ", " 1234 ");
        EXPECT_EQ(config.connection.pin, "");
        EXPECT_EQ(keyring.entry("192.168.0.10-scan01"), "1234");

        store("192.168.0.10", "scan02", "1234");  // box name changed
        EXPECT_EQ(keyring.entry("192.168.0.10-scan01"), "1234");
        EXPECT_EQ(keyring.entry("192.168.0.10-scan02"), "1234");
        EXPECT_EQ(restore().pin, "1234");

        store("192.168.0.10", "scan02", "");  // field cleared
        EXPECT_EQ(keyring.entry("192.168.0.10-scan02"), std::nullopt);
        // The scan01 entry still holds 1234, so the empty result also shows that restoring does
        // not fall back to a former box.
        EXPECT_EQ(restore().pin, "");
    }
}

TEST_F(PinStorageTest, NoAccountMeansNoStoreAccess) {
    keyring.calls.clear();
    store("", "", "1234");
    store(" ", "", "");
    EXPECT_TRUE(keyring.calls.empty());
    EXPECT_EQ(config.connection.pin, "");
    EXPECT_EQ(restore().pin, "");
    EXPECT_TRUE(keyring.calls.empty());
    // One side alone is a half-typed pair, no account: nothing is written, read or deleted.
    for (const auto& [ip, box] : {std::pair{"", "box"}, std::pair{"127.0.0.1:8443", " "}}) {
        SCOPED_TRACE(std::string(ip) + "-" + box);
        for (const char* method : {"keyring", "config"}) {
            config.config.pin_storage_method = method;
            store(ip, box, "1234");
            store(ip, box, "");
        }
        config.config.pin_storage_method = "keyring";
        keyring.entries[{Config::APP_NAME, config.connection.last_ip + "-"}] = "left by hand";
        EXPECT_EQ(restore().pin, "");
    }
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(keyring.calls.empty()) << keyring.calls.front();
}

// A PIN written into the file that will not be used is said in the log, never the PIN itself.
TEST_F(PinStorageTest, APinInTheFileThatIsNotUsedIsLogged) {
    const struct {
        const char* method;
        std::string pin_in_file;
        const char* warning;  // nullptr: none
    } cases[] = {
        {"keyring", "97531", "The PIN in the configuration file is not used"},
        {"config", "97531", "The PIN in the configuration file cannot be decrypted"},
        {"config", encrypt("97531"), nullptr},
        {"keyring", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.pin_in_file);
        config.config.pin_storage_method = c.method;
        config.connection.last_ip = "10.0.0.5";
        config.connection.last_box_name = "box";
        config.connection.pin = c.pin_in_file;
        // The capture keeps the records of earlier cases, so only those from this index on belong
        // to this restore.
        const std::size_t before = log.records().size();
        restore();
        std::string warnings;
        const auto records = log.records();
        for (std::size_t i = before; i < records.size(); ++i) {
            if (records[i].level == LogLevel::warn) {
                warnings += records[i].text + "\n";
            }
        }
        if (c.warning != nullptr) {
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        } else {
            EXPECT_EQ(warnings, "");
        }
        EXPECT_EQ(log.all_text().find("97531"), std::string::npos);
    }
}

TEST_F(PinStorageTest, StoreFailuresAreLoggedWithoutThePin) {
    keyring.failing = true;
    store("10.0.0.7", "box", "8642");
    EXPECT_TRUE(
        log.contains(LogLevel::err, "Failed to save PIN to keyring: Cannot autolaunch D-Bus"));
    // A PIN the keyring did not take is not put into the configuration instead.
    EXPECT_EQ(config.connection.pin, "");
    store("10.0.0.7", "box", "");  // a failing delete says nothing
    // Still only the record of the failed write above.
    EXPECT_EQ(log.records().size(), 1u);

    const auto restored = restore();
    EXPECT_EQ(restored.pin, "");
    // ASSERT rather than EXPECT, since the next line dereferences the optional.
    ASSERT_TRUE(restored.store_error.has_value());
    EXPECT_EQ(*restored.store_error, "Cannot autolaunch D-Bus without X11 $DISPLAY");
    EXPECT_TRUE(log.contains(LogLevel::err, "Failed to load PIN from keyring: Cannot autolaunch"));
    EXPECT_EQ(log.all_text().find("8642"), std::string::npos);
}

}  // namespace
}  // namespace pellora

namespace pellora {
namespace {

// pellora-cli watch reads [connection] pin_file again before each check.
TEST(PinFile, IsReadAgainBeforeEachCheckAndAFailureKeepsThePinReadBefore) {
    test::Sandbox sandbox;
    const std::filesystem::path file = sandbox.root() / "pin";
    sandbox.write(file, "2222\n");
    CliFront front(false);
    // The typed PIN 1111 differs from both file contents, so each result below tells where it came
    // from.
    front.inputs = {"192.0.2.7", "scan01", "1111"};
    front.read_pin = [file] { return read_secret_file(file); };
    EXPECT_EQ(front.check_inputs().pin, "2222");
    sandbox.write(file, "3333\n");
    EXPECT_EQ(front.check_inputs().pin, "3333");
    std::filesystem::remove(file);
    // The failed read keeps 3333, the last PIN read, and does not go back to 1111.
    EXPECT_EQ(front.check_inputs().pin, "3333");
    // Exactly one message: the two good reads reported nothing. ASSERT also guards the index
    // below.
    ASSERT_EQ(front.messages.size(), 1u);
    EXPECT_NE(front.messages[0].find(path_to_utf8(file) + " does not exist"), std::string::npos)
        << front.messages[0];
}

}  // namespace
}  // namespace pellora
