#include "download/history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "device/document_source.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/platform/process.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

// Each entry takes the schema from the version before it to its own (index + 1).
const char* const MIGRATIONS[] = {
    "CREATE TABLE documents("
    " id INTEGER PRIMARY KEY,"
    " time_utc TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " box TEXT NOT NULL,"
    " trigger TEXT NOT NULL,"
    " file_name TEXT NOT NULL,"
    " paths TEXT NOT NULL DEFAULT '[]',"
    " size INTEGER,"
    " sha256 TEXT NOT NULL DEFAULT '',"
    " outcome TEXT NOT NULL,"
    " failure_kind TEXT NOT NULL DEFAULT '',"
    " failure_text TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX documents_time ON documents(time_utc);",
    // 2: what each after-download action did with each saved file.
    "CREATE TABLE handoffs("
    " id INTEGER PRIMARY KEY,"
    " document_id INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " action_index INTEGER NOT NULL,"
    " action TEXT NOT NULL,"
    " attempts INTEGER NOT NULL,"
    " outcome TEXT NOT NULL,"
    " text TEXT NOT NULL DEFAULT '',"
    " detail TEXT NOT NULL DEFAULT '',"
    " time_utc TEXT NOT NULL);"
    "CREATE INDEX handoffs_document ON handoffs(document_id);",
    // 3: the ledger of offered documents: the device's own name and path, the failed fetches
    // and the process fetching it now.
    "ALTER TABLE documents ADD COLUMN device_name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE documents ADD COLUMN device_path TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE documents ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE documents ADD COLUMN claim TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX documents_pending ON documents(device, box, outcome);",
};
// The loop in prepare() indexes MIGRATIONS up to SCHEMA_VERSION, so a mismatch would skip an entry
// or read past the end. Add new entries at the end and raise the version with them; a database
// already past an entry never runs it again, so editing an old one would leave existing files
// different from new ones.
static_assert(std::size(MIGRATIONS) == History::SCHEMA_VERSION);

// Tables of the history's own upkeep, beside the schema (made at every open, whatever its
// version): when it was last pruned, and which processes have it open for writing (a row left
// by a process that is gone says it ended without closing the file).
const char* const UPKEEP =
    "CREATE TABLE IF NOT EXISTS history_state(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS history_opens(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL,"
    " time_utc TEXT NOT NULL);";

// The outcomes after which nothing more happens to a record by itself: the one place that says
// which records pruning may take.
constexpr HistoryOutcome ENDED_OUTCOMES[] = {HistoryOutcome::saved, HistoryOutcome::failed,
                                             HistoryOutcome::skipped, HistoryOutcome::gone};

// The ended outcomes as an SQL list, "'saved', 'failed', 'skipped'".
std::string ended_outcomes_sql() {
    std::string out;
    for (HistoryOutcome o : ENDED_OUTCOMES) {
        out += std::string(out.empty() ? "" : ", ") + "'" + history_outcome_name(o) + "'";
    }
    return out;
}

constexpr std::int64_t DAY_SECONDS = 86400;
// How many records a read takes at a time.
constexpr std::int64_t PAGE_ROWS = 500;

