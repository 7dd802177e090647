// Start-up with missing or broken files: nothing throws, defaults take over, and the failure is
// told where the user or a developer can see it.
#include <gtest/gtest.h>

#include "config/startup.h"
#include "config/toml_io.h"
#include "support/fs_util.h"
#include "support/logging_config.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

class StartupTest : public ::testing::Test {
  protected:
    ~StartupTest() override {
        // Leave the process with a console-only set-up so later tests do not write here.
        setup_app_logging(LoggingOptions{});
    }

    fs::path user_folder() const { return sandbox.user_data(); }
    fs::path user_config() const { return user_folder() / "Pellora_config.toml"; }

    test::Sandbox sandbox;
};

// Logging comes up from whatever lies in the per-user data folder. A broken file is reported on
// standard output and gives console-only logging at INFO; it never stops the program.
TEST_F(StartupTest, PreLoadLoggingFallsBackOnBrokenFiles) {
    struct Case {
        const char* name;
        const char* config;  // null: no configuration file
        bool reports_failure;
        bool writes_log_file;
        const char* configured;  // the set-up line that follows
    };
    const Case cases[] = {
        {"no file", nullptr, false, false,
         "(Base: INFO, Console: INFO, File: INFO, File Enabled: False)"},
        {"not TOML", "[config\nlog_level = = 'DEBUG'\n\x01\x02", true, false,
         "(Base: INFO, Console: INFO, File: INFO, File Enabled: False)"},
        {"level of the wrong type", "[config]\nlog_level = 10\n", true, false,
         "(Base: INFO, Console: INFO, File: INFO, File Enabled: False)"},
        {"switch of the wrong type", "[settings]\nlog_to_file = 'yes'\n", true, false,
         "(Base: INFO, Console: INFO, File: INFO, File Enabled: False)"},
        {"size of the wrong type", "[config]\nlog_max_size_mb = 1.5\n", true, false,
         "(Base: INFO, Console: INFO, File: INFO, File Enabled: False)"},
        {"empty file: every key absent", "", false, true,
         "(Base: INFO, Console: INFO, File: INFO, File Enabled: True)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(user_folder(), ec);
        if (c.config != nullptr) {
            sandbox.write(user_config(), c.config);
        }
        testing::internal::CaptureStdout();
        Logger logger;
        EXPECT_NO_THROW(logger = pre_load_logging());
        ASSERT_NE(logger, nullptr);
        logger->debug("below the fallback level");
        logger->info("still logging");
        const std::string console = testing::internal::GetCapturedStdout();

        EXPECT_EQ(console.find("Pre-loading logging failed: ") != std::string::npos,
                  c.reports_failure)
            << console;
        EXPECT_NE(console.find(c.configured), std::string::npos) << console;
        EXPECT_NE(console.find(" - INFO - still logging"), std::string::npos) << console;
        EXPECT_EQ(console.find("below the fallback level"), std::string::npos) << console;
        EXPECT_EQ(fs::exists(user_folder() / "pellora.log"), c.writes_log_file);
        setup_app_logging(LoggingOptions{});  // closes the log file before the folder goes
    }
}

// The configuration file beside the executable wins, but a bare log file name still goes to the
// per-user data folder, which is created when it is missing.
TEST_F(StartupTest, PreLoadLoggingCreatesAMissingUserFolderForTheLog) {
    sandbox.write(sandbox.exe_dir() / "Pellora_config.toml",
                  "[config]\nlog_level = 'DEBUG'\nlog_file_path = 'beside.log'\n");
    ASSERT_FALSE(fs::exists(user_folder()));
    testing::internal::CaptureStdout();
    const Logger logger = pre_load_logging();
    logger->debug("a debug line");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("Pre-loading logging failed"), std::string::npos) << console;
    const std::string file = sandbox.read(user_folder() / "beside.log");
    EXPECT_NE(file.find(" - DEBUG - a debug line"), std::string::npos) << file;
    EXPECT_FALSE(fs::exists(sandbox.exe_dir() / "beside.log"));
}

