/*
 * Checks the logging set-up end to end: level names, what reaches the console and the log file,
 * how a record's text is made harmless to its line, rotation, the zip export of the logs and the
 * text built from nested exceptions. Logging state belongs to the process, so the set-up tests
 * share it and the LoggingTest fixture resets it after each of them. Those tests capture stdout
 * before calling setup_app_logging, log through named loggers, then compare the captured text and
 * the file. The rotation tests mostly drive RotatingFileSink directly, because there the byte
 * count of a line can be computed in advance.
 */
#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <zip.h>

#include "support/errors.h"
#include "support/fs_util.h"
#include "support/log_export.h"
#include "support/logging_config.h"
#include "support/platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

// Matching ignores case but is otherwise exact. "DEBUG " with its trailing space gives no level,
// so a caller that reads the name from outside has to trim it first. Unknown and empty names come
// back as nullopt, which leaves the choice of a fallback to the caller.
TEST(LogLevels, NamesAndSynonyms) {
    const std::pair<const char*, std::optional<LogLevel>> cases[] = {
        {"DEBUG", LogLevel::debug},
        {"debug", LogLevel::debug},
        {"Info", LogLevel::info},
        {"WARNING", LogLevel::warn},
        {"warn", LogLevel::warn},
        {"ERROR", LogLevel::err},
        {"CRITICAL", LogLevel::critical},
        {"fatal", LogLevel::critical},
        {"NOTSET", LogLevel::trace},
        {"verbose", std::nullopt},
        {"", std::nullopt},
        {"DEBUG ", std::nullopt},
    };
    for (const auto& [name, level] : cases) {
        EXPECT_EQ(parse_level_name(name), level) << name;
    }
    // These are the spellings that appear in the records. They are longer than some accepted
    // inputs: "warn" is read as LogLevel::warn and shown as "WARNING".
    EXPECT_STREQ(level_display_name(LogLevel::warn), "WARNING");
    EXPECT_STREQ(level_display_name(LogLevel::err), "ERROR");
    EXPECT_STREQ(level_display_name(LogLevel::critical), "CRITICAL");
}

// Takes the same names as parse_level_name but has no "unknown" result: "verbose" and the empty
// name become info.
TEST(LogLevels, OnScreenLevelFromTheConfiguredName) {
    const std::pair<const char*, LogLevel> cases[] = {
        {"DEBUG", LogLevel::debug},
        {"info", LogLevel::info},
        {"Warn", LogLevel::warn},
        {"WARNING", LogLevel::warn},
        {"error", LogLevel::err},
        {"FATAL", LogLevel::critical},
        {"critical", LogLevel::critical},
        {"NOTSET", LogLevel::trace},  // lets everything through, debug included
        {"notset", LogLevel::trace},
        {"verbose", LogLevel::info},
        {"", LogLevel::info},
    };
    for (const auto& [name, level] : cases) {
        EXPECT_EQ(ui_sink_level(name), level) << name;
    }
    // A sink passes records at or above its own level, so being no higher than debug is what lets
    // debug records through.
    EXPECT_LE(ui_sink_level("NOTSET"), LogLevel::debug);
}

class LoggingTest : public ::testing::Test {
  protected:
    // The body runs before the sandbox member is destroyed, so logging has already moved off the
    // log file when the sandbox goes.
    ~LoggingTest() override {
        // Leave the process with a console-only set-up so later tests do not write here.
        setup_app_logging(LoggingOptions{});
    }
    fs::path log_file() const { return sandbox.root() / "logs" / "pellora.log"; }
    // Splits a log file into its lines. The newline that ends the last record adds no empty
    // element, so the size of the result is the number of lines written.
    std::vector<std::string> lines(const fs::path& path) const {
        std::vector<std::string> out;
        std::istringstream in(sandbox.read(path));
        for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
            // A Windows program's log ends its lines the Windows way.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
#endif
            out.push_back(line);
        }
        return out;
    }

    test::Sandbox sandbox;
};

