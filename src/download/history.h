#pragma once
// The download history: every document a check handles, in an SQLite database beside the
// configuration ("history.sqlite3"). It never stands in the way of a download: a damaged
// database is moved aside and a fresh one started, and a failed write is logged only. One writer
// at a time per process (the check worker), any number of processes (SQLite's locks); WAL lets
// readers (the front ends) read meanwhile.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device/document_source.h"
#include "support/logging_config.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pellora {

// `offered`: a listing named the document and it is not saved yet (pending); `started`: a check
// is fetching it; `gone`: the device no longer has it.
enum class HistoryOutcome { started, saved, failed, skipped, offered, gone };

// The current time as the history writes it, "2026-12-16T12:05:09Z".
std::string history_time_now();
// The same to the millisecond, "2026-12-16T12:05:09.042Z": what an action's attempt is
// compared with (a check retries only what failed before it started).
std::string history_time_now_ms();

// "started", "saved", "failed", "skipped", "offered", "gone".
const char* history_outcome_name(HistoryOutcome outcome);

struct HistoryEntry {
    std::int64_t id = 0;
    std::string time_utc;  // when the document was handled, "2026-12-16T12:05:09Z"
    std::string device;
    std::string box;
    std::string trigger;             // check_trigger_name
    std::string file_name;           // as the device named it
    std::vector<std::string> paths;  // where it is now: a file, or an archive's folder and files
    std::optional<std::int64_t> size;
    std::string sha256;  // of the downloaded bytes, lower-case hex; empty when not saved
    HistoryOutcome outcome = HistoryOutcome::started;
    std::string failure_kind;  // failure_kind_name for a failed or skipped document
    std::string failure_text;
};

// What one after-download action did with one saved file.
struct HandoffRecord {
    std::int64_t id = 0;
    std::int64_t document_id = 0;
    std::string path;  // the file the action was given
    int action_index = 0;
    std::string action;  // its label
    int attempts = 1;
    // "done", "failed", "skipped"; "pending" while it is to run or running (a stop or a crash
    // leaves it so, for the next check and `handoff retry`)
    std::string outcome;
    std::string text;    // what happened, or why it failed
    std::string detail;  // e.g. the paperless task id, the uploaded URL
    std::string time_utc;
    // From the document's record, for a retry's fields.
    std::string box;
    std::string device;
    std::string file_name;
};

// A document the device offered and no check has saved yet: what every later check of its box
// fetches by its device path.
struct PendingDocument {
    std::int64_t id = 0;
    std::string device_name;  // as the device named it, its own bytes
    std::string device_path;
    int attempts = 0;  // fetches that failed so far
};

struct HistoryFilter {
    std::optional<std::string> since_utc;  // entries at or after this time
    std::optional<std::string> box;
    bool failed_only = false;   // not saved, the pending ones that failed once included
    bool pending_only = false;  // offered and not saved yet (being fetched included)
    // At most this many (newest first), after skipping `offset` of them; every match when empty.
    std::optional<std::int64_t> limit;
    std::int64_t offset = 0;
    // Only records up to this id: a view that pages stays put while checks add newer ones.
    std::optional<std::int64_t> max_id;
};

// How much of the file opening the history checks. SQLite reads the header and the schema
// anyway (a file that is no database is found so); the whole file is read only after a process
// that had it open ended without closing it (or met damage in it), or when asked for.
enum class HistoryCheck { light, full };

class History {
  public:
    static constexpr int SCHEMA_VERSION = 3;

    // Opens (or creates, or migrates) the database; other processes may open it at the same
    // time. A file SQLite reports as not a database or corrupt is moved aside as
    // "<name>.broken-<time>" with one error line, and a fresh one is started. Nothing, with one
    // error line, for a file of a newer schema, one locked longer than the wait (5 s) or one
    // that fails otherwise: such a file stays where it is and the caller goes on without.
    static std::unique_ptr<History> open(const std::filesystem::path& file, const Logger& logger,
                                         HistoryCheck check = HistoryCheck::light);

    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Records a document as started; its id, or nothing when the write failed (logged).
    std::optional<std::int64_t> add(const HistoryEntry& entry);
    // Sets how a started document ended. False when the write failed (logged).
    bool finish(std::int64_t id, const HistoryEntry& ended);

