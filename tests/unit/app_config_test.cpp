/*
 * Exercises the configuration manager against real files in a sandbox: which file is chosen, how
 * defaults are created, how a save merges into existing text, and what is left on disk after a
 * failure. A typical test writes a file, builds a manager, loads a model, changes it, saves, and
 * then checks the bytes on disk and the captured log. The later tests cover start-up helpers that
 * read installer options, the application version and the sign-on user id. Tests looping over a
 * case table share one sandbox, so they rewrite or remove the file under test on each pass.
 */
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "config/app_config.h"
#include "config/startup.h"
#include "config/toml_io.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/utils.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

#ifndef _WIN32
// Makes every write past `bytes` fail (EFBIG) while it lives: a failure part-way through a
// write that works for root as well.
class FileSizeLimit {
  public:
    // The signal has to be ignored before the limit drops: by default SIGXFSZ ends the process,
    // and with it ignored the write returns EFBIG instead. Lowering just the soft limit leaves the
    // hard limit alone, so an unprivileged process can raise it back later.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Undoes the constructor in reverse: the limit goes back first, so there is no moment when the
    // small limit is in force together with the default, process-ending signal action. Both
    // settings belong to the whole process, so keep the object in a narrow block around the call
    // under test.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    // The limits in force before construction; the destructor writes them back unchanged.
    rlimit old_{};
    void (*old_handler_)(int);
};
#endif