// A statement that finalizes itself.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
        }
    }
    // One the history keeps prepared: reset for its next use instead of finalized.
    explicit Statement(sqlite3_stmt* kept) : stmt_(kept), kept_(true) {}
    ~Statement() {
        if (kept_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    void text(int index, const std::string& value) {
        sqlite3_bind_text(stmt_, index, value.c_str(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    void integer(int index, std::optional<std::int64_t> value) {
        if (value) {
            sqlite3_bind_int64(stmt_, index, *value);
        } else {
            sqlite3_bind_null(stmt_, index);
        }
    }
    // The index of a named parameter (":since"), 0 when the statement has none of that name.
    int named(const char* name) const { return sqlite3_bind_parameter_index(stmt_, name); }
    std::string column_text(int index) const {
        const auto* p = sqlite3_column_text(stmt_, index);
        return p != nullptr ? reinterpret_cast<const char*>(p) : "";
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
};

// Runs `sql`; SQLite's result code, and on failure its message in `error`.
int exec_code(sqlite3* db, const char* sql, std::string* error = nullptr) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error != nullptr) {
        *error = message != nullptr ? message : sqlite3_errstr(rc);
    }
    sqlite3_free(message);
    return rc;
}

bool exec(sqlite3* db, const char* sql, std::string* error = nullptr) {
    return exec_code(db, sql, error) == SQLITE_OK;
}

// A new database reports 0, so -1 is free to mean that the version could not be read. SQLite opens
// files lazily, so a file that is no database may only be noticed at a query like this.
int user_version(sqlite3* db) {
    Statement s(db, "PRAGMA user_version");
    return s.ok() && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
}

std::string utc_text(std::time_t t) {
    const std::tm tm = broken_down_time(t, true);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text, n);
}

// Has no colons, which Windows does not allow in file names: 20240131T235959Z.
std::string utc_stamp_for_file() {
    const std::tm tm = broken_down_time(std::time(nullptr), true);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(text, n);
}

std::string paths_json(const std::vector<std::string>& paths) {
    // The replace handler turns invalid UTF-8 into the replacement character. The default would
    // throw, and a document with an odd file name could then not be recorded.
    return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> paths_of(const std::string& text) {
    try {
        return nlohmann::json::parse(text).get<std::vector<std::string>>();
    } catch (const std::exception&) {
        // A damaged list costs the entry its paths, not the whole query.
        return {};
    }
}

HistoryOutcome outcome_of(const std::string& name) {
    if (name == "saved") {
        return HistoryOutcome::saved;
    }
    if (name == "failed") {
        return HistoryOutcome::failed;
    }
    if (name == "skipped") {
        return HistoryOutcome::skipped;
    }
    if (name == "offered") {
        return HistoryOutcome::offered;
    }
    if (name == "gone") {
        return HistoryOutcome::gone;
    }
    return HistoryOutcome::started;
}

// A documents row read by the columns every reader selects: id, time_utc, device, box, trigger,
// file_name, paths, size, sha256, outcome, failure_kind, failure_text.
HistoryEntry entry_of(const Statement& s) {
    HistoryEntry e;
    e.id = sqlite3_column_int64(s.get(), 0);
    e.time_utc = s.column_text(1);
    e.device = s.column_text(2);
    e.box = s.column_text(3);
    e.trigger = s.column_text(4);
    e.file_name = s.column_text(5);
    e.paths = paths_of(s.column_text(6));
    if (sqlite3_column_type(s.get(), 7) != SQLITE_NULL) {
        e.size = sqlite3_column_int64(s.get(), 7);
    }
    e.sha256 = s.column_text(8);
    e.outcome = outcome_of(s.column_text(9));
    e.failure_kind = s.column_text(10);
    e.failure_text = s.column_text(11);
    return e;
}

// Who fetches a document: this process's id and a token drawn at its start, so that a claim
// left by an earlier process with the same id is not taken for this one's.
const std::string& own_claim() {
    static const std::string claim = [] {
        std::random_device random;
        char token[24];
        std::snprintf(token, sizeof token, "%08x%08x", random(), random());
        return std::to_string(current_process_id()) + ":" + token;
    }();
    return claim;
}

// This process's fetches under way, by history file and record: a claim of its own that is not
// among them was left by a fetch that ended without saying so.
std::mutex fetches_mutex;
std::set<std::pair<std::string, std::int64_t>>& fetches() {
    static std::set<std::pair<std::string, std::int64_t>> live;
    return live;
}

void begin_fetch(const fs::path& file, std::int64_t id) {
    std::lock_guard lock(fetches_mutex);
    fetches().emplace(path_to_utf8(file), id);
}

void end_fetch(const fs::path& file, std::int64_t id) {
    std::lock_guard lock(fetches_mutex);
    fetches().erase({path_to_utf8(file), id});
}

// Whether a `started` record's fetch is over without an end: its process is gone, or it is
// this process's and no fetch of it runs.
bool abandoned(const fs::path& file, std::int64_t id, const std::string& claim) {
    if (claim.empty()) {
        return false;  // before the ledger: nothing to fetch it by
    }
    if (claim == own_claim()) {
        std::lock_guard lock(fetches_mutex);
        return fetches().count({path_to_utf8(file), id}) == 0;
    }
    const std::size_t colon = claim.find(':');
    try {
        const long pid = std::stol(claim.substr(0, colon));
        // This process's id with another token: the earlier process that had the id is gone.
        return pid == current_process_id() || !process_is_running(pid);
    } catch (const std::exception&) {
        return true;  // not a claim this program writes
    }
}

// How long a connection waits for another one's lock (another process's check opening or
// writing the same history) before it gives up.
constexpr int BUSY_WAIT_MS = 5000;

// Why a database is not ready for use.
struct Problem {
    enum Kind {
        none,
        damaged,  // SQLite itself says it is not a database, or corrupt: moved aside
        newer,    // a later version's schema: kept for it
        kept,     // locked longer than the wait, unreadable, or any other failure: left as it is
    } kind = none;
    std::string text;
};

// A failed SQLite call's problem: only SQLite's own word that the file is not a database (or is
// corrupt) makes it damaged. A lock held too long, a lost race or an I/O error says nothing about
// the file, which is left where it is for the next run.
Problem failure(int rc, std::string text) {
    const int primary = rc & 0xff;
    const bool damaged = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
    return Problem{damaged ? Problem::damaged : Problem::kept, std::move(text)};
}

// Switches a new file to WAL. That reads the file and then needs it to itself, and SQLite does
// not wait for the second lock (two connections that both read would wait for each other), so
// while another process holds the file the waiting is done here, as long as a busy wait.
int set_wal(sqlite3* db, std::string& error) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_WAIT_MS);
    for (;;) {
        const int rc = exec_code(db, "PRAGMA journal_mode=WAL", &error);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= limit) {
            return rc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reads the whole file (every page of every table and index); what it found wrong, if anything.
Problem check_whole(sqlite3* db) {
    Statement check(db, "PRAGMA integrity_check(10)");
    if (!check.ok()) {
        return failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    }
    std::string found;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
        if (const std::string line = check.column_text(0); line != "ok") {
            found += (found.empty() ? "" : "; ") + line;
        }
    }
    if (rc != SQLITE_DONE) {
        return failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    }
    return found.empty() ? Problem{} : Problem{Problem::damaged, "integrity check: " + found};
}

// What preparing an opened file did.
struct Prepared {
    std::int64_t mark = 0;             // this connection's row in history_opens
    bool checked_after_crash = false;  // a process had ended without closing it: read whole
};

// Inside the open's write transaction: the schema brought to this program's version, and the
// tables made at every open.
Problem make_current(sqlite3* db) {
    std::string error;
    Problem problem;
    const int version = user_version(db);
    if (version < 0) {
        problem = failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    } else if (version > History::SCHEMA_VERSION) {
        problem = Problem{Problem::newer, "schema version " + std::to_string(version) +
                                              " is newer than this program's " +
                                              std::to_string(History::SCHEMA_VERSION)};
    }
    for (int v = version; problem.kind == Problem::none && v < History::SCHEMA_VERSION; ++v) {
        if (const int rc = exec_code(db, MIGRATIONS[v], &error); rc != SQLITE_OK) {
            problem = failure(rc, error);
        }
    }
    if (problem.kind == Problem::none && version < History::SCHEMA_VERSION) {
        const std::string set = "PRAGMA user_version=" + std::to_string(History::SCHEMA_VERSION);
        if (const int rc = exec_code(db, set.c_str(), &error); rc != SQLITE_OK) {
            problem = failure(rc, error);
        }
    }
    if (problem.kind == Problem::none) {
        if (const int rc = exec_code(db, UPKEEP, &error); rc != SQLITE_OK) {
            problem = failure(rc, error);
        }
    }
    return problem;
}

// Inside the open's write transaction: the rows of writers that are gone without closing the
// file (into `gone`), and this writer's own row.
Problem note_writers(sqlite3* db, std::vector<std::int64_t>& gone, Prepared& prepared) {
    Statement s(db, "SELECT id, pid FROM history_opens");
    while (s.ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
        if (!process_is_running(static_cast<long>(sqlite3_column_int64(s.get(), 1)))) {
            gone.push_back(sqlite3_column_int64(s.get(), 0));
        }
    }
    Statement add(db, "INSERT INTO history_opens(pid, time_utc) VALUES (?, ?)");
    if (add.ok()) {
        add.integer(1, current_process_id());
        add.text(2, history_time_now());
    }
    if (!add.ok() || sqlite3_step(add.get()) != SQLITE_DONE) {
        return failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    }
    prepared.mark = sqlite3_last_insert_rowid(db);
    return {};
}

// Makes the database ready (WAL, checked, schema current); what stands in the way, if anything.
// The schema is created or migrated in one write transaction taken at once, with the version
// read inside it: of processes opening the history together one migrates, the others wait for
// it and then find the schema current. The check is light (SQLite has read the header and the
// schema by then), the whole file only when asked or when a writer before ended without closing
// it: what a crash can damage is found then, and opening costs the same at any size otherwise.
Problem prepare(sqlite3* db, HistoryCheck check, Prepared& prepared) {
    std::string error;
    if (const int rc = set_wal(db, error); rc != SQLITE_OK) {
        return failure(rc, error);
    }
    if (check == HistoryCheck::full) {
        if (Problem problem = check_whole(db); problem.kind != Problem::none) {
            return problem;
        }
    }
    if (const int rc = exec_code(db, "BEGIN IMMEDIATE", &error); rc != SQLITE_OK) {
        return failure(rc, error);
    }
    Problem problem = make_current(db);
    // The writers that are gone without closing it, and this one's own row.
    std::vector<std::int64_t> gone;
    if (problem.kind == Problem::none) {
        problem = note_writers(db, gone, prepared);
    }
    if (problem.kind == Problem::none) {
        if (const int rc = exec_code(db, "COMMIT", &error); rc != SQLITE_OK) {
            problem = failure(rc, error);
        }
    }
    if (problem.kind != Problem::none) {
        exec(db, "ROLLBACK");
        return problem;
    }
    if (!gone.empty() && check == HistoryCheck::light) {
        prepared.checked_after_crash = true;
        if (Problem found = check_whole(db); found.kind != Problem::none) {
            return found;
        }
    }
    // Their rows go once the file is known sound (a crash during the check checks it again).
    for (std::int64_t id : gone) {
        Statement s(db, "DELETE FROM history_opens WHERE id = ?");
        if (s.ok()) {
            s.integer(1, id);
            sqlite3_step(s.get());
        }
    }
    exec(db, "PRAGMA synchronous=NORMAL");
    return {};
}

// Opens the file for writing (created when missing), waiting for other connections' locks from
// the first statement on.
sqlite3* open_file(const fs::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_to_utf8(file).c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    return db;
}

// Opens and prepares the history; the connection when it is ready, else nothing and `problem`.
sqlite3* open_ready(const fs::path& file, HistoryCheck check, Problem& problem,
                    Prepared& prepared) {
    sqlite3* db = open_file(file);
    if (db == nullptr) {
        problem = Problem{Problem::kept, "cannot be opened"};
        return nullptr;
    }
    // File names and folders are the user's own: owner-only like the configuration, before
    // the WAL files are made (SQLite gives them the database's permissions).
    exec(db, "PRAGMA schema_version");
    try {
        restrict_to_owner(file);
    } catch (const std::exception&) {
        // Kept as the system made it; the history still works.
    }
    prepared = {};
    problem = prepare(db, check, prepared);
    if (problem.kind != Problem::none) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// `file` with `suffix` added to its name (in the system's own form: a name's characters kept).
fs::path with_suffix(const fs::path& file, const std::string& suffix) {
    fs::path out = file;
    out += suffix;
    return out;
}

// A free name beside `file` for the damaged history: "<name>.broken-<time>", numbered when a
// file of that name is there already. Moves the database, then its WAL files; false when the
// database could not be moved (`error` says why).
bool move_aside(const fs::path& file, fs::path& aside, std::string& error) {
    const std::string stem = ".broken-" + utc_stamp_for_file();
    // A reader (the window's history) may hold the file open for a moment, and Windows moves
    // no open file: that is waited for, briefly.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int n = 1; n < 100;) {
        aside = with_suffix(file, n == 1 ? stem : stem + "-" + std::to_string(n));
        try {
            if (!rename_no_replace(file, aside)) {
                ++n;
                continue;
            }
        } catch (const fs::filesystem_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory ||
                std::chrono::steady_clock::now() >= limit) {
                error = e.code().message();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        for (const char* suffix : {"-wal", "-shm"}) {
            std::error_code ignored;
            fs::rename(with_suffix(file, suffix), with_suffix(aside, suffix), ignored);
        }
        return true;
    }
    error = "no free name";
    return false;
}

}  // namespace

std::string history_time_now() {
    return utc_text(std::time(nullptr));
}

// Within one second this form does not sort correctly against the one without milliseconds: '.'
// comes before 'Z', so 12:00:00.500Z sorts before 12:00:00Z. Compare only texts of the same form.
std::string history_time_now_ms() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so both parts belong to one moment. A count of
    // 1700000000007 ms leaves 7, written as ".007Z".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm tm = broken_down_time(t, true);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(ms));
    return std::string(text, n) + tail;
}

const char* history_outcome_name(HistoryOutcome outcome) {
    switch (outcome) {
        case HistoryOutcome::started:
            return "started";
        case HistoryOutcome::saved:
            return "saved";
        case HistoryOutcome::failed:
            return "failed";
        case HistoryOutcome::skipped:
            return "skipped";
        case HistoryOutcome::offered:
            return "offered";
        case HistoryOutcome::gone:
            return "gone";
    }
    return "started";
}

std::unique_ptr<History> History::open(const fs::path& file, const Logger& logger,
                                       HistoryCheck check) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    Problem problem;
    Prepared prepared;
    const auto opened = [&](sqlite3* db) {
        if (prepared.checked_after_crash) {
            logger->info(
                "The download history {} was not closed by the last program that wrote "
                "it; it was checked whole and is sound.",
                path_to_utf8(file));
        }
        return std::unique_ptr<History>(new History(db, file, logger, prepared.mark));
    };
    if (sqlite3* db = open_ready(file, check, problem, prepared)) {
        return opened(db);
    }
    if (problem.kind == Problem::damaged) {
        // Processes that found it damaged together take turns under a lock of their own: each
        // looks again, and only the first still finds the damaged file and moves it; the others
        // find the fresh one it started.
        sqlite3* lock = open_file(with_suffix(file, ".lock"));
        std::string error;
        if (lock == nullptr || exec_code(lock, "BEGIN IMMEDIATE", &error) != SQLITE_OK) {
            problem = Problem{Problem::kept, "its lock cannot be taken: " +
                                                 (lock != nullptr ? error : "cannot be opened")};
        } else if (sqlite3* db = open_ready(file, check, problem, prepared)) {
            sqlite3_close(lock);
            return opened(db);
        } else if (problem.kind == Problem::damaged) {
            fs::path aside;
            if (!move_aside(file, aside, error)) {
                logger->error(
                    "The download history {} cannot be used ({}) nor moved aside ({}); this "
                    "run records nothing.",
                    path_to_utf8(file), problem.text, error);
                sqlite3_close(lock);
                return nullptr;
            }
            logger->error(
                "The download history {} cannot be used ({}); it was moved to {} and a new "
                "one is started.",
                path_to_utf8(file), problem.text, path_to_utf8(aside));
            sqlite3* db = open_ready(file, HistoryCheck::light, problem, prepared);
            sqlite3_close(lock);
            if (db != nullptr) {
                auto history =
                    std::unique_ptr<History>(new History(db, file, logger, prepared.mark));
                history->moved_aside_ = aside;
                return history;
            }
            logger->error("No download history can be kept in {} ({}).", path_to_utf8(file),
                          problem.text);
            return nullptr;
        }
        sqlite3_close(lock);
    }
    if (problem.kind == Problem::newer) {
        // A later version's history is kept for it; this run records nothing.
        logger->error("The download history {} is not used: {}", path_to_utf8(file), problem.text);
    } else {
        // Busy past the wait or failing for a reason of the moment: the file stays for the
        // next run.
        logger->error(
            "The download history {} cannot be used now ({}); this run records "
            "nothing.",
            path_to_utf8(file), problem.text);
    }
    return nullptr;
}

