#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "download/history.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/platform/process.h"
#include "support/platform/system.h"
#include "test_support.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// The device and the trigger are fixed and the outcome keeps its default, so entries differ just
// in what the filters and the order depend on. The time is UTC text in a fixed-width form, whose
// alphabetical order is also its order in time.
HistoryEntry entry(const char* time, const char* box, const char* name) {
    HistoryEntry e;
    e.time_utc = time;
    e.device = "10.0.0.5";
    e.box = box;
    e.trigger = "automatic";
    e.file_name = name;
    return e;
}

// Joins name and outcome, as in "c.pdf:failed", so that a single comparison covers which entries
// came back, in what order and how they ended.
std::vector<std::string> names(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const HistoryEntry& e : entries) {
        out.push_back(e.file_name + ":" + history_outcome_name(e.outcome));
    }
    return out;
}

class HistoryTest : public ::testing::Test {
  protected:
    fs::path file() const { return sandbox.root() / "data" / "history.sqlite3"; }
    std::vector<fs::path> moved_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            // The database itself, not its WAL files ("history.sqlite3.broken-TIME-wal").
            const std::string name = e.path().filename().string();
            const std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
            if (name.find(".broken-") != std::string::npos && tail != "-wal" && tail != "-shm") {
                out.push_back(e.path());
            }
        }
        return out;
    }

    test::Sandbox sandbox;
    test::LogCapture log;
};

// Started, then how it ended; read back newest first, filtered by time, box and failures, across
// a reopening.
TEST_F(HistoryTest, RecordsEachDocumentAndReadsItBackNewestFirst) {
    {
        auto history = History::open(file(), get_logger());
        ASSERT_NE(history, nullptr);
        const auto a = history->add(entry("2026-12-16T08:00:00Z", "scan01", "a.pdf"));
        const auto b = history->add(entry("2026-12-16T09:00:00Z", "scan01", "b.zip"));
        const auto c = history->add(entry("2026-12-16T10:00:00Z", "other", "c.pdf"));
        ASSERT_TRUE(a && b && c);
        HistoryEntry saved = entry("", "", "a.pdf");
        saved.outcome = HistoryOutcome::saved;
        saved.paths = {"/d/a.pdf"};
        saved.size = 1234;
        saved.sha256 = "ab12";
        EXPECT_TRUE(history->finish(*a, saved));
        HistoryEntry unpacked = entry("", "", "b.zip");
        unpacked.outcome = HistoryOutcome::saved;
        unpacked.paths = {"/d/b", "/d/b/1.pdf", "/d/b/2 ü.pdf"};
        EXPECT_TRUE(history->finish(*b, unpacked));
        HistoryEntry failed = entry("", "", "c.pdf");
        failed.outcome = HistoryOutcome::failed;
        failed.failure_kind = "network";
        failed.failure_text = "Connection Error";
        EXPECT_TRUE(history->finish(*c, failed));
    }
    auto history = History::open(file(), get_logger());
    ASSERT_NE(history, nullptr);
#ifndef _WIN32  // POSIX permission bits
    // The names and folders of a user's documents are theirs alone.
    EXPECT_FALSE(test::is_readable_by_others(file()));
    EXPECT_FALSE(test::is_readable_by_others(file().string() + "-wal"));
#endif
    const auto all = history->query({});
    EXPECT_THAT(names(all), ElementsAre("c.pdf:failed", "b.zip:saved", "a.pdf:saved"));
    EXPECT_EQ(all[1].paths, (std::vector<std::string>{"/d/b", "/d/b/1.pdf", "/d/b/2 ü.pdf"}));
    EXPECT_EQ(all[2].size, 1234);
    EXPECT_EQ(all[2].sha256, "ab12");
    EXPECT_EQ(all[0].size, std::nullopt);
    EXPECT_EQ(all[0].failure_kind, "network");

    HistoryFilter since;
    since.since_utc = "2026-12-16T09:00:00Z";
    EXPECT_THAT(names(history->query(since)), ElementsAre("c.pdf:failed", "b.zip:saved"));
    HistoryFilter box;
    box.box = "scan01";
    EXPECT_THAT(names(history->query(box)), ElementsAre("b.zip:saved", "a.pdf:saved"));
    HistoryFilter failed_only;
    failed_only.failed_only = true;
    EXPECT_THAT(names(history->query(failed_only)), ElementsAre("c.pdf:failed"));
    HistoryFilter newest;
    newest.limit = 1;
    EXPECT_THAT(names(history->query(newest)), ElementsAre("c.pdf:failed"));
}