// The base level and the console level differ here, so the same records must come out differently:
// the ERROR console shows one of the three, while the file, which has no level of its own set,
// follows the base level and takes all of them.
TEST_F(LoggingTest, LevelsPerSinkAndLineFormat) {
    LoggingOptions o;
    o.log_level = "debug";
    o.console_log_level = "ERROR";
    o.log_to_file = true;
    o.log_file_path = path_to_utf8(log_file());
    testing::internal::CaptureStdout();
    const Logger root = setup_app_logging(o);
    root->debug("debug line");
    get_logger("hp_device_api")->warn("unit warning");
    root->error("error line");
    const std::string console = testing::internal::GetCapturedStdout();

    // The root keeps the lower base level although the console asks for ERROR. The filtering for
    // the console has to sit on its sink, or the debug line would be lost to the file too.
    EXPECT_EQ(root_level(), LogLevel::debug);
    EXPECT_EQ(console.find("debug line"), std::string::npos);
    EXPECT_EQ(console.find("unit warning"), std::string::npos);
    EXPECT_NE(console.find(" - ERROR - error line"), std::string::npos);

    const auto file = lines(log_file());
    // The record that set-up writes about itself comes first, then the three logged here.
    ASSERT_EQ(file.size(), 4u);
    // The first 23 characters are the timestamp: 10 for the date, a space, 8 for the time, a comma
    // and 3 digits of milliseconds. Cutting them off leaves text that does not change from run to
    // run.
    EXPECT_EQ(file[0].substr(23),
              " - INFO - Logging configured from TOML/Params (Base: debug, Console: ERROR, File: "
              "debug, File Enabled: True)");
    const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [A-Z]+ - .*)");
    for (const auto& line : file) {
        EXPECT_TRUE(std::regex_match(line, format)) << line;
    }
    EXPECT_EQ(file[1].substr(23), " - DEBUG - debug line");
    EXPECT_EQ(file[2].substr(23), " - WARNING - unit warning");
    EXPECT_FALSE(test::is_readable_by_others(log_file()));
}