    // The ledger of what devices offered. Records each listed document of `device` and `box`
    // as `offered` unless it is pending already (the same device path), in the listing's
    // order, in one transaction. False when the write failed (logged).
    bool offer(const std::string& device, const std::string& box, const std::string& trigger,
               const std::vector<OfferedDocument>& documents);
    // The box's pending documents, oldest offer first: offered ones, and those whose fetch
    // was cut short by a process that is gone (a crash).
    std::vector<PendingDocument> pending(const std::string& device, const std::string& box) const;
    // Takes a pending document for this process's fetch, in one transaction: of two processes
    // that try, one gets it. False when it is taken, no longer pending, or the write failed.
    bool claim(std::int64_t id);
    // A pending or failed document of `device` and `box`, to be fetched again by hand: a
    // failed one is pending again with its attempts counted from 0. Nothing for any other record
    // (saved, gone, another box's, none).
    std::optional<PendingDocument> reopen(std::int64_t id, const std::string& device,
                                          const std::string& box);
    // A taken document not fetched after all (a stop): pending again, no attempt counted.
    bool release(std::int64_t id);
    // A taken document's fetch failed: `gone` when the device no longer has it, `failed` once
    // `max_attempts` fetches have failed, else pending again with the reason kept. Its outcome
    // now; nothing when the write failed (logged).
    std::optional<HistoryOutcome> fetch_failed(std::int64_t id, const HistoryEntry& failure,
                                               bool gone, int max_attempts);

    // Opens an existing database to read it only: nothing is created, migrated or moved
    // aside (that is the writer's). Nothing when there is none yet (`error` empty) or when it
    // cannot be read (`error` says why).
    static std::unique_ptr<History> read(const std::filesystem::path& file, const Logger& logger,
                                         std::string& error);

    // Newest first.
    std::vector<HistoryEntry> query(const HistoryFilter& filter) const;
    // Each match, newest first, read a page at a time (memory stays the same at any size; the
    // history may be used from `row`). Stops when `row` returns false. False when it could not
    // be read (logged).
    bool each(const HistoryFilter& filter,
              const std::function<bool(const HistoryEntry&)>& row) const;
    // How many records match (limit and offset aside); nothing when it could not be read.
    std::optional<std::int64_t> count(const HistoryFilter& filter) const;
    // The id of the latest record (0 when there is none); nothing when it could not be read.
    std::optional<std::int64_t> last_id() const;

    // Removes the ended records handled more than `keep_days` days before `now` that have no
    // action still pending, with their actions' rows; at most once a day (the last time is kept
    // in the file, for every process). 0 keeps all. How many were removed when it ran, nothing
    // when it was not due or failed (logged).
    std::optional<std::int64_t> prune_if_due(std::int64_t keep_days, std::time_t now);

    // Where open() moved a damaged file before starting this one; empty when it did not.
    const std::filesystem::path& moved_aside() const { return moved_aside_; }

    // Records an action's result for a file; a record of the same document, file and action is
    // updated (its attempts counted up). False when the write failed (logged).
    bool record_handoff(const HandoffRecord& record);
    // The failed and pending actions tried fewer than `max_attempts` times, last tried (or
    // recorded) before `before_utc` (empty: any time), oldest first.
    std::vector<HandoffRecord> failed_handoffs(int max_attempts,
                                               const std::string& before_utc = "") const;
    // The actions' results for one document, in the order they were first recorded.
    std::vector<HandoffRecord> handoffs_of(std::int64_t document_id) const;
    // Records the actions (index, label) a saved file is to be given as pending, not yet tried,
    // before the first of them starts; rows already there are left as they are.
    bool add_pending_handoffs(std::int64_t document_id, const std::string& path,
                              const std::vector<std::pair<int, std::string>>& actions);
    // Takes an action's row (by document, file and index) for a run: an attempt counted, the
    // outcome pending, its detail the record's (who runs it); a missing row is made. With
    // `expected_attempts` only a row still tried that often is taken: of two runs that read it,
    // one gets it, the other nothing. Its id; 0 when the history could not be written (logged:
    // the action runs all the same, unrecorded).
    std::optional<std::int64_t> start_handoff(const HandoffRecord& record,
                                              std::optional<int> expected_attempts);
    // Sets how a started run ended. With `moved_to` (the action moved or replaced the file) the
    // document's paths and its pending actions follow the file in the same transaction.
    bool end_handoff(std::int64_t row, const HandoffRecord& record,
                     const std::string& moved_to = "");
    // Sets a saved document's paths (a move or a replacement changed them).
    bool update_paths(std::int64_t document_id, const std::vector<std::string>& paths);