std::unique_ptr<History> History::read(const fs::path& file, const Logger& logger,
                                       std::string& error) {
    error.clear();
    std::error_code ec;
    if (file.empty() || !fs::exists(file, ec)) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_to_utf8(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "cannot be opened";
        sqlite3_close(db);
        if (!fs::exists(file, ec)) {
            // Gone since it was looked at: another process set a damaged file aside and has not
            // made the new one yet. Nothing to read, as before the first check.
            error.clear();
        }
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    const int version = user_version(db);
    if (version < 0) {
        error = sqlite3_errmsg(db);
    } else if (version > SCHEMA_VERSION) {
        error = "schema version " + std::to_string(version) + " is newer than this program's " +
                std::to_string(SCHEMA_VERSION);
    }
    // Version 0 is a file no check has set up yet: nothing to read, and nothing wrong. An older
    // version is read as it is (its documents table is the same); the next check migrates it.
    if (!error.empty() || version == 0) {
        sqlite3_close(db);
        return nullptr;
    }
    return std::unique_ptr<History>(new History(db, file, logger));
}

History::History(sqlite3* db, fs::path file, Logger logger, std::int64_t open_mark)
    : db_(db), file_(std::move(file)), logger_(std::move(logger)), open_mark_(open_mark) {}

std::string History::failure_text() const {
    const int primary = sqlite3_errcode(db_) & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        damage_seen_ = true;
    }
    return sqlite3_errmsg(db_);
}