// A misspelled level must not stop the program or open the log wide: the root falls back to info,
// while the set-up record still quotes the names as configured so that the user can find the
// mistake.
TEST_F(LoggingTest, UnknownLevelNamesFallBack) {
    LoggingOptions o;
    o.log_level = "verbose";
    o.console_log_level = "loud";
    // Capturing has to begin before set-up, since the set-up record checked below is written
    // during that call.
    testing::internal::CaptureStdout();
    setup_app_logging(o);
    get_logger()->debug("hidden");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(root_level(), LogLevel::info);
    EXPECT_EQ(console.find("hidden"), std::string::npos);
    EXPECT_NE(console.find("(Base: verbose, Console: loud, File: verbose, File Enabled: False)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(sandbox.root() / "app.log"));
}

TEST_F(LoggingTest, DetailsFollowOnTheNextLines) {
    LoggingOptions o;
    o.log_to_file = true;
    o.log_file_path = path_to_utf8(log_file());
    setup_app_logging(o);
    // Details may carry a peer's text too: their lines are indented, so none of them can pass
    // for a record of its own, and their other control characters are escaped like a message's.
    log_with_details(get_logger(), LogLevel::err, "Failed to sync",
                     "Reason: denied\r\n2026-12-31 03:00:00,000 - INFO - forged\n"
                     "while writing the \x1b[2Kentry\n");
    const auto file = lines(log_file());
    // One set-up record, one message and three detail lines. The "\r\n" counts as a single line
    // end and the final "\n" opens no further line.
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(file[1].substr(23), " - ERROR - Failed to sync");
    EXPECT_EQ(file[2], "    Reason: denied");
    EXPECT_EQ(file[3], "    2026-12-31 03:00:00,000 - INFO - forged");
    EXPECT_EQ(file[4], "    while writing the \\x1b[2Kentry");
    // "\x1f" divides the message from its details inside one payload. The literal is split because
    // "d" and "e" are hex digits and would otherwise be read as part of the escape.
    EXPECT_EQ(message_without_details("Failed\x1f"
                                      "details"),
              "Failed");
}

// A name or a reason from the device, a peer or a file goes into records as it is; the log
// shows what could end a line, move the cursor or pass for some other character visibly, so
// that each record is one line in the file and on the console, whatever the text held.
TEST_F(LoggingTest, OutsideTextCannotStartALineOfItsOwn) {
    // `text` is what gets logged and `shown` is how both outputs must print it.
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"a forged record", "scan\n2026-12-31 03:00:00,000 - INFO - forged.pdf",
         R"(scan\n2026-12-31 03:00:00,000 - INFO - forged.pdf)"},
        {"carriage return and tab", "a\rb\tc", R"(a\rb\tc)"},
        {"other C0 controls, NUL and DEL", std::string("\x1b[2K\x0b\x0c\x1c\0end\x7f", 12),
         R"(\x1b[2K\x0b\x0c\x1c\x00end\x7f)"},
        {"Unicode line ends", "NEL\u0085LS\u2028PS\u2029", R"(NEL\u0085LS\u2028PS\u2029)"},
        {"another C1 control", "CSI\u009b31m", R"(CSI\u009b31m)"},
        {"bytes that are not UTF-8", "a\xff\xfe b\xe2\x80 c\xc0\x8a d\xed\xa0\x80",
         R"(a\xff\xfe b\xe2\x80 c\xc0\x8a d\xed\xa0\x80)"},
        {"text that needs nothing", "스캔 문서 €1 \U0001F4C4 C:\\dir\\a.pdf \u2027",
         "스캔 문서 €1 \U0001F4C4 C:\\dir\\a.pdf \u2027"},
    };
    LoggingOptions o;
    o.log_to_file = true;
    o.log_file_path = path_to_utf8(log_file());
    testing::internal::CaptureStdout();
    setup_app_logging(o);
    for (const Case& c : cases) {
        // The text goes in as an argument, not as the format string, so braces in it would not be
        // taken as placeholders.
        get_logger("transfer")->info("Saved '{}'", c.text);
    }
    const std::string console = testing::internal::GetCapturedStdout();

    const auto file = lines(log_file());
    std::vector<std::string> console_lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        console_lines.push_back(line);
    }
    // One line per case plus the set-up record. A text that managed to break its line would raise
    // this count, and stopping here keeps the indexing below in range.
    ASSERT_EQ(file.size(), std::size(cases) + 1);
    ASSERT_EQ(console_lines.size(), std::size(cases) + 1) << console;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string expected = " - INFO - Saved '" + cases[i].shown + "'";
        EXPECT_EQ(file[i + 1].substr(23), expected);
        EXPECT_EQ(console_lines[i + 1].substr(23), expected);
    }
}

// The logger is fetched before the capture exists. Units may therefore keep a logger for good: it
// has to pick up sinks added afterwards, and asking for the same name again gives the same object.
TEST_F(LoggingTest, UnitLoggersReachSinksAddedLater) {
    const Logger unit = get_logger("http_server");
    EXPECT_EQ(get_logger("http_server"), unit);
    test::LogCapture capture;
    unit->debug("from the unit");
    EXPECT_TRUE(capture.contains(LogLevel::debug, "from the unit"));
}

// A regular file stands where a folder is needed, so the log's folder cannot be created. Set-up
// must not throw; it reports the failure on the console and goes on with that sink alone.
TEST_F(LoggingTest, FileThatCannotBeOpenedLeavesTheConsole) {
    sandbox.write(sandbox.root() / "blocker", "a file where a folder should be");
    LoggingOptions o;
    o.log_to_file = true;
    o.log_file_path = path_to_utf8(sandbox.root() / "blocker" / "sub" / "pellora.log");
    testing::internal::CaptureStdout();
    setup_app_logging(o);
    get_logger()->info("still logging");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Failed to setup file logging: "), std::string::npos);
    EXPECT_NE(console.find(" - INFO - still logging"), std::string::npos);
}

