// What the user is told when a batch ends: the log line, the toast of automatic runs and the
// summary box of manual runs.
#include <gtest/gtest.h>

#include "download/completion.h"
#include "i18n/translation_v2.h"
#include "test_support.h"

namespace pellora {
namespace {

// The folder is made up. The expected texts hold names only, so a path showing up in a report
// would fail the comparison.
std::vector<DownloadedFile> saved(std::initializer_list<const char*> names) {
    std::vector<DownloadedFile> files;
    for (const char* name : names) {
        files.push_back({name, std::string("/downloads/") + name});
    }
    return files;
}

// The summary is filled in every case, even when nothing was found. The toast appears only in
// automatic runs that saved something, and the box only in manual runs that have a file to list,
// saved or failed.
TEST(ReportBatch, SummaryToastAndBox) {
    struct Case {
        const char* name;
        std::vector<DownloadedFile> successful;
        // Written as "name (reason)", the form in which the box shows a failure, and taken apart
        // again in the loop below.
        std::vector<std::string> failed;
        bool is_automatic;
        // In the order summary, toast, details; an empty string means that this part is not shown.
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
            // The 3 stands for the two characters of " (" and the closing bracket. In "a.pdf
            // (Skipped)", 15 characters long, the bracket is found at 5, so the name is the first
            // 5 characters and the reason the 15 - 5 - 3 = 7 from position 7. The first " ("
            // counts, so a failed name in the table must not contain one itself.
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

// The catalogue is looked up with the English pattern and the count filled in afterwards.
TEST(ReportBatch, KoreanTextsKeepTheirCounts) {
    test::Sandbox sandbox;
    init_locale(std::string("ko"));
    // Both reports are made while Korean is in force. The strings are finished at that point, so
    // they can be compared after the language has been switched back.
    const BatchReport manual = report_batch(saved({"a.pdf", "b.pdf", "c.pdf"}), {}, false);
    const BatchReport automatic = report_batch({}, {}, true);
    // The language outlasts this test, and the tests that compare English texts depend on it being
    // put back.
    init_locale(std::string("en"));

    EXPECT_EQ(manual.summary, "스캔 문서 다운로드 완료: 3건");
    // The heading is translated while the file names stay as they are.
    EXPECT_EQ(manual.details, "성공한 다운로드:\n- a.pdf\n- b.pdf\n- c.pdf");
    EXPECT_EQ(automatic.summary, "새 문서가 없습니다.");
}

}  // namespace
}  // namespace pellora
