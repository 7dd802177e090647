#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "download/completion.h"
#include "download/download_types.h"
#include "support/background_threads.h"
#include "support/logging_config.h"
#include "support/ui_dispatcher.h"

namespace pellora {

class DocumentSource;

// How a check was started: by the user, by the schedule (timer, service start, start-up), by
// a scan-completion notification (which behaves as automatic in every respect), or by a command
// where nobody can be asked (the command line's `check`): it takes any box the device lists, as
// the user's own check does, and numbers name clashes and reports failures without asking, as
// an automatic one does.
enum class CheckTrigger { manual, automatic, server, command };

// The lower-case names machine-readable results give ("server", "nothing_new").
const char* check_trigger_name(CheckTrigger trigger);
const char* check_status_name(CheckStatus status);

// The fields as the user typed them; the service trims them.
struct CheckInputs {
    std::string device_ip;
    std::string box_name;
    std::string pin;
};

enum class MessageKind { info, warning, error };

// Inputs that cannot be used: a message box for the user, or a log line for automatic runs.
struct InputProblem {
    std::string message;
    std::string caption;
    std::string log_line;
};

std::optional<InputProblem> validate_check_inputs(const CheckInputs& inputs,
                                                  bool enforce_pin_validation);
std::optional<InputProblem> validate_registration_inputs(const CheckInputs& inputs,
                                                         bool enforce_pin_validation);

// Everything a front end learns about one check: how it ended, what it saved and what it did
// not. Every start_check call yields exactly one, a refused start included.
struct CheckReport {
    int check = 0;  // the check's number; 0 for a start that was refused
    CheckTrigger trigger = CheckTrigger::manual;
    std::string box;
    CheckStatus status = CheckStatus::completed;
    std::optional<Failure> failure;  // the check's own failure
    std::vector<SavedDocument> saved;
    std::vector<FailedFile> failed;
    std::vector<HandoffResult> handoffs;  // what the after-download actions did
};

// What the service asks of a front end. Every call comes on the GUI thread, through the
// dispatcher, and never after the service was shut down.
class CheckFrontEnd {
  public:
    virtual ~CheckFrontEnd() = default;
    virtual void show_message(const std::string& text, const std::string& caption,
                              MessageKind kind) = 0;
    virtual void show_toast(const std::string& text, bool is_error) = 0;
    // The status line while a file downloads; empty clears it.
    virtual void show_progress(const std::string& text) = 0;
    // The same with the file's share done (0 to 100) when its length is known; a terminal may
    // draw a bar.
    virtual void show_file_progress(const std::string& text, int percent) {
        (void)percent;
        show_progress(text);
    }
    // A finished batch: its toast and summary box. A window may block here (a modal box).
    virtual void show_batch_report(const BatchReport& report) = 0;
    // How a check ended, for front ends that list results (the command line); before
    // check_finished, and also for a start that was refused.
    virtual void check_reported(const CheckReport& report) { (void)report; }
    // Each document of a batch as it is done (the check's report lists them all again): saved
    // where it stays, or failed. `check` is the check's number.
    virtual void document_saved(int check, const SavedDocument& document) {
        (void)check;
        (void)document;
    }
    virtual void document_failed(int check, const FailedFile& file) {
        (void)check;
        (void)file;
    }
    // Shows a folder in the file manager, with `select` selected when not empty.
    virtual void open_folder(const std::string& folder, const std::string& select) = 0;
    // The current check has ended: unlock the controls, re-arm the timer.
    virtual void check_finished() = 0;
    // The device asked for a longer wait before the next automatic check: re-arm now.
    virtual void requested_wait_changed() = 0;
    // Questions: the worker waits until `reply` is called or the check is stopped.
    virtual void ask_overwrite(const std::string& file_name,
                               std::function<void(OverwriteAnswer)> reply) = 0;
    virtual void ask_trust_certificate(const std::string& address,
                                       std::function<void(bool)> reply) = 0;
};

// What a box holds now, without taking anything: the documents a check would download.
struct ListingResult {
    bool ok = false;
    std::string box;
    std::string box_type;            // as the device names it ("PERSONAL"); may be empty
    std::vector<std::string> names;  // the documents' names on the device, in its order
    std::optional<Failure> failure;  // when not ok
};

struct RegistrationResult {
    bool ok = false;
    std::string message;  // the success text or the device's error, fit to show
    CheckInputs registered;
};

// The one door to checks and box registrations for every front end: validation, the request
// built from a configuration snapshot, the worker thread with its own stop token, "busy"
// decided by the check's own number, the device client kept per address, the work after a
// batch, the device's requested wait, and a shutdown bounded in time.
// Every method runs on the GUI thread (the thread that drains the dispatcher).
class CheckService {
  public:
    using ClientFactory = std::function<std::shared_ptr<DocumentSource>(
        const std::string& address, const std::string& client_id)>;