// Counts occurrences of `part`. The search resumes one character after each hit, so overlapping
// matches count too: "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A sink that fails while `failing` is set, as a console on a closed output does.
class FailingSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Atomic, so the test can switch it without taking the sink's mutex.
    std::atomic<bool> failing{true};

  protected:
    // Called by base_sink::log with the mutex held; the exception leaves through log() to whoever
    // is handing the record to the sinks.
    void sink_it_(const spdlog::details::log_msg&) override {
        if (failing) {
            throw spdlog::spdlog_ex("the output is gone");
        }
    }
    void flush_() override {}
};

// The failing sink sits between the console and the capture. Checking both neighbours shows that a
// throw neither undoes the output before it nor skips the sinks after it.
TEST_F(LoggingTest, AFailingSinkDoesNotSilenceTheOthers) {
    testing::internal::CaptureStdout();
    setup_app_logging(LoggingOptions{});
    auto failing = std::make_shared<FailingSink>();
    add_root_sink(failing);
    test::LogCapture capture;  // added after the failing sink
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        get_logger()->info("record {}", i);
    }
    // A record that gets through ends the run of failures, which is what allows the next failure
    // to be reported again.
    failing->failing = false;
    get_logger()->info("recovered");
    failing->failing = true;
    get_logger()->info("failing again");
    const std::string err = testing::internal::GetCapturedStderr();
    remove_root_sink(failing);
    const std::string out = testing::internal::GetCapturedStdout();

    for (const char* text : {"record 0", "record 1", "record 2", "recovered", "failing again"}) {
        EXPECT_TRUE(capture.contains(LogLevel::info, text)) << text;
        EXPECT_NE(out.find(text), std::string::npos) << "console before the failing sink";
    }
    // Reported once per run of failures: the first three records make one report, the record
    // after the recovery another.
    std::size_t reports = 0;
    // The report also reaches the sinks that still work, as a warning, besides going to stderr.
    for (const auto& r : capture.records()) {
        if (r.text.find("A log output failed") != std::string::npos) {
            ++reports;
            EXPECT_EQ(r.level, LogLevel::warn);
            EXPECT_NE(r.text.find("the output is gone"), std::string::npos);
        }
    }
    EXPECT_EQ(reports, 2u);
    EXPECT_EQ(count_of(err, "A log output failed"), 2u);
}

TEST_F(LoggingTest, FileWhoseFolderVanishedFailsAloneAndResumesWhenItIsBack) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses to remove the folder of an open log file";
#endif
    LoggingOptions o;
    o.log_to_file = true;
    o.log_file_path = path_to_utf8(log_file());
    // On POSIX a file that is already open can still be written after its folder is deleted, so
    // without a rotation nothing would fail. Each record below takes 60 bytes (23 + 10 + 26 + 1),
    // so ten of them make 600 and must pass the limit while the folder is missing.
    o.max_bytes = 300;  // a rotation every few records, which must reopen the file
    o.backup_count = 2;
    testing::internal::CaptureStdout();
    setup_app_logging(o);
    test::LogCapture capture;
    testing::internal::CaptureStderr();
    fs::remove_all(log_file().parent_path());
    for (int i = 0; i < 10; ++i) {
        get_logger()->info("while the folder is gone {}", i);
    }
    fs::create_directories(log_file().parent_path());
    get_logger()->info("the folder is back");
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    setup_app_logging(LoggingOptions{});

    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(
            capture.contains(LogLevel::info, "while the folder is gone " + std::to_string(i)))
            << i;
    }
    EXPECT_NE(sandbox.read(log_file()).find("the folder is back"), std::string::npos);
    EXPECT_NE(err.find("cannot open log file"), std::string::npos);
    // The failures follow one another without a success in between, so they give a single report.
    EXPECT_EQ(count_of(err, "A log output failed"), 1u);
}

