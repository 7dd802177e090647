/*
 * Checks how a batch of documents is copied from a device into a local folder: order and pauses,
 * questions about taken names, retries, stopping, progress texts and the names files end up with.
 * A test first prepares its harness with device bodies, files already in the folder, user answers
 * or injected failures, then runs _download_files_sequential, and finally compares the batch
 * result with what the harness recorded. The mid_body hook acts while a body is arriving, which is
 * how races and stops are produced. The last two tests call the naming functions directly, without
 * a batch.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/document_source.h"
#include "download/file_names.h"
#include "download/history.h"
#include "download/transfer.h"
#include "download_fixture.h"

namespace pellora {
namespace {

using test::CheckHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class TransferTest : public ::testing::Test {
  protected:
    // Runs one batch over the named documents with the fixture's current request and context, so a
    // test has to change those, and queue answers or failures, before calling it.
    BatchResult transfer(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            // A body the test set beforehand is kept; only names without one get the "body of ..."
            // text. Assigning unconditionally would wipe out the large or special bodies several
            // tests depend on.
            if (!h.device->bodies.count("/box/" + name)) {
                h.device->bodies["/box/" + name] = "body of " + name;
            }
        }
        return _download_files_sequential(CheckHarness::documents(names), h.request, h.ctx);
    }
    // Collects the names the files were saved under, which can differ from the names asked for:
    // report.pdf may come back as "report (2).pdf".
    std::vector<std::string> names(const BatchResult& r) {
        std::vector<std::string> out;
        for (const auto& f : r.successful) {
            out.push_back(f.name);
        }
        return out;
    }
    // GoogleTest builds a new fixture for each test, so nothing carries over between tests. Within
    // one test it is shared by repeated transfers, so a test that loops over cases must reset what
    // it compares or make a harness per case.
    CheckHarness h;
};

TEST_F(TransferTest, DownloadsInOrderWithPausesBetweenFiles) {
    const BatchResult r = transfer({"a.pdf", "b.pdf", "c.pdf"});
    EXPECT_THAT(names(r), ElementsAre("a.pdf", "b.pdf", "c.pdf"));
    EXPECT_EQ(r.successful[1].path, (h.folder / "b.pdf").string());
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(h.get("b.pdf"), "body of b.pdf");
    EXPECT_THAT(h.sleeps, ElementsAre(2.0, 2.0));  // none after the last
    EXPECT_THAT(h.folder_entries(), ElementsAre("a.pdf", "b.pdf", "c.pdf"));
    EXPECT_THAT(h.ui->events, IsEmpty());  // the batch asks nothing; its caller reports it
    EXPECT_EQ(h.ui->progress.back(), "");  // the status line is cleared at the end
}

// An automatic run has nobody to ask, so a taken name is resolved by numbering. With both
// report.pdf and "report (1).pdf" present, the search has to go past its first candidate and
// settle on 2.
TEST_F(TransferTest, AutomaticRunsNumberTakenNames) {
    h.request.is_automatic = true;
    h.put("report.pdf", "mine");
    h.put("report (1).pdf", "mine too");
    const BatchResult r = transfer({"report.pdf"});
    EXPECT_THAT(names(r), ElementsAre("report (2).pdf"));
    EXPECT_EQ(h.get("report.pdf"), "mine");
    EXPECT_EQ(h.get("report (2).pdf"), "body of report.pdf");
    EXPECT_THAT(h.ui->events, IsEmpty());  // nobody was asked
}

// One cancel answer ends the whole batch, not just the file it was given for. The files after it
// are reported as failed with the same reason, including d.pdf, whose name was free.
TEST_F(TransferTest, CancelOnTheSecondOfFourStopsTheBatch) {
    h.put("b.pdf", "old b");
    // A second conflict after the cancelled one: a batch that carried on would have to deal with
    // c.pdf as well.
    h.put("c.pdf", "old c");
    h.ui->overwrite_answers = {OverwriteAnswer::cancel};
    const BatchResult r = transfer({"a.pdf", "b.pdf", "c.pdf", "d.pdf"});
    EXPECT_THAT(names(r), ElementsAre("a.pdf"));
    EXPECT_THAT(test::entry_texts(r.failed),
                ElementsAre("b.pdf (Cancelled by user)", "c.pdf (Cancelled by user)",
                            "d.pdf (Cancelled by user)"));
    // Only a.pdf was fetched, so the question about b.pdf comes before its download begins. The
    // batch also raises the shared stop token itself, which lets other holders of that token see
    // the cancellation.
    EXPECT_THAT(h.device->downloads, ElementsAre("/box/a.pdf"));
    EXPECT_TRUE(h.ctx.stop->stop_requested());
    EXPECT_EQ(h.get("b.pdf"), "old b");
}

// The pause follows a file that was downloaded, not one that was skipped. Of three files, a.pdf is
// skipped and c.pdf is last, which leaves a single pause of 2.0 after b.pdf.
TEST_F(TransferTest, SkipMovesOnWithoutThePause) {
    h.put("a.pdf", "old a");
    h.ui->overwrite_answers = {OverwriteAnswer::skip};
    const BatchResult r = transfer({"a.pdf", "b.pdf", "c.pdf"});
    EXPECT_THAT(names(r), ElementsAre("b.pdf", "c.pdf"));
    EXPECT_THAT(test::entry_texts(r.failed), ElementsAre("a.pdf (Skipped by user)"));
    EXPECT_THAT(h.sleeps, ElementsAre(2.0));  // only after b.pdf
    EXPECT_EQ(h.get("a.pdf"), "old a");
}

// An answer applies to one file only and is not remembered for its name: the second x.pdf meets
// the file the first one just wrote and is asked about again. Both count as successes although the
// folder holds one file.
TEST_F(TransferTest, TheSameNameTwiceIsAskedTwice) {
    h.put("x.pdf", "old");
    h.device->bodies["/box/x.pdf"] = "new";
    const BatchResult r = transfer({"x.pdf", "x.pdf"});
    EXPECT_THAT(h.ui->events, ElementsAre("ask x.pdf", "ask x.pdf"));
    EXPECT_EQ(r.successful.size(), 2u);
    EXPECT_EQ(h.get("x.pdf"), "new");
}

// Another process saves a file under the chosen name while the body is still coming: the
// document takes a free numbered name instead of replacing it, unless the user answered
// "overwrite" to a file that was there when asked. The saved name the front end is told, the
// batch's result and the history name the file the document really became.
TEST(TransferRace, ANameTakenDuringTheDownloadIsNumberedUnlessOverwriteWasAnswered) {
    struct Case {
        const char* label;
        bool automatic;
        bool there_before;         // scan.pdf exists when the name is chosen (a manual run asks)
        const char* taken_during;  // saved by another process while the body comes
        const char* saved_as;
    };
    // In the second row scan.pdf already exists, so the automatic run picks "scan (1).pdf"; that
    // name is then taken during the download and the document ends as "scan (2).pdf". In the last
    // row the user agreed to replace scan.pdf, so a newer file under that name is replaced too.
    const Case cases[] = {
        {"automatic", true, false, "scan.pdf", "scan (1).pdf"},
        {"automatic, its number taken", true, true, "scan (1).pdf", "scan (2).pdf"},
        {"manual, free when chosen", false, false, "scan.pdf", "scan (1).pdf"},
        {"manual, answered overwrite", false, true, "scan.pdf", "scan.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A harness per row, because the rows reuse the same names and each starts from its own
        // folder and history.
        CheckHarness h;
        h.request.is_automatic = c.automatic;
        h.request.history =
            std::make_shared<HistoryOpener>(h.sandbox.root() / "data" / "history.sqlite3");
        // The folder should hold the other process's file, the saved document and any earlier
        // scan.pdf, with no temporary file left over.
        std::vector<std::string> expected = {c.taken_during, c.saved_as};
        if (c.there_before) {
            h.put("scan.pdf", "old");
            expected.push_back("scan.pdf");
        }
        // std::unique drops only neighbouring duplicates, so the sort must come first. In the
        // overwrite row the list holds scan.pdf three times and shrinks to one entry.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        h.device->bodies["/box/scan.pdf"] = "the document";
        // Runs after the target name was chosen but before the document is in place, which is
        // exactly the window in which a name that looked free can become taken.
        h.device->mid_body = [&h, &c] { h.put(c.taken_during, "theirs"); };
        const BatchResult r =
            _download_files_sequential(CheckHarness::documents({"scan.pdf"}), h.request, h.ctx);

        const std::string path = (h.folder / c.saved_as).string();
        ASSERT_EQ(r.successful.size(), 1u);
        EXPECT_EQ(r.successful[0].name, c.saved_as);
        EXPECT_EQ(r.successful[0].path, path);
        EXPECT_EQ(h.get(c.saved_as), "the document");
        ASSERT_EQ(h.ui->told_saved.size(), 1u);
        EXPECT_EQ(h.ui->told_saved[0].path, path);
        const auto recorded = h.request.history->get(h.ctx.logger)->query({});
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].paths, std::vector<std::string>{path});
        EXPECT_EQ(h.folder_entries(), expected);
        // Where the two names differ, the other process's file must keep its content. In the
        // overwrite row they are the same file, already checked above to hold the document.
        if (std::string(c.taken_during) != c.saved_as) {
            EXPECT_EQ(h.get(c.taken_during), "theirs");
        }
    }
}

TEST_F(TransferTest, RetriesWithDoublingDelay) {
    struct Case {
        // Retries come on top of the first attempt, so a limit of 3 allows 4 attempts.
        std::int64_t max_retries;
        // How many attempts the device lets fail; 99 is more than any row can use up, so those
        // rows fail for good.
        int failures;
        std::vector<double> sleeps;
        int attempts;
        bool saved;
    };
    // With 3 retries and 2 failures, the attempts run as fail, wait 5, fail, wait 10, succeed: 3
    // attempts and 2 waits. A limit of 0 means one attempt and no wait. The batch has one file, so
    // no pause between files mixes with these delays.
    const std::vector<Case> cases = {
        {3, 99, {5, 10, 20}, 4, false},
        {3, 2, {5, 10}, 3, true},
        {0, 99, {}, 1, false},
        {1, 1, {5}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_retries) + "/" + std::to_string(c.failures));
        // The harness is shared by the rows, so earlier records have to go before the next run.
        h.sleeps.clear();
        h.device->downloads.clear();
        h.ui->batches.clear();
        h.request.transfer.max_download_retries = c.max_retries;
        h.device->failures["/box/a.pdf"] = c.failures;
        // The second row leaves a.pdf behind. Without removing it the third row would start with a
        // taken name and its check for an empty folder would fail.
        std::filesystem::remove(h.folder / "a.pdf");
        const BatchResult r = transfer({"a.pdf"});
        EXPECT_EQ(h.sleeps, c.sleeps);
        EXPECT_EQ(static_cast<int>(h.device->downloads.size()), c.attempts);
        EXPECT_EQ(r.successful.size(), c.saved ? 1u : 0u);
        if (!c.saved) {
            ASSERT_EQ(r.failed.size(), 1u);
            EXPECT_EQ(failed_entry_text(r.failed[0]),
                      "a.pdf (Connection Error: dropped, Max retries exceeded)");
        }
        // A failed attempt never leaves a partial file or a temporary file behind.
        EXPECT_EQ(h.folder_entries(),
                  c.saved ? std::vector<std::string>{"a.pdf"} : std::vector<std::string>{});
    }
}

// The existing file may be replaced only once the new body has arrived completely. One retry
// allows two attempts, both fail, and the old content must survive with nothing else beside it.
TEST_F(TransferTest, AFailedOverwriteKeepsTheExistingFile) {
    h.put("x.pdf", "precious");
    h.request.transfer.max_download_retries = 1;
    h.device->bodies["/box/x.pdf"] = std::string(50000, 'n');
    h.device->failures["/box/x.pdf"] = 99;
    const BatchResult r = transfer({"x.pdf"});
    EXPECT_TRUE(r.successful.empty());
    EXPECT_EQ(h.get("x.pdf"), "precious");
    EXPECT_THAT(h.folder_entries(), ElementsAre("x.pdf"));
}

TEST_F(TransferTest, FileNamesCannotLeaveTheFolder) {
    struct Case {
        std::string device_name;
        std::string saved_as;
    };
    // Only the part after the last slash or backslash is kept, so a path cannot climb out of the
    // folder. When that leaves nothing usable, as with ".." or "box/", the name becomes
    // "document"; characters such as ':' and '?' turn into '_'.
    const std::vector<Case> cases = {
        {"../../etc/passwd", "passwd"}, {"dir\\sub\\scan.pdf", "scan.pdf"}, {"..", "document"},
        {"box/", "document"},           {"a:b?.pdf", "a_b_.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device_name);
        // Two rows both end as "document", so sharing one folder would make the second collide
        // with the first.
        CheckHarness fresh;
        // The body is stored under the unchanged device name: the cleaning affects the local file,
        // while the device is still asked for the document by its own name.
        fresh.device->bodies.insert_or_assign("/box/" + c.device_name, "x");
        const BatchResult r = _download_files_sequential(CheckHarness::documents({c.device_name}),
                                                         fresh.request, fresh.ctx);
        ASSERT_EQ(r.successful.size(), 1u);
        EXPECT_EQ(r.successful[0].name, c.saved_as);
        EXPECT_THAT(fresh.folder_entries(), ElementsAre(c.saved_as));
    }
}

// Unlike the finish token tested below, the stop token gives up the file in progress: its partial
// body is thrown away and the remaining file is listed without being requested.
TEST_F(TransferTest, StoppingDuringABodyDiscardsItAndListsTheRest) {
    h.device->bodies["/box/a.pdf"] = std::string(40000, 'a');
    h.device->mid_body = [this] { h.ctx.stop->request_stop(); };
    const BatchResult r = transfer({"a.pdf", "b.pdf"});
    EXPECT_TRUE(r.successful.empty());
    // The wording tells the two ways of ending apart: a stop request gives "User cancelled", while
    // a cancel answer to the overwrite question gives "Cancelled by user".
    EXPECT_THAT(test::entry_texts(r.failed),
                ElementsAre("a.pdf (User cancelled)", "b.pdf (User cancelled)"));
    EXPECT_TRUE(h.folder_entries().empty());
    EXPECT_THAT(h.device->downloads, ElementsAre("/box/a.pdf"));
}

// The command line's stop: the file being written is finished and kept, nothing after it starts,
// and a failing file is not retried.
TEST_F(TransferTest, FinishingKeepsTheFileBeingWrittenAndStartsNoOther) {
    h.device->bodies["/box/a.pdf"] = std::string(40000, 'a');
    h.device->mid_body = [this] { h.ctx.finish->request_stop(); };
    BatchResult r = transfer({"a.pdf", "b.pdf"});
    ASSERT_EQ(r.successful.size(), 1u);
    EXPECT_EQ(h.get("a.pdf"), std::string(40000, 'a'));
    EXPECT_THAT(test::entry_texts(r.failed), ElementsAre("b.pdf (User cancelled)"));
    EXPECT_THAT(h.device->downloads, ElementsAre("/box/a.pdf"));

    // Asked to finish while an attempt that will fail runs: no retry follows.
    CheckHarness failing;
    failing.device->bodies["/box/c.pdf"] = std::string(40000, 'c');
    // A single failure means a second attempt would succeed, so the one recorded download shows
    // that no retry was made.
    failing.device->failures["/box/c.pdf"] = 1;
    failing.device->mid_body = [&failing] { failing.ctx.finish->request_stop(); };
    r = _download_files_sequential(CheckHarness::documents({"c.pdf"}), failing.request,
                                   failing.ctx);
    EXPECT_TRUE(r.successful.empty());
    EXPECT_EQ(r.failed.size(), 1u);
    EXPECT_THAT(failing.device->downloads, ElementsAre("/box/c.pdf"));
    EXPECT_TRUE(failing.folder_entries().empty());
}

TEST_F(TransferTest, ProgressShowsPercentagesWhenTheLengthIsKnown) {
    auto t = std::chrono::steady_clock::time_point{};
    // Each reading of the clock is one second after the last, so the expected texts do not depend
    // on how fast the test runs.
    h.ctx.now = [&t] { return t += std::chrono::seconds(1); };
    // Four blocks of 8192 bytes, so each block adds 25%.
    h.device->bodies["/box/a.pdf"] = std::string(4 * 8192, 'a');
    transfer({"a.pdf"});
    EXPECT_THAT(h.ui->progress, ElementsAre("a.pdf downloading: 0%", "a.pdf downloading: 25%",
                                            "a.pdf downloading: 50%", "a.pdf downloading: 75%",
                                            "a.pdf downloading: 100%", ""));

    h.ui->progress.clear();
    // Without a length there is no percentage to compute, so the status shows the file's position
    // in the batch instead.
    h.device->send_length = false;
    transfer({"b.pdf"});
    EXPECT_THAT(h.ui->progress, ElementsAre("Downloading b.pdf... (1/1)", ""));
}

TEST(FileNames, UniqueNames) {
    test::Sandbox sandbox;
    const auto dir = sandbox.root();
    for (const char* taken :
         {"report.pdf", "archive.tar.gz", ".bashrc", "README", "scan.pdf", "scan (1).pdf"}) {
        sandbox.write(dir / taken, "x");
    }
    // The number goes before the last extension only, giving "archive.tar (1).gz". A leading dot
    // does not start an extension, so .bashrc gets its number at the end. Both scan.pdf and its
    // first number are taken, hence 2, and a free name comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
        {".bashrc", ".bashrc (1)"},       {"README", "README (1)"},
        {"scan.pdf", "scan (2).pdf"},     {"free.pdf", "free.pdf"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(get_unique_filename((dir / name).string()), (dir / expected).string()) << name;
    }
}

TEST(FileNames, SafeDocumentNames) {
    // Windows reserves device names such as CON and NUL even with an extension, so those get a '_'
    // in front, while CONSOLE merely starts alike and stays. A leading '-' is prefixed as well,
    // since command-line tools would read such a name as an option; a dash further in is harmless.
    // Undecodable bytes become one '_' each.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"scan.pdf", "scan.pdf"},
        {"a/b/c.pdf", "c.pdf"},
        {"a\\b\\c.pdf", "c.pdf"},
        {"", "document"},
        {".", "document"},
        {"../..", "document"},
        {"x\x01y.pdf", "x_y.pdf"},
        {"what?<>|*\".pdf", "what______.pdf"},
        {"trailing. . ", "trailing"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"COM1.pdf", "_COM1.pdf"},
        {"CONSOLE.pdf", "CONSOLE.pdf"},
        {"스캔 문서.pdf", "스캔 문서.pdf"},
        {escape_undecodable_bytes("scan\xff\xfe.pdf"), "scan__.pdf"},
        {"--checkpoint-action=exec=sh scan.pdf", "_--checkpoint-action=exec=sh scan.pdf"},
        {"dir/-x.pdf", "_-x.pdf"},
        {"a-b.pdf", "a-b.pdf"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(safe_document_name(name), expected) << name;
    }
    // 304 bytes must shrink to 255, and the cut is taken from the stem so that the extension
    // survives: 251 letters and ".pdf".
    const std::string long_name = std::string(300, 'x') + ".pdf";
    const std::string shortened = safe_document_name(long_name);
    EXPECT_EQ(shortened.size(), 255u);
    EXPECT_THAT(shortened, ::testing::EndsWith(".pdf"));
    std::string korean_name;
    for (int i = 0; i < 100; ++i) {
        korean_name += "스";  // three bytes each
    }
    const std::string korean = safe_document_name(korean_name + ".pdf");
    // The limit counts bytes, not characters. Beside ".pdf" there is room for 251 bytes, which is
    // not a multiple of 3, so whole characters cannot fill it exactly and the result may be
    // shorter than 255.
    EXPECT_LE(korean.size(), 255u);
    EXPECT_THAT(korean, ::testing::EndsWith(".pdf"));
    EXPECT_EQ((korean.size() - 4) % 3, 0u) << "a character was cut in half";
}

}  // namespace
}  // namespace pellora
