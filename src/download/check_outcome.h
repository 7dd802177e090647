#pragma once
// How one check ended, as data: every start of a check yields exactly one CheckOutcome, a
// refused start included, and the default words a front end shows of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/download_types.h"

namespace pellora {

// The lower-case names machine-readable results give ("server", "nothing_new").
const char* check_trigger_name(CheckTrigger trigger);
const char* check_status_name(CheckStatus status);

enum class MessageKind { info, warning, error };

// A message for the user: what a window puts in a message box.
struct Notice {
    std::string text;
    std::string caption;
    MessageKind kind = MessageKind::info;
};

// Inputs that cannot be used: a message box for the user, or a log line for automatic runs.
struct InputProblem {
    std::string message;
    std::string caption;
    std::string log_line;
};

// Where a check that failed on its own gave up; it decides the words the user is told.
enum class FailurePlace {
    none,
    start,       // refused before it began: busy, unusable inputs, no device client
    listing,     // the device refused the listing, or its certificate was not trusted
    folder,      // the download folder cannot take a file
    unexpected,  // anything else that ended the check
};

struct CheckOutcome {
    int check = 0;  // the check's number; 0 for a start that was refused
    CheckTrigger trigger = CheckTrigger::manual;
    std::string box;
    CheckStatus status = CheckStatus::completed;
    std::optional<Failure> failure;  // the check's own failure
    FailurePlace failed_at = FailurePlace::none;
    std::optional<InputProblem> refused_inputs;  // a start refused for its inputs
    // Documents were listed and a batch handled them: the fields below are its results.
    bool batch = false;
    std::vector<DownloadedFile> downloaded;  // as written, in order (archives before unpacking)
    std::vector<SavedDocument> saved;        // as they are on disk now
    // Not saved, with why; those not tried (a stop, a full disk) are among them with that reason.
    std::vector<FailedFile> failed;
    std::vector<HandoffResult> handoffs;  // the actions run, retries of earlier documents included
    std::vector<UnpackedArchive> unpacked;
    std::vector<std::string> unzip_errors;
    std::optional<FolderToOpen> open_folder;
    // The wait (seconds) the device asked for before the next automatic check, when longer than
    // the interval.
    std::optional<std::int64_t> requested_wait;

    bool is_automatic() const { return trigger != CheckTrigger::manual; }
};

// One thing a front end shows of an outcome, in order: a message box, a toast, or a folder to
// show in the file manager.
struct CheckNotice {
    enum class Kind { box, toast, open_folder };
    Kind kind = Kind::box;
    Notice notice;        // box: text, caption and icon; toast: text, an error when `error`
    FolderToOpen folder;  // open_folder
};

// What a window tells the user of `outcome` by default (translated): a manual check's failure
// or summary in a box, an automatic one's saved files and failed actions in toasts, then the
// folders to show, the unpacking failures among them in the order they are met.
std::vector<CheckNotice> check_notices(const CheckOutcome& outcome);

// One line for an outcome of a fetch by hand: what was saved, else why it was not.
std::string outcome_line(const CheckOutcome& outcome);

// The outcome of a finished batch of a listing's documents.
void take_batch(CheckOutcome& outcome, BatchResult batch);

}  // namespace pellora
