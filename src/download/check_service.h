#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "download/check_outcome.h"
#include "download/completion.h"
#include "download/download_types.h"
#include "support/background_threads.h"
#include "support/logging_config.h"
#include "support/ui_dispatcher.h"

namespace pellora {

class DailySequence;
class DocumentSource;
class HistoryOpener;
class KnownDevices;

// What checks share across checks (and across the services of one session): the download
// history, {seq}'s per-day counter and the devices' pinned keys.
struct CheckStores {
    std::shared_ptr<HistoryOpener> history;
    std::shared_ptr<DailySequence> sequence;
    std::shared_ptr<KnownDevices> known_devices;

    // The files of the per-user data folder (the counter in memory where there is none).
    static CheckStores in_data_folder();
};

// The fields as the user typed them; the service trims them.
struct CheckInputs {
    std::string device_ip;
    std::string box_name;
    std::string pin;
};

std::optional<InputProblem> validate_check_inputs(const CheckInputs& inputs,
                                                  bool enforce_pin_validation);
std::optional<InputProblem> validate_registration_inputs(const CheckInputs& inputs,
                                                         bool enforce_pin_validation);

// What the service asks of a front end. Every call comes on the GUI thread, through the
// dispatcher, and never after the service was shut down. The service decides nothing about how
// a result is shown: check_notices gives a window's default words for an outcome.
class CheckFrontEnd {
  public:
    virtual ~CheckFrontEnd() = default;
    // The status line while a file downloads; empty clears it.
    virtual void show_progress(const std::string& text) = 0;
    // The same with the file's share done (0 to 100) when its length is known; a terminal may
    // draw a bar.
    virtual void show_file_progress(const std::string& text, int percent) {
        (void)percent;
        show_progress(text);
    }
    // Each document of a batch as it is done (the outcome lists them all again): saved where
    // it stays, or failed. `check` is the check's number.
    virtual void document_saved(int check, const SavedDocument& document) {
        (void)check;
        (void)document;
    }
    virtual void document_failed(int check, const FailedFile& file) {
        (void)check;
        (void)file;
    }
    // How a check ended: once for every start_check, a refused start included (number 0),
    // before check_finished. A window may block here (a modal box).
    virtual void check_ended(const CheckOutcome& outcome) = 0;
    // The newest check has ended: unlock the controls, re-arm the timer (the device's requested
    // wait is known by now).
    virtual void check_finished() = 0;
    // Questions: the worker waits until `reply` is called or the check is stopped.
    virtual void ask_overwrite(const std::string& file_name,
                               std::function<void(OverwriteAnswer)> reply) = 0;
    virtual void ask_trust_certificate(const std::string& address,
                                       std::function<void(bool)> reply) = 0;
};

// The start of a one-off device call: under way, or refused with the words to tell the user
// (none while the program closes).
struct CallStart {
    bool started = false;
    std::optional<Notice> refused;
    explicit operator bool() const { return started; }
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

    // `factory` makes the device client for an address (the HTTPS client, pinning keys in
    // `stores.known_devices`, when empty); `threads` is where work runs (the program's
    // background threads when null); `stores` those of the data folder when left empty.
    CheckService(std::shared_ptr<UiDispatcher> dispatcher, CheckFrontEnd& front_end, Logger logger,
                 ClientFactory factory = {}, BackgroundThreads* threads = nullptr,
                 CheckStores stores = {});
    ~CheckService();
    CheckService(const CheckService&) = delete;
    CheckService& operator=(const CheckService&) = delete;

    // Starts a check of the box (or `box_name_override`) with a snapshot of `config`, or refuses
    // it: busy, invalid inputs or no client, each in a refused outcome (and logged when
    // automatic).
    StartResult start_check(const CheckInputs& fields, CheckTrigger trigger,
                            const AppConfiguration& config, const std::string& download_folder,
                            const std::string& box_name_override = "");

    // Fetches documents of the download history by hand, as the command line's `fetch` does:
    // the records `ids` of the box (pending or failed), or every pending one when empty. Busy,
    // refusals and the outcome as for a check started by a command.
    // `done`, when given, also hears the fetch's outcome (after the front end), a refused
    // start's included.
    StartResult start_fetch(const CheckInputs& fields, const AppConfiguration& config,
                            const std::string& download_folder,
                            const std::vector<std::int64_t>& ids,
                            std::function<void(const CheckOutcome&)> done = {});

    // A check runs and has not reported its end yet.
    bool busy() const;
    const CheckStores& stores() const;
    // The wait (seconds) the device asked for in the newest check, when longer than the interval.
    std::optional<std::int64_t> requested_wait() const;

    // The path of the last saved file of the newest batch that saved anything; before this
    // run's first, the newest saved file in the download history that is still there.
    std::string last_download_path() const;

    // Registers the box on the device on a worker; `done` gets the outcome on the GUI thread.
    // Refused, with what to tell the user, when the inputs cannot be used or there is no client.
    CallStart register_box(const CheckInputs& fields, const AppConfiguration& config,
                           std::function<void(const RegistrationResult&)> done);

    // Lists the box's waiting documents on a worker and calls `done` on the GUI thread. Asks
    // for no notifications and downloads nothing, so the documents stay for the next check.
    // Refused as a registration is.
    CallStart list_box(const CheckInputs& fields, const AppConfiguration& config,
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
    using Work = std::function<void(const CheckRequest&, CheckContext&)>;
    // Validates, snapshots the request and runs `work` as the service's one check.
    StartResult start(const CheckInputs& fields, CheckTrigger trigger,
                      const AppConfiguration& config, const std::string& download_folder,
                      const std::string& box_name_override, Work work);
    // Runs `body` on a background thread, counted so that shutdown waits for exactly these.
    void run_counted(std::function<void()> body);
    // The device client for `address`, or nothing with the reason in `error`.
    std::shared_ptr<DocumentSource> client_for(const std::string& address,
                                               const AppConfiguration& config, std::string& error);
    // A one-off request's inputs, trimmed and normalized, and its client; or why it cannot run
    // (the service is shut down, `problem` refused the inputs, or no client could be made).
    struct DeviceCall {
        CheckInputs inputs;
        std::shared_ptr<DocumentSource> client;
        std::optional<Notice> refused;  // when set, the call does not run
    };
    DeviceCall prepare_device_call(const CheckInputs& fields, const AppConfiguration& config,
                                   const std::optional<InputProblem>& problem);

    std::shared_ptr<State> state_;
    ClientFactory factory_;
    BackgroundThreads& threads_;
};

}  // namespace pellora