History::~History() {
    if (open_mark_ > 0) {
        // Closed as it should be, the next writer need not read the whole file. A file found
        // damaged keeps this writer's row, under a process id none has, as a crash would (if
        // even that fails, under its own): the next opening reads it whole and moves it aside.
        Statement s(db_, damage_seen_ ? "UPDATE history_opens SET pid = 0 WHERE id = ?"
                                      : "DELETE FROM history_opens WHERE id = ?");
        if (s.ok()) {
            s.integer(1, open_mark_);
            sqlite3_step(s.get());
        }
    }
    sqlite3_finalize(handoffs_of_);
    sqlite3_close(db_);
}

std::optional<std::int64_t> History::add(const HistoryEntry& e) {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "INSERT INTO documents(time_utc, device, box, trigger, file_name, paths, size, "
                "sha256, outcome, failure_kind, failure_text) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    if (s.ok()) {
        s.text(1, e.time_utc);
        s.text(2, e.device);
        s.text(3, e.box);
        s.text(4, e.trigger);
        s.text(5, e.file_name);
        s.text(6, paths_json(e.paths));
        s.integer(7, e.size);
        s.text(8, e.sha256);
        s.text(9, history_outcome_name(e.outcome));
        s.text(10, e.failure_kind);
        s.text(11, e.failure_text);
        if (sqlite3_step(s.get()) == SQLITE_DONE) {
            return sqlite3_last_insert_rowid(db_);
        }
    }
    logger_->error("The download history could not record {}: {}", e.file_name, failure_text());
    return std::nullopt;
}

bool History::finish(std::int64_t id, const HistoryEntry& e) {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "UPDATE documents SET paths = ?, size = ?, sha256 = ?, outcome = ?, "
                "failure_kind = ?, failure_text = ?, claim = '' WHERE id = ?");
    if (s.ok()) {
        s.text(1, paths_json(e.paths));
        s.integer(2, e.size);
        s.text(3, e.sha256);
        s.text(4, history_outcome_name(e.outcome));
        s.text(5, e.failure_kind);
        s.text(6, e.failure_text);
        s.integer(7, id);
        if (sqlite3_step(s.get()) == SQLITE_DONE) {
            end_fetch(file_, id);
            return true;
        }
    }
    logger_->error("The download history could not record the end of {}: {}", e.file_name,
                   failure_text());
    return false;
}

namespace {

// The filter's conditions, each only when it is set so that SQLite can use the time index for
// `since` (a condition "?1 IS NULL OR time_utc >= ?1" makes it read the whole index).
std::string where_of(const HistoryFilter& f, bool keyset) {
    std::string where = " WHERE 1";
    if (f.since_utc) {
        where += " AND time_utc >= :since";
    }
    if (f.box) {
        where += " AND box = :box";
    }
    if (f.failed_only) {
        // The pending ones that failed once are among them: a check tries them again.
        where +=
            " AND (outcome IN ('failed', 'skipped', 'gone') OR (outcome = 'offered' AND "
            "failure_kind <> ''))";
    }
    if (f.pending_only) {
        where += " AND outcome IN ('offered', 'started')";
    }
    if (f.max_id) {
        where += " AND id <= :max_id";
    }
    if (keyset) {
        // Older than the last row read, in the order read (the first term bounds the index).
        where += " AND time_utc <= :before_time AND (time_utc < :before_time OR id < :before_id)";
    }
    return where;
}

void bind_filter(Statement& s, const HistoryFilter& f) {
    if (f.since_utc) {
        s.text(s.named(":since"), *f.since_utc);
    }
    if (f.box) {
        s.text(s.named(":box"), *f.box);
    }
    if (f.max_id) {
        s.integer(s.named(":max_id"), *f.max_id);
    }
}

}  // namespace

