/*
 * Drives the download history through a real SQLite file in a sandbox: entries are added, given
 * their outcome, and queried after the file has been closed and opened again. The fixture holds
 * the sandbox, the path of the database and a log capture, and finds files that were moved aside.
 * Opening for recording and opening for reading treat a damaged file differently: the first moves
 * it aside and starts afresh, the second reports an error and leaves the bytes alone. The helpers
 * that turn times and sizes into text are tested without a database.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "download/history.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "test_support.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
    // Counts one file for each database moved aside: SQLite's -wal and -shm companions may carry
    // the same mark and are left out by their extension. The folder must exist by then, since the
    // iterator throws if it does not.
    std::vector<fs::path> moved_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            if (e.path().filename().string().find(".broken-") != std::string::npos &&
                e.path().extension() != ".sqlite3-wal" && e.path().extension() != ".sqlite3-shm") {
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
        // Closed at the end of this block, so the queries further down read what reached the file
        // and not what an open object still holds.
        auto history = History::open(file(), get_logger());
        ASSERT_NE(history, nullptr);
        const auto a = history->add(entry("2026-12-16T08:00:00Z", "scan01", "a.pdf"));
        const auto b = history->add(entry("2026-12-16T09:00:00Z", "scan01", "b.zip"));
        const auto c = history->add(entry("2026-12-16T10:00:00Z", "other", "c.pdf"));
        // Must be fatal, because the three ids are dereferenced below.
        ASSERT_TRUE(a && b && c);
        // The time and the box are blank here, yet the queries below still find this entry by its
        // box and in its place by time. Finishing an entry must therefore leave those two as add
        // wrote them.
        HistoryEntry saved = entry("", "", "a.pdf");
        saved.outcome = HistoryOutcome::saved;
        saved.paths = {"/d/a.pdf"};
        saved.size = 1234;
        saved.sha256 = "ab12";
        EXPECT_TRUE(history->finish(*a, saved));
        HistoryEntry unpacked = entry("", "", "b.zip");
        unpacked.outcome = HistoryOutcome::saved;
        // The folder comes first and its files after it, and that order has to survive storage.
        // The last name adds a space and a letter outside ASCII.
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
    EXPECT_FALSE(is_readable_by_others(file()));
    // SQLite's write-ahead file holds recent rows until they are carried over into the database,
    // so it needs the same protection.
    EXPECT_FALSE(is_readable_by_others(file().string() + "-wal"));
#endif
    const auto all = history->query({});
    EXPECT_THAT(names(all), ElementsAre("c.pdf:failed", "b.zip:saved", "a.pdf:saved"));
    EXPECT_EQ(all[1].paths, (std::vector<std::string>{"/d/b", "/d/b/1.pdf", "/d/b/2 ü.pdf"}));
    EXPECT_EQ(all[2].size, 1234);
    EXPECT_EQ(all[2].sha256, "ab12");
    // A download that failed has no size at all, which is kept apart from a size of 0.
    EXPECT_EQ(all[0].size, std::nullopt);
    EXPECT_EQ(all[0].failure_kind, "network");

    HistoryFilter since;
    // The bound is inclusive: b.zip at exactly 09:00:00 is returned, a.pdf at 08:00:00 is not.
    since.since_utc = "2026-12-16T09:00:00Z";
    EXPECT_THAT(names(history->query(since)), ElementsAre("c.pdf:failed", "b.zip:saved"));
    HistoryFilter box;
    box.box = "scan01";
    EXPECT_THAT(names(history->query(box)), ElementsAre("b.zip:saved", "a.pdf:saved"));
    HistoryFilter failed_only;
    failed_only.failed_only = true;
    EXPECT_THAT(names(history->query(failed_only)), ElementsAre("c.pdf:failed"));
    HistoryFilter newest;
    // The limit counts from the newest end, so 1 gives the 10:00 entry and not the first one
    // added.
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
    // A bare date means the start of that day in UTC. A time is accepted only with both the T and
    // the closing Z, so the forms with a space or without the Z give nothing, as do letters among
    // the digits.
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
    // The 2100 row tells the leap rules apart: January and February have 59 days that year, giving
    // 4107542400, and a wrongly added leap day would make it 86400 more.
    for (const auto& c : times) {
        EXPECT_EQ(history_time_value(c.text), c.value) << c.text;
    }
    EXPECT_EQ(history_local_time("not a time"), "not a time");
#ifndef _WIN32
    // The C library's own zone rules (Wine's do not follow TZ).
    const char* old_tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // environment changes.
    const std::optional<std::string> tz =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    // In this notation the number is what is added to local time to reach UTC, so -9 lies east.
    // 20:05:09 plus nine hours is 05:05:09 on the next day. The tzset call makes the C library
    // read the new value.
    test::set_environment("TZ", "KST-9");  // UTC+9 without daylight time
    tzset();
    EXPECT_EQ(history_local_time("2026-12-16T20:05:09Z"), "2026-12-17 05:05:09");
    test::set_environment("TZ", tz);
    tzset();
#endif

    EXPECT_EQ(history_size_text(0), "0 B");
    EXPECT_EQ(history_size_text(1023), "1023 B");
    // Units step by 1024: 1023 stays in bytes and 1536 / 1024 is 1.5. The long long in the next
    // line is needed because 5 << 30 does not fit a 32-bit int.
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