// A per-user data folder that cannot exist (a file is in its place) must not stop the start.
TEST_F(StartupTest, PreLoadLoggingSurvivesAUserFolderThatCannotBeCreated) {
    sandbox.write(user_folder(), "a file where the folder should be");
    testing::internal::CaptureStdout();
    Logger logger;
    EXPECT_NO_THROW(logger = pre_load_logging());
    ASSERT_NE(logger, nullptr);
    logger->info("still logging");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Pre-loading logging failed: "), std::string::npos) << console;
    EXPECT_NE(console.find(" - INFO - still logging"), std::string::npos) << console;
    EXPECT_TRUE(fs::is_regular_file(user_folder()));
}

// A configuration file that is there but cannot be read counts as broken: reported, and the
// fallback logs to the console only. Running as root, a folder in the file's place is the way
// to make it unreadable.
TEST_F(StartupTest, PreLoadLoggingReportsAFileThatCannotBeRead) {
    fs::create_directories(user_config());
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(pre_load_logging());
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Pre-loading logging failed: "), std::string::npos) << console;
    EXPECT_NE(console.find("File Enabled: False)"), std::string::npos) << console;
}

// The language preference is taken only from a readable [config] language text; every failure
// is swallowed without a message.
TEST_F(StartupTest, LanguagePreferenceFromBrokenFiles) {
    struct Case {
        const char* name;
        const char* config;  // null: no file
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no file", nullptr, std::nullopt},
        {"not TOML", "language = [\n", std::nullopt},
        {"no [config] table", "[settings]\nlanguage = 'ko'\n", std::nullopt},
        {"[config] not a table", "config = 'ko'\n", std::nullopt},
        {"absent key", "[config]\nlog_level = 'INFO'\n", std::nullopt},
        {"number", "[config]\nlanguage = 82\n", std::nullopt},
        {"array", "[config]\nlanguage = ['ko']\n", std::nullopt},
        {"text", "[config]\nlanguage = 'ko'\n", "ko"},
        {"empty text", "[config]\nlanguage = ''\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(user_config(), ec);
        if (c.config != nullptr) {
            sandbox.write(user_config(), c.config);
        }
        test::LogCapture log;
        std::optional<std::string> language;
        EXPECT_NO_THROW(language = read_language_preference(path_to_utf8(user_config())));
        EXPECT_EQ(language, c.expected);
        for (const auto& record : log.records()) {
            EXPECT_LT(record.level, LogLevel::warn) << record.text;
        }
        EXPECT_EQ(log.contains(LogLevel::debug, "Configuration file not found at "),
                  c.config == nullptr);
    }
}

TEST_F(StartupTest, LanguagePreferenceFromPathsThatCannotBeRead) {
    fs::create_directories(sandbox.root() / "a-folder.toml");
    const fs::path paths[] = {
        sandbox.root() / "no-such-folder" / "Pellora_config.toml",
        sandbox.root() / "a-folder.toml",
    };
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        std::optional<std::string> language = "unset";
        EXPECT_NO_THROW(language = read_language_preference(path_to_utf8(path)));
        EXPECT_EQ(language, std::nullopt);
    }
}

