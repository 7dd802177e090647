#include "download/check_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/box_registration.h"
#include "device/document_source.h"
#include "device/hp_device_api.h"
#include "download/check_worker.h"
#include "download/history.h"
#include "download/name_template.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/owner_bound.h"
#include "support/stop_token.h"
#include "support/utils.h"

namespace pellora {

namespace {

// A file in the per-user data folder, or nothing when there is none.
std::filesystem::path data_file(const char* name) {
    try {
        return utf8_to_path(get_programdata_path(Config::APP_NAME, name));
    } catch (const std::exception&) {
        return {};
    }
}

// Collects the missing fields before reporting, so one message covers them together, and measures
// the PIN only when nothing is missing. A field that trim() leaves empty counts as missing. With
// `enforce` set and just the box name filled in, `missing` holds IP and PIN, and the log line
// lists both. Without `enforce` the PIN is neither required nor measured.
std::optional<InputProblem> missing_or_short(const CheckInputs& inputs, bool enforce,
                                             const std::string& missing_message,
                                             const std::string& missing_log) {
    std::vector<std::string> missing;
    if (trim(inputs.device_ip).empty()) {
        missing.emplace_back("IP");
    }
    if (trim(inputs.box_name).empty()) {
        missing.emplace_back("Scan Box Name");
    }
    const std::string_view pin = trim(inputs.pin);
    if (enforce && pin.empty()) {
        missing.emplace_back("PIN");
    }
    if (!missing.empty()) {
        return InputProblem{missing_message, _("Missing Input"),
                            missing_log.empty() ? "" : tr(missing_log, join(missing, ", "))};
    }
    if (enforce && pin.size() < static_cast<std::size_t>(Config::MIN_PIN_LENGTH)) {
        return InputProblem{tr("PIN must be at least {min_length} characters long.",
                               fmt::arg("min_length", Config::MIN_PIN_LENGTH)),
                            _("Input Error"),
                            tr("Automatic download failed: PIN is too short (min {min_length})",
                               fmt::arg("min_length", Config::MIN_PIN_LENGTH))};
    }
    return std::nullopt;
}

}  // namespace

std::optional<InputProblem> validate_check_inputs(const CheckInputs& inputs, bool enforce) {
    return missing_or_short(
        inputs, enforce,
        enforce ? _("Device IP, Scan Box Name, and PIN are required for document check.")
                : _("Device IP and Scan Box Name are required for document check."),
        "Automatic download failed: Required configuration is missing ({})");
}

// The empty log text leaves `log_line` empty when fields are missing. prepare_device_call() needs
// none, as it shows the message and caption in a box.
std::optional<InputProblem> validate_registration_inputs(const CheckInputs& inputs, bool enforce) {
    return missing_or_short(inputs, enforce,
                            enforce ? _("Please enter IP, Scan Box Name, and PIN.")
                                    : _("Please enter IP and Scan Box Name."),
                            "");
}

// What the service shares with its workers' posted calls, which may run after the service is
// shut down or gone: they come through `dispatcher`, bound to `owner`, and are then dropped.
// Fields without a lock are the GUI thread's.
struct CheckService::State {
    OwnerBound owner;
    std::shared_ptr<UiDispatcher> dispatcher;
    CheckFrontEnd* front_end;
    Logger logger;

    int current = 0;
    bool running = false;
    std::optional<std::int64_t> requested_wait;
    std::string last_download;
    std::shared_ptr<BoxTypeMemory> box_type = std::make_shared<BoxTypeMemory>();
    // {seq}'s counter, the history (opened by the first check's worker that records something)
    // and the pinned keys.
    CheckStores stores;
    std::shared_ptr<DocumentSource> client;
    std::string client_address;

    StopTokenPtr finishing = std::make_shared<StopToken>();
    // Who else hears a check's outcome, by check number (a fetch from the history dialog).
    std::map<int, std::function<void(const CheckOutcome&)>> also_told;
    // The same for a start being decided now: a refusal's outcome (number 0) goes there.
    std::function<void(const CheckOutcome&)> told_if_refused;

    std::mutex tokens_mutex;
    std::vector<std::weak_ptr<StopToken>> tokens;

    // The service's own threads still running, so shutdown waits for them and nothing else.
    std::mutex work_mutex;
    std::condition_variable work_ended;
    int workers = 0;

    bool wait_for_workers(std::chrono::milliseconds timeout) {
        std::unique_lock lock(work_mutex);
        return work_ended.wait_for(lock, timeout, [this] { return workers == 0; });
    }

