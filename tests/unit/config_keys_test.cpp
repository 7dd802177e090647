/*
 * Checks how configuration values are named, parsed, refused, shown and stored, and what happens
 * to secrets when the settings they depend on change. The value tests are tables of typed text run
 * through one helper, which looks up the key and then expects either a parsed value or words from
 * the refusal. The tests of secrets share a fixture with a device, a box and three actions, and
 * run the same change against a credential store in memory and one that throws. The remaining
 * tests cover the rules for a PIN and the probe of the notification port.
 */
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "config/config_keys.h"
#include "config/pin_protection.h"
#include "config/toml_io.h"
#include "loopback.h"
#include "memory_credential_store.h"
#include "server/port_probe.h"
#include "support/logging_config.h"
#include "test_support.h"

namespace pellora {
namespace {

// A value typed for a key: what it becomes, or the words of its refusal.
struct ValueCase {
    const char* key;
    const char* text;
    ConfigValue expected;  // when `refusal` is empty
    // Being empty by default, it can be left out of the accepted cases. A refused case passes {}
    // as its expected value, which is then not compared.
    const char* refusal = "";
};

// Each case's value as `config set` would parse it, or its refusal.
template <std::size_t N>
void expect_values(const ValueCase (&cases)[N]) {
    for (const ValueCase& c : cases) {
        // The quotes around the text make blanks and an empty value visible in a failure message.
        SCOPED_TRACE(std::string(c.key) + " = '" + c.text + "'");
        const ConfigKey& key = find_config_key(c.key);
        if (std::string(c.refusal).empty()) {
            EXPECT_EQ(parse_config_value(key, c.text), c.expected);
        } else {
            // The exception is caught by hand rather than with EXPECT_THROW because its message is
            // checked too. A value that is wrongly accepted reaches ADD_FAILURE, and an exception
            // of another type leaves the helper and fails the test.
            try {
                parse_config_value(key, c.text);
                ADD_FAILURE() << "accepted";
            } catch (const InvalidConfigValue& e) {
                // The refusal needs to be only a part of the message, so a case names just the
                // words that matter to it.
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
        }
    }
}

// The number ranges are tried at both sides of their limits, such as 1 and 600 accepted but 0 and
// 601 refused. Accepted text is normalised: blanks around it go, " +1 " becomes 1, and a choice
// takes the spelling of the list, so "HTTP" becomes "http" and "warning" becomes "WARNING". Text
// that is not a whole number, 5.5 and a number too long for 64 bits among them, gets the same
// refusal, whereas a readable number out of range is told its limits.
TEST(ConfigKeys, ValuesAreParsedAndCheckedAsTheSettingsDialogAllows) {
    const ValueCase cases[] = {
        {"settings.auto_download_interval_minutes", "10", std::int64_t{10}},
        {"settings.auto_download_interval_minutes", " +1 ", std::int64_t{1}},
        {"settings.auto_download_interval_minutes", "600", std::int64_t{600}},
        {"settings.auto_download_interval_minutes", "0", {}, "from 1 to 600, not 0"},
        {"settings.auto_download_interval_minutes", "601", {}, "from 1 to 600"},
        {"settings.auto_download_interval_minutes", "ten", {}, "whole number, not 'ten'"},
        {"settings.auto_download_interval_minutes", "5.5", {}, "whole number"},
        {"settings.auto_download_interval_minutes", "99999999999999999999", {}, "whole number"},
        {"settings.http_server_port", "1023", {}, "from 1024 to 65535"},
        {"settings.http_server_port", "1024", std::int64_t{1024}},
        {"settings.http_server_port", "65535", std::int64_t{65535}},
        {"settings.http_server_port", "65536", {}, "from 1024 to 65535"},
        {"config.http_server_protocol", "HTTP", std::string("http")},
        {"config.http_server_protocol", "ftp", {}, "one of http, https, not 'ftp'"},
        {"config.pin_storage_method", "Config", std::string("config")},
        {"config.pin_storage_method", "file", {}, "one of keyring, config"},
        {"config.log_level", "warning", std::string("WARNING")},
        {"config.log_level", "verbose", {}, "one of DEBUG, INFO"},
        {"config.log_max_size_mb", "0", {}, "from 1 to 1024"},
        {"config.max_download_retries", "-1", {}, "from 0 to 100"},
        {"settings.use_tray_icon", "yes", true},
        {"settings.use_tray_icon", "OFF", false},
        {"settings.use_tray_icon", "maybe", {}, "true or false, not 'maybe'"},
        {"settings.download_folder", "scans/here", {}, "absolute path"},
        {"settings.download_folder", "  ", {}, "cannot be empty"},
        {"connection.last_ip", "192.0.2.1 8443", {}, "cannot contain blanks"},
        {"connection.last_ip", "", std::string()},
        {"connection.last_box_name", "  scan01 ", std::string("scan01")},
        {"settings.http_auth_token", "", {}, "cannot be empty"},
        {"settings.file_name_template", "{date}_{name}", std::string("{date}_{name}")},
        {"settings.file_name_template", "{when}", {}, "unknown field 'when'"},
        {"settings.subfolder_template", "{box}/{date:%Y}", std::string("{box}/{date:%Y}")},
        {"settings.subfolder_template", "../{box}", {}, "leave the download folder"},
        {"settings.unzip_archives", "off", false},
        {"settings.history_keep_days", "0", std::int64_t{0}},
        {"settings.history_keep_days", "36500", std::int64_t{36500}},
        {"settings.history_keep_days", "-1", {}, "from 0 to 36500, not -1"},
        {"settings.history_keep_days", "a year", {}, "whole number"},
        {"settings.status_listen", "[::1]:9155", std::string("[::1]:9155")},
        {"settings.status_listen", "", std::string()},
        {"settings.status_listen", "localhost:9155", {}, "'localhost' is not an IP address"},
    };
    expect_values(cases);
}

// A key can be asked for by its bare name or with its section, and qualified() gives the full name
// either way.
TEST(ConfigKeys, NamesAreFoundWithOrWithoutTheirSection) {
    EXPECT_EQ(find_config_key("settings.http_server_port").qualified(),
              "settings.http_server_port");
    EXPECT_EQ(find_config_key("auto_download_interval_minutes").qualified(),
              "settings.auto_download_interval_minutes");
    EXPECT_EQ(find_config_key("last_box_name").type, ValueType::Text);
    // A section given with the name has to be the key's own: last_ip exists, but settings.last_ip
    // is refused because the key belongs to connection. A section with nothing after the dot and
    // the empty name are unknown as well.
    for (const char* unknown : {"interval", "settings.last_ip", "connection.", "", "pins"}) {
        EXPECT_THROW(find_config_key(unknown), UnknownConfigKey) << unknown;
    }
    // Every key of the model is listed once, in the file's order, and besides them the
    // language, which the file alone holds.
    const std::vector<std::string> names = config_key_names();
    // The declared keys are counted from the model itself, so a key added to a section but not to
    // the list of names makes the counts differ.
    std::size_t declared = 0;
    const AppConfiguration model;
    for (const std::string& section : AppConfiguration::section_names()) {
        declared += model.section(section).keys().size();
    }
    // The one name beyond the declared keys is the language, which no section of the model
    // declares.
    EXPECT_EQ(names.size(), declared + 1);
    EXPECT_EQ(names.front(), "connection.last_ip");
    EXPECT_TRUE(find_config_key("language").file_only);
    EXPECT_EQ(find_config_key("language").qualified(), "config.language");
}

// The language is one the program has: built in, or a catalogue beside the executable;
// the empty text unsets it.
TEST(ConfigKeys, TheLanguageIsOneTheProgramHas) {
    test::Sandbox sandbox;
    // The name of the .json file is what makes "ja" a language here; its content is an empty
    // object. The .txt file beside it must not turn "notes" into one.
    sandbox.write(sandbox.exe_dir() / "locale" / "ja.json", "{}");
    sandbox.write(sandbox.exe_dir() / "locale" / "notes.txt", "");
    const ValueCase cases[] = {
        {"config.language", "ko", std::string("ko")},
        {"config.language", " KO ", std::string("ko")},
        {"config.language", "en", std::string("en")},
        {"config.language", "ja", std::string("ja")},
        {"config.language", "", std::string()},
        {"config.language", "xx", {}, "must be one of en, ja, ko (or empty to unset it), not 'xx'"},
        {"config.language", "notes", {}, "not 'notes'"},
        {"config.language", "ko_KR", {}, "not 'ko_KR'"},
    };
    expect_values(cases);
    // The model has no place for it: only the file holds it.
    AppConfiguration config;
    // The value "ko" is valid for the key, as the cases above show, so the refusal comes from
    // setting it in the model and not from parsing it.
    EXPECT_THROW(set_config_value(config, find_config_key("config.language"), "ko"),
                 InvalidConfigValue);
}

// A secret that is set is shown as eight asterisks whatever its length, and an empty one as empty
// text, so that a reader can tell set from unset. The TOML form is masked in the same way, inside
// its quotes.
TEST(ConfigKeys, SecretsAreMaskedAndTextIsValidToml) {
    const ConfigKey& pin = find_config_key("connection.pin");
    const ConfigKey& token = find_config_key("settings.http_auth_token");
    EXPECT_EQ(config_value_text(pin, std::string("cipher-text")), "********");
    EXPECT_EQ(config_value_text(token, std::string("abc")), "********");
    EXPECT_EQ(config_value_text(pin, std::string()), "");
    EXPECT_EQ(config_value_toml(token, std::string("abc")), "\"********\"");

    const ConfigKey& folder = find_config_key("settings.download_folder");
    // The text holds what a TOML basic string must escape: backslashes, quotes, a newline, a tab
    // and a control character. It is written out and parsed again, so the check is that the value
    // survives and not how each character is escaped.
    const std::string awkward = "C:\\Scans \"new\"\n\ttab\x01";
    const TomlValue doc = parse_toml("k = " + config_value_toml(folder, awkward) + "\n", "test");
    EXPECT_EQ(doc.as_table().at("k").as_string().str, awkward);
    EXPECT_EQ(config_value_toml(find_config_key("http_server_port"), std::int64_t{5055}), "5055");
    EXPECT_EQ(config_value_text(find_config_key("use_tray_icon"), true), "true");
}

// A value set by key name arrives in the typed field of the model. The PIN is refused here even
// though "1234" is made of digits only, and a refused value leaves the field as it was.
TEST(ConfigKeys, SettingAValueChangesTheModelButNeverThePin) {
    AppConfiguration config;
    set_config_value(config, find_config_key("settings.auto_download_interval_minutes"), "42");
    EXPECT_EQ(config.settings.auto_download_interval_minutes, 42);
    set_config_value(config, find_config_key("connection.last_box_name"), "box");
    EXPECT_EQ(config.connection.last_box_name, "box");
    EXPECT_THROW(set_config_value(config, find_config_key("connection.pin"), "1234"),
                 InvalidConfigValue);
    // 80 lies below the lowest allowed port, 1024, so the default port has to be still in place
    // afterwards.
    EXPECT_THROW(set_config_value(config, find_config_key("http_server_port"), "80"),
                 InvalidConfigValue);
    EXPECT_EQ(config.settings.http_server_port, Config::DEFAULT_HTTP_SERVER_PORT);
    EXPECT_EQ(config.connection.pin, "");
}

// A credential store that cannot be reached.
class UnreachableStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string&, const std::string&) override {
        throw CredentialStoreError("The name is not activatable");
    }
    void write(const std::string&, const std::string&, const std::string&) override {
        throw CredentialStoreError("The name is not activatable");
    }
    // Removing does nothing and does not throw, so the store shows itself as unreachable only on
    // reading and writing.
    void remove(const std::string&, const std::string&) override {}
};

// Gives each test a configuration with a device, a box and three actions. The copy action takes no
// secret and stands between the two that do, so that an action's number cannot be mistaken for its
// place among the secrets.
class PinMethodChange : public ::testing::Test {
  protected:
    PinMethodChange() {
        config.connection.last_ip = "192.0.2.7:8443";
        config.connection.last_box_name = "scan01";
        HandoffAction dav;
        dav.kind = HandoffKind::webdav;
        dav.url = "https://dav.example/scans";
        dav.username = "me";
        HandoffAction paperless;
        paperless.kind = HandoffKind::paperless;
        paperless.url = "https://paperless.example";
        HandoffAction copy;
        copy.kind = HandoffKind::copy_to;
        copy.folder = "/srv/consume";
        config.after_download = {dav, copy, paperless};
    }
    const ConfigKey& method = find_config_key("config.pin_storage_method");
    const Logger logger = get_logger();
    AppConfiguration config;
    test::MemoryCredentialStore store;
    // Built from the same address and box as the constructor puts into the configuration. If the
    // two differed, the PIN a test stores would not be found under the configured device.
    const std::string account = pin_account_name("192.0.2.7:8443", "scan01");
};

// Each case runs one change of the storage method and then looks in both places, the configuration
// and the store. Whether the store answers decides whether the secrets arrive, but the method
// changes in either case, and a secret that could not be moved is listed with a reason so that it
// can be entered again.
TEST_F(PinMethodChange, TheSecretsMoveOrAreListedToBeEnteredAgain) {
    const struct {
        const char* name;
        const char* from;
        const char* to;
        bool stored;     // a PIN, a password and a token are stored by the old method
        bool reachable;  // the credential store answers
    } cases[] = {
        {"into the file", "keyring", "config", true, true},
        {"into the file, store unreachable", "keyring", "config", true, false},
        {"into the file, nothing stored", "keyring", "config", false, true},
        {"into the store", "config", "keyring", true, true},
        {"into the store, store unreachable", "config", "keyring", true, false},
        {"into the store, nothing stored", "config", "keyring", false, true},
    };
    // Only the actions at index 0 and 2 hold a secret, so only they need an account name.
    const std::string dav_account = handoff_secret_account(config.after_download[0]);
    const std::string paperless_account = handoff_secret_account(config.after_download[2]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own copy and an empty store, so nothing is carried over from
        // the case before.
        AppConfiguration before = config;
        test::MemoryCredentialStore memory;
        UnreachableStore unreachable;
        // The cast gives both branches a common type. The two stores are unrelated classes, and
        // without it the conditional expression would not compile.
        CredentialStore& used = c.reachable ? static_cast<CredentialStore&>(memory) : unreachable;
        before.config.pin_storage_method = c.from;
        // The old method decides where the secrets are put beforehand: encrypted in the
        // configuration, or as they are in the store. For an unreachable store nothing can be
        // written, and its failing reads stand for secrets that exist but cannot be had.
        if (c.stored && std::string(c.from) == "config") {
            before.connection.pin = encrypt("2468");
            before.after_download[0].secret_encrypted = encrypt("dav-pass");
            before.after_download[2].secret_encrypted = encrypt("paper-token");
        } else if (c.stored && c.reachable) {
            memory.write(Config::APP_NAME, account, "2468");
            memory.write(Config::APP_NAME, dav_account, "dav-pass");
            memory.write(Config::APP_NAME, paperless_account, "paper-token");
        }

        AppConfiguration after = before;
        const SecretStorageChange change = change_config_value(after, method, c.to, used, logger);
        // The change is made in two calls with the same store, and the checks below look at the
        // state after both.
        finish_secret_storage_change(change, used);

        // The change is always made.
        EXPECT_EQ(after.config.pin_storage_method, c.to);
        EXPECT_TRUE(change.method_changed);
        // With a store that answers, it is certain that there is no secret, so none is listed and
        // the checks of moved secrets do not apply.
        if (!c.stored && c.reachable) {
            EXPECT_TRUE(change.secrets.empty());
            continue;
        }
        // An assertion that stops the test, because the lines below index the list. It holds the
        // PIN first and then the two actions' secrets in the order of the actions.
        ASSERT_EQ(change.secrets.size(), 3u);
        EXPECT_EQ(change.secrets[0].kind, SecretMove::Kind::pin);
        // Actions are numbered from 1 in the order of the configuration: the first and the third
        // hold secrets, so the numbers are 1 and 3, and the copy action in between is skipped.
        EXPECT_EQ(change.secrets[1].action, 1u);
        EXPECT_EQ(change.secrets[2].action, 3u);
        // The actions' tables are written back when a secret left or entered them.
        EXPECT_EQ(after.after_download_secrets_edited,
                  c.reachable || std::string(c.from) == "config");
        for (const SecretMove& m : change.secrets) {
            // A reason is given exactly when the secret was not moved.
            EXPECT_EQ(m.moved, c.reachable) << m.label;
            EXPECT_EQ(m.reason.empty(), c.reachable) << m.label;
        }
        // The three arrays run in the same order, PIN, first action, third action, so that one
        // index picks a secret, its account and its place in the file.
        const std::string to_file[] = {decrypt(after.connection.pin),
                                       decrypt(after.after_download[0].secret_encrypted),
                                       decrypt(after.after_download[2].secret_encrypted)};
        const std::string accounts[] = {account, dav_account, paperless_account};
        const std::string secrets[] = {"2468", "dav-pass", "paper-token"};
        for (int i = 0; i < 3; ++i) {
            // After a change into the file the store must hold nothing: a moved secret was removed
            // from it, and in the unreachable case this store was not used at all.
            if (std::string(c.to) == "config") {
                EXPECT_EQ(to_file[i], c.reachable ? secrets[i] : "");
                EXPECT_EQ(memory.read(Config::APP_NAME, accounts[i]), std::nullopt);
            } else {
                // Never kept by the old method, moved or not.
                EXPECT_EQ(to_file[i], "");
                EXPECT_EQ(memory.read(Config::APP_NAME, accounts[i]),
                          c.reachable ? std::optional<std::string>(secrets[i]) : std::nullopt);
            }
        }
        // The same method again moves nothing.
        AppConfiguration again = after;
        const SecretStorageChange none = change_config_value(again, method, c.to, used, logger);
        EXPECT_FALSE(none.method_changed);
        EXPECT_TRUE(none.secrets.empty());
    }
}

// The storage method decides where an action's secret goes, and the copy in the other place is
// removed. The result tells whether the action's own table changed: true when a secret is put into
// it or cleared from it, false at the end, when the table is already empty and only the store is
// written.
TEST_F(PinMethodChange, AnActionsSecretIsKeptByTheMethod) {
    HandoffAction& dav = config.after_download[0];
    const std::string dav_account = handoff_secret_account(dav);
    // An older entry is put into the store first, so that its removal can be seen once the secret
    // goes to the file.
    store.write(Config::APP_NAME, dav_account, "old");
    config.config.pin_storage_method = "config";
    EXPECT_TRUE(store_handoff_secret(config, dav, "in-file", store));
    EXPECT_EQ(decrypt(dav.secret_encrypted), "in-file");
    EXPECT_TRUE(config.after_download_secrets_edited);
    EXPECT_EQ(store.read(Config::APP_NAME, dav_account), std::nullopt);

    config.config.pin_storage_method = "keyring";
    EXPECT_TRUE(store_handoff_secret(config, dav, "in-store", store));
    EXPECT_EQ(dav.secret_encrypted, "");
    EXPECT_EQ(store.read(Config::APP_NAME, dav_account), "in-store");
    // A store that refuses it leaves the table as it was.
    UnreachableStore unreachable;
    // The error reaches the caller, so the failure to store the secret does not pass unnoticed.
    EXPECT_THROW(store_handoff_secret(config, dav, "lost", unreachable), CredentialStoreError);
    EXPECT_FALSE(store_handoff_secret(config, dav, "again", store));
}

// The PIN is stored under an account name made from address and box, so a change of either one
// would lose it unless it is stored again under the new name.
TEST_F(PinMethodChange, ANewDeviceOrBoxKeepsThePinLikeTheWindow) {
    store.write(Config::APP_NAME, account, "2468");
    change_config_value(config, find_config_key("connection.last_box_name"), "scan02", store,
                        logger);
    EXPECT_EQ(config.connection.last_box_name, "scan02");
    EXPECT_EQ(store.read(Config::APP_NAME, pin_account_name("192.0.2.7:8443", "scan02")), "2468");

    // Without a store the device still changes; only the PIN is left behind.
    UnreachableStore unreachable;
    // The call must not let the store's error out, since an exception here would fail the test.
    change_config_value(config, find_config_key("connection.last_ip"), "192.0.2.8", unreachable,
                        logger);
    EXPECT_EQ(config.connection.last_ip, "192.0.2.8");
}

// Anything but the digits 0 to 9 is refused whether or not the length is enforced, and that
// includes a blank and the full-width digits of the last case. Three digits pass without
// enforcement and fail with it, as the minimum is 4. The empty PIN is refused even without
// enforcement.
TEST(PinRules, DigitsOnlyAndTheMinimumLengthWhenEnforced) {
    const struct {
        const char* pin;
        bool enforce;
        const char* refusal;  // empty: accepted
    } cases[] = {
        {"1234", true, ""},
        {"123", false, ""},
        {"123", true, "at least 4"},
        {"", false, "is empty"},
        {"12a4", false, "digits only"},
        {"12 34", true, "digits only"},
        {"０１２３", false, "digits only"},
    };
    for (const auto& c : cases) {
        const std::string problem = pin_problem(c.pin, c.enforce);
        if (std::string(c.refusal).empty()) {
            EXPECT_EQ(problem, "") << c.pin;
        } else {
            EXPECT_NE(problem.find(c.refusal), std::string::npos) << c.pin << ": " << problem;
        }
    }
}

TEST(NotificationPortProbe, TellsAPortInUseFromAFreeOne) {
    const int port = test::free_port();
    {
        boost::asio::io_context io;
        // Creating the acceptor with an endpoint opens, binds and listens at once. The inner block
        // closes it again at its end, so the same port number can then be probed as free.
        boost::asio::ip::tcp::acceptor listener(
            io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        const PortProbe taken = probe_notification_port(port);
        EXPECT_FALSE(taken.free);
        EXPECT_TRUE(taken.taken);
        EXPECT_FALSE(taken.problem.empty());
    }
    EXPECT_TRUE(probe_notification_port(port).free);
    // 70000 is above 65535, the highest port there is, so the port is reported as neither free nor
    // taken. A caller therefore cannot read "not free" as "in use".
    const PortProbe out_of_range = probe_notification_port(70000);
    EXPECT_FALSE(out_of_range.free);
    EXPECT_FALSE(out_of_range.taken);
}

}  // namespace
}  // namespace pellora