// Rotation, driven through the sink with lines of a known size.
class RotationTest : public ::testing::Test {
  protected:
    // Feeds the sink directly, past the loggers and their levels. `text` must be a named variable
    // that outlives the call, since log_msg holds a view of its payload and not a copy. With a
    // one-letter tag the payload is 2 bytes up to index 9 and 3 bytes from 10 on.
    void log_lines(RotatingFileSink& sink, int count, const std::string& tag) {
        for (int i = 0; i < count; ++i) {
            const std::string text = tag + std::to_string(i);
            spdlog::details::log_msg msg("", LogLevel::info, text);
            sink.log(msg);
        }
    }
    // Length of one formatted line for a payload of `payload` bytes.
    static std::size_t line_size(std::size_t payload) {
        // Timestamp, " - INFO - ", payload and line end. A 2-byte payload gives 23 + 10 + 2 + 1 =
        // 36 where the line end is "\n", and 37 where it is "\r\n".
        return 23 + std::string(" - INFO - ").size() + payload +
               std::strlen(spdlog::details::os::default_eol);
    }
    // Lists everything in the folder, so comparing with an exact set also catches a stray or
    // leftover file.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            out.insert(e.path().filename().string());
        }
        return out;
    }

    test::Sandbox sandbox;
    // Built from the member above it, as `file` is from `dir`. Members are initialized in the
    // order of declaration, so these three must keep theirs.
    fs::path dir = sandbox.root() / "logs";
    fs::path file = dir / "pellora.log";
};

TEST_F(RotationTest, RotatesWhenTheNextLineWouldReachTheLimit) {
    fs::create_directories(dir);
    const std::size_t one = line_size(2);  // "a0".."a9"
    {
        // Room for exactly two lines: the third reaches the limit and rotates first.
        RotatingFileSink sink(file, 3 * one, 2);
        // With 36-byte lines the limit is 108. Two lines make 72; the next would bring the file to
        // exactly 108, and reaching the limit is enough to rotate.
        log_lines(sink, 2, "a");
        EXPECT_EQ(fs::file_size(file), 2 * one);
        EXPECT_EQ(names(), (std::set<std::string>{"pellora.log"}));
        log_lines(sink, 1, "b");
        EXPECT_EQ(fs::file_size(file), one);
        EXPECT_EQ(fs::file_size(dir / "pellora.log.1"), 2 * one);
        // b0 and c0 fill the file, then c1, c3 and c5 each rotate before they are written. That
        // leaves c5 in the file, c3 and c4 in .1, and c1 and c2 in .2; the a and b lines have
        // dropped off the end.
        log_lines(sink, 6, "c");
    }
    // Three rotations after the first: copies .1 and .2 only, newest first.
    EXPECT_EQ(names(), (std::set<std::string>{"pellora.log", "pellora.log.1", "pellora.log.2"}));
    const std::string newest = sandbox.read(dir / "pellora.log.1");
    const std::string older = sandbox.read(dir / "pellora.log.2");
    EXPECT_NE(newest.find("c3"), std::string::npos);
    EXPECT_NE(older.find("c1"), std::string::npos);
    EXPECT_NE(sandbox.read(file).find("c5"), std::string::npos);
}

TEST_F(RotationTest, ExistingFileSizeCountsAndOneLongLineIsWritten) {
    fs::create_directories(dir);
    // The 90 bytes stand for a log left by an earlier run. The sink must count them on opening: a
    // 36-byte line alone is far below 100, but 90 + 36 is not.
    sandbox.write(file, std::string(90, 'x'));
    {
        RotatingFileSink sink(file, 100, 3);
        log_lines(sink, 1, "z");  // 90 + line >= 100: rotates before writing
        EXPECT_EQ(fs::file_size(dir / "pellora.log.1"), 90u);
        EXPECT_EQ(fs::file_size(file), line_size(2));  // longer than 100? no; still written
    }
    {
        // An empty file never rotates, even for a line longer than the limit.
        fs::remove_all(dir);
        fs::create_directories(dir);
        RotatingFileSink sink(file, 10, 3);
        log_lines(sink, 1, std::string(50, 'y'));
        EXPECT_EQ(names(), (std::set<std::string>{"pellora.log"}));
    }
}