// A file that is not a database is moved aside with one error line and a fresh history starts;
// one of a newer schema is left for the program that wrote it, and nothing is recorded.
TEST_F(HistoryTest, AnUnusableFileIsMovedAsideButANewerOneIsKept) {
    sandbox.write(file(), "this is not a database, just some bytes of a damaged file....");
    auto history = History::open(file(), get_logger());
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->add(entry("2026-12-16T08:00:00Z", "b", "x.pdf")).has_value());
    const auto aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(sandbox.read(aside[0]),
              "this is not a database, just some bytes of a damaged file....");
    std::size_t errors = 0;
    for (const auto& r : log.records()) {
        errors += r.level == LogLevel::err ? 1 : 0;
    }
    // One damaged file makes one error line; a second would mean that the fresh database had
    // trouble too.
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(log.contains(LogLevel::err, "cannot be used"));
    // Closes the database before the steps below open the same path again, one of them directly
    // through SQLite.
    history.reset();

    // The same file, as a later version would leave it.
    {
        auto h = History::open(file(), get_logger());
        ASSERT_NE(h, nullptr);
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_to_utf8(file()).c_str(), &db), SQLITE_OK);
        // user_version is a number in the database header that SQLite leaves to the application.
        // Here 99 plays a schema above the program's own.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(History::open(file(), get_logger()), nullptr);
    EXPECT_TRUE(log.contains(LogLevel::err, "is newer than this program's"));
    EXPECT_TRUE(fs::exists(file()));
    // The one file is still that from the damaged database above, so the newer one was not moved.
    EXPECT_EQ(moved_aside().size(), 1u);
}

// A history damaged again soon after (in the same second) is moved aside under a name of its
// own: the first one moved aside stays as it was.
TEST_F(HistoryTest, EachDamagedFileMovedAsideIsKept) {
    for (const char* bytes :
         {"the first damaged file..........", "the second damaged file........."}) {
        sandbox.write(file(), bytes);
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::remove(file().string() + suffix);
        }
        ASSERT_NE(History::open(file(), get_logger()), nullptr);
    }
    std::vector<std::string> kept;
    for (const fs::path& aside : moved_aside()) {
        kept.push_back(sandbox.read(aside));
    }
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre("the first damaged file..........",
                                                      "the second damaged file........."));
}

// Another program holding the history's write lock longer than the wait is no reason to move
// it aside: this run records nothing (one error line) and the next one finds the file as it was.
TEST_F(HistoryTest, ALockHeldPastTheWaitLeavesTheFileWhereItIs) {
    {
        auto history = History::open(file(), get_logger());
        ASSERT_NE(history, nullptr);
        ASSERT_TRUE(history->add(entry("2026-12-16T08:00:00Z", "b", "kept.pdf")));
    }
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path_to_utf8(file()).c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(History::open(file(), get_logger()), nullptr);
    sqlite3_close(holder);

    std::vector<std::string> errors;
    for (const auto& r : log.records()) {
        if (r.level == LogLevel::err) {
            errors.push_back(r.text);
        }
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("cannot be used now (database is locked)"));
    EXPECT_EQ(moved_aside(), std::vector<fs::path>{});
    auto history = History::open(file(), get_logger());
    ASSERT_NE(history, nullptr);
    EXPECT_THAT(names(history->query({})), ElementsAre("kept.pdf:started"));
}

// The small helper program built beside the tests: a check of its own process recording
// documents.
fs::path history_writer() {
#ifdef _WIN32
    return executable_path().parent_path() / "pellora_history_writer.exe";
#else
    return executable_path().parent_path() / "pellora_history_writer";
#endif
}

