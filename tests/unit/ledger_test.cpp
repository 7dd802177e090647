// The history as a ledger of what the device offered: every listed document is recorded before
// any download, and every later check of the box fetches what is still pending by its path,
// whether the device lists it again or not. The scripted device plays both kinds of printer:
// one that lists a document until it was downloaded, and one whose listing forgets it at once.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "download/history.h"
#include "download_fixture.h"
#include "support/fs_util.h"
#include "support/platform/process.h"
#include "support/platform/system.h"

namespace pellora {
namespace {

using test::CheckHarness;
using ::testing::ElementsAre;

// Checks of one box against the scripted device, recorded in a history of their own.
struct Checks {
    Checks() {
        h.request.history = opener;
        h.request.transfer.max_download_retries = 0;
        h.request.transfer.delay_between_files_seconds = 0;
        h.request.pending_attempts = 3;
        h.request.trigger_name = "automatic";
        h.request.is_automatic = true;
    }

    // One check; the device lists `listed` (all of them have bodies "body of NAME").
    void check(const std::vector<std::string>& listed) {
        for (const std::string& name : listed) {
            if (!h.device->bodies.count("/box/" + name)) {
                h.device->bodies["/box/" + name] = "body of " + name;
            }
        }
        h.device->listing = CheckHarness::listing_of(listed);
        h.run();
    }
    History& history() { return *opener->get(get_logger()); }
    // "name:outcome" of every record, oldest first.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (const HistoryEntry& e : history().query({})) {
            out.insert(out.begin(), e.file_name + ":" + history_outcome_name(e.outcome));
        }
        return out;
    }
    int downloads_of(const std::string& name) const {
        return static_cast<int>(
            std::count(h.device->downloads.begin(), h.device->downloads.end(), "/box/" + name));
    }
    // Sets a record's fetch as taken by `claim`, as another process's check leaves it.
    void taken_by(const std::string& name, const std::string& claim) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_to_utf8(opener->file()).c_str(), &db), SQLITE_OK);
        const std::string sql = "UPDATE documents SET outcome = 'started', claim = '" + claim +
                                "' WHERE file_name = '" + name + "'";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    CheckHarness h;
    std::shared_ptr<HistoryOpener> opener =
        std::make_shared<HistoryOpener>(h.sandbox.root() / "history.sqlite3");
};

class LedgerTest : public ::testing::Test, public Checks {};

// A document whose fetch failed is fetched by the next check although a printer that marked it
// read lists it no more; one listed again while pending is one record, fetched once.
TEST(Ledger, APendingDocumentIsFetchedByTheNextCheckWhetherListedOrNot) {
    for (const bool listed_again : {false, true}) {
        SCOPED_TRACE(listed_again ? "listed again" : "listed no more");
        Checks c;
        c.h.device->failures["/box/b.pdf"] = 1;
        c.check({"a.pdf", "b.pdf"});
        EXPECT_THAT(c.records(), ElementsAre("a.pdf:saved", "b.pdf:offered"));
        c.check(listed_again ? std::vector<std::string>{"b.pdf"} : std::vector<std::string>{});
        EXPECT_THAT(c.records(), ElementsAre("a.pdf:saved", "b.pdf:saved"));
        EXPECT_EQ(c.h.get("b.pdf"), "body of b.pdf");
        EXPECT_EQ(c.downloads_of("a.pdf"), 1);
        EXPECT_EQ(c.downloads_of("b.pdf"), 2);  // the failed fetch and the one that saved it
        c.check({});
        EXPECT_EQ(c.downloads_of("b.pdf"), 2);  // saved: not pending any more
    }
}

// The pending rules, one check after another: a path the device answers with 404 ends `gone`
// at once; any other failure stays pending until `pending_attempts` checks have tried it; a
// document not tried (the check wound down first) stays pending without an attempt counted.
TEST_F(LedgerTest, PendingDocumentsEndGoneFailedOrStayPending) {
    h.device->gone = {"/box/gone.pdf"};
    h.device->failures["/box/flaky.pdf"] = 99;
    check({"gone.pdf", "flaky.pdf"});
    EXPECT_THAT(records(), ElementsAre("gone.pdf:gone", "flaky.pdf:offered"));
    check({});
    EXPECT_THAT(records(), ElementsAre("gone.pdf:gone", "flaky.pdf:offered"));
    check({});  // the third failed fetch: left to the user
    EXPECT_THAT(records(), ElementsAre("gone.pdf:gone", "flaky.pdf:failed"));
    check({});
    EXPECT_EQ(downloads_of("gone.pdf"), 1);
    EXPECT_EQ(downloads_of("flaky.pdf"), 3);

    h.ctx.finish->request_stop();  // the soft stop: nothing further starts
    check({"later.pdf"});
    EXPECT_THAT(records(), ElementsAre("gone.pdf:gone", "flaky.pdf:failed", "later.pdf:offered"));
    h.ctx.finish = std::make_shared<StopToken>();
    check({});
    EXPECT_THAT(records(), ElementsAre("gone.pdf:gone", "flaky.pdf:failed", "later.pdf:saved"));
    ASSERT_EQ(h.ui->batches.size(), 5u);
    // The gone document is reported by the check that found it so, and never again.
    EXPECT_THAT(test::entry_texts(h.ui->batches[0].failed),
                ElementsAre(::testing::StartsWith("gone.pdf (Not Found (404)"),
                            ::testing::StartsWith("flaky.pdf")));
}

// A fetch taken by a process that still runs is left to it; one taken by a process that is
// gone (killed in the middle of the download) is pending again, and so is one this process took
// and never ended.
TEST_F(LedgerTest, AFetchCutShortByAGoneProcessIsPendingAgain) {
    h.device->failures["/box/a.pdf"] = 1;
    h.device->failures["/box/b.pdf"] = 1;
    h.device->failures["/box/c.pdf"] = 1;
    check({"a.pdf", "b.pdf", "c.pdf"});
    ASSERT_THAT(records(), ElementsAre("a.pdf:offered", "b.pdf:offered", "c.pdf:offered"));
    // A process that runs while the check looks (the tests' own child, holding), one that is
    // gone (no such id), and this process under an earlier start's token.
    const fs::path other_pid = h.sandbox.root() / "other-pid";
    const fs::path go_on = h.sandbox.root() / "go-on";
    std::thread other([&] {
        ProcessRequest holder;
        holder.argv = {
            path_to_utf8(executable_path().parent_path() /
                         (is_windows() ? "pellora_action_child.exe" : "pellora_action_child")),
            "hold", path_to_utf8(other_pid), path_to_utf8(go_on), "20"};
        holder.time_limit = std::chrono::seconds(30);
        run_process(holder, nullptr);
    });
    // Its id written whole, and the process seen running.
    const bool holding = test::wait_until(
        [&] {
            std::error_code ec;
            if (fs::file_size(other_pid, ec) == 0 || ec) {
                return false;
            }
            try {
                return process_is_running(std::stol(h.sandbox.read(other_pid)));
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(10));
    if (holding) {
        taken_by("a.pdf", h.sandbox.read(other_pid) + ":another");
        taken_by("b.pdf", "999999999:another");
        taken_by("c.pdf", std::to_string(current_process_id()) + ":an-earlier-run");
        check({});
    }
    h.sandbox.write(go_on, "");
    other.join();
    ASSERT_TRUE(holding) << "the other process did not start";
    EXPECT_THAT(records(), ElementsAre("a.pdf:started", "b.pdf:saved", "c.pdf:saved"));
    EXPECT_EQ(downloads_of("a.pdf"), 1);
}

}  // namespace
}  // namespace pellora