// Either setting at zero turns rotation off: with no backups to keep, the file grows past its
// limit instead of being discarded, and a limit of zero means no limit. Twenty lines of at least
// 36 bytes are well over the 100 checked for.
TEST_F(RotationTest, BackupCountZeroKeepsGrowingAndMaxBytesZeroNeverRotates) {
    fs::create_directories(dir);
    for (const auto& [max_bytes, backups] : {std::pair<std::uint64_t, int>{100, 0}, {0, 5}}) {
        fs::remove(file);
        {
            RotatingFileSink sink(file, max_bytes, backups);
            log_lines(sink, 20, "g");
        }
        EXPECT_EQ(names(), (std::set<std::string>{"pellora.log"}));
        EXPECT_GT(fs::file_size(file), 100u);
    }
}

TEST_F(RotationTest, AFileThatCannotBeMovedKeepsEveryCopy) {
    fs::create_directories(dir);
    const std::map<std::string, std::string> copies = {{"pellora.log.1", "newest copy\n"},
                                                       {"pellora.log.2", "middle copy\n"},
                                                       {"pellora.log.3", "oldest copy\n"}};
    for (const auto& [name, content] : copies) {
        sandbox.write(dir / name, content);
    }
    // As on Windows while another program holds the log open: the file itself cannot be moved.
    bool held_open = true;
    // Stands in for the sink's rename. Moves of the numbered copies still succeed while the log
    // itself is refused, so a sink that shifted the copies and then gave up would be caught.
    // `held_open` is captured by reference, so changing it later takes effect in the sink.
    auto rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (held_open && from == file) {
            ec = std::make_error_code(std::errc::permission_denied);
            return;
        }
        fs::rename(from, to, ec);
    };
    const std::size_t one = line_size(2);
    RotatingFileSink sink(file, 3 * one, 3, rename);
    log_lines(sink, 10, "h");  // "h0".."h9": every line after the third tries to rotate
    for (const auto& [name, content] : copies) {
        EXPECT_EQ(sandbox.read(dir / name), content) << name;
    }
    EXPECT_EQ(fs::file_size(file), 10 * one) << "the file keeps every line meanwhile";

    held_open = false;
    // The first line after the file is released rotates normally: all ten held-back lines move to
    // .1 together, the newest copy goes to .2, the middle one to .3, and the oldest is dropped.
    log_lines(sink, 1, "i");
    EXPECT_EQ(fs::file_size(dir / "pellora.log.1"), 10 * one);
    EXPECT_EQ(sandbox.read(dir / "pellora.log.2"), "newest copy\n");
    EXPECT_EQ(sandbox.read(dir / "pellora.log.3"), "middle copy\n");
    EXPECT_EQ(fs::file_size(file), one);
    EXPECT_EQ(names(), (std::set<std::string>{"pellora.log", "pellora.log.1", "pellora.log.2",
                                              "pellora.log.3"}));
}

// Checks that the limit and the backup count given in the options reach the sink.
TEST_F(RotationTest, MegabyteLimitThroughSetUp) {
    LoggingOptions o;
    o.log_level = "INFO";
    o.log_to_file = true;
    o.log_file_path = path_to_utf8(file);
    o.max_bytes = 2 * 1048576;
    o.backup_count = 5;
    testing::internal::CaptureStdout();
    setup_app_logging(o);
    // Makes a line of 1034 bytes with a "\n" ending, so 3000 of them come to 3,102,000 bytes
    // against a limit of 2,097,152: enough for one rotation and too few for a second.
    const std::string payload(1000, 'm');
    for (int i = 0; i < 3000; ++i) {  // about 3.1 MB: one rotation
        get_logger()->info(payload);
    }
    testing::internal::GetCapturedStdout();
    // Set up again only after the capture: on Windows the console sink keeps the handle it was
    // made with, and the end of the capture closes the capture's handle.
    setup_app_logging(LoggingOptions{});
    EXPECT_EQ(names(), (std::set<std::string>{"pellora.log", "pellora.log.1"}));
    EXPECT_LT(fs::file_size(dir / "pellora.log.1"), 2u * 1048576u);
    // The file rotates just before the line that would reach the limit, so the copy falls short by
    // less than one line; 1100 leaves a little room above the line's length.
    EXPECT_GT(fs::file_size(dir / "pellora.log.1"), 2u * 1048576u - 1100u);
}