bool History::read_page(const HistoryFilter& f, std::vector<HistoryEntry>& out) const {
    // `out` holds the page before this one (its last row is where this one starts), or nothing
    // for the first page, which starts at the offset.
    const bool keyset = !out.empty();
    const std::string sql =
        "SELECT id, time_utc, device, box, trigger, file_name, paths, size, sha256, "
        "outcome, failure_kind, failure_text FROM documents" +
        where_of(f, keyset) + " ORDER BY time_utc DESC, id DESC LIMIT :limit OFFSET :offset";
    std::lock_guard lock(mutex_);
    Statement s(db_, sql.c_str());
    if (!s.ok()) {
        logger_->error("The download history cannot be read: {}", failure_text());
        return false;
    }
    bind_filter(s, f);
    if (keyset) {
        s.text(s.named(":before_time"), out.back().time_utc);
        s.integer(s.named(":before_id"), out.back().id);
    }
    s.integer(s.named(":limit"), f.limit);
    s.integer(s.named(":offset"), keyset ? 0 : f.offset);
    out.clear();
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        out.push_back(entry_of(s));
    }
    if (rc != SQLITE_DONE) {
        logger_->error("The download history cannot be read: {}", failure_text());
        return false;
    }
    return true;
}

bool History::each(const HistoryFilter& filter,
                   const std::function<bool(const HistoryEntry&)>& row) const {
    std::optional<std::int64_t> left = filter.limit;
    std::vector<HistoryEntry> page;
    for (;;) {
        if (left && *left <= 0) {
            return true;
        }
        HistoryFilter f = filter;
        f.limit = left ? std::min(*left, PAGE_ROWS) : PAGE_ROWS;
        if (!read_page(f, page)) {
            return false;
        }
        // The lock is not held here: `row` may read the history too.
        for (const HistoryEntry& e : page) {
            if (!row(e)) {
                return true;
            }
        }
        if (static_cast<std::int64_t>(page.size()) < *f.limit) {
            return true;
        }
        if (left) {
            *left -= static_cast<std::int64_t>(page.size());
        }
    }
}

std::vector<HistoryEntry> History::query(const HistoryFilter& filter) const {
    std::vector<HistoryEntry> out;
    each(filter, [&](const HistoryEntry& e) {
        out.push_back(e);
        return true;
    });
    return out;
}

std::optional<std::int64_t> History::count(const HistoryFilter& f) const {
    const std::string sql = "SELECT count(*) FROM documents" + where_of(f, false);
    std::lock_guard lock(mutex_);
    Statement s(db_, sql.c_str());
    if (s.ok()) {
        bind_filter(s, f);
        if (sqlite3_step(s.get()) == SQLITE_ROW) {
            return sqlite3_column_int64(s.get(), 0);
        }
    }
    logger_->error("The download history cannot be read: {}", failure_text());
    return std::nullopt;
}

std::optional<std::int64_t> History::last_id() const {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT coalesce(max(id), 0) FROM documents");
    if (s.ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
        return sqlite3_column_int64(s.get(), 0);
    }
    logger_->error("The download history cannot be read: {}", failure_text());
    return std::nullopt;
}

std::optional<std::int64_t> History::prune_if_due(std::int64_t keep_days, std::time_t now) {
    if (keep_days <= 0) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (now < next_prune_look_) {
        return std::nullopt;
    }
    bool ok = exec(db_, "BEGIN IMMEDIATE");
    std::optional<std::int64_t> last;
    if (ok) {
        Statement s(db_, "SELECT value FROM history_state WHERE name = 'last_prune'");
        ok = s.ok();
        if (ok && sqlite3_step(s.get()) == SQLITE_ROW) {
            try {
                last = std::stoll(s.column_text(0));
            } catch (const std::exception&) {
                // Unreadable: as if it never ran.
            }
        }
    }
    // A clock set back to before the last run does not hold pruning up for that long.
    if (ok && last && now >= *last && now - *last < DAY_SECONDS) {
        exec(db_, "ROLLBACK");
        next_prune_look_ = static_cast<std::time_t>(*last + DAY_SECONDS);
        return std::nullopt;
    }
    const std::string prunable =
        "SELECT id FROM documents WHERE time_utc < :cutoff AND outcome IN (" +
        ended_outcomes_sql() +
        ") AND NOT EXISTS (SELECT 1 FROM handoffs h WHERE h.document_id = documents.id AND "
        "h.outcome = 'pending')";
    const std::string cutoff = utc_text(now - static_cast<std::time_t>(keep_days * DAY_SECONDS));
    std::int64_t removed = 0;
    // The actions' rows first: they are found by their document, which the second removes.
    for (const std::string& sql : {"DELETE FROM handoffs WHERE document_id IN (" + prunable + ")",
                                   "DELETE FROM documents WHERE id IN (" + prunable + ")"}) {
        if (!ok) {
            break;
        }
        Statement s(db_, sql.c_str());
        ok = s.ok();
        if (ok) {
            s.text(s.named(":cutoff"), cutoff);
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
            removed = sqlite3_changes(db_);
        }
    }
    if (ok) {
        Statement s(db_,
                    "INSERT OR REPLACE INTO history_state(name, value) VALUES ('last_prune', ?)");
        ok = s.ok();
        if (ok) {
            s.text(1, std::to_string(static_cast<std::int64_t>(now)));
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
        }
    }
    if (ok && exec(db_, "COMMIT")) {
        next_prune_look_ = now + static_cast<std::time_t>(DAY_SECONDS);
        if (removed > 0) {
            logger_->info("The download history dropped {} records older than {} days.", removed,
                          keep_days);
        }
        return removed;
    }
    logger_->error("The download history could not drop its old records: {}", failure_text());
    exec(db_, "ROLLBACK");
    // Tried again in an hour, not at every check.
    next_prune_look_ = now + 3600;
    return std::nullopt;
}

// An empty path means no data folder could be found; History::read() and HistoryOpener::get() both
// take it as "no history".
fs::path history_file() {
    try {
        return utf8_to_path(get_programdata_path(Config::APP_NAME, "history.sqlite3"));
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> history_since(const std::string& text) {
    const auto digits = [&](std::initializer_list<std::size_t> at) {
        for (std::size_t i : at) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
        }
        return true;
    };
    const auto number = [&](std::size_t at) {
        return (text[at] - '0') * 10 + (text[at + 1] - '0');
    };
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !digits({0, 1, 2, 3, 5, 6, 8, 9})) {
        return std::nullopt;
    }
    // A day that is no day (2026-13-45, 2026-02-29) would match nothing and say nothing.
    const int year = number(0) * 100 + number(2);
    const int month = number(5);
    const int day = number(8);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 ||
        day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    if (text.size() == 10) {
        return text + "T00:00:00Z";
    }
    if (text.size() == 20 && text[10] == 'T' && text[13] == ':' && text[16] == ':' &&
        text[19] == 'Z' && digits({11, 12, 14, 15, 17, 18}) && number(11) < 24 && number(14) < 60 &&
        number(17) < 60) {
        return text;
    }
    return std::nullopt;
}