// The window's construction steps over a broken or missing file: defaults, a log line, and the
// user's file left as it was (a later save must not replace a file it could not read).
TEST_F(StartupTest, PrepareConfigurationFallsBackToDefaults) {
    struct Case {
        const char* name;
        const char* config;  // null: no file
        const char* logged;  // a record at warning level or above that tells what happened
        bool file_kept;
    };
    const Case cases[] = {
        {"not TOML", "[settings\nauto_download_status_on = true\n", "Failed to load configuration",
         true},
        {"a section that is not a table", "settings = 5\n", "Failed to load configuration", true},
        {"values of the wrong types",
         "[settings]\nauto_download_status_on = 'yes'\ndownload_folder = 7\n",
         "Configuration key [settings] auto_download_status_on should be a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.write(user_config(), c.config);
        test::LogCapture log;
        PreparedConfiguration p;
        EXPECT_NO_THROW(p = prepare_configuration(path_to_utf8(user_config()), get_logger()));
        ASSERT_NE(p.manager, nullptr);
        EXPECT_FALSE(p.config.settings.auto_download_status_on);
        EXPECT_FALSE(p.auto_download_status_on);
        EXPECT_EQ(p.download_folder, path_to_utf8(sandbox.home() / "Downloads"));
        EXPECT_TRUE(fs::is_directory(sandbox.home() / "Downloads"));
        EXPECT_FALSE(p.config.client.client_id.empty());

        bool told = false;
        for (const auto& record : log.records()) {
            told = told || (record.level >= LogLevel::warn &&
                            record.text.find(c.logged) != std::string::npos);
        }
        EXPECT_TRUE(told) << log.all_text();
        if (c.file_kept) {
            EXPECT_EQ(sandbox.read(user_config()), c.config);
        }
    }
}

// First run: neither the file nor the per-user data folder exists yet.
TEST_F(StartupTest, PrepareConfigurationWithoutFileOrUserFolder) {
    ASSERT_FALSE(fs::exists(user_folder()));
    test::LogCapture log;
    PreparedConfiguration p;
    EXPECT_NO_THROW(p = prepare_configuration(path_to_utf8(user_config()), get_logger()));
    EXPECT_TRUE(log.contains(LogLevel::info, "Configuration file not found at "));
    EXPECT_TRUE(fs::is_regular_file(user_config()));
    EXPECT_EQ(p.download_folder, path_to_utf8(sandbox.home() / "Downloads"));
    EXPECT_FALSE(p.config.client.client_id.empty());
    EXPECT_EQ(p.config.config.log_file_path, path_to_utf8(user_folder() / "pellora.log"));
}

// A configured download folder that is not there: the window takes the default and writes it
// into the file; the command line keeps the setting and the file as they are and is told. An
// empty setting or the default folder is made in either case.
TEST_F(StartupTest, PrepareConfigurationWithAMissingDownloadFolder) {
    const fs::path share = sandbox.root() / "share" / "scans";
    const fs::path downloads = sandbox.home() / "Downloads";
    struct Case {
        const char* name;
        std::string folder;  // as configured
        MissingFolder rule;
        bool missing;          // told to the caller
        std::string used;      // the download folder prepared
        bool default_written;  // the file names the default folder afterwards
    };
    const Case cases[] = {
        {"the window, a share not mounted", path_to_utf8(share), MissingFolder::use_default, false,
         path_to_utf8(downloads), true},
        {"the command line, a share not mounted", path_to_utf8(share), MissingFolder::keep, true,
         path_to_utf8(share), false},
        {"the command line, the default folder not made yet", path_to_utf8(downloads),
         MissingFolder::keep, false, path_to_utf8(downloads), false},
        {"the command line, no folder set", "", MissingFolder::keep, false, path_to_utf8(downloads),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(downloads);
        const std::string text = "[client]\nclient_id = \"c1\"\n[settings]\ndownload_folder = " +
                                 toml_basic_string(c.folder) + "\n";
        sandbox.write(user_config(), text);
        PreparedConfiguration p;
        EXPECT_NO_THROW(
            p = prepare_configuration(path_to_utf8(user_config()), get_logger(), c.rule));
        EXPECT_EQ(p.folder_missing, c.missing);
        EXPECT_EQ(p.download_folder, c.used);
        EXPECT_FALSE(fs::exists(share)) << "a missing folder was made";
        EXPECT_EQ(fs::is_directory(downloads), !c.missing);
        const std::string after = sandbox.read(user_config());
        if (c.default_written) {
            // As the file writes it: a Windows path's backslashes are escaped there.
            EXPECT_NE(after.find(toml_basic_string(path_to_utf8(downloads))), std::string::npos)
                << after;
        } else if (c.missing) {
            EXPECT_EQ(after, text);
        }
    }
}

}  // namespace
}  // namespace pellora
