#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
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

HistoryEntry entry(const char* time, const char* box, const char* name) {
    HistoryEntry e;
    e.time_utc = time;
    e.device = "10.0.0.5";
    e.box = box;
    e.trigger = "automatic";
    e.file_name = name;
    return e;
}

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
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(log.contains(LogLevel::err, "cannot be used"));
    history.reset();

    // The same file, as a later version would leave it.
    {
        auto h = History::open(file(), get_logger());
        ASSERT_NE(h, nullptr);
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_to_utf8(file()).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(History::open(file(), get_logger()), nullptr);
    EXPECT_TRUE(log.contains(LogLevel::err, "is newer than this program's"));
    EXPECT_TRUE(fs::exists(file()));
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

// What the front ends show of an entry: --since's accepted forms, local time, sizes.
TEST(HistoryTextTest, SinceLocalTimeAndSizes) {
    const struct {
        const char* text;
        std::optional<std::string> since;
    } since[] = {
        {"2026-12-16", "2026-12-16T00:00:00Z"}, {"2026-12-16T08:30:00Z", "2026-12-16T08:30:00Z"},
        {"2026-12-16 08:30:00", std::nullopt},  {"16.12.2026", std::nullopt},
        {"2026-1a-16", std::nullopt},           {"", std::nullopt},
        {"2026-12-16T08:30:00", std::nullopt},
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
    EXPECT_EQ(gone->open, path_to_utf8(folder));
    EXPECT_FALSE(gone->is_file);
    read.reset();

    sandbox.write(file(), "damaged................................................");
    fs::remove(file().string() + "-wal");
    EXPECT_EQ(History::read(file(), get_logger(), error), nullptr);
    EXPECT_NE(error, "");
    EXPECT_TRUE(moved_aside().empty());
    EXPECT_EQ(sandbox.read(file()), "damaged................................................");
}

}  // namespace
}  // namespace pellora