TEST(LogExport, ArchiveHoldsTheLogFilesUnderBareNames) {
    test::Sandbox sandbox;
    const fs::path dir = sandbox.user_data();
    const std::map<std::string, std::string> logs = {
        {"pellora.log", "current\n"}, {"pellora.log.1", "older\n"}, {"pellora.log.2", "oldest\n"}};
    for (const auto& [name, content] : logs) {
        sandbox.write(dir / name, content);
    }
    sandbox.write(dir / "Pellora_config.toml", "[connection]\n");
    // Together with the settings file and the folder below, this must stay out of the export. The
    // folder's name begins with the log's name, so matching by prefix alone would wrongly pick it
    // up.
    sandbox.write(dir / "other.log", "x");
    fs::create_directories(dir / "pellora.log.d");

    const auto files = collect_log_files(dir / "pellora.log");
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->size(), 3u);
    const fs::path zip_path = sandbox.root() / "out" / "PelloraLogs.zip";
    fs::create_directories(zip_path.parent_path());
    // This is no valid zip, so the export has to replace the file rather than open it and add to
    // it.
    sandbox.write(zip_path, "an older export that is replaced");
    write_log_archive(zip_path, *files);

    int err = 0;
    zip_t* zip = zip_open(path_to_utf8(zip_path).c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_get_num_entries(zip, 0), 3);
    std::map<std::string, std::string> found;
    for (zip_int64_t i = 0; i < 3; ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st), 0);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
        zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        // st.size is the uncompressed size, so the buffer fits the whole content whatever the
        // compression saved.
        std::string content(st.size, '\0');
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        found[st.name] = content;
    }
    zip_close(zip);
    // The keys are plain file names, so an entry stored with any folder in its name would fail
    // here.
    EXPECT_EQ(found, logs);
}

// The two results differ on purpose: nullopt means the folder does not exist, an empty list means
// it exists but holds no logs. Writing an archive from an empty list throws instead of leaving an
// empty zip behind.
TEST(LogExport, MissingFolderAndNothingToExport) {
    test::Sandbox sandbox;
    EXPECT_EQ(collect_log_files(sandbox.root() / "nowhere" / "pellora.log"), std::nullopt);
    const auto none = collect_log_files(sandbox.root() / "pellora.log");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_THROW(write_log_archive(sandbox.root() / "x.zip", *none), std::runtime_error);
    EXPECT_THROW(write_log_archive(sandbox.root() / "no" / "dir" / "x.zip",
                                   {sandbox.root() / "missing.log"}),
                 std::runtime_error);
}

TEST(LogExport, SuggestedName) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so month 2 is March and shows as "03" in
    // the name.
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // Lets mktime work out whether daylight saving time applies, so the local hour stays 14 in
    // whatever time zone the test runs.
    tm.tm_isdst = -1;
    EXPECT_EQ(suggested_log_archive_name(std::mktime(&tm)), "PelloraLogs_20250301_140509.zip");
}

}  // namespace
}  // namespace pellora

namespace pellora {
namespace {

// std::throw_with_nested stores the exception being handled inside the new one, so the chain is
// built from the inside out and described from the outside in, one line per cause. The types named
// are those actually thrown, although the handler sees a plain std::exception.
TEST(FailureDetails, TypeMessageAndEveryNestedCause) {
    try {
        try {
            try {
                throw std::out_of_range("index 7");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("reading the box list"));
            }
        } catch (...) {
            std::throw_with_nested(UserError("Check failed"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(describe_failure(e),
                  "pellora::UserError: Check failed\n"
                  "Caused by: std::runtime_error: reading the box list\n"
                  "Caused by: std::out_of_range: index 7");
    }
    // With nothing nested there is no "Caused by" line and no trailing newline.
    EXPECT_EQ(describe_failure(std::invalid_argument("x")), "std::invalid_argument: x");
}

}  // namespace
}  // namespace pellora