// The history as the version before the after-download actions left it: its documents only.
void make_version_1(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_to_utf8(file).c_str(), &db), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE documents(id INTEGER PRIMARY KEY, time_utc TEXT NOT NULL,"
        " device TEXT NOT NULL, box TEXT NOT NULL, trigger TEXT NOT NULL,"
        " file_name TEXT NOT NULL, paths TEXT NOT NULL DEFAULT '[]', size INTEGER,"
        " sha256 TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL,"
        " failure_kind TEXT NOT NULL DEFAULT '', failure_text TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX documents_time ON documents(time_utc);"
        "INSERT INTO documents(time_utc, device, box, trigger, file_name, outcome)"
        " VALUES ('2026-12-01T08:00:00Z', '10.0.0.5', 'scan01', 'manual', 'old.pdf', 'saved');"
        "PRAGMA user_version=1;";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Checks started together open the history at once while the window reads it: checks of other
// processes and a worker of this one each record their documents into the one file. On a fresh
// file and on one the version before left nothing is moved aside and nothing is logged as wrong;
// a damaged file is moved aside once, by one of them. The reader finds no history yet or what is
// there, never an error (but for the damaged file, which it may still find).
TEST_F(HistoryTest, ChecksOpeningItAtOnceAllRecordIntoTheOneFile) {
    constexpr int rounds = 12;  // per kind of file; each takes some tens of milliseconds
    constexpr int processes = 3;
    const std::string damaged = "not a database: what a crash left of one, or another program";
    enum class Start { fresh, version_1, damaged };
    const struct {
        Start start;
        const char* name;
    } starts[] = {
        {Start::fresh, "fresh"}, {Start::version_1, "version 1"}, {Start::damaged, "damaged"}};
    for (const auto& [start, name] : starts) {
        for (int round = 0; round < rounds; ++round) {
            const std::string where = std::string(name) + ", round " + std::to_string(round);
            fs::remove_all(file().parent_path());
            fs::create_directories(file().parent_path());
            std::vector<std::string> expected;
            if (start == Start::version_1) {
                ASSERT_NO_FATAL_FAILURE(make_version_1(file()));
                expected.push_back("old.pdf:saved");
            } else if (start == Start::damaged) {
                sandbox.write(file(), damaged);
            }
            const std::size_t logged_before = log.records().size();

            // The children and this process's threads start together: each waits at a gate.
            const fs::path gate = sandbox.root() / ("gate-" + std::to_string(round));
            fs::remove_all(gate);
            fs::create_directories(gate);
            std::atomic<bool> go = false;
            std::vector<ProcessResult> results(processes);
            std::vector<std::thread> threads;
            std::vector<fs::path> ready;
            for (int i = 0; i < processes; ++i) {
                const std::string a = "p" + std::to_string(i) + "-a.pdf";
                const std::string b = "p" + std::to_string(i) + "-b.pdf";
                expected.insert(expected.end(), {a + ":saved", b + ":saved"});
                ready.push_back(gate / (a + ".ready"));
                ProcessRequest request;
                request.argv = {path_to_utf8(history_writer()), path_to_utf8(file()),
                                path_to_utf8(gate), a, b};
                request.time_limit = 30s;
                threads.emplace_back([&results, i, request] { results[i] = run_process(request); });
            }
            bool worker_recorded = false;
            threads.emplace_back([&] {
                while (!go) {
                }
                const auto history = History::open(file(), get_logger());
                worker_recorded =
                    history && history->add(entry("2026-12-16T08:00:00Z", "b", "worker.pdf"));
            });
            expected.push_back("worker.pdf:started");
            std::string read_error = "not read";
            threads.emplace_back([&] {
                while (!go) {
                }
                if (const auto history = History::read(file(), get_logger(), read_error)) {
                    history->query({});
                }
            });
            const bool all_ready = test::wait_until(
                [&] {
                    return std::all_of(ready.begin(), ready.end(),
                                       [](const fs::path& p) { return fs::exists(p); });
                },
                30s);
            sandbox.write(gate / "go", "");
            go = true;
            for (std::thread& t : threads) {
                t.join();
            }

            ASSERT_TRUE(all_ready) << where;
            std::vector<std::string> complaints;  // what every opener logged as wrong
            for (const ProcessResult& r : results) {
                EXPECT_TRUE(r.started) << where << ": " << r.error;
                EXPECT_EQ(r.exit_code, 0) << where << ": " << r.error_tail;
                if (!r.error_tail.empty()) {
                    complaints.push_back(r.error_tail);
                }
            }
            EXPECT_TRUE(worker_recorded) << where;
            const auto logged = log.records();
            for (std::size_t i = logged_before; i < logged.size(); ++i) {
                complaints.push_back(logged[i].text);
            }
            const auto aside = moved_aside();
            if (start == Start::damaged) {
                EXPECT_THAT(read_error, ::testing::AnyOf("", "file is not a database")) << where;
                ASSERT_EQ(aside.size(), 1u) << where;
                EXPECT_EQ(sandbox.read(aside[0]), damaged) << where;
                ASSERT_EQ(complaints.size(), 1u) << where;
                EXPECT_THAT(complaints[0], HasSubstr("cannot be used")) << where;
            } else {
                EXPECT_EQ(read_error, "") << where;
                EXPECT_EQ(aside, std::vector<fs::path>{}) << where;
                EXPECT_EQ(complaints, std::vector<std::string>{}) << where;
            }
            std::string error;
            const auto history = History::read(file(), get_logger(), error);
            ASSERT_NE(history, nullptr) << where << ": " << error;
            EXPECT_THAT(names(history->query({})), UnorderedElementsAreArray(expected)) << where;
            if (::testing::Test::HasFailure()) {
                return;  // one round's failures say it; the next rounds would only repeat them
            }
        }
    }
}

// Every match is read, newest first, a page at a time: past the 1,000 a single read once
// stopped at, with records of one second spread over a page's end (the next page starts after
// the last row read, by time and id), with a limit and an offset, and with the history read again
// from inside the reading (as the command line reads each record's actions).
TEST_F(HistoryTest, ReadsEveryMatchNewestFirstAPageAtATime) {
    auto history = History::open(file(), get_logger());
    ASSERT_NE(history, nullptr);
    // The model: three records a second, every fifth on box "other", every seventh failed.
    struct Row {
        std::int64_t id;
        std::string time;
        bool other;
        bool failed;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 1234; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-16T%02d:%02d:%02dZ", i / 3 / 3600,
                      i / 3 / 60 % 60, i / 3 % 60);
        const bool other = i % 5 == 0;
        HistoryEntry e = entry(time, other ? "other" : "scan01", "d.pdf");
        e.outcome = i % 7 == 0 ? HistoryOutcome::failed : HistoryOutcome::saved;
        const auto id = history->add(e);
        ASSERT_TRUE(id);
        rows.push_back({*id, time, other, i % 7 == 0});
    }
    // Newest first; of one second, the later record first.
    std::reverse(rows.begin(), rows.end());
    const std::string since = rows[700].time;

    const auto expected = [&](const HistoryFilter& f) {
        std::vector<std::int64_t> out;
        for (const Row& r : rows) {
            if ((!f.since_utc || r.time >= *f.since_utc) &&
                (!f.box || (*f.box == "other") == r.other) && (!f.failed_only || r.failed) &&
                (!f.max_id || r.id <= *f.max_id)) {
                out.push_back(r.id);
            }
        }
        const auto from = std::min<std::size_t>(out.size(), static_cast<std::size_t>(f.offset));
        const auto to =
            f.limit ? std::min<std::size_t>(out.size(), from + static_cast<std::size_t>(*f.limit))
                    : out.size();
        return std::vector<std::int64_t>(out.begin() + static_cast<std::ptrdiff_t>(from),
                                         out.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const auto filter = [](std::optional<std::string> since, std::optional<std::string> box,
                           bool failed, std::optional<std::int64_t> limit, std::int64_t offset,
                           std::optional<std::int64_t> max_id) {
        HistoryFilter f;
        f.since_utc = std::move(since);
        f.box = std::move(box);
        f.failed_only = failed;
        f.limit = limit;
        f.offset = offset;
        f.max_id = max_id;
        return f;
    };
    const struct {
        const char* what;
        HistoryFilter filter;
    } cases[] = {
        {"all", filter({}, {}, false, {}, 0, {})},
        {"since", filter(since, {}, false, {}, 0, {})},
        {"box", filter({}, "other", false, {}, 0, {})},
        {"box scan01", filter({}, "scan01", false, {}, 0, {})},
        {"failed", filter({}, {}, true, {}, 0, {})},
        {"a page and one", filter({}, {}, false, 501, 0, {})},
        {"across a page's end", filter({}, {}, false, 4, 498, {})},
        {"from the offset on", filter({}, {}, false, {}, 1000, {})},
        {"past the end", filter({}, {}, false, 10, 2000, {})},
        {"up to an id", filter({}, {}, false, {}, 0, rows[600].id)},
        {"since, box, failed", filter(since, "scan01", true, 50, 3, {})},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> read;
        std::size_t actions_read = 0;
        EXPECT_TRUE(history->each(c.filter, [&](const HistoryEntry& e) {
            read.push_back(e.id);
            actions_read += history->handoffs_of(e.id).size() + 1;
            return true;
        })) << c.what;
        EXPECT_EQ(read, expected(c.filter)) << c.what;
        EXPECT_EQ(actions_read, read.size()) << c.what;
        std::vector<std::int64_t> queried;
        for (const HistoryEntry& e : history->query(c.filter)) {
            queried.push_back(e.id);
        }
        EXPECT_EQ(queried, read) << c.what;
        HistoryFilter uncut = c.filter;
        uncut.limit.reset();
        uncut.offset = 0;
        EXPECT_EQ(history->count(c.filter), static_cast<std::int64_t>(expected(uncut).size()))
            << c.what;
    }
    EXPECT_EQ(history->last_id(), rows.front().id);

    // The reader stops where the caller says.
    int seen = 0;
    EXPECT_TRUE(history->each({}, [&](const HistoryEntry&) { return ++seen < 3; }));
    EXPECT_EQ(seen, 3);
}

// Records that are over and older than the days kept go, with their actions' rows, at most once
// a day whichever process looks: never one still started, nor one with an action still pending.
TEST_F(HistoryTest, PrunesEndedRecordsOlderThanTheDaysKeptOnceADay) {
    const std::time_t now = *history_time_value("2026-12-16T12:00:00Z");
    auto history = History::open(file(), get_logger());
    ASSERT_NE(history, nullptr);
    const struct {
        const char* name;
        const char* time;
        HistoryOutcome outcome;
        const char* action;  // its one action's outcome; none when empty
        bool kept;
    } records[] = {
        {"old-saved", "2026-11-01T00:00:00Z", HistoryOutcome::saved, "", false},
        {"old-failed", "2026-11-01T00:00:00Z", HistoryOutcome::failed, "", false},
        {"old-skipped", "2026-11-01T00:00:00Z", HistoryOutcome::skipped, "", false},
        {"old-started", "2026-11-01T00:00:00Z", HistoryOutcome::started, "", true},
        {"old-action-done", "2026-11-01T00:00:00Z", HistoryOutcome::saved, "done", false},
        {"old-action-failed", "2026-11-01T00:00:00Z", HistoryOutcome::saved, "failed", false},
        {"old-action-pending", "2026-11-01T00:00:00Z", HistoryOutcome::saved, "pending", true},
        {"a-day-too-old", "2026-11-15T11:59:59Z", HistoryOutcome::saved, "", false},
        {"just-kept", "2026-11-16T12:00:00Z", HistoryOutcome::saved, "", true},
        {"new-saved", "2026-12-16T11:00:00Z", HistoryOutcome::saved, "", true},
    };
    std::vector<std::string> kept;
    std::vector<std::int64_t> pruned_ids;
    for (const auto& r : records) {
        HistoryEntry e = entry(r.time, "scan01", r.name);
        e.outcome = r.outcome;
        const auto id = history->add(e);
        ASSERT_TRUE(id);
        if (*r.action != '\0') {
            HandoffRecord h;
            h.document_id = *id;
            h.path = std::string("/d/") + r.name;
            h.action = "copy";
            h.outcome = r.action;
            h.time_utc = r.time;
            ASSERT_TRUE(history->record_handoff(h));
        }
        (r.kept ? kept.push_back(std::string(r.name) + ":" + history_outcome_name(r.outcome))
                : pruned_ids.push_back(*id));
    }
    std::reverse(kept.begin(), kept.end());

    EXPECT_EQ(history->prune_if_due(0, now), std::nullopt);  // 0 keeps all
    EXPECT_EQ(history->query({}).size(), std::size(records));
    EXPECT_EQ(history->prune_if_due(30, now), std::optional<std::int64_t>(pruned_ids.size()));
    EXPECT_THAT(names(history->query({})), ElementsAre(kept[0], kept[1], kept[2], kept[3]));
    for (std::int64_t id : pruned_ids) {
        EXPECT_TRUE(history->handoffs_of(id).empty()) << id;
    }
    EXPECT_EQ(history->handoffs_of(history->query({}).back().id).size(), 0u);
    ASSERT_TRUE(history->add(entry("2026-10-01T00:00:00Z", "scan01", "late.pdf")));
    HistoryEntry late = history->query({}).back();
    late.outcome = HistoryOutcome::saved;
    ASSERT_TRUE(history->finish(late.id, late));

    // Not again within the day, neither here nor in another process's opening (the time of the
    // last run is in the file); the next day it runs again.
    EXPECT_EQ(history->prune_if_due(30, now + 3600), std::nullopt);
    history.reset();
    history = History::open(file(), get_logger());
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->prune_if_due(30, now + 23 * 3600), std::nullopt);
    EXPECT_EQ(history->query({}).size(), kept.size() + 1);
    // late.pdf, and just-kept, a day older by then.
    EXPECT_EQ(history->prune_if_due(30, now + 25 * 3600), std::optional<std::int64_t>(2));
    EXPECT_THAT(names(history->query({})),
                ElementsAre("new-saved:saved", "old-action-pending:saved", "old-started:started"));
}

// The check's worker prunes when it takes the history, by the days its request set.
TEST_F(HistoryTest, TheOpenerPrunesByTheDaysSet) {
    {
        auto history = History::open(file(), get_logger());
        ASSERT_NE(history, nullptr);
        HistoryEntry old = entry("2001-01-01T00:00:00Z", "scan01", "old.pdf");
        old.outcome = HistoryOutcome::saved;
        ASSERT_TRUE(history->add(old));
    }
    HistoryOpener opener(file());
    ASSERT_NE(opener.get(get_logger()), nullptr);
    EXPECT_EQ(opener.get(get_logger())->query({}).size(), 1u);  // nothing set: nothing pruned
    opener.set_keep_days(365);
    EXPECT_TRUE(opener.get(get_logger())->query({}).empty());
}

// Opening reads the whole file only after a writer ended without closing it, or when asked:
// a page damaged in the middle of the records is found then (and the file moved aside), while
// an opening after a clean close costs what it costs on an empty file and does not read there.
// A writer that meets the damage (a read of every record) closes as a crashed one would, so
// the next opening finds it.
TEST_F(HistoryTest, TheWholeFileIsCheckedAfterACrashOrWhenAsked) {
    enum class Last { closed, crashed };
    const struct {
        const char* what;
        Last last;
        HistoryCheck check;
        bool damaged;
        bool moved;
        bool read_all = false;  // then reopened: moved aside when it met the damage
    } cases[] = {
        {"closed, light", Last::closed, HistoryCheck::light, true, false},
        {"closed, light, read", Last::closed, HistoryCheck::light, true, false, true},
        {"closed, full", Last::closed, HistoryCheck::full, true, true},
        {"crashed, light", Last::crashed, HistoryCheck::light, true, true},
        {"crashed, sound", Last::crashed, HistoryCheck::light, false, false},
        {"closed, full, sound", Last::closed, HistoryCheck::full, false, false, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(file().parent_path());
        {
            auto history = History::open(file(), get_logger());
            ASSERT_NE(history, nullptr) << c.what;
            for (int i = 0; i < 3000; ++i) {
                ASSERT_TRUE(history->add(entry("2026-12-16T08:00:00Z", "scan01",
                                               "a long enough name of a scanned document.pdf")));
            }
        }  // the last connection: its WAL is written into the file
        if (c.last == Last::crashed) {
            const fs::path gate = sandbox.root() / "gate";
            fs::create_directories(gate);
            sandbox.write(gate / "go", "");
            ProcessRequest request;
            request.argv = {path_to_utf8(history_writer()), path_to_utf8(file()),
                            path_to_utf8(gate), "--crash", "crashed.pdf"};
            request.time_limit = 30s;
            const ProcessResult result = run_process(request);
            ASSERT_EQ(result.exit_code, 0) << c.what;
        }
        if (c.damaged) {
            // A page of records half way through the file, as a torn write leaves it.
            const auto size = fs::file_size(file());
            std::FILE* f = std::fopen(path_to_utf8(file()).c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, static_cast<long>(size / 2 / 4096 * 4096), SEEK_SET);
            const std::string garbage(4096, '\xA5');
            std::fwrite(garbage.data(), 1, garbage.size(), f);
            std::fclose(f);
        }
        const std::size_t logged_before = log.records().size();
        auto history = History::open(file(), get_logger(), c.check);
        ASSERT_NE(history, nullptr) << c.what;
        EXPECT_EQ(!history->moved_aside().empty(), c.moved) << c.what;
        EXPECT_EQ(moved_aside().size(), c.moved ? 1u : 0u) << c.what;
        std::string said;
        const auto records = log.records();
        for (std::size_t i = logged_before; i < records.size(); ++i) {
            said += records[i].text + "\n";
        }
        if (c.last == Last::crashed && !c.damaged) {
            EXPECT_THAT(said, HasSubstr("was not closed")) << c.what;
            EXPECT_EQ(history->query({}).size(), 3001u) << c.what;
        }
        if (c.moved) {
            EXPECT_THAT(said, HasSubstr("moved to")) << c.what;
        }
        const bool met = c.read_all && c.damaged && !c.moved;
        if (c.read_all) {
            EXPECT_EQ(history->query({}).size() == 3000u, !met) << c.what;
        }
        // Found whole once, it is not read whole again at the next opening.
        history.reset();
        const std::size_t logged_again = log.records().size();
        const auto reopened = History::open(file(), get_logger());
        ASSERT_NE(reopened, nullptr) << c.what;
        EXPECT_EQ(!reopened->moved_aside().empty(), met) << c.what;
        if (!met) {
            EXPECT_EQ(log.records().size(), logged_again) << c.what << ": " << log.all_text();
        }
    }
}

// SQLite's default file system with each read from any file counted, installed as the
// default for its life (the history's connections open through it).
class CountingReads {
  public:
    CountingReads() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "counting-reads";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &CountingReads::open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~CountingReads() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    CountingReads(const CountingReads&) = delete;
    CountingReads& operator=(const CountingReads&) = delete;

    std::int64_t reads() const { return reads_; }

  private:
    struct File {
        sqlite3_file base;
        CountingReads* owner;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                    int* out_flags) {
        auto* self = static_cast<CountingReads*>(vfs->pAppData);
        File* f = of(file);
        f->owner = self;
        f->base.pMethods = nullptr;
        const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
        if (f->real()->pMethods != nullptr) {
            self->methods_ = *f->real()->pMethods;
            self->methods_.xClose = [](sqlite3_file* f) {
                return real(f)->pMethods->xClose(real(f));
            };
            self->methods_.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 at) {
                ++of(f)->owner->reads_;
                return real(f)->pMethods->xRead(real(f), buffer, amount, at);
            };
            self->methods_.xWrite = [](sqlite3_file* f, const void* data, int amount,
                                       sqlite3_int64 at) {
                return real(f)->pMethods->xWrite(real(f), data, amount, at);
            };
            self->methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
                return real(f)->pMethods->xTruncate(real(f), size);
            };
            self->methods_.xSync = [](sqlite3_file* f, int flags) {
                return real(f)->pMethods->xSync(real(f), flags);
            };
            self->methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
                return real(f)->pMethods->xFileSize(real(f), size);
            };
            self->methods_.xLock = [](sqlite3_file* f, int lock) {
                return real(f)->pMethods->xLock(real(f), lock);
            };
            self->methods_.xUnlock = [](sqlite3_file* f, int lock) {
                return real(f)->pMethods->xUnlock(real(f), lock);
            };
            self->methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return real(f)->pMethods->xCheckReservedLock(real(f), out);
            };
            self->methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return real(f)->pMethods->xFileControl(real(f), op, arg);
            };
            self->methods_.xSectorSize = [](sqlite3_file* f) {
                return real(f)->pMethods->xSectorSize(real(f));
            };
            self->methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
                return real(f)->pMethods->xDeviceCharacteristics(real(f));
            };
            self->methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend,
                                        void volatile** out) {
                return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
            };
            self->methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
            };
            self->methods_.xShmBarrier = [](sqlite3_file* f) {
                real(f)->pMethods->xShmBarrier(real(f));
            };
            self->methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
                return real(f)->pMethods->xShmUnmap(real(f), remove);
            };
            // No memory-mapped pages: every page is read through xRead, and counted.
            self->methods_.iVersion = 2;
            self->methods_.xFetch = nullptr;
            self->methods_.xUnfetch = nullptr;
            f->base.pMethods = &self->methods_;
        }
        return rc;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::int64_t reads_ = 0;
};