    // The list holds weak pointers, so a token lives only as long as the operation that owns it.
    // Dropping expired entries on each call keeps the list from growing with every check.
    StopTokenPtr new_token() {
        auto token = std::make_shared<StopToken>();
        std::lock_guard lock(tokens_mutex);
        std::erase_if(tokens, [](const std::weak_ptr<StopToken>& t) { return t.expired(); });
        tokens.push_back(token);
        return token;
    }
    void stop_all() {
        std::lock_guard lock(tokens_mutex);
        for (const auto& weak : tokens) {
            if (auto token = weak.lock()) {
                token->request_stop();
            }
        }
    }

    // The check has reported its end: a new one may start (even while this one's summary box
    // is still open).
    void end_check(int check) {
        if (check == current) {
            running = false;
        }
    }
    // Last step of every check: only the newest check unlocks the controls and re-arms.
    void finish(int check) {
        // Suppose check 3 still has a message box open when check 4 starts. Once the box closes,
        // finish(3) finds `current` at 4 and leaves the controls to check 4.
        if (check == current) {
            front_end->check_finished();
        }
    }

    // A check's outcome, from its worker or a refused start: the service's own bookkeeping,
    // then the front end hears it, then (newest check only) the controls and timer follow.
    void complete(CheckOutcome outcome) {
        const int check = outcome.check;
        end_check(check);
        // A later check has started meanwhile and cleared the wait: this one no longer counts.
        if (check != 0 && check == current && outcome.requested_wait) {
            requested_wait = outcome.requested_wait;
        }
        if (outcome.batch) {
            logger->info(
                "{}",
                report_batch(outcome.downloaded, outcome.failed, outcome.is_automatic()).summary);
            if (!outcome.downloaded.empty()) {
                last_download = outcome.downloaded.back().path;
            }
            if (outcome.open_folder) {
                logger->debug("Opening download folder for {} download.",
                              outcome.is_automatic() ? "automatic (no tray)" : "manual");
            }
        }
        front_end->check_ended(outcome);
        if (check == 0 && told_if_refused) {
            const auto done = std::move(told_if_refused);
            told_if_refused = nullptr;
            done(outcome);
        }
        if (const auto told = also_told.find(check); check != 0 && told != also_told.end()) {
            const auto done = std::move(told->second);
            also_told.erase(told);
            done(outcome);
        }
        if (check != 0) {
            finish(check);
        }
    }
};

namespace {

// One check's side of the front end: calls arrive on the GUI thread through the service's bound
// dispatcher, so none arrives once the service is shut down (a question left open then ends
// with the check's stop).
class ServiceCheckUi final : public CheckUi {
  public:
    ServiceCheckUi(std::shared_ptr<CheckService::State> state, int check, CheckTrigger trigger,
                   std::string box)
        : state_(std::move(state)), check_(check), trigger_(trigger), box_(std::move(box)) {}

    void check_ended(const CheckOutcome& ended) override {
        CheckOutcome outcome = ended;
        outcome.check = check_;
        outcome.trigger = trigger_;
        outcome.box = box_;
        state_->complete(std::move(outcome));
    }
    void document_saved(const SavedDocument& document) override {
        front().document_saved(check_, document);
    }
    void document_failed(const FailedFile& file) override { front().document_failed(check_, file); }
    void show_progress(const std::string& text) override {
        if (check_ == state_->current) {
            front().show_progress(text);
        }
    }
    void show_file_progress(const std::string& text, int percent) override {
        if (check_ == state_->current) {
            front().show_file_progress(text, percent);
        }
    }
    void ask_overwrite(const std::string& file_name,
                       std::function<void(OverwriteAnswer)> reply) override {
        front().ask_overwrite(file_name, std::move(reply));
    }
    void ask_trust_certificate(const std::string& address,
                               std::function<void(bool)> reply) override {
        front().ask_trust_certificate(address, std::move(reply));
    }

  private:
    CheckFrontEnd& front() const { return *state_->front_end; }

