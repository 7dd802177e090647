// What the user is told when a batch ends: the log line, the toast of automatic runs and the
// summary box of manual runs.
#include <algorithm>

#include <gtest/gtest.h>

#include "download/completion.h"
#include "i18n/translation_v2.h"
#include "test_support.h"

namespace pellora {
namespace {

// Builds the saved files of a batch from their names alone, each with a path under /downloads/.
// The files are not created on disk here, and the expected texts hold the names without that
// folder.
std::vector<DownloadedFile> saved(std::initializer_list<const char*> names) {
    std::vector<DownloadedFile> files;
    for (const char* name : names) {
        files.push_back({name, std::string("/downloads/") + name});
    }
    return files;
}

// Each case gives the three texts of a report in the order summary, toast, details, and an empty
// text stands for one that must not be shown. The same kind of batch appears as manual and
// automatic, because that flag decides between box and toast while the summary is worded alike.
TEST(ReportBatch, SummaryToastAndBox) {
    struct Case {
        const char* name;
        std::vector<DownloadedFile> successful;
        std::vector<std::string> failed;
        bool is_automatic;
        BatchReport expected;
    };
    const Case cases[] = {
        {"manual, two saved and one failed",
         saved({"a.pdf", "b.pdf"}),
         {"c.pdf (Download failed)"},
         false,
         {"Success: 2 file(s), Failure: 1 file(s)", "",
          "Successful Downloads:\n- a.pdf\n- b.pdf\n\nFailed Downloads:\n- c.pdf (Download "
          "failed)"}},
        {"manual, three saved",
         saved({"a.pdf", "b (1).pdf", "c.zip"}),
         {},
         false,
         {"Scan document download complete: 3 document(s)", "",
          "Successful Downloads:\n- a.pdf\n- b (1).pdf\n- c.zip"}},
        {"manual, only failures",
         {},
         {"a.pdf (Skipped)", "b.pdf (Download failed)"},
         false,
         {"Failure: 2 file(s)", "",
          "Failed Downloads:\n- a.pdf (Skipped)\n- b.pdf (Download failed)"}},
        {"manual, nothing new: no box", {}, {}, false, {"No new documents found.", "", ""}},
        {"automatic, one saved: a toast and no box",
         saved({"a.pdf"}),
         {},
         true,
         {"Scan document download complete: 1 document(s)",
          "Scan document download complete: 1 document(s)", ""}},
        {"automatic, saved and failed: the toast counts the saved ones",
         saved({"a.pdf"}),
         {"b.pdf (Download failed)", "c.pdf (Download failed)"},
         true,
         {"Success: 1 file(s), Failure: 2 file(s)",
          "Scan document download complete: 1 document(s)", ""}},
        {"automatic, every file failed: only the log line",
         {},
         {"a.pdf (Download failed)"},
         true,
         {"Failure: 1 file(s)", "", ""}},
        {"automatic, nothing new", {}, {}, true, {"No new documents found.", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FailedFile> failed;
        for (const std::string& entry : c.failed) {
            // "name (reason)" split back into its parts.
            const std::size_t open = entry.find(" (");
            // The length leaves out the two characters of " (" and the closing bracket. For "c.pdf
            // (Download failed)" the bracket pair starts at 5 and the size is 23, so the reason is
            // 23 - 5 - 3 = 15 characters from position 7. An entry without " (" would break this
            // arithmetic, so each failed entry of the table carries a reason.
            failed.push_back(
                {entry.substr(0, open),
                 Failure{FailureKind::other, "", entry.substr(open + 2, entry.size() - open - 3)}});
        }
        const BatchReport report = report_batch(c.successful, failed, c.is_automatic);
        EXPECT_EQ(report.summary, c.expected.summary);
        EXPECT_EQ(report.toast, c.expected.toast);
        EXPECT_EQ(report.details, c.expected.details);
    }
}

// However many documents a batch had, the box names the first ten of each list and counts the
// rest: it must fit the screen (the history lists them all), in either language.
TEST(ReportBatch, TheBoxNamesTheFirstTenOfEachList) {
    std::vector<DownloadedFile> many;
    std::vector<FailedFile> failures;
    for (int i = 1; i <= 200; ++i) {
        many.push_back({"s" + std::to_string(i) + ".pdf", "/downloads/s.pdf"});
    }
    // Eleven is the smallest count that goes over the limit of ten, so the rest line has to say 1.
    for (int i = 1; i <= 11; ++i) {
        failures.push_back(
            {"f" + std::to_string(i) + ".pdf", Failure{FailureKind::other, "", "x"}});
    }
    // The text has no newline after its last line, so the number of lines is one more than the
    // number of newlines.
    const auto lines = [](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n') + 1;
    };
    const BatchReport report = report_batch(many, failures, false);
    // Each list takes a heading, ten names and the line counting the rest, which makes 12, and a
    // blank line parts the two lists: 12 + 1 + 12 = 25.
    EXPECT_EQ(lines(report.details), (1 + 10 + 1) + 1 + (1 + 10 + 1)) << report.details;
    EXPECT_NE(report.details.find("- s10.pdf\n... and 190 more (the download history lists them "
                                  "all)\n\nFailed Downloads:"),
              std::string::npos)
        << report.details;
    EXPECT_TRUE(
        report.details.ends_with("- f10.pdf (x)\n... and 1 more (the download history "
                                 "lists them all)"))
        << report.details;
    EXPECT_EQ(report.details.find("s11.pdf"), std::string::npos);
    // Ten exactly: all named, nothing counted.
    const BatchReport ten = report_batch({many.begin(), many.begin() + 10}, {}, false);
    // The heading and ten names make 11 lines, with no line for a rest of zero.
    EXPECT_EQ(lines(ten.details), 11);
    EXPECT_EQ(ten.details.find("more"), std::string::npos);

    test::Sandbox sandbox;
    // The language holds for the whole process, so it is set back to English right after the
    // report is built and before any check, and later tests find the English texts they compare
    // with.
    init_locale(std::string("ko"));
    const BatchReport korean = report_batch(many, {}, false);
    init_locale(std::string("en"));
    EXPECT_TRUE(
        korean.details.ends_with("- s10.pdf\n... 외 190개 (전체 목록은 다운로드 기록에 있습니다)"))
        << korean.details;
}

// The catalogue is looked up with the English pattern and the count filled in afterwards.
TEST(ReportBatch, KoreanTextsKeepTheirCounts) {
    test::Sandbox sandbox;
    init_locale(std::string("ko"));
    // Three saved files give the count 3 in the Korean summary, and the empty automatic batch
    // below covers a text without a count.
    const BatchReport manual = report_batch(saved({"a.pdf", "b.pdf", "c.pdf"}), {}, false);
    const BatchReport automatic = report_batch({}, {}, true);
    init_locale(std::string("en"));

    EXPECT_EQ(manual.summary, "스캔 문서 다운로드 완료: 3건");
    EXPECT_EQ(manual.details, "성공한 다운로드:\n- a.pdf\n- b.pdf\n- c.pdf");
    EXPECT_EQ(automatic.summary, "새 문서가 없습니다.");
}

}  // namespace
}  // namespace pellora