nlohmann::ordered_json history_entry_json(const HistoryEntry& e) {
    nlohmann::ordered_json item{{"id", e.id},
                                {"time", e.time_utc},
                                {"device", e.device},
                                {"box", e.box},
                                {"trigger", e.trigger},
                                {"name", e.file_name},
                                {"outcome", history_outcome_name(e.outcome)},
                                {"paths", e.paths}};
    if (e.size) {
        item["size"] = *e.size;
    }
    if (!e.sha256.empty()) {
        item["sha256"] = e.sha256;
    }
    if (!e.failure_kind.empty()) {
        item["kind"] = e.failure_kind;
        item["reason"] = e.failure_text;
    }
    return item;
}

// Gives seconds since 1970, or nullopt for other forms. The text with milliseconds is refused too:
// the seventh field then reads '.' instead of 'Z'.
std::optional<std::int64_t> history_time_value(const std::string& time_utc) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char z = 0;
    if (std::sscanf(time_utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) !=
            7 ||
        z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31) {
        return std::nullopt;
    }
    // Days since 1970-01-01 of a proleptic Gregorian date (no timegm on every system).
    const int yy = y - (mo <= 2 ? 1 : 0);
    // Division rounds toward zero, so negative years are shifted first: January of year 0 gives yy
    // = -1, era -1 and yoe 399.
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    // The year is counted from March, which puts the leap day last and lets one formula give the
    // month starts: 1 March is day 0, 1 January is (153 * 10 + 2) / 5 = 306.
    const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 2024-03-01: era 5, yoe 24, doy 0, doe 8760 + 6 - 0
    // = 8766, so 730485 + 8766 - 719468 = 19783 days.
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + h * 3600 + mi * 60 + s;
}

// Meant for display: text that history_time_value() does not accept is returned unchanged rather
// than lost.
std::string history_local_time(const std::string& time_utc) {
    const std::optional<std::int64_t> value = history_time_value(time_utc);
    if (!value) {
        return time_utc;
    }
    const std::tm tm = broken_down_time(static_cast<std::time_t>(*value), false);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text, n);
}