    std::shared_ptr<CheckService::State> state_;
    int check_;
    CheckTrigger trigger_;
    std::string box_;
};

// What a check needs of the fields and the configuration, taken now: the worker never reads a
// control or the live configuration.
CheckRequest check_request(const CheckInputs& fields, CheckTrigger trigger,
                           const AppConfiguration& config, const std::string& download_folder,
                           const std::string& box_name_override) {
    const bool is_automatic = trigger != CheckTrigger::manual;
    CheckRequest request;
    request.box_name =
        std::string(trim(box_name_override.empty() ? fields.box_name : box_name_override));
    request.pin = std::string(trim(fields.pin));
    request.device_ip = normalize_device_address(fields.device_ip);
    request.download_folder = download_folder;
    request.trigger = trigger;
    request.is_automatic = is_automatic;
    request.personal_only = trigger == CheckTrigger::automatic || trigger == CheckTrigger::server;
    const SettingsConfig& settings = config.settings;
    request.subscription_port =
        settings.enable_scan_notification_server ? static_cast<int>(settings.http_server_port) : 0;
    request.auth_token = settings.http_auth_token;
    request.auto_download_interval_minutes = settings.auto_download_interval_minutes;
    request.open_download_folder_on_complete = settings.open_download_folder_on_complete;
    request.transfer.max_download_retries = config.config.max_download_retries;
    request.transfer.download_retry_delay_seconds = config.config.download_retry_delay_seconds;
    request.transfer.delay_between_files_seconds = config.config.delay_between_files_seconds;
    request.file_name_template = settings.file_name_template;
    request.subfolder_template = settings.subfolder_template;
    request.unzip_archives = settings.unzip_archives;
    // All of them, so that an action keeps its place (a retry finds it by place and label);
    // those switched off or unusable are passed over when run.
    request.after_download = config.after_download;
    request.handoff_attempts = static_cast<int>(settings.handoff_attempts);
    request.pending_attempts = static_cast<int>(settings.pending_attempts);
    request.started_utc = history_time_now_ms();
    request.trigger_name = check_trigger_name(trigger);
    return request;
}

CheckService::ClientFactory device_clients(std::shared_ptr<KnownDevices> known_devices) {
    return [known_devices = std::move(known_devices)](const std::string& address,
                                                      const std::string& client_id) {
        const TranslateFunc translate = [](std::string_view text) { return _(text); };
        // Without a file for the keys the client's own default says why it cannot start.
        return known_devices
                   ? std::make_shared<HPDeviceAPI>(address, client_id, get_computer_hostname(),
                                                   translate, known_devices)
                   : std::make_shared<HPDeviceAPI>(address, client_id, get_computer_hostname(),
                                                   translate);
    };
}

}  // namespace

CheckStores CheckStores::in_data_folder() {
    std::shared_ptr<KnownDevices> known;
    if (const std::filesystem::path file = data_file("known_devices"); !file.empty()) {
        known = std::make_shared<KnownDevices>(file);
    }
    return {std::make_shared<HistoryOpener>(history_file()),
            // In memory where there is no data folder.
            std::make_shared<DailySequence>(data_file("name_sequence")), std::move(known)};
}

CheckService::CheckService(std::shared_ptr<UiDispatcher> dispatcher, CheckFrontEnd& front_end,
                           Logger logger, ClientFactory factory, BackgroundThreads* threads,
                           CheckStores stores)
    : state_(std::make_shared<State>()),
      threads_(threads != nullptr ? *threads : background_threads()) {
    // What the caller left empty is the data folder's (nothing is opened yet).
    CheckStores defaults = CheckStores::in_data_folder();
    state_->stores = {
        stores.history ? std::move(stores.history) : std::move(defaults.history),
        stores.sequence ? std::move(stores.sequence) : std::move(defaults.sequence),
        stores.known_devices ? std::move(stores.known_devices) : std::move(defaults.known_devices)};
    factory_ = factory ? std::move(factory) : device_clients(state_->stores.known_devices);
    state_->dispatcher =
        std::make_shared<OwnerBoundDispatcher>(std::move(dispatcher), state_->owner);
    state_->front_end = &front_end;
    state_->logger = std::move(logger);
}

// Allows two seconds if nobody called shutdown() before; after an earlier call it only looks at
// the count and goes on. Threads that are still running keep State alive through their own shared
// pointer.
CheckService::~CheckService() {
    shutdown(std::chrono::seconds(2));
}

bool CheckService::busy() const {
    return state_->running;
}

const CheckStores& CheckService::stores() const {
    return state_->stores;
}

std::string CheckService::last_download_path() const {
    if (state_->last_download.empty() && state_->stores.history) {
        return newest_saved_file(state_->stores.history->file(), state_->logger);
    }
    return state_->last_download;
}

std::optional<std::int64_t> CheckService::requested_wait() const {
    return state_->requested_wait;
}

std::shared_ptr<DocumentSource> CheckService::client_for(const std::string& address,
                                                         const AppConfiguration& config,
                                                         std::string& error) {
    State& s = *state_;
    // One client per address: consecutive checks and registrations reuse its connection.
    if (s.client && s.client_address == address) {
        return s.client;
    }
    try {
        s.client = factory_(address, config.client.client_id);
        s.client_address = address;
        return s.client;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

CheckService::StartResult CheckService::start_check(const CheckInputs& fields, CheckTrigger trigger,
                                                    const AppConfiguration& config,
                                                    const std::string& download_folder,
                                                    const std::string& box_name_override) {
    return start(fields, trigger, config, download_folder, box_name_override,
                 [](const CheckRequest& request, CheckContext& ctx) {
                     _check_and_download_new_documents(request, ctx);
                 });
}

CheckService::StartResult CheckService::start_fetch(const CheckInputs& fields,
                                                    const AppConfiguration& config,
                                                    const std::string& download_folder,
                                                    const std::vector<std::int64_t>& ids,
                                                    std::function<void(const CheckOutcome&)> done) {
    state_->told_if_refused = done;
    const StartResult started = start(fields, CheckTrigger::command, config, download_folder, "",
                                      [ids](const CheckRequest& request, CheckContext& ctx) {
                                          _fetch_from_ledger(request, ctx, ids);
                                      });
    state_->told_if_refused = nullptr;
    if (started == StartResult::started && done) {
        // The check just started has the newest number.
        state_->also_told[state_->current] = std::move(done);
    }
    return started;
}

CheckService::StartResult CheckService::start(const CheckInputs& fields, CheckTrigger trigger,
                                              const AppConfiguration& config,
                                              const std::string& download_folder,
                                              const std::string& box_name_override, Work work) {
    State& s = *state_;
    const bool is_automatic = trigger != CheckTrigger::manual;
    if (s.owner.ended() || s.finishing->stop_requested()) {
        return StartResult::busy;
    }
    CheckOutcome refused;
    refused.trigger = trigger;
    refused.box =
        std::string(trim(box_name_override.empty() ? fields.box_name : box_name_override));
    refused.status = CheckStatus::not_started;
    refused.failed_at = FailurePlace::start;
    if (s.running) {
        s.logger->debug("A download task is already running. Skipping new request.");
        refused.failure =
            Failure{FailureKind::skipped, "", _("A download task is already running.")};
        s.complete(std::move(refused));
        return StartResult::busy;
    }
    if (auto problem = validate_check_inputs(fields, config.config.enforce_pin_validation)) {
        if (is_automatic) {
            s.logger->error("{}", problem->log_line);
        }
        refused.failure = Failure{FailureKind::other, "", problem->message};
        refused.refused_inputs = std::move(problem);
        s.complete(std::move(refused));
        return StartResult::invalid;
    }
    const char* trigger_word = trigger == CheckTrigger::server      ? "Server-triggered"
                               : trigger == CheckTrigger::automatic ? "Automatic"
                                                                    : "Manual";
    s.logger->info("{}", tr("Check and download initiated (Trigger: {})", _(trigger_word)));

    CheckRequest request =
        check_request(fields, trigger, config, download_folder, box_name_override);
    request.sequence = s.stores.sequence;
    request.history = s.stores.history;
    if (request.history) {
        // Pruned by the check's worker when it next takes the history.
        request.history->set_keep_days(config.settings.history_keep_days);
    }

    std::string client_error;
    std::shared_ptr<DocumentSource> client = client_for(request.device_ip, config, client_error);
    if (!client) {
        if (is_automatic) {
            s.logger->error("{}", tr("Automatic download failed: {}", client_error));
        }
        refused.failure = Failure{FailureKind::other, "", client_error};
        s.complete(std::move(refused));
        return StartResult::no_client;
    }

    const int check = ++s.current;
    s.running = true;
    s.requested_wait.reset();

    CheckContext ctx;
    ctx.api = std::move(client);
    ctx.dispatcher = s.dispatcher;
    ctx.ui = std::make_shared<ServiceCheckUi>(state_, check, trigger, request.box_name);
    ctx.stop = s.new_token();
    ctx.finish = s.finishing;
    ctx.box_type = s.box_type;
    ctx.logger = s.logger;
    run_counted([request = std::move(request), ctx = std::move(ctx),
                 work = std::move(work)]() mutable { work(request, ctx); });
    return StartResult::started;
}

CallStart CheckService::register_box(const CheckInputs& fields, const AppConfiguration& config,
                                     std::function<void(const RegistrationResult&)> done) {
    auto call = prepare_device_call(
        fields, config, validate_registration_inputs(fields, config.config.enforce_pin_validation));
    if (!call.client) {
        return {false, call.refused};
    }
    state_->logger->info("{}", _("Registering scan box..."));
    run_counted([state = state_, client = call.client, inputs = call.inputs, done = std::move(done),
                 token = state_->new_token()]() {
        const StopScope scope(token);
        // Empty when the device registered the box, else the user's message.
        std::optional<std::string> refused;
        try {
            client->create_box(inputs.box_name, inputs.pin);
        } catch (const OperationStopped&) {
            return;
        } catch (const DeviceRefusal& e) {
            refused = format_creation_error(e);
        } catch (const std::exception& e) {
            refused = tr("Other Error: {}", std::string(e.what()));
        }
        state->dispatcher->post([state, refused, inputs, done]() {
            RegistrationResult result;
            result.registered = inputs;
            result.ok = !refused;
            if (result.ok) {
                result.message = _("Scan Box registered successfully.");
                state->logger->info("{}", result.message);
            } else {
                result.message = *refused;
                state->logger->error("{}", tr("Failed to register scan box: {}", result.message));
            }
            done(result);
        });
    });
    return {true, {}};
}

CheckService::DeviceCall CheckService::prepare_device_call(
    const CheckInputs& fields, const AppConfiguration& config,
    const std::optional<InputProblem>& problem) {
    DeviceCall call;
    if (state_->owner.ended()) {
        // Nobody is told: the program is closing.
        return call;
    }
    if (problem) {
        call.refused = Notice{problem->message, problem->caption, MessageKind::warning};
        return call;
    }
    call.inputs = CheckInputs{normalize_device_address(fields.device_ip),
                              std::string(trim(fields.box_name)), std::string(trim(fields.pin))};
    std::string error;
    call.client = client_for(call.inputs.device_ip, config, error);
    if (!call.client) {
        call.refused = Notice{error, _("Error"), MessageKind::error};
    }
    return call;
}

CallStart CheckService::list_box(const CheckInputs& fields, const AppConfiguration& config,
                                 std::function<void(const ListingResult&)> done) {
    auto call = prepare_device_call(
        fields, config, validate_check_inputs(fields, config.config.enforce_pin_validation));
    if (!call.client) {
        return {false, call.refused};
    }
    run_counted([state = state_, client = call.client, inputs = call.inputs, done = std::move(done),
                 token = state_->new_token()]() {
        const StopScope scope(token);
        ListingResult result;
        result.box = inputs.box_name;
        try {
            const Listing listing =
                client->read_new_docs(inputs.box_name, inputs.pin, std::nullopt, "");
            result.ok = true;
            result.box_type = listing.box_type;
            for (const OfferedDocument& d : listing.documents) {
                result.names.push_back(readable_device_text(d.name));
            }
            // Recorded as a check records its listing: a printer that marks what it listed as
            // read leaves them to the next check only through the ledger.
            if (History* history = state->stores.history->get(state->logger)) {
                history->offer(inputs.device_ip, inputs.box_name, "list", listing.documents);
            }
        } catch (const DeviceRefusal& e) {
            result.failure = listing_failure(e, inputs.box_name);
        } catch (const OperationStopped&) {
            return;
        } catch (const std::exception& e) {
            result.failure = failure_of(e);
        }
        state->dispatcher->post([result = std::move(result), done]() { done(result); });
    });
    return {true, {}};
}

// Runs `body` on a background thread and keeps the count that shutdown() waits for. The count goes
// up here and not in the thread, so a shutdown before the thread gets going still sees it.
// std::function needs a copyable callable, so a body cannot capture move-only values.
void CheckService::run_counted(std::function<void()> body) {
    {
        std::lock_guard lock(state_->work_mutex);
        ++state_->workers;
    }
    threads_.start([state = state_, body = std::move(body)] {
        body();
        // The count changes under the mutex the waiter holds while testing it, so the last
        // worker's end cannot slip in between that test and the sleep and go unnoticed.
        std::lock_guard lock(state->work_mutex);
        --state->workers;
        state->work_ended.notify_all();
    });
}

// Reaches running checks through `ctx.finish` and leaves `alive` set, so their reports still
// arrive. start_check() answers busy once the stop is requested; registrations and listings do not
// look at this token.
void CheckService::finish_current_files() {
    state_->finishing->request_stop();
}

bool CheckService::shutdown(std::chrono::milliseconds timeout) {
    // Only the first call waits: exit, then the window's and the service's destruction, must
    // not add their waits up.
    if (state_->owner.ended()) {
        return state_->wait_for_workers(std::chrono::milliseconds(0));
    }
    state_->owner.end();
    state_->running = false;
    state_->stop_all();
    return state_->wait_for_workers(timeout);
}

}  // namespace pellora
