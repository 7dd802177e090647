#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/handoff.h"
#include "support/errors.h"
#include "support/logging_config.h"
#include "support/stop_token.h"
#include "support/ui_dispatcher.h"

namespace pellora {

class DailySequence;
class HistoryOpener;

class DocumentSource;
struct CheckOutcome;

struct DownloadedFile {
    std::string name;  // as saved, after numbering
    std::string path;  // full local path
};

struct UnpackedArchive {
    std::string archive;             // the downloaded archive (deleted once unpacked)
    std::string folder;              // where its members went
    std::vector<std::string> files;  // the files it produced, full paths
    bool archive_kept = false;       // it could not be deleted and is still there
};

// A document of the box that was not saved, and why.
struct FailedFile {
    std::string name;  // the device's file name
    Failure failure;
};

// "{file name} ({reason})", as the summary box lists a failure.
std::string failed_entry_text(const FailedFile& file);

// How a check ended, apart from its files.
enum class CheckStatus {
    completed,        // the box was listed and its documents handled (see the files)
    nothing_new,      // the box was listed and held nothing new
    box_not_found,    // the device does not know the box
    box_not_allowed,  // the box is not one an automatic check may download (not PERSONAL)
    failed,           // the check itself failed: see its failure
    stopped,          // stopped before it ended
    not_started,      // refused before it began: busy, invalid inputs, no client
};

// How a check was started: by the user, by the schedule (timer, service start, start-up), by
// a scan-completion notification (which behaves as automatic in every respect), or by a command
// where nobody can be asked (the command line's `check`): it takes any box the device lists, as
// the user's own check does, and numbers name clashes and reports failures without asking, as
// an automatic one does.
enum class CheckTrigger { manual, automatic, server, command };

// A folder to show in the file manager when a batch ends, with one entry selected.
struct FolderToOpen {
    std::string folder;
    std::string select;
};

// What one batch of transfers produced.
// A document the check saved, as it is on disk now.
struct SavedDocument {
    std::string name;                // as saved (the archive's name for an unpacked one)
    std::string path;                // the file, or the folder an archive was unpacked into
    std::vector<std::string> files;  // an unpacked archive's files, full paths
};

struct BatchResult {
    std::vector<DownloadedFile> successful;
    std::vector<FailedFile> failed;
    bool is_automatic = false;
    // Filled on the worker after the transfer: archives unpacked, their failures, and the
    // folder to show.
    std::vector<UnpackedArchive> unpacked;
    std::vector<std::string> unzip_errors;  // messages for the user
    std::optional<FolderToOpen> open_folder;
    // What the after-download actions did, the retried ones of earlier documents included.
    std::vector<HandoffResult> handoffs;
};

enum class OverwriteAnswer { overwrite, skip, cancel };

// Tuning of a batch, read from the configuration when the check starts.
struct TransferSettings {
    std::int64_t max_download_retries = 3;
    std::int64_t download_retry_delay_seconds = 5;
    std::int64_t delay_between_files_seconds = 2;
};

// Everything a check needs, captured on the GUI thread when it starts: the worker never reads
// a control or the live configuration.
struct CheckRequest {
    std::string box_name;
    std::string pin;
    std::string device_ip;
    std::string download_folder;
    CheckTrigger trigger = CheckTrigger::manual;
    bool is_automatic = false;   // nobody is asked; clashes are numbered, failures logged
    bool personal_only = false;  // only a PERSONAL box is downloaded (the schedule's checks)
    int subscription_port = 0;
    std::string auth_token;
    std::int64_t auto_download_interval_minutes = 5;
    bool open_download_folder_on_complete = true;
    TransferSettings transfer;
    // How saved documents are named and placed, and whether ZIP archives are unpacked.
    std::string file_name_template = "{name}";
    std::string subfolder_template;
    bool unzip_archives = true;
    std::shared_ptr<DailySequence> sequence;  // {seq}'s counter; none counts from 1
    // The download history and what it records of the check; none records nothing.
    std::shared_ptr<HistoryOpener> history;
    std::string trigger_name;
    // What happens to each saved file afterwards, and how often a failed action is tried.
    std::vector<HandoffAction> after_download;
    int handoff_attempts = 3;
    // How many checks try a pending document before it is left failed for the user.
    int pending_attempts = 10;
    std::string started_utc;  // when the check started (history_time_now_ms)
};

// The box kind the device reported last; kept across checks and read by the next one.
class BoxTypeMemory {
  public:
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    std::string value_;
};

// The front end's side of a check. Every method runs on the GUI thread: the worker reaches
// them only through the dispatcher.
class CheckUi {
  public:
    virtual ~CheckUi() = default;
    // One document is done, as it happens: saved where it stays (an archive once unpacked, at
    // the batch's end), or failed.
    virtual void document_saved(const SavedDocument& document) { (void)document; }
    virtual void document_failed(const FailedFile& file) { (void)file; }
    // How the check ended: every check's last call.
    virtual void check_ended(const CheckOutcome& outcome) = 0;
    // The status line while a file downloads; empty clears it.
    virtual void show_progress(const std::string& text) = 0;
    // The same with the file's share done, 0 to 100, when its length is known.
    virtual void show_file_progress(const std::string& text, int percent) {
        (void)percent;
        show_progress(text);
    }
    // Questions: the worker blocks until `reply` is called (once) or the check is stopped.
    virtual void ask_overwrite(const std::string& file_name,
                               std::function<void(OverwriteAnswer)> reply) = 0;
    virtual void ask_trust_certificate(const std::string& address,
                                       std::function<void(bool)> reply) = 0;
};

using Sleeper = std::function<void(std::chrono::duration<double>)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What a check works with besides its request. Shared with the front end, which may be gone
// before a stopped worker ends: everything here is held, not borrowed.
struct CheckContext {
    std::shared_ptr<DocumentSource> api;
    std::shared_ptr<UiDispatcher> dispatcher;
    std::shared_ptr<CheckUi> ui;
    // This check's own stop request: exit, or the user's Cancel. Never shared with another
    // check, so a late end of one check cannot stop or release the next.
    StopTokenPtr stop = std::make_shared<StopToken>();
    // A softer stop, shared by the service's checks: the file being written is finished, then
    // no further file, retry or wait starts.
    StopTokenPtr finish = std::make_shared<StopToken>();
    std::shared_ptr<BoxTypeMemory> box_type;
    Logger logger;
    Sleeper sleep;  // real sleeps when empty
    Clock now;      // the steady clock when empty
};

}  // namespace pellora
