/*
 * Checks how a TOML document becomes the typed configuration model and how the model is written
 * back. Most tests pass a short text through parser and model builder in one step and then look at
 * the fields, the list of problems or the log. One test goes through the manager with a real file,
 * to see what a save keeps of the values it could not use. The path tests cover the folders the
 * program derives from the home folder and the executable. All of them run in a sandbox, which
 * takes the place of those folders.
 */
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/config.h"
#include "config/config_keys.h"
#include "config/toml_io.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/platform/system.h"
#include "support/utils.h"
#include "test_support.h"

namespace pellora {
namespace {

class ConfigModelTest : public ::testing::Test {
  protected:
    // A new fixture object is made for each test, so every test starts with its own sandbox and
    // finds no files left by another.
    test::Sandbox sandbox;
};

// Parses and builds without touching a file; the name passed to the parser belongs to no file on
// disk. Problems of single values end up in the model, whereas a section that is not a table
// throws.
AppConfiguration model_of(const std::string& toml_text) {
    return AppConfiguration::from_dict(parse_toml(toml_text, "test.toml"));
}

// A text as a TOML basic string holds it: a Windows path's backslashes doubled.
std::string toml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A backslash is put before each backslash and quote, so C:\a becomes C:\\a. Control
        // characters are not escaped, so the text must not contain any.
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

TEST_F(ConfigModelTest, DefaultDocumentHoldsEveryKeyInFileOrder) {
    // The document is compared as one text, so the order of tables and keys, the blank lines and
    // the form of every value count. The raw string is interrupted at download_folder because that
    // default depends on the sandbox's home folder. A new key or a changed default has to be
    // entered here too.
    const std::string expected = R"([connection]
last_ip = ""
last_box_name = ""
pin = ""
pin_file = ""

[config]
delay_between_files_seconds = 2
max_download_retries = 3
download_retry_delay_seconds = 5
show_tray_ui = true
show_auto_download_ui = true
show_sso_scan_box_name_ui = false
show_scan_notification_server_ui = true
show_download_on_startup_ui = false
show_device_search_ui = true
temporary_override_interval_seconds = 30
http_server_host = "0.0.0.0"
https_cert_file = "cert.pem"
https_key_file = "key.pem"
http_server_max_queue_size = 10
http_server_protocol = "https"
enable_notification_server_auth = true
pin_storage_method = "keyring"
enforce_pin_validation = false
log_max_size_mb = 1
log_backup_count = 5
log_file_path = "pellora.log"
log_level = "DEBUG"
ui_log_level = "INFO"
show_about_ui = true
show_settings_ui = true
temporary_interval_override_duration_seconds = 300

[client]
client_id = ""

[settings]
http_auth_token = ""
use_tray_icon = false
download_folder = ")" + toml_escaped(path_to_utf8(sandbox.home() / "Downloads")) +
                                 R"("
download_on_startup = false
auto_download_status_on = false
auto_download_enabled = false
auto_download_interval_minutes = 5
open_download_folder_on_complete = true
enable_sso_scan_box_name = false
enable_scan_notification_server = false
enable_notification_server_ip_filtering = true
http_server_port = 5055
show_minimize_balloon = true
show_notifications_while_minimized = false
show_immediate_download_warning = true
log_to_file = true
lock_input_during_run = true
file_name_template = "{name}"
subfolder_template = ""
unzip_archives = true
handoff_attempts = 3
pending_attempts = 10
history_keep_days = 365
status_listen = ""
)";
    EXPECT_EQ(serialize_toml(AppConfiguration{}.to_dict()), expected);
    // An empty document builds the same model.
    EXPECT_EQ(serialize_toml(model_of("").to_dict()), expected);
}

// A value under an old name is used only if the present name is missing, even when the present one
// says false. Of the two old names for auto_download_status_on, enable_periodic_download goes
// before auto_download_on: with true and false given, the result is true.
TEST_F(ConfigModelTest, OldKeyNamesAreTakenOverOnlyWhenTheNewOneIsAbsent) {
    struct Case {
        const char* toml;
        const char* section;
        const char* key;
        ConfigValue expected;
    };
    const Case cases[] = {
        {"[settings]\nperiodic_download_interval_minutes = 10", "settings",
         "auto_download_interval_minutes", std::int64_t{10}},
        {"[settings]\nperiodic_download_interval_minutes = 10\nauto_download_interval_minutes = 7",
         "settings", "auto_download_interval_minutes", std::int64_t{7}},
        {"[settings]\nenable_periodic_download = true\nauto_download_on = false", "settings",
         "auto_download_status_on", true},
        {"[settings]\nauto_download_on = true", "settings", "auto_download_status_on", true},
        {"[settings]\nauto_download_on = true\nauto_download_status_on = false", "settings",
         "auto_download_status_on", false},
        {"[settings]\nenable_periodic_download_feature = true", "settings", "auto_download_enabled",
         true},
        {"[config]\nshow_periodic_download_ui = false", "config", "show_auto_download_ui", false},
        {"[config]\nshow_periodic_download_ui = false\nshow_auto_download_ui = true", "config",
         "show_auto_download_ui", true},
        // Old keys belong to their own table only.
        {"[config]\nauto_download_on = true", "settings", "auto_download_status_on", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        // The value is read by section and key name, so one table can cover keys of different
        // types. The comparison includes the type, since the expected value is a ConfigValue.
        EXPECT_EQ(model_of(c.toml).section(c.section).at(c.key), c.expected);
    }
}

// What the model does not declare is dropped when it is built and does not come back in to_dict(),
// while a declared key beside it is taken as usual.
TEST_F(ConfigModelTest, UndeclaredKeysAndTablesStayOutOfTheModel) {
    const AppConfiguration m =
        model_of("[config]\nlanguage = \"ko\"\nlog_level = \"INFO\"\n[extra]\nx = 1\n");
    EXPECT_FALSE(m.config.declares("language"));
    EXPECT_EQ(m.config.log_level, "INFO");
    const TomlValue doc = m.to_dict();
    // The four tables are those the model writes by default: connection, config, client and
    // settings. The table [extra] is not among them.
    EXPECT_EQ(doc.as_table().size(), 4u);
    EXPECT_EQ(doc.as_table().at("config").as_table().count("language"), 0u);
}

TEST_F(ConfigModelTest, WrongTypedValueKeepsTheDefaultAndIsLogged) {
    // The capture has to exist before the model is built, because the warnings are logged during
    // the build.
    test::LogCapture log;
    const AppConfiguration m = model_of(
        "[config]\nlog_max_size_mb = \"2\"\nlog_backup_count = 2.5\nshow_tray_ui = 1\n"
        "[settings]\nhttp_server_port = { a = 1 }\ndownload_folder = 5\nuse_tray_icon = true\n");
    // Nothing is converted to make a value fit: the text "2" is not read as a number, 2.5 is not
    // rounded and 1 does not count as true. Each of these keys keeps its default.
    EXPECT_EQ(m.config.log_max_size_mb, Config::DEFAULT_LOG_MAX_SIZE_MB);
    EXPECT_EQ(m.config.log_backup_count, Config::DEFAULT_LOG_BACKUP_COUNT);
    EXPECT_EQ(m.config.show_tray_ui, Config::DEFAULT_SHOW_TRAY_UI);
    EXPECT_EQ(m.settings.http_server_port, Config::DEFAULT_HTTP_SERVER_PORT);
    EXPECT_EQ(m.settings.download_folder, get_default_download_folder());
    EXPECT_TRUE(m.settings.use_tray_icon);  // a well-typed neighbour is still taken
    // Each rejected value needs a warning that names its key, so that the user can find the line
    // in the file.
    for (const char* key : {"log_max_size_mb", "log_backup_count", "show_tray_ui",
                            "http_server_port", "download_folder"}) {
        EXPECT_TRUE(log.contains(LogLevel::warn, key)) << key;
    }
}

// Every mistake of the file is one entry of the model's problems, with what is used instead:
// an unknown key with the nearest known one (of its table, else by its full name), a value of
// the wrong type or out of range (its default used), an action that cannot run. Old key names,
// the language and the PIN's old keys are no mistakes; a choice in another case is taken.
TEST_F(ConfigModelTest, MistakesOfTheFileAreProblemsOfTheModel) {
    using K = ConfigProblem::Kind;
    // The expected text is only the beginning of the problem's text, so a case may leave out what
    // follows it.
    struct Expected {
        K kind;
        const char* key;
        const char* text;
    };
    // Each case lists its problems in the order in which the model reports them. One table can
    // yield several, as the [[watch]] case without device and download_folder does. The secret of
    // the wrong type is reported without its value, and also the default is not spelled out there,
    // unlike the port, for which 5055 is named.
    const struct {
        const char* name;
        const char* toml;
        std::vector<Expected> problems;
    } cases[] = {
        {"a misspelt key",
         "[settings]\nauto_download_intervall_minutes = 3\n",
         {{K::unknown_key, "settings.auto_download_intervall_minutes",
           "unknown key settings.auto_download_intervall_minutes — did you mean "
           "auto_download_interval_minutes?"}}},
        {"a key of another table",
         "[connection]\npin_storage_method = \"config\"\n",
         {{K::unknown_key, "connection.pin_storage_method",
           "unknown key connection.pin_storage_method — did you mean "
           "config.pin_storage_method?"}}},
        {"nothing near",
         "[client]\nwhatever_this_is = 1\n",
         {{K::unknown_key, "client.whatever_this_is",
           "unknown key client.whatever_this_is (ignored)"}}},
        {"a misspelt table",
         "[setings]\nx = 1\n",
         {{K::unknown_key, "setings", "unknown table or key setings — did you mean settings?"}}},
        {"the wrong type",
         "[settings]\nhttp_server_port = \"5077x\"\n",
         {{K::bad_value, "settings.http_server_port",
           "settings.http_server_port takes a whole number, not text; 5055 is used instead"}}},
        {"a secret of the wrong type",
         "[settings]\nhttp_auth_token = 12345678\n",
         {{K::bad_value, "settings.http_auth_token",
           "settings.http_auth_token takes text, not a whole number; its default is used "
           "instead"}}},
        {"out of range",
         "[settings]\nauto_download_interval_minutes = 0\n",
         {{K::bad_value, "settings.auto_download_interval_minutes",
           "settings.auto_download_interval_minutes must be from 1 to 600, not 0; 5 is used "
           "instead"}}},
        {"no choice",
         "[config]\nhttp_server_protocol = \"ftp\"\n",
         {{K::bad_value, "config.http_server_protocol",
           "config.http_server_protocol must be one of http, https, not 'ftp'; \"https\" is used "
           "instead"}}},
        {"an unusable action",
         "[[after_download]]\naction = \"copyto\"\n",
         {{K::action, "after_download #1", "after_download #1: 'copyto' is no action"}}},
        {"no mistakes",
         "[config]\nlanguage = \"ko\"\nshow_periodic_download_ui = true\npin_storage_method = "
         "\"Config\"\n[connection]\nencrypted_pin = \"x\"\n[settings]\n"
         "periodic_download_interval_minutes = 7\n[[watch]]\ndevice = \"10.0.0.7\"\nbox = "
         "\"b\"\ndownload_folder = \"/srv/b\"\n",
         {}},
        {"a [[watch]] table that cannot be watched",
         "[[watch]]\nbox = \"b\"\n",
         {{K::watch, "watch #1", "watch #1: 'device' is missing"},
          {K::watch, "watch #1", "watch #1: 'download_folder' is missing"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AppConfiguration m = model_of(c.toml);
        // The counts must agree before the loop indexes both lists, so a difference stops the test
        // here. It also catches a problem that no case expected, which matters for the case
        // without mistakes.
        ASSERT_EQ(m.problems.size(), c.problems.size());
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_EQ(m.problems[i].kind, c.problems[i].kind);
            EXPECT_EQ(m.problems[i].key, c.problems[i].key);
            // Searching backwards from position 0 can match only at the very start, so a result of
            // 0 means that the problem's text begins with the expected one.
            EXPECT_EQ(m.problems[i].text.rfind(c.problems[i].text, 0), 0u) << m.problems[i].text;
        }
    }
    // Checks the values themselves: a choice in another case is stored in its listed spelling, and
    // port 80, below the minimum of 1024, gives way to the default.
    const AppConfiguration m =
        model_of("[config]\npin_storage_method = \"Config\"\n[settings]\nhttp_server_port = 80\n");
    EXPECT_EQ(m.config.pin_storage_method, "config");
    EXPECT_EQ(m.settings.http_server_port, Config::DEFAULT_HTTP_SERVER_PORT);
}

// A save writes the model over the file but for a value the file holds that could not be used:
// that stays as the user wrote it, so that the next start says it again; a value set since is
// written.
TEST_F(ConfigModelTest, ASaveKeepsAValueThatCouldNotBeUsed) {
    // The file starts with two unusable values, and only one of them is set before the save. The
    // save therefore has to treat them differently: the port keeps the user's text and the
    // interval is replaced.
    const std::filesystem::path file = sandbox.root() / "Pellora_config.toml";
    sandbox.write(file,
                  "[settings]\nhttp_server_port = \"5077x\"\nauto_download_interval_minutes = 0\n");
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, get_logger(),
                             path_to_utf8(file));
    AppConfiguration config = manager.load_config();
    ASSERT_EQ(config.problems.size(), 2u);
    // 5 is also the default that was already in use instead of the 0. Comparing the model's values
    // before and after would show no change, so the save depends on knowing that this key was set.
    set_config_value(config, find_config_key("settings.auto_download_interval_minutes"), "5");
    // An ordinary change is made as well, to see that keeping the unusable value does not stop
    // other fields from being written.
    config.settings.use_tray_icon = true;
    ASSERT_TRUE(manager.save_config(config));
    const AppConfiguration again = manager.load_config();
    // Loading the file again shows what was written: the port is still a problem, and the interval
    // no longer is one.
    ASSERT_EQ(again.problems.size(), 1u);
    EXPECT_EQ(again.problems[0].key, "settings.http_server_port");
    EXPECT_EQ(again.settings.auto_download_interval_minutes, 5);
    EXPECT_TRUE(again.settings.use_tray_icon);
}

// A single wrong value falls back to its default, but a section name that holds no table leaves no
// keys to read, so the build throws instead of using the defaults for the whole section.
TEST_F(ConfigModelTest, SectionNameHoldingAPlainValueFailsTheBuild) {
    EXPECT_THROW(model_of("connection = 5\n"), std::runtime_error);
    EXPECT_THROW(model_of("settings = [1, 2]\n"), std::runtime_error);
    // Other plain root values are simply not part of the model.
    EXPECT_NO_THROW(model_of("other = 5\n"));
}

// get(), at() and set() reach the same fields as the typed members, but they treat an unknown name
// differently: get() returns the value passed to it, or empty text if there is none, while at()
// and set() throw.
TEST_F(ConfigModelTest, AccessByKeyName) {
    AppConfiguration m;
    m.settings.http_server_port = 6000;
    // A default passed for a declared key never takes effect.
    EXPECT_EQ(m.settings.get("http_server_port", std::int64_t{8080}),
              ConfigValue{std::int64_t{6000}});
    EXPECT_EQ(m.settings.get("no_such_key", std::int64_t{8080}), ConfigValue{std::int64_t{8080}});
    EXPECT_EQ(m.settings.get("no_such_key"), ConfigValue{std::string{}});
    EXPECT_THROW(m.settings.at("no_such_key"), std::out_of_range);

    // Writing through section() changes the model itself and not a copy, which the typed field
    // shows.
    m.section("settings").set("use_tray_icon", true);
    EXPECT_TRUE(m.settings.use_tray_icon);
    m.section("connection").set("last_ip", std::string("10.0.0.1"));
    EXPECT_EQ(m.connection.last_ip, "10.0.0.1");
    // The type of the field is fixed: text is refused for a switch, even "yes", which the parsing
    // of typed values would accept. The two exceptions differ, invalid_argument for a wrong type
    // and out_of_range for an unknown key or section.
    EXPECT_THROW(m.section("settings").set("use_tray_icon", std::string("yes")),
                 std::invalid_argument);
    EXPECT_THROW(m.section("settings").set("nope", true), std::out_of_range);
    EXPECT_THROW(m.section("extra"), std::out_of_range);

    // to_dict is a copy: changing the model afterwards does not change it.
    const TomlValue doc = m.to_dict();
    m.connection.last_ip = "changed";
    EXPECT_EQ(doc.as_table().at("connection").as_table().at("last_ip").as_string().str, "10.0.0.1");
}

TEST_F(ConfigModelTest, PathRules) {
#ifdef _WIN32
    // A raw string, so the backslashes of the Windows path stand for themselves.
    const char* absolute = R"(C:\ssl\cert.pem)";
    const std::filesystem::path my_app = sandbox.home() / "AppData" / "Local" / "My App";
#else
    const char* absolute = "/etc/ssl/cert.pem";
    // Blanks become underscores in the folder name.
    const std::filesystem::path my_app = sandbox.home() / ".my_app";
#endif
    const std::filesystem::path exe = sandbox.exe_dir();
    // A relative name is placed in the folder of the executable, and an absolute path is returned
    // unchanged.
    EXPECT_EQ(get_exe_adjacent_path("cert.pem"), path_to_utf8(exe / "cert.pem"));
    EXPECT_EQ(get_exe_adjacent_path(absolute), absolute);

    const auto data_dir = sandbox.user_data();
    // The folder must be missing at first, or the next checks would not show that asking for a
    // path in it creates it.
    ASSERT_FALSE(std::filesystem::exists(data_dir));
    EXPECT_EQ(get_programdata_path("Pellora", "x.toml"), path_to_utf8(data_dir / "x.toml"));
    ASSERT_TRUE(std::filesystem::is_directory(data_dir));
    EXPECT_FALSE(test::is_readable_by_others(data_dir));
#ifndef _WIN32
    // The folder is open to its owner alone, with read, write and search permission and none for
    // group or others.
    EXPECT_EQ(std::filesystem::status(data_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
#endif
    EXPECT_EQ(programdata_folder("My App"), my_app);

    EXPECT_EQ(get_default_download_folder(), path_to_utf8(sandbox.home() / "Downloads"));
    // Unlike the data folder, the download folder is only named here; asking for the default must
    // not create it.
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "Downloads"));

    // Without a resources folder beside the executable or installed the working directory serves.
    EXPECT_EQ(get_resource_path("appinfo.ini"),
              path_to_utf8(std::filesystem::current_path() / "appinfo.ini"));
    // The installed layout: <prefix>/bin/pellora and <prefix>/share/pellora/resources.
    const auto installed = sandbox.root() / "share" / "pellora" / "resources";
    // The folders are created one after the other, from the weakest place to the strongest, so
    // that each check sees the new folder win over the one that served before. The file
    // appinfo.ini itself is not created, so the folder alone decides.
    std::filesystem::create_directories(installed);
    EXPECT_EQ(get_resource_path("appinfo.ini"), path_to_utf8(installed / "appinfo.ini"));
    // A folder beside the executable wins over the installed one.
    std::filesystem::create_directories(exe / "resources");
    EXPECT_EQ(get_resource_path("appinfo.ini"), path_to_utf8(exe / "resources" / "appinfo.ini"));
#ifdef _WIN32
    EXPECT_TRUE(is_windows());
#else
    EXPECT_FALSE(is_windows());
#endif
}

TEST_F(ConfigModelTest, ProgramDataFolderThatCannotBeCreatedIsAnError) {
    // A plain file takes the folder's place, so creating the folder fails on every system without
    // any change of permissions. The error has to reach the caller instead of a path that cannot
    // be used.
    sandbox.write(sandbox.user_data(), "a file where the folder should be");
    EXPECT_THROW(get_programdata_path("Pellora", "x"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace pellora