// What opening and a --since read cost does not grow with the records: the opening of a
// history of 20,000 records reads about what the opening of an empty one reads (no check of the
// whole file after a clean close), and the newest records since a time come from a range of the
// time index, not a scan of all of it.
TEST_F(HistoryTest, OpeningAndReadingSinceCostTheSameAtAnySize) {
    const fs::path empty = sandbox.root() / "empty" / "history.sqlite3";
    ASSERT_NE(History::open(empty, get_logger()), nullptr);
    {
        auto history = History::open(file(), get_logger());
        ASSERT_NE(history, nullptr);
        for (int i = 0; i < 20000; ++i) {
            char time[32];
            std::snprintf(time, sizeof time, "2026-12-16T%02d:%02d:%02dZ", i / 3600, i / 60 % 60,
                          i % 60);
            ASSERT_TRUE(history->add(entry(time, "scan01", "a scanned document.pdf")));
        }
    }
    const auto reads_of = [](const std::function<void()>& run) {
        CountingReads counting;
        run();
        return counting.reads();
    };
    const std::int64_t open_empty =
        reads_of([&] { ASSERT_NE(History::open(empty, get_logger()), nullptr); });
    const std::int64_t open_full =
        reads_of([&] { ASSERT_NE(History::open(file(), get_logger()), nullptr); });
    EXPECT_LE(open_full, open_empty + 4)
        << "empty " << open_empty << ", 20,000 records " << open_full;

    HistoryFilter since;
    since.since_utc = "2026-12-16T05:33:10Z";  // the newest 10
    std::string error;
    std::size_t found = 0;
    const std::int64_t read_since = reads_of([&] {
        const auto history = History::read(file(), get_logger(), error);
        ASSERT_NE(history, nullptr) << error;
        found = history->query(since).size();
    });
    EXPECT_EQ(found, 10u);
    const std::int64_t read_all = reads_of([&] {
        const auto history = History::read(file(), get_logger(), error);
        ASSERT_NE(history, nullptr) << error;
        EXPECT_EQ(history->count({}), 20000);
    });
    EXPECT_LT(read_since * 5, read_all) << "since " << read_since << ", all " << read_all;
}