    enum class StartResult { started, busy, invalid, no_client };

    // `factory` makes the device client for an address (the HTTPS client when empty);
    // `threads` is where work runs (the program's background threads when null).
    CheckService(std::shared_ptr<UiDispatcher> dispatcher, CheckFrontEnd& front_end, Logger logger,
                 ClientFactory factory = {}, BackgroundThreads* threads = nullptr);
    ~CheckService();
    CheckService(const CheckService&) = delete;
    CheckService& operator=(const CheckService&) = delete;

    // Tells the user (manual) or the log (automatic) what is wrong with `fields`; false then.
    bool validate(const CheckInputs& fields, const AppConfiguration& config, bool is_automatic);

    // Starts a check of the box (or `box_name_override`) with a snapshot of `config`, or refuses
    // it: busy, invalid inputs or no client, each told to the user (manual) or logged.
    StartResult start_check(const CheckInputs& fields, CheckTrigger trigger,
                            const AppConfiguration& config, const std::string& download_folder,
                            const std::string& box_name_override = "");

    // A check runs and has not reported its end yet.
    bool busy() const;
    // The wait (seconds) the device asked for in the newest check, when longer than the interval.
    std::optional<std::int64_t> requested_wait() const;

    // The path of the last saved file of the newest batch that saved anything; before this
    // run's first, the newest saved file in the download history that is still there.
    std::string last_download_path() const;

    // Registers the box on the device on a worker; `done` gets the outcome on the GUI thread.
    // False (after telling the user) when the inputs are refused or there is no client.
    bool register_box(const CheckInputs& fields, const AppConfiguration& config,
                      std::function<void(const RegistrationResult&)> done);

    // Lists the box's waiting documents on a worker and calls `done` on the GUI thread. Asks
    // for no notifications and downloads nothing, so the documents stay for the next check.
    // False when the inputs were refused (shown as for a registration) or no client could be
    // made.
    bool list_box(const CheckInputs& fields, const AppConfiguration& config,
                  std::function<void(const ListingResult&)> done);

    // From now on no check starts, and the running one ends after the file it is writing (a
    // command-line stop); shutdown still stops everything at once.
    void finish_current_files();

    // Stops every check and registration and waits for their threads until `timeout`. From
    // then on nothing reaches the front end. True when all work has ended.
    bool shutdown(std::chrono::milliseconds timeout);

    // What the service shares with its checks' posted calls (internal).
    struct State;

  private:
    // The inputs' problem, if any, told to the user (manual) or the log (automatic).
    std::optional<InputProblem> tell_input_problem(const CheckInputs& fields,
                                                   const AppConfiguration& config,
                                                   bool is_automatic);
    // Runs `body` on a background thread, counted so that shutdown waits for exactly these.
    void run_counted(std::function<void()> body);
    std::shared_ptr<DocumentSource> client_for(const std::string& address,
                                               const AppConfiguration& config, bool is_manual,
                                               std::string* error = nullptr);
    // A one-off request's inputs, trimmed and normalized, and its client: nothing when the
    // service is shut down, `problem` refused the inputs (shown as a warning) or no client
    // could be made.
    struct DeviceCall {
        CheckInputs inputs;
        std::shared_ptr<DocumentSource> client;
    };
    std::optional<DeviceCall> prepare_device_call(const CheckInputs& fields,
                                                  const AppConfiguration& config,
                                                  const std::optional<InputProblem>& problem);

    std::shared_ptr<State> state_;
    ClientFactory factory_;
    BackgroundThreads& threads_;
};

}  // namespace pellora
