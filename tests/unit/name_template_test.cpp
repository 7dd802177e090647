/*
 * Checks how name templates turn a document's fields into a file name or a relative folder, which
 * templates are refused, and how the daily counter runs. The table tests send one pattern per row
 * through the expand or problem functions, with values built by fields() around one fixed local
 * time, so dates can be expected as plain text. Expansion gives a usable result even for a bad
 * template, while the problem functions give the message. The counter test needs its objects made
 * in order, as each one reads what the former left in the file.
 */
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "download/name_template.h"
#include "support/fs_util.h"
#include "test_support.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;

// 2026-03-04 05:06:07 local time.
std::time_t sample_time() {
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    // A negative value lets mktime work out daylight saving itself; the 0 left by tm{} would claim
    // standard time and could shift the hour in some zones.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The box holds a slash and the device a colon, so these defaults also show how characters unfit
// for a name are replaced. 7 is what {seq} prints.
NameFields fields(const std::string& name = "scan 01.pdf") {
    return NameFields{name, "team/box", "10.0.0.5:8443", sample_time(), 7};
}

// A leading dot starts no extension: the stem of ".bashrc" is the whole name.
TEST(NameTemplate, FieldsFormatsAndSafeResults) {
    const struct {
        const char* pattern;
        const char* name;
        const char* expected;
    } cases[] = {
        {"{name}", "scan 01.pdf", "scan 01.pdf"},
        {"{date}_{name}", "scan 01.pdf", "2026-03-04_scan 01.pdf"},
        {"{stem}-{time}.{ext}", "scan 01.pdf", "scan 01-050607.pdf"},
        {"{date:%d.%m.%Y} {time:%H-%M}.{ext}", "a.pdf", "04.03.2026 05-06.pdf"},
        {"{box}_{seq}_{name}", "a.pdf", "team_box_7_a.pdf"},  // a value brings no separator
        {"{device}-{name}", "a.pdf", "10.0.0.5_8443-a.pdf"},  // ":" is not allowed on Windows
        {"{stem}.{ext}", "README", "README"},                 // no extension: the dot goes
        {"{stem}|{{x}}", ".bashrc", ".bashrc_{x}"},           // literal braces; "|" made safe
        {"{stem}. ", "a.pdf", "a"},                           // trailing dots and blanks go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(expand_file_name(c.pattern, fields(c.name)), c.expected);
    }
}

// An empty path means the download folder itself. A slash typed in the pattern or in a date format
// makes a folder, one inside a value does not: "../.." becomes ".._.." and, without its trailing
// dots, ".._".
TEST(NameTemplate, SubfoldersStayInsideTheDownloadFolder) {
    const struct {
        const char* pattern;
        NameFields values;
        fs::path expected;
    } cases[] = {
        {"", fields(), fs::path()},
        {"{box}/{date:%Y}/{date:%m}", fields(), fs::path("team_box") / "2026" / "03"},
        {"{date:%Y/%m}", fields(), fs::path("2026") / "03"},
        {"scans//{device}/", fields(), fs::path("scans") / "10.0.0.5_8443"},
        // A value that would climb out is only a name.
        {"{box}", NameFields{"a.pdf", "..", "d", sample_time(), 1}, fs::path("document")},
        {"x/{box}", NameFields{"a.pdf", "../..", "d", sample_time(), 1}, fs::path("x") / ".._"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(expand_subfolder(c.pattern, c.values), c.expected);
    }
}

TEST(NameTemplate, UnusableTemplatesAreRefusedWithTheReason) {
    const struct {
        const char* pattern;
        bool subfolder;
        const char* reason;  // a part of the message; nullptr: usable
    } cases[] = {
        {"{name}", false, nullptr},
        {"{date:%Y}-{seq}-{stem}.{ext}", false, nullptr},
        {"", false, "is empty"},
        {"{nme}", false, "unknown field 'nme'"},
        {"{name", false, "not closed"},
        {"name}", false, "closing brace"},
        {"{box:%Y}", false, "only date and time"},
        {"{date:}", false, "empty format"},
        {"{box}/{name}", false, "folder separator"},
        {"{date:%Y/%m}-{name}", false, "folder separator"},
        {"", true, nullptr},
        {"{box}/{date:%Y}", true, nullptr},
        {"../{box}", true, "leave the download folder"},
        {"a/./b", true, "leave the download folder"},
        {"/srv/{box}", true, "leave the download folder"},
        {"C:{box}", true, "leave the download folder"},
        {"{date:..}", true, "leave the download folder"},
        {"{box", true, "not closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.subfolder ? " (subfolder)" : ""));
        const auto problem = c.subfolder ? subfolder_template_problem(c.pattern)
                                         : file_name_template_problem(c.pattern);
        if (c.reason == nullptr) {
            EXPECT_FALSE(problem.has_value()) << *problem;
        } else {
            // ASSERT leaves the test here, because the next line dereferences the message.
            ASSERT_TRUE(problem.has_value());
            EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
        }
    }
    // A check given an unusable template names and places documents as the defaults do.
    EXPECT_EQ(expand_file_name("{nme}", fields("a.pdf")), "a.pdf");
    EXPECT_EQ(expand_subfolder("../x", fields()), fs::path());
    SettingsConfig settings;
    EXPECT_TRUE(template_problems(settings).empty());
    settings.file_name_template = "{x}";
    settings.subfolder_template = "..";
    EXPECT_EQ(template_problems(settings).size(), 2u);
}

// {seq} counts the day's documents, across checks and restarts, and starts again each day.
TEST(DailySequence, CountsPerDayAndSurvivesARestart) {
    test::Sandbox sandbox;
    const fs::path file = sandbox.root() / "name_sequence";
    const std::time_t today = sample_time();
    // Starting at 05:06, a clock change of an hour still leaves this on the next date.
    const std::time_t tomorrow = today + 24 * 3600;
    {
        // The scope ends the first object, so the 3 below can only come from the file.
        DailySequence sequence(file);
        EXPECT_EQ(sequence.next(today), 1);
        EXPECT_EQ(sequence.next(today), 2);
    }
    DailySequence restarted(file);
    EXPECT_EQ(restarted.next(today), 3);
    EXPECT_EQ(restarted.next(tomorrow), 1);
    // A damaged counter starts the day again rather than stopping a download.
    sandbox.write(file, "garbage");
    // An intact file would give 2 here, since 1 was already taken for that day.
    EXPECT_EQ(DailySequence(file).next(tomorrow), 1);
    // Without a file it counts within the object.
    DailySequence in_memory;
    EXPECT_EQ(in_memory.next(today), 1);
    EXPECT_EQ(in_memory.next(today), 2);
}

}  // namespace
}  // namespace pellora