    const std::filesystem::path& file() const { return file_; }

  private:
    History(sqlite3* db, std::filesystem::path file, Logger logger, std::int64_t open_mark = 0);
    bool read_page(const HistoryFilter& filter, std::vector<HistoryEntry>& out) const;
    // SQLite's word on the last failure; notes a damaged file.
    std::string failure_text() const;

    mutable std::mutex mutex_;
    sqlite3* db_;
    std::filesystem::path file_;
    Logger logger_;
    std::int64_t open_mark_;  // this writer's row in history_opens, removed at a clean close
    std::filesystem::path moved_aside_;
    mutable sqlite3_stmt* handoffs_of_ = nullptr;  // prepared at its first use
    mutable std::atomic<bool> damage_seen_ = false;
    std::time_t next_prune_look_ = 0;  // not looked at again before (another process pruned)
};

// Where the program keeps its history: "history.sqlite3" in the per-user data folder; empty
// when there is no such folder.
std::filesystem::path history_file();

// `--since`'s text as the stored UTC time it starts from: a day (YYYY-MM-DD, from its start)
// or a full UTC time (YYYY-MM-DDTHH:MM:SSZ); nothing for any other text.
std::optional<std::string> history_since(const std::string& text);

// The newest saved document of the history that is still there (a file, or an unpacked
// archive's folder); empty when there is none.
std::string newest_saved_file(const std::filesystem::path& file, const Logger& logger);

// A stored UTC time ("2026-12-16T12:05:09Z") as seconds since 1970; nothing for other text.
std::optional<std::int64_t> history_time_value(const std::string& time_utc);

// A stored UTC time ("2026-12-16T12:05:09Z") in local time, "2026-12-16 13:05:09"; the text
// as it is when it is not such a time.
std::string history_local_time(const std::string& time_utc);

// A size for people: "512 B", "12.5 KB", "3.1 MB", "1.2 GB" (powers of 1024).
std::string history_size_text(std::int64_t bytes);

// One entry as the command line's --json prints it (documented in the README).
nlohmann::ordered_json history_entry_json(const HistoryEntry& entry);

// What showing an entry opens: its first saved path while it is there, else the nearest
// folder of it that still is; nothing when neither is (or nothing was saved).
struct HistoryPlace {
    std::string open;      // the file or folder to open
    bool is_file = false;  // `open` is the saved file itself
};
std::optional<HistoryPlace> history_place(const HistoryEntry& entry);

// The history opened on first use, by whichever thread needs it first (a check's worker, so
// the database's checks never hold up the window). Opened once; nothing when it cannot be.
// Each get also prunes the history when that is due (`keep_days`, set by whoever builds a check's
// request), so the pruning runs on the thread of a check, never the window's.
class HistoryOpener {
  public:
    explicit HistoryOpener(std::filesystem::path file) : file_(std::move(file)) {}
    History* get(const Logger& logger);
    const std::filesystem::path& file() const { return file_; }
    void set_keep_days(std::int64_t days) { keep_days_ = days; }

  private:
    std::once_flag once_;
    std::atomic<std::int64_t> keep_days_ = 0;  // until a request says: nothing pruned
    std::filesystem::path file_;
    std::unique_ptr<History> history_;
};

// Up to `count` saved documents recorded after the one numbered `after_id` (and handled at or
// after `since_utc`), in the order they were recorded, read over a connection of its own that
// is closed again: a caller goes through a history of any size a page at a time, holding no
// read open between pages. Empty at the end, and when it cannot be read (`error` says why).
std::vector<HistoryEntry> saved_documents_after(const std::filesystem::path& file,
                                                std::int64_t after_id,
                                                const std::optional<std::string>& since_utc,
                                                int count, std::string& error);

}  // namespace pellora