// GoogleTest builds a new fixture for each TEST_F, so files and log records do not carry over from
// one test to the next. Within a single test they do accumulate, which matters in the loops below.
// Being declared last, the log capture is destroyed before the sandbox.
class AppConfigTest : public ::testing::Test {
  protected:
    fs::path data_dir() const { return sandbox.user_data(); }
    fs::path user_config() const { return data_dir() / Config::CONFIG_FILE_NAME; }
    // Returns a new manager per call, so the choice of file is made again against what is on disk
    // at that time. The first test relies on this when it adds a local file between two calls.
    AppConfigManager manager(const std::string& explicit_path = "") {
        return AppConfigManager(Config::APP_NAME, Config::CONFIG_FILE_NAME, get_logger(),
                                explicit_path);
    }
    // Finds temporary files by looking for ".tmp" anywhere in the name, without descending into
    // subfolders. The folder must exist, because directory_iterator throws otherwise and the test
    // then fails.
    std::vector<std::string> leftovers(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            if (name.find(".tmp") != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }

    test::Sandbox sandbox;
    test::LogCapture log;
};

TEST_F(AppConfigTest, ChoosesExplicitThenLocalThenUserProfileFile) {
    EXPECT_EQ(manager("/somewhere/explicit.toml").config_path(), "/somewhere/explicit.toml");
    EXPECT_TRUE(log.contains(
        LogLevel::info, "Process using explicit configuration file: /somewhere/explicit.toml"));

    // No file lies beside the executable yet, so the choice falls through to the user profile. The
    // next check shows that the data folder exists by then, although nothing has been loaded or
    // saved.
    EXPECT_EQ(manager().config_path(), path_to_utf8(user_config()));
    EXPECT_TRUE(fs::is_directory(data_dir()));
    EXPECT_TRUE(log.contains(LogLevel::info, "Process using user-profile configuration file:"));

    // Written last because it takes precedence over the user profile from here on. An empty file
    // is enough: being present decides the choice, not its content.
    sandbox.write(sandbox.exe_dir() / Config::CONFIG_FILE_NAME, "");
    EXPECT_EQ(manager().config_path(), path_to_utf8(sandbox.exe_dir() / Config::CONFIG_FILE_NAME));
    EXPECT_TRUE(log.contains(LogLevel::info, "Process using local configuration file:"));
}

TEST_F(AppConfigTest, FirstLoadCreatesACompleteOwnerOnlyDefaultFile) {
    auto m = manager();
    const AppConfiguration loaded = m.load_config();
    ASSERT_TRUE(fs::exists(user_config()));
    // Compares the whole text, so the created file must list what the default model exports, in
    // the same order and format, and not just the keys that differ from something.
    EXPECT_EQ(sandbox.read(user_config()), serialize_toml(AppConfiguration{}.to_dict()));
    EXPECT_FALSE(test::is_readable_by_others(user_config()));
    EXPECT_EQ(loaded.settings.download_folder, path_to_utf8(sandbox.home() / "Downloads"));
    EXPECT_TRUE(log.contains(LogLevel::info, "Configuration file not found at " +
                                                 path_to_utf8(user_config()) +
                                                 ". Creating with default values."));
    // The next load reads the same values back.
    EXPECT_EQ(serialize_toml(m.load_config().to_dict()), serialize_toml(loaded.to_dict()));
}

#ifndef _WIN32  // a POSIX file-size limit or POSIX permission bits
TEST_F(AppConfigTest, DefaultFileThatCannotBeWrittenStillGivesDefaults) {
    // A default file that cannot be written must cost the user nothing but the file: the load
    // still returns usable defaults, logs an error and leaves neither a partial file nor a
    // temporary one.
    auto m = manager();
    AppConfiguration loaded;
    {
        // With 100 bytes allowed, the write starts and then fails part-way, provided the default
        // text is longer than that. The block ends before the checks, so they run under the normal
        // limit; the loaded model is declared outside to outlive it.
        FileSizeLimit limit(100);
        loaded = m.load_config();
    }
    EXPECT_FALSE(fs::exists(user_config()));
    EXPECT_TRUE(leftovers(data_dir()).empty());
    EXPECT_EQ(loaded.settings.http_server_port, Config::DEFAULT_HTTP_SERVER_PORT);
    EXPECT_TRUE(log.contains(LogLevel::err, "Failed to create default configuration file: "));
}
#endif

TEST_F(AppConfigTest, SecretsOnABrokenLineStayOutOfTheLog) {
    // Each pair holds a broken file and the fragment that must not be logged. In the second, a
    // number parser can accept 12 and stop at "ab34", so that remainder is what an error message
    // would be tempted to quote.
    const std::pair<std::string, std::string> cases[] = {
        {"[settings]\nuse_tray_icon = true\nhttp_auth_token = \"s3cr3t-value\n", "s3cr3t"},
        {"[connection]\npin = 12ab34\n", "ab34"},
    };
    for (const auto& [content, secret] : cases) {
        SCOPED_TRACE(content);
        sandbox.write(user_config(), content);
        auto m = manager();
        m.load_config();
        // A save has to read the existing file in order to merge into it, so the same broken line
        // is met a second time and the save is refused. That gives a second message which could
        // leak the text.
        EXPECT_FALSE(m.save_config(AppConfiguration{}));
        // Load and save each report once, hence at least two messages. The log is not cleared
        // between cases, so the second pass also sees the records of the first and an exact count
        // of two would not hold there.
        std::size_t reported = 0;
        for (const auto& r : log.records()) {
            EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
            if (r.text.starts_with("Failed to load configuration: ") ||
                r.text.starts_with("Failed to save configuration: ")) {
                ++reported;
                EXPECT_NE(r.text.find(" line "), std::string::npos) << r.text;
            }
        }
        EXPECT_GE(reported, 2u);
    }
}

// The command line stops on a file it cannot use and names the line; the file's text, which
// may hold a secret, is never quoted.
TEST_F(AppConfigTest, ConfigurationFileErrorNamesTheLineAndNothingOfIt) {
    struct Case {
        const char* name;
        const char* content;   // nullptr: no file
        const char* expected;  // the text after "configuration error in FILE"; nullptr: usable
    };
    const Case cases[] = {
        {"no file yet", nullptr, nullptr},
        {"a usable file", "[connection]\nlast_ip = \"10.0.0.5\"\n", nullptr},
        {"a line without '='", "[connection]\nlast_ip = \"x\"\nbad line\n",
         " at line 3: missing key-value separator"},
        {"an unterminated secret", "[settings]\nhttp_auth_token = \"s3cr3t-value\n",
         " at line 2: "},
        {"a table name holding a value", "connection = 5\n", ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code overload does not throw on a file system error, and a file that is
        // already absent is no error, so the first pass needs no special handling.
        fs::remove(user_config(), ec);
        if (c.content != nullptr) {
            sandbox.write(user_config(), c.content);
        }
        const auto error = configuration_file_error(path_to_utf8(user_config()));
        if (c.expected == nullptr) {
            // The dereference is evaluated only when the check fails, which is exactly when the
            // optional holds a value.
            EXPECT_FALSE(error.has_value()) << *error;
            continue;
        }
        ASSERT_TRUE(error.has_value());
        const std::string head = "configuration error in " + path_to_utf8(user_config());
        EXPECT_TRUE(error->starts_with(head + c.expected)) << *error;
        EXPECT_EQ(error->find("s3cr3t"), std::string::npos) << *error;
        // The message must stay on one line, even though the file content that caused it spans
        // several.
        EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
    }
}

TEST_F(AppConfigTest, BrokenFileIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::string content;
    };
    // Three ways to be unusable: bad syntax, bad encoding, and valid TOML of the wrong shape. The
    // last also carries a good download_folder, which would be lost if the defaults were written
    // over the file.
    const Case cases[] = {
        {"syntax error", "[settings]\nhttp_server_port = \n"},
        {"not UTF-8", "[connection]\nlast_ip = \"\xff\xfe\"\n"},
        {"section is a value", "connection = 1\n[settings]\ndownload_folder = \"/mine\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.write(user_config(), c.content);
        auto m = manager();
        AppConfiguration config = m.load_config();
        EXPECT_EQ(config.settings.http_server_port, Config::DEFAULT_HTTP_SERVER_PORT);
        EXPECT_TRUE(log.contains(LogLevel::err, "Failed to load configuration: "));
        // Changes the model so that a save has something new to write.
        config.connection.last_ip = "10.1.1.1";
        EXPECT_FALSE(m.save_config(config));
        // The refusal must hold on repeated attempts: a failed save may not clear the condition
        // and let the next one overwrite the file.
        EXPECT_FALSE(m.save_config(config));
        EXPECT_TRUE(log.contains(LogLevel::err, "Failed to save configuration: "));
        EXPECT_EQ(sandbox.read(user_config()), c.content);
    }
}

TEST_F(AppConfigTest, SaveMergesIntoTheFileAndKeepsWhatTheModelDoesNotKnow) {
    // The file mixes keys the model holds, keys and a table it does not, a comment, and two PIN
    // keys that a save removes. The tables are deliberately in a different order from the model's,
    // so the order checks below mean something.
    sandbox.write(user_config(),
                  "# a comment that a save drops\n"
                  "[settings]\n"
                  "http_server_port = 6000\n"
                  "custom_setting = \"kept\"\n"
                  "[config]\n"
                  "language = \"ko\"\n"
                  "console_log_level = \"ERROR\"\n"
                  "[extra]\n"
                  "list = [1, 2.5, \"x\"]\n"
                  "when = 2025-03-01\n"
                  "[connection]\n"
                  "last_box_pin = \"1234\"\n"
                  "encrypted_pin = \"abc\"\n"
                  "last_ip = \"192.168.0.10\"\n");
    auto m = manager();
    AppConfiguration config = m.load_config();
    EXPECT_EQ(config.settings.http_server_port, 6000);
    EXPECT_EQ(config.connection.last_ip, "192.168.0.10");
    config.connection.last_box_name = "scan01";
    config.settings.download_folder = R"(C:\Users\kim\Downloads)";
    ASSERT_TRUE(m.save_config(config));
    // Everything below is checked after both saves, so a merge that duplicated or moved entries on
    // its second run would show up.
    ASSERT_TRUE(m.save_config(config));  // a second save changes nothing further

    const std::string text = sandbox.read(user_config());
    EXPECT_EQ(text.find("# a comment"), std::string::npos);
    // These two keys are dropped, unlike custom_setting, which is equally absent from the model
    // but kept. The merge therefore does not preserve unknown keys without exception.
    EXPECT_EQ(text.find("last_box_pin"), std::string::npos);
    EXPECT_EQ(text.find("encrypted_pin"), std::string::npos);
    // A TOML basic string treats the backslash as an escape character, so each one in the Windows
    // path must be doubled on disk. Written singly, "\U" would be read as the start of a Unicode
    // escape.
    EXPECT_NE(text.find(R"(download_folder = "C:\\Users\\kim\\Downloads")"), std::string::npos);

    const TomlValue doc = parse_toml(text, "saved");
    std::vector<std::string> tables;
    for (const auto& [name, v] : doc.as_table()) {
        tables.push_back(name);
    }
    // Existing tables keep their places; missing ones follow in model order.
    EXPECT_EQ(tables,
              (std::vector<std::string>{"settings", "config", "extra", "connection", "client"}));
    const auto& settings = doc.as_table().at("settings").as_table();
    // Keys already in the file keep their order within the table too, with the model's missing
    // keys added after them.
    EXPECT_EQ(settings.begin()->first, "http_server_port");
    EXPECT_EQ(std::next(settings.begin())->first, "custom_setting");
    EXPECT_EQ(settings.at("custom_setting").as_string().str, "kept");
    // The extra one is custom_setting. http_server_port was in the file as well but is a model
    // field, so it must be updated in place and not added a second time.
    EXPECT_EQ(settings.size(), SettingsConfig::fields().size() + 1);
    const auto& cfg = doc.as_table().at("config").as_table();
    EXPECT_EQ(cfg.begin()->first, "language");
    EXPECT_EQ(cfg.at("language").as_string().str, "ko");
    EXPECT_EQ(cfg.at("console_log_level").as_string().str, "ERROR");
    // Compares the whole table as parsed values, so the integer, the float, the string and the
    // date must all survive the round trip with their types.
    EXPECT_EQ(doc.as_table().at("extra"),
              parse_toml("list = [1, 2.5, \"x\"]\nwhen = 2025-03-01", "x"));
    const auto& connection = doc.as_table().at("connection").as_table();
    EXPECT_EQ(connection.at("last_ip").as_string().str, "192.168.0.10");
    EXPECT_EQ(connection.at("last_box_name").as_string().str, "scan01");
}

// A key the model does not hold is written in the same save, where start-up reads it, and
// removed again; later saves of the model keep it.
TEST_F(AppConfigTest, SaveWithAKeyOfTheFileAloneSetsAndRemovesIt) {
    sandbox.write(user_config(), "[config]\nconsole_log_level = \"ERROR\"\n");
    auto m = manager();
    AppConfiguration config = m.load_config();
    config.settings.http_server_port = 6001;
    // The arguments after the model are table, key and value. The changed port and the language go
    // out in this one call, and both are checked below.
    ASSERT_TRUE(m.save_config_with(config, "config", "language", std::string("ko")));
    EXPECT_EQ(read_language_preference(path_to_utf8(user_config())), "ko");
    // The model loaded here has no place for the language, so its survival shows that the save
    // takes it from the file on disk.
    ASSERT_TRUE(m.save_config(m.load_config()));
    EXPECT_EQ(read_language_preference(path_to_utf8(user_config())), "ko");
    const TomlValue doc = parse_toml(sandbox.read(user_config()), "saved");
    EXPECT_EQ(doc.as_table().at("settings").as_table().at("http_server_port").as_integer(), 6001);
    EXPECT_EQ(doc.as_table().at("config").as_table().at("console_log_level").as_string().str,
              "ERROR");

    // An empty optional means remove the key, as opposed to storing an empty string.
    ASSERT_TRUE(m.save_config_with(config, "config", "language", std::nullopt));
    EXPECT_EQ(read_language_preference(path_to_utf8(user_config())), std::nullopt);
    // A file without the table yet gets it.
    fs::remove(user_config());
    // The previous file is gone and "extra" is not a table of the model, so both the file and the
    // table have to be created by this save.
    ASSERT_TRUE(m.save_config_with(AppConfiguration{}, "extra", "language", std::string("en")));
    EXPECT_EQ(parse_toml(sandbox.read(user_config()), "saved")
                  .as_table()
                  .at("extra")
                  .as_table()
                  .at("language")
                  .as_string()
                  .str,
              "en");
}

TEST_F(AppConfigTest, OnlySettingsFileGetsItsKeysFirstAndTheOtherTablesAfter) {
    sandbox.write(user_config(), "[settings]\nuse_tray_icon = true\nhttp_server_port = 6001\n");
    auto m = manager();
    ASSERT_TRUE(m.save_config(m.load_config()));
    const TomlValue doc = parse_toml(sandbox.read(user_config()), "saved");
    std::vector<std::string> order;
    for (const auto& [name, v] : doc.as_table()) {
        order.push_back(name);
    }
    // "settings" stays first because the file already had it; the other three are appended in
    // model order.
    EXPECT_EQ(order, (std::vector<std::string>{"settings", "connection", "config", "client"}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.as_table().at("settings").as_table()) {
        keys.push_back(k);
    }
    // Builds the expected order: the two keys from the file as they stood there, then the
    // remaining model fields in the order fields() gives them, skipping those two so they are not
    // expected twice.
    std::vector<std::string> expected = {"use_tray_icon", "http_server_port"};
    for (const auto& f : SettingsConfig::fields()) {
        if (std::string(f.name) != "use_tray_icon" && std::string(f.name) != "http_server_port") {
            expected.push_back(f.name);
        }
    }
    EXPECT_EQ(keys, expected);
}

#ifndef _WIN32  // a POSIX file-size limit or POSIX permission bits
TEST_F(AppConfigTest, FailedSaveLeavesThePreviousFileIntact) {
    auto m = manager();
    // This load also creates the default file, which the next line reads as the state to be
    // preserved.
    AppConfiguration config = m.load_config();
    const std::string before = sandbox.read(user_config());
    config.connection.last_ip = "10.9.9.9";
    {
        // Half the old size ensures that writing the new, similarly long text fails part-way. A
        // save that wrote straight into the existing file would leave it cut off at that point,
        // and the comparison below would catch it.
        FileSizeLimit limit(before.size() / 2);
        EXPECT_FALSE(m.save_config(config));
    }
    EXPECT_EQ(sandbox.read(user_config()), before);
    EXPECT_TRUE(leftovers(data_dir()).empty());
    EXPECT_TRUE(log.contains(LogLevel::err, "Failed to save configuration: "));
}
#endif

#ifndef _WIN32  // a POSIX file-size limit or POSIX permission bits
TEST_F(AppConfigTest, SaveAndLoadTightenAFileOthersCanRead) {
    sandbox.write(user_config(), "[connection]\nlast_ip = \"h\"\n");
    // Mode 0644 lets group and others read the file. The assertion after it confirms the starting
    // state, without which the later checks would prove nothing.
    fs::permissions(user_config(), fs::perms(0644));
    ASSERT_TRUE(test::is_readable_by_others(user_config()));
    auto m = manager();
    const AppConfiguration config = m.load_config();
    EXPECT_FALSE(test::is_readable_by_others(user_config()));
    // The load has already tightened the file, so it is opened up again; otherwise the last check
    // would pass on the load's work and say nothing about the save.
    fs::permissions(user_config(), fs::perms(0644));
    ASSERT_TRUE(m.save_config(config));
    EXPECT_FALSE(test::is_readable_by_others(user_config()));
}
#endif

TEST_F(AppConfigTest, InstallerOptions) {
    struct Case {
        std::string options;
        bool immediate_applied;
        std::int64_t port;
    };
    const std::int64_t keep = Config::DEFAULT_HTTP_SERVER_PORT;
    // A port is accepted from 1024 to 65535, and the rows test both edges: 1023 and 65536 keep the
    // default, 1024 and 65535 are taken. Values too long for an integer, signs, inner spaces and
    // trailing letters also keep it. The key name ignores case, as PORT shows, while the section
    // name does not. For immediate, just the value 1 counts.
    const Case cases[] = {
        {"[InstallOptions]\nimmediate = 1\nport = 8080\n", true, 8080},
        {"[InstallOptions]\nport = 80\n", false, keep},
        {"[InstallOptions]\nport = 1023\n", false, keep},
        {"[InstallOptions]\nport = 1024\n", false, 1024},
        {"[InstallOptions]\nport = 65535\n", false, 65535},
        {"[InstallOptions]\nport = 65536\n", false, keep},
        {"[InstallOptions]\nport = 99999999999999999999\n", false, keep},
        {"[InstallOptions]\nport = 80a\n", false, keep},
        {"[InstallOptions]\nport = -2000\n", false, keep},
        {"[InstallOptions]\nport =\n", false, keep},
        {"[InstallOptions]\nPORT =   2000  \n", false, 2000},
        // Leading zeros do not change the number, however many there are.
        {"[InstallOptions]\nport = 001024\n", false, 1024},
        {"[InstallOptions]\nport = 0065535\n", false, 65535},
        {"[InstallOptions]\nport = 00000000000000000000008080\n", false, 8080},
        {"[InstallOptions]\nport = 0001023\n", false, keep},
        {"[InstallOptions]\nport = 00065536\n", false, keep},
        {"[InstallOptions]\nport = 000000\n", false, keep},
        {"[InstallOptions]\nport = 000099999999999999999999\n", false, keep},
        {"[InstallOptions]\nport = \t01024\t\n", false, 1024},
        {"[InstallOptions]\nport = 1 024\n", false, keep},
        {"[InstallOptions]\nport = +1024\n", false, keep},
        {"[InstallOptions]\nimmediate = true\n", false, keep},
        {"[InstallOptions]\nimmediate = yes\n", false, keep},
        {"[InstallOptions]\nimmediate = 2\n", false, keep},
        {"[installoptions]\nimmediate = 1\nport = 8080\n", false, keep},
        {"; installer output\n[Other]\nimmediate = 1\n", false, keep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // Puts each case back to defaults: the load below finds no file and creates a new one, so
        // a port applied by an earlier row cannot leak in.
        fs::remove(user_config());
        auto m = manager();
        AppConfiguration config = m.load_config();
        config.settings.auto_download_enabled = true;  // must not be touched
        const std::string file_before = sandbox.read(user_config());
        const fs::path options = data_dir() / "install_options.ini";
        sandbox.write(options, c.options);

        const bool changed = sync_installer_options(config, m, get_logger());

        // The options file is consumed even when no value in it was usable, so a rejected port is
        // not tried again at the next start.
        EXPECT_FALSE(fs::exists(options));
        // One immediate option switches on these three settings together. Rows expecting false
        // also depend on all three being off by default.
        EXPECT_EQ(config.settings.enable_scan_notification_server, c.immediate_applied);
        EXPECT_EQ(config.settings.auto_download_status_on, c.immediate_applied);
        EXPECT_EQ(config.settings.use_tray_icon, c.immediate_applied);
        EXPECT_TRUE(config.settings.auto_download_enabled);
        EXPECT_EQ(config.settings.http_server_port, c.port);
        // Either option alone counts as a change. "port = 1024" without immediate gives true;
        // "port = 80" leaves the port at its default and gives false.
        EXPECT_EQ(changed, c.immediate_applied || c.port != keep);
        // Applied options are on disk at once; nothing applied means no save.
        const AppConfiguration on_disk = m.load_config();
        EXPECT_EQ(on_disk.settings.http_server_port, c.port);
        EXPECT_EQ(on_disk.settings.use_tray_icon, c.immediate_applied);
        if (!changed) {
            EXPECT_EQ(sandbox.read(user_config()), file_before);
        }
    }
}

TEST_F(AppConfigTest, InstallerOptionsBesideALocalConfigurationFile) {
    sandbox.write(sandbox.exe_dir() / Config::CONFIG_FILE_NAME, "");
    // The two option files carry different ports, so the result tells which was read: 2002 comes
    // from the folder of the configuration file in use. The one in the data folder must be neither
    // applied nor deleted.
    sandbox.write(data_dir() / "install_options.ini", "[InstallOptions]\nport = 2001\n");
    sandbox.write(sandbox.exe_dir() / "install_options.ini", "[InstallOptions]\nport = 2002\n");
    auto m = manager();
    AppConfiguration config = m.load_config();
    sync_installer_options(config, m, get_logger());
    EXPECT_EQ(config.settings.http_server_port, 2002);
    EXPECT_FALSE(fs::exists(sandbox.exe_dir() / "install_options.ini"));
    EXPECT_TRUE(fs::exists(data_dir() / "install_options.ini"));
}

TEST_F(AppConfigTest, UnparsableInstallerOptionsStayForTheNextStart) {
    auto m = manager();
    AppConfiguration config = m.load_config();
    const fs::path options = data_dir() / "install_options.ini";
    // Unlike a bad value, a line that breaks the INI syntax makes the whole file unreadable. It is
    // then kept, in contrast to the cases above where the file is removed.
    sandbox.write(options, "[InstallOptions]\nthis line has no separator\n");
    EXPECT_FALSE(sync_installer_options(config, m, get_logger()));
    EXPECT_TRUE(fs::exists(options));
    EXPECT_TRUE(log.contains(LogLevel::err, "Failed to sync installer options from file: "));
}

TEST_F(AppConfigTest, AppVersionFromIni) {
    struct Case {
        std::optional<std::string> content;  // nothing: no file
        std::string version;
        bool logs_error;
    };
    // The key matches in any case but the section must be spelled "Version". A byte order mark and
    // CRLF line ends are accepted. A missing file, section or key quietly gives "Unknown", while a
    // key outside a section or invalid UTF-8 gives the same result and logs an error.
    const Case cases[] = {
        {"[Version]\nVersion = 2.4.1\n", "2.4.1", false},
        {"[Version]\nversion = 1.2.3\n", "1.2.3", false},
        {"\xEF\xBB\xBF[Version]\r\nVersion=3.0\r\n", "3.0", false},
        {"[version]\nVersion = 1.0\n", "Unknown", false},
        {"[Version]\n", "Unknown", false},
        {std::nullopt, "Unknown", false},
        {"Version = 1.0\n", "Unknown", true},
        {"[Version]\nVersion = \xff\n", "Unknown", true},
    };
    const fs::path ini = sandbox.exe_dir() / "resources" / "appinfo.ini";
    fs::create_directories(ini.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<missing>"));
        fs::remove(ini);
        if (c.content) {
            sandbox.write(ini, *c.content);
        }
        // A new capture per case keeps an error logged by one row from counting in the next, which
        // may expect none.
        test::LogCapture local;
        EXPECT_EQ(get_app_version_from_ini(get_logger()), c.version);
        EXPECT_EQ(local.contains(LogLevel::err, "Failed to read app version from "), c.logs_error);
    }
}

// Widens text by pairing each character with a zero byte, which is correct UTF-16 for ASCII input
// only. 'A' (0x41) becomes 41 00 in little endian and 00 41 in big endian. The zero is appended as
// a char, because appending it as a string literal would add nothing.
std::string utf16(const std::string& ascii, bool big_endian, bool bom) {
    std::string out;
    if (bom) {
        out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
    }
    for (const char c : ascii) {
        if (big_endian) {
            out += '\0';
            out += c;
        } else {
            out += c;
            out += '\0';
        }
    }
    return out;
}

TEST_F(AppConfigTest, SignOnUserId) {
    const fs::path programdata = sandbox.root() / "ProgramData";
    const fs::path inf = programdata / "qtaagent" / "pols" / "dremauth.inf";
    const std::string ini = "[latest]\r\nUserID = user01\r\n";
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        std::optional<std::string> userid;
        LogLevel level;
        const char* message;
    };
    // An id that is present but empty returns an empty string, distinct from the empty optional
    // for a missing section or file. The extra "x" leaves half a UTF-16 unit at the end, which
    // must be an error and not be silently cut off. Absent data is logged as a warning,
    // undecodable data as an error.
    const Case cases[] = {
        {"LE with BOM", utf16(ini, false, true), "user01", LogLevel::debug,
         "Successfully read userid from dremauth.inf: user01"},
        {"BE with BOM", utf16(ini, true, true), "user01", LogLevel::debug, "user01"},
        {"LE without BOM", utf16(ini, false, false), "user01", LogLevel::debug, "user01"},
        {"empty id", utf16("[latest]\nuserid =\n", false, true), "", LogLevel::debug,
         "dremauth.inf: "},
        {"no section", utf16("[old]\nuserid = x\n", false, true), std::nullopt, LogLevel::warn,
         "'latest' section or 'userid' not found in dremauth.inf."},
        {"missing file", std::nullopt, std::nullopt, LogLevel::warn, "dremauth.inf not found at "},
        {"odd byte count", utf16(ini, false, true) + "x", std::nullopt, LogLevel::err,
         "Error reading dremauth.inf: "},
        {"UTF-8 instead", ini, std::nullopt, LogLevel::err, "Error reading dremauth.inf: "},
    };
    test::set_environment("PROGRAMDATA", path_to_utf8(programdata));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(inf);
        if (c.bytes) {
            sandbox.write(inf, *c.bytes);
        }
        test::LogCapture local;
        EXPECT_EQ(get_userid_from_dremauth_inf(get_logger()), c.userid);
        EXPECT_TRUE(local.contains(c.level, c.message)) << local.all_text();
    }
    // An empty variable and an unset one must behave alike. The cast gives both list elements the
    // type const char*, since a bare nullptr would stop the list type from being deduced.
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        // The null case must take the other branch, because constructing a std::string from a null
        // pointer is undefined.
        test::set_environment("PROGRAMDATA",
                              value ? std::optional<std::string>(value) : std::nullopt);
        test::LogCapture local;
        EXPECT_EQ(get_userid_from_dremauth_inf(get_logger()), std::nullopt);
        EXPECT_TRUE(local.contains(LogLevel::warn, "PROGRAMDATA environment variable not found."));
    }
}

}  // namespace
}  // namespace pellora