// What the front ends show of an entry: --since's accepted forms, local time, sizes.
TEST(HistoryTextTest, SinceLocalTimeAndSizes) {
    const struct {
        const char* text;
        std::optional<std::string> since;
    } since[] = {
        {"2026-12-16", "2026-12-16T00:00:00Z"},
        {"2026-12-16T08:30:00Z", "2026-12-16T08:30:00Z"},
        {"2026-12-16 08:30:00", std::nullopt},
        {"16.12.2026", std::nullopt},
        {"2026-1a-16", std::nullopt},
        {"", std::nullopt},
        {"2026-12-16T08:30:00", std::nullopt},
        // Digits in place that name no day or time.
        {"2026-13-45", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-12-00", std::nullopt},
        {"2026-02-29", std::nullopt},
        {"2028-02-29", "2028-02-29T00:00:00Z"},
        {"2100-02-29", std::nullopt},
        {"2000-02-29", "2000-02-29T00:00:00Z"},
        {"2026-12-31T23:59:59Z", "2026-12-31T23:59:59Z"},
        {"2026-12-16T24:00:00Z", std::nullopt},
        {"2026-12-16T08:60:00Z", std::nullopt},
        {"2026-12-16T08:30:60Z", std::nullopt},
    };
    for (const auto& c : since) {
        EXPECT_EQ(history_since(c.text), c.since) << c.text;
    }

    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } times[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T12:00:00Z", 1709208000},  // a leap day
        {"2026-12-16T20:05:09Z", 1797451509},
        {"2100-03-01T00:00:00Z", 4107542400},  // 2100 is no leap year
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-16 20:05:09", std::nullopt},
        {"not a time", std::nullopt},
    };
    for (const auto& c : times) {
        EXPECT_EQ(history_time_value(c.text), c.value) << c.text;
    }
    EXPECT_EQ(history_local_time("not a time"), "not a time");
#ifndef _WIN32
    // The C library's own zone rules (Wine's do not follow TZ).
    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> tz =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    test::set_environment("TZ", "KST-9");  // UTC+9 without daylight time
    tzset();
    EXPECT_EQ(history_local_time("2026-12-16T20:05:09Z"), "2026-12-17 05:05:09");
    test::set_environment("TZ", tz);
    tzset();
#endif

    EXPECT_EQ(history_size_text(0), "0 B");
    EXPECT_EQ(history_size_text(1023), "1023 B");
    EXPECT_EQ(history_size_text(1536), "1.5 KB");
    EXPECT_EQ(history_size_text(5ll << 30), "5.0 GB");
}