std::string history_size_text(std::int64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1536 bytes give "1.5 KB". The second condition stops at the last unit, so larger values just
    // grow: 2048 TB stays "2048.0 TB".
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Looks through the 50 newest entries, failed ones included in that number. An absent or
// unreadable history gives the same empty string as finding no file.
std::string newest_saved_file(const fs::path& file, const Logger& logger) {
    std::string error;
    const std::unique_ptr<History> history = History::read(file, logger, error);
    if (!history) {
        return "";
    }
    HistoryFilter newest;
    newest.limit = 50;
    for (const HistoryEntry& e : history->query(newest)) {
        // The saved file itself, or an unpacked archive's folder, while it is there.
        if (const auto place = history_place(e); place && place->open == e.paths.front()) {
            return place->open;
        }
    }
    return "";
}

// Finds what can still be opened for a saved entry: its first path or, if that is gone, the
// nearest folder above it that exists. With /docs/2024/a.pdf and its folder deleted, the result is
// /docs. The second value is true only when the path exists and is not a folder.
std::optional<HistoryPlace> history_place(const HistoryEntry& entry) {
    if (entry.outcome != HistoryOutcome::saved || entry.paths.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    fs::path path = utf8_to_path(entry.paths.front());
    if (fs::exists(path, ec)) {
        return HistoryPlace{entry.paths.front(), !fs::is_directory(path, ec)};
    }
    // Ends at the root, which has no relative part, and at an empty path, which is what the parent
    // of a bare file name is.
    while (path.has_relative_path() && path != path.parent_path()) {
        path = path.parent_path();
        if (fs::is_directory(path, ec)) {
            return HistoryPlace{path_to_utf8(path), false};
        }
    }
    return std::nullopt;
}

bool History::record_handoff(const HandoffRecord& r) {
    const std::optional<std::int64_t> row = start_handoff(r, std::nullopt);
    return row && end_handoff(*row, r);
}

namespace {

// handoff_rows() reads these columns by position, so both must change together. The inner join
// leaves out records whose document row does not exist.
const char* const HANDOFF_COLUMNS =
    "SELECT h.id, h.document_id, h.path, h.action_index, h.action, h.attempts, h.outcome, "
    "h.text, h.detail, h.time_utc, d.box, d.device, d.file_name FROM handoffs h "
    "JOIN documents d ON d.id = h.document_id ";

// The caller has bound the parameters and holds the lock.
std::vector<HandoffRecord> handoff_rows(Statement& s) {
    std::vector<HandoffRecord> out;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        HandoffRecord r;
        r.id = sqlite3_column_int64(s.get(), 0);
        r.document_id = sqlite3_column_int64(s.get(), 1);
        r.path = s.column_text(2);
        r.action_index = sqlite3_column_int(s.get(), 3);
        r.action = s.column_text(4);
        r.attempts = sqlite3_column_int(s.get(), 5);
        r.outcome = s.column_text(6);
        r.text = s.column_text(7);
        r.detail = s.column_text(8);
        r.time_utc = s.column_text(9);
        r.box = s.column_text(10);
        r.device = s.column_text(11);
        r.file_name = s.column_text(12);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::vector<HandoffRecord> History::failed_handoffs(int max_attempts,
                                                    const std::string& before_utc) const {
    std::lock_guard lock(mutex_);
    Statement s(db_, (std::string(HANDOFF_COLUMNS) +
                      "WHERE h.outcome IN ('failed', 'pending') AND h.attempts < ? "
                      "AND (?2 = '' OR h.time_utc < ?2) "
                      "ORDER BY h.id")
                         .c_str());
    if (!s.ok()) {
        return {};
    }
    s.integer(1, max_attempts);
    s.text(2, before_utc);
    return handoff_rows(s);
}

std::vector<HandoffRecord> History::handoffs_of(std::int64_t document_id) const {
    std::lock_guard lock(mutex_);
    // Kept prepared: the command line asks it of every record it prints.
    if (handoffs_of_ == nullptr &&
        sqlite3_prepare_v3(
            db_, (std::string(HANDOFF_COLUMNS) + "WHERE h.document_id = ? ORDER BY h.id").c_str(),
            -1, SQLITE_PREPARE_PERSISTENT, &handoffs_of_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(handoffs_of_);
        handoffs_of_ = nullptr;
        return {};
    }
    Statement s(handoffs_of_);
    s.integer(1, document_id);
    return handoff_rows(s);
}

bool History::update_paths(std::int64_t document_id, const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    Statement s(db_, "UPDATE documents SET paths = ? WHERE id = ?");
    if (s.ok()) {
        s.text(1, paths_json(paths));
        s.integer(2, document_id);
        if (sqlite3_step(s.get()) == SQLITE_DONE) {
            return true;
        }
    }
    logger_->error("The download history could not record where a document went: {}",
                   failure_text());
    return false;
}

bool History::add_pending_handoffs(std::int64_t document_id, const std::string& path,
                                   const std::vector<std::pair<int, std::string>>& actions) {
    std::lock_guard lock(mutex_);
    bool ok = exec(db_, "BEGIN IMMEDIATE");
    for (const auto& [index, label] : actions) {
        if (!ok) {
            break;
        }
        Statement s(db_,
                    "INSERT INTO handoffs(document_id, path, action_index, action, attempts, "
                    "outcome, time_utc) SELECT ?1, ?2, ?3, ?4, 0, 'pending', ?5 WHERE NOT EXISTS "
                    "(SELECT 1 FROM handoffs WHERE document_id = ?1 AND path = ?2 AND "
                    "action_index = ?3)");
        ok = s.ok();
        if (ok) {
            s.integer(1, document_id);
            s.text(2, path);
            s.integer(3, index);
            s.text(4, label);
            s.text(5, history_time_now_ms());
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
        }
    }
    if (ok && exec(db_, "COMMIT")) {
        return true;
    }
    logger_->error("The download history could not record the actions to run: {}", failure_text());
    exec(db_, "ROLLBACK");
    return false;
}

std::optional<std::int64_t> History::start_handoff(const HandoffRecord& r,
                                                   std::optional<int> expected_attempts) {
    std::lock_guard lock(mutex_);
    Statement find(db_,
                   "SELECT id FROM handoffs WHERE document_id = ? AND path = ? AND "
                   "action_index = ?");
    if (find.ok()) {
        find.integer(1, r.document_id);
        find.text(2, r.path);
        find.integer(3, r.action_index);
        const int found = sqlite3_step(find.get());
        if (found == SQLITE_ROW) {
            const std::int64_t row = sqlite3_column_int64(find.get(), 0);
            // Taken only as it was read: of two runs that read it, one takes it.
            Statement update(db_,
                             "UPDATE handoffs SET attempts = attempts + 1, outcome = 'pending', "
                             "text = '', detail = ?5, time_utc = ?1, action = ?2 WHERE id = ?3 "
                             "AND (?4 IS NULL OR attempts = ?4)");
            if (update.ok()) {
                update.text(1, r.time_utc);
                update.text(2, r.action);
                update.integer(3, row);
                update.integer(4, expected_attempts);
                update.text(5, r.detail);
                if (sqlite3_step(update.get()) == SQLITE_DONE) {
                    if (sqlite3_changes(db_) > 0) {
                        return row;
                    }
                    return std::nullopt;  // another run took it meanwhile
                }
            }
        } else if (found == SQLITE_DONE) {
            Statement insert(db_,
                             "INSERT INTO handoffs(document_id, path, action_index, action, "
                             "attempts, outcome, detail, time_utc) VALUES "
                             "(?,?,?,?,1,'pending',?,?)");
            if (insert.ok()) {
                insert.integer(1, r.document_id);
                insert.text(2, r.path);
                insert.integer(3, r.action_index);
                insert.text(4, r.action);
                insert.text(5, r.detail);
                insert.text(6, r.time_utc);
                if (sqlite3_step(insert.get()) == SQLITE_DONE) {
                    return sqlite3_last_insert_rowid(db_);
                }
            }
        }
    }
    logger_->error("The download history could not record that '{}' starts: {}", r.action,
                   failure_text());
    return 0;  // a history that cannot be written never holds up the action
}

bool History::end_handoff(std::int64_t row, const HandoffRecord& r, const std::string& moved_to) {
    std::lock_guard lock(mutex_);
    bool ok = exec(db_, "BEGIN IMMEDIATE");
    if (ok) {
        Statement s(db_,
                    "UPDATE handoffs SET outcome = ?, text = ?, detail = ?, time_utc = ? "
                    "WHERE id = ?");
        ok = s.ok();
        if (ok) {
            s.text(1, r.outcome);
            s.text(2, r.text);
            s.text(3, r.detail);
            s.text(4, r.time_utc);
            s.integer(5, row);
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
        }
    }
    if (ok && !moved_to.empty()) {
        // The document's record and its actions still to run follow the file.
        Statement pending(db_,
                          "UPDATE handoffs SET path = ?1 WHERE document_id = ?2 AND path = ?3 "
                          "AND outcome = 'pending' AND id != ?4");
        ok = pending.ok();
        if (ok) {
            pending.text(1, moved_to);
            pending.integer(2, r.document_id);
            pending.text(3, r.path);
            pending.integer(4, row);
            ok = sqlite3_step(pending.get()) == SQLITE_DONE;
        }
        std::vector<std::string> paths;
        if (ok) {
            Statement read(db_, "SELECT paths FROM documents WHERE id = ?");
            ok = read.ok();
            if (ok) {
                read.integer(1, r.document_id);
                if (sqlite3_step(read.get()) == SQLITE_ROW) {
                    paths = paths_of(read.column_text(0));
                }
            }
        }
        std::replace(paths.begin(), paths.end(), r.path, moved_to);
        if (ok) {
            Statement write(db_, "UPDATE documents SET paths = ? WHERE id = ?");
            ok = write.ok();
            if (ok) {
                write.text(1, paths_json(paths));
                write.integer(2, r.document_id);
                ok = sqlite3_step(write.get()) == SQLITE_DONE;
            }
        }
    }
    if (ok && exec(db_, "COMMIT")) {
        return true;
    }
    logger_->error("The download history could not record what '{}' did: {}", r.action,
                   failure_text());
    exec(db_, "ROLLBACK");
    return false;
}

History* HistoryOpener::get(const Logger& logger) {
    std::call_once(once_, [&] {
        if (!file_.empty()) {
            history_ = History::open(file_, logger);
        }
    });
    if (history_) {
        history_->prune_if_due(keep_days_, std::time(nullptr));
    }
    return history_.get();
}

std::vector<HistoryEntry> saved_documents_after(const fs::path& file, std::int64_t after_id,
                                                const std::optional<std::string>& since_utc,
                                                int count, std::string& error) {
    error.clear();
    std::vector<HistoryEntry> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_to_utf8(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "cannot be opened";
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    {
        Statement s(db,
                    "SELECT id, time_utc, device, box, trigger, file_name, paths, size, sha256, "
                    "outcome, failure_kind, failure_text FROM documents "
                    "WHERE id > ?1 AND outcome = 'saved' AND (?2 IS NULL OR time_utc >= ?2) "
                    "ORDER BY id LIMIT ?3");
        if (!s.ok()) {
            error = sqlite3_errmsg(db);
        } else {
            s.integer(1, after_id);
            if (since_utc) {
                s.text(2, *since_utc);
            }
            s.integer(3, count);
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                out.push_back(entry_of(s));
            }
            if (rc != SQLITE_DONE) {
                error = sqlite3_errmsg(db);
                out.clear();
            }
        }
    }
    sqlite3_close(db);
    return out;
}

}  // namespace pellora

namespace pellora {

bool History::offer(const std::string& device, const std::string& box, const std::string& trigger,
                    const std::vector<OfferedDocument>& documents) {
    std::lock_guard lock(mutex_);
    bool ok = exec(db_, "BEGIN IMMEDIATE");
    Statement find(db_,
                   "SELECT 1 FROM documents WHERE device = ? AND box = ? AND device_path = ? AND "
                   "outcome IN ('offered', 'started')");
    Statement insert(db_,
                     "INSERT INTO documents(time_utc, device, box, trigger, file_name, outcome, "
                     "device_name, device_path) VALUES (?,?,?,?,?,'offered',?,?)");
    ok = ok && find.ok() && insert.ok();
    const std::string now = history_time_now();
    for (const OfferedDocument& d : documents) {
        if (!ok) {
            break;
        }
        sqlite3_reset(find.get());
        find.text(1, device);
        find.text(2, box);
        find.text(3, d.path);
        const int found = sqlite3_step(find.get());
        if (found == SQLITE_ROW) {
            continue;  // offered before and still pending: one record, fetched once
        }
        ok = found == SQLITE_DONE;
        if (ok) {
            sqlite3_reset(insert.get());
            insert.text(1, now);
            insert.text(2, device);
            insert.text(3, box);
            insert.text(4, trigger);
            insert.text(5, readable_device_text(d.name));
            insert.text(6, d.name);
            insert.text(7, d.path);
            ok = sqlite3_step(insert.get()) == SQLITE_DONE;
        }
    }
    if (ok && exec(db_, "COMMIT")) {
        return true;
    }
    logger_->error("The download history could not record what '{}' offered: {}", box,
                   sqlite3_errmsg(db_));
    exec(db_, "ROLLBACK");
    return false;
}

std::vector<PendingDocument> History::pending(const std::string& device,
                                              const std::string& box) const {
    std::lock_guard lock(mutex_);
    std::vector<PendingDocument> found;
    Statement s(db_,
                "SELECT id, device_name, device_path, attempts, outcome, claim FROM documents "
                "WHERE device = ? AND box = ? AND outcome IN ('offered', 'started') AND "
                "device_path <> '' ORDER BY id");
    if (!s.ok()) {
        return found;
    }
    s.text(1, device);
    s.text(2, box);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(s.get(), 0);
        if (s.column_text(4) == "started" && !abandoned(file_, id, s.column_text(5))) {
            continue;  // another fetch has it now
        }
        found.push_back({id, s.column_text(1), s.column_text(2), sqlite3_column_int(s.get(), 3)});
    }
    return found;
}

bool History::claim(std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (!exec(db_, "BEGIN IMMEDIATE")) {
        logger_->error("The download history could not be written: {}", sqlite3_errmsg(db_));
        return false;
    }
    bool taken = false;
    Statement read(db_, "SELECT outcome, claim FROM documents WHERE id = ?");
    if (read.ok()) {
        read.integer(1, id);
        if (sqlite3_step(read.get()) == SQLITE_ROW) {
            const std::string outcome = read.column_text(0);
            const bool free = outcome == "offered" ||
                              (outcome == "started" && abandoned(file_, id, read.column_text(1)));
            if (free) {
                Statement take(db_,
                               "UPDATE documents SET outcome = 'started', claim = ?, time_utc = ? "
                               "WHERE id = ?");
                if (take.ok()) {
                    take.text(1, own_claim());
                    take.text(2, history_time_now());
                    take.integer(3, id);
                    taken = sqlite3_step(take.get()) == SQLITE_DONE;
                }
            }
        }
    }
    if (taken && exec(db_, "COMMIT")) {
        begin_fetch(file_, id);
        return true;
    }
    exec(db_, "ROLLBACK");
    return false;
}

std::optional<PendingDocument> History::reopen(std::int64_t id, const std::string& device,
                                               const std::string& box) {
    std::lock_guard lock(mutex_);
    Statement s(
        db_,
        "UPDATE documents SET outcome = 'offered', attempts = 0 WHERE id = ? AND device = ? "
        "AND box = ? AND device_path <> '' AND outcome IN ('offered', 'failed') RETURNING "
        "device_name, device_path");
    if (!s.ok()) {
        return std::nullopt;
    }
    s.integer(1, id);
    s.text(2, device);
    s.text(3, box);
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return PendingDocument{id, s.column_text(0), s.column_text(1), 0};
}

bool History::release(std::int64_t id) {
    std::lock_guard lock(mutex_);
    end_fetch(file_, id);
    Statement s(db_,
                "UPDATE documents SET outcome = 'offered', claim = '' WHERE id = ? AND claim = ?");
    if (s.ok()) {
        s.integer(1, id);
        s.text(2, own_claim());
        if (sqlite3_step(s.get()) == SQLITE_DONE) {
            return true;
        }
    }
    logger_->error("The download history could not record a fetch cut short: {}",
                   sqlite3_errmsg(db_));
    return false;
}

std::optional<HistoryOutcome> History::fetch_failed(std::int64_t id, const HistoryEntry& failure,
                                                    bool gone, int max_attempts) {
    std::lock_guard lock(mutex_);
    end_fetch(file_, id);
    // The attempts as counted with this one decide, in the same statement.
    Statement s(db_,
                "UPDATE documents SET attempts = attempts + 1, claim = '', failure_kind = ?, "
                "failure_text = ?, outcome = CASE WHEN ?3 THEN 'gone' WHEN attempts + 1 >= ?4 "
                "THEN 'failed' ELSE 'offered' END WHERE id = ?5 RETURNING outcome");
    if (s.ok()) {
        s.text(1, failure.failure_kind);
        s.text(2, failure.failure_text);
        s.integer(3, gone ? 1 : 0);
        s.integer(4, max_attempts);
        s.integer(5, id);
        if (sqlite3_step(s.get()) == SQLITE_ROW) {
            return outcome_of(s.column_text(0));
        }
    }
    logger_->error("The download history could not record the failed fetch of {}: {}",
                   failure.file_name, sqlite3_errmsg(db_));
    return std::nullopt;
}

}  // namespace pellora