// Reading never changes the file: a damaged one is reported and left for the next check,
// and the tray's last download is the newest saved document that is still there.
TEST_F(HistoryTest, ReadingReportsADamagedFileAndFindsTheNewestSavedDocument) {
    std::string error;
    // A file that does not exist yet gives null with an empty error, unlike the damaged one at the
    // end, which gives null with a text. Callers need the error to tell the two apart.
    EXPECT_EQ(History::read(file(), get_logger(), error), nullptr);
    EXPECT_EQ(error, "");
    EXPECT_EQ(newest_saved_file(file(), get_logger()), "");

    const fs::path folder = sandbox.root() / "scans";
    sandbox.write(folder / "kept.pdf", "kept");
    {
        auto h = History::open(file(), get_logger());
        ASSERT_NE(h, nullptr);
        HistoryEntry kept = entry("2026-12-16T08:00:00Z", "b", "kept.pdf");
        kept.outcome = HistoryOutcome::saved;
        kept.paths = {path_to_utf8(folder / "kept.pdf")};
        // This file is never written to disk. The search passes over the failed entry of 10:00 and
        // this one of 09:00 and settles on kept.pdf of 08:00.
        HistoryEntry deleted = entry("2026-12-16T09:00:00Z", "b", "deleted.pdf");
        deleted.outcome = HistoryOutcome::saved;
        deleted.paths = {path_to_utf8(folder / "deleted.pdf")};
        HistoryEntry failed = entry("2026-12-16T10:00:00Z", "b", "failed.pdf");
        failed.outcome = HistoryOutcome::failed;
        for (const auto& e : {kept, deleted, failed}) {
            ASSERT_TRUE(h->add(e));
        }
    }
    EXPECT_EQ(newest_saved_file(file(), get_logger()), path_to_utf8(folder / "kept.pdf"));
    auto read = History::read(file(), get_logger(), error);
    ASSERT_NE(read, nullptr);
    const auto all = read->query(HistoryFilter{});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(history_place(all[0]), std::nullopt);  // failed
    const auto gone = history_place(all[1]);
    ASSERT_TRUE(gone);
    // The document is gone but its folder is there, so the folder is offered instead and is_file
    // says so.
    EXPECT_EQ(gone->open, path_to_utf8(folder));
    EXPECT_FALSE(gone->is_file);
    read.reset();

    sandbox.write(file(), "damaged................................................");
    // Otherwise a write-ahead file of the good database could remain beside the damaged bytes.
    fs::remove(file().string() + "-wal");
    EXPECT_EQ(History::read(file(), get_logger(), error), nullptr);
    EXPECT_NE(error, "");
    EXPECT_TRUE(moved_aside().empty());
    EXPECT_EQ(sandbox.read(file()), "damaged................................................");
}

}  // namespace
}  // namespace pellora
