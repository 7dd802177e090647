#include "download/check_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

// Where {seq}'s counter is kept: the data folder, or in memory when there is none.
std::filesystem::path sequence_file() {
    return data_file("name_sequence");
}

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

std::optional<InputProblem> validate_registration_inputs(const CheckInputs& inputs, bool enforce) {
    return missing_or_short(inputs, enforce,
                            enforce ? _("Please enter IP, Scan Box Name, and PIN.")
                                    : _("Please enter IP and Scan Box Name."),
                            "");
}

const char* check_trigger_name(CheckTrigger trigger) {
    switch (trigger) {
        case CheckTrigger::manual:
            return "manual";
        case CheckTrigger::automatic:
            return "automatic";
        case CheckTrigger::server:
            return "server";
        case CheckTrigger::command:
            return "command";
    }
    return "manual";
}

const char* check_status_name(CheckStatus status) {
    switch (status) {
        case CheckStatus::completed:
            return "completed";
        case CheckStatus::nothing_new:
            return "nothing_new";
        case CheckStatus::box_not_found:
            return "box_not_found";
        case CheckStatus::box_not_allowed:
            return "box_not_allowed";
        case CheckStatus::failed:
            return "failed";
        case CheckStatus::stopped:
            return "stopped";
        case CheckStatus::not_started:
            return "not_started";
    }
    return "failed";
}

// What the service shares with its workers' posted calls, which may run after the service is
// gone: those find `alive` cleared and do nothing. Fields without a lock are the GUI thread's.
struct CheckService::State {
    std::shared_ptr<UiDispatcher> dispatcher;
    CheckFrontEnd* front_end;
    Logger logger;
    std::atomic<bool> alive{true};

    int current = 0;
    bool running = false;
    std::optional<std::int64_t> requested_wait;
    std::string last_download;
    std::shared_ptr<BoxTypeMemory> box_type = std::make_shared<BoxTypeMemory>();
    // {seq}'s per-day counter, shared by the program's checks (and its next start).
    std::shared_ptr<DailySequence> sequence = std::make_shared<DailySequence>(sequence_file());
    // The download history, opened by the first check's worker that records something.
    std::shared_ptr<HistoryOpener> history = std::make_shared<HistoryOpener>(history_file());
    std::shared_ptr<DocumentSource> client;
    std::string client_address;

    StopTokenPtr finishing = std::make_shared<StopToken>();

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
        if (check == current) {
            front_end->check_finished();
        }
    }

    // A failed hand-off is an error line in the log (and so the window's log view); an
    // automatic run also says so where it is seen.
    void toast_failed_handoff(const std::vector<HandoffResult>& handoffs) {
        for (const HandoffResult& h : handoffs) {
            if (h.outcome == HandoffResult::Outcome::failed) {
                front_end->show_toast(
                    tr("After download: {action} failed for {name}: {reason}",
                       fmt::arg("action", h.action),
                       fmt::arg("name", path_to_utf8(utf8_to_path(h.path).filename())),
                       fmt::arg("reason", h.shown_text.empty() ? h.text : h.shown_text)),
                    true);
                break;  // one toast; the log lists them all
            }
        }
    }

    void complete_batch(CheckReport report, const BatchResult& result) {
        const int check = report.check;
        end_check(check);
        const BatchReport shown =
            report_batch(result.successful, result.failed, result.is_automatic);
        logger->info("{}", shown.summary);
        report.saved = saved_documents(result);
        report.failed = result.failed;
        report.handoffs = result.handoffs;
        const bool stopped =
            std::any_of(result.failed.begin(), result.failed.end(),
                        [](const FailedFile& f) { return f.failure.kind == FailureKind::stopped; });
        report.status = stopped ? CheckStatus::stopped : CheckStatus::completed;
        front_end->check_reported(report);
        front_end->show_batch_report(shown);
        if (result.is_automatic) {
            toast_failed_handoff(result.handoffs);
        }
        if (!result.successful.empty()) {
            last_download = result.successful.back().path;
        }
        // What was unpacked shows before a failure box, which would hold it up until answered.
        for (const UnpackedArchive& unpacked : result.unpacked) {
            front_end->open_folder(path_to_utf8(utf8_to_path(unpacked.archive).parent_path()),
                                   unpacked.folder);
        }
        for (const std::string& error : result.unzip_errors) {
            front_end->show_message(error, _("Error"), MessageKind::error);
        }
        if (result.open_folder) {
            logger->debug("Opening download folder for {} download.",
                          result.is_automatic ? "automatic (no tray)" : "manual");
            front_end->open_folder(result.open_folder->folder, result.open_folder->select);
        }
        finish(check);
    }
};

namespace {

// One check's side of the front end: calls arrive on the GUI thread and do nothing once the
// service is shut down; open questions are then answered Cancel / No.
class ServiceCheckUi final : public CheckUi {
  public:
    ServiceCheckUi(std::shared_ptr<CheckService::State> state, CheckReport report)
        : state_(std::move(state)), check_(report.check), report_(std::move(report)) {}

    void show_error(const std::string& message, const std::string& caption) override {
        if (alive()) {
            front().show_message(message, caption, MessageKind::error);
        }
    }
    void show_toast(const std::string& text) override {
        if (alive()) {
            front().show_toast(text, false);
        }
    }
    void scan_box_not_found(const std::string& box_name) override {
        if (alive()) {
            front().show_message(
                tr("The scan box '{box_name}' does not exist. Please use the 'Register Scan "
                   "Box' button to register it first.",
                   fmt::arg("box_name", box_name)),
                _("Scan Box Not Found"), MessageKind::info);
        }
    }
    void override_interval(std::int64_t seconds) override {
        // A later check has started meanwhile and cleared the wait: this one no longer counts.
        if (alive() && check_ == state_->current) {
            state_->requested_wait = seconds;
            front().requested_wait_changed();
        }
    }
    void batch_complete(const BatchResult& result) override {
        if (alive()) {
            state_->complete_batch(report_, result);
        }
    }
    void document_saved(const SavedDocument& document) override {
        if (alive()) {
            front().document_saved(check_, document);
        }
    }
    void document_failed(const FailedFile& file) override {
        if (alive()) {
            front().document_failed(check_, file);
        }
    }
    void task_complete(const CheckEnd& end) override {
        if (alive()) {
            state_->end_check(check_);
            CheckReport report = report_;
            report.status = end.status;
            report.failure = end.failure;
            report.handoffs = end.handoffs;
            front().check_reported(report);
            if (report.trigger != CheckTrigger::manual) {
                state_->toast_failed_handoff(end.handoffs);
            }
            state_->finish(check_);
        }
    }
    void show_progress(const std::string& text) override {
        if (alive() && check_ == state_->current) {
            front().show_progress(text);
        }
    }
    void show_file_progress(const std::string& text, int percent) override {
        if (alive() && check_ == state_->current) {
            front().show_file_progress(text, percent);
        }
    }
    void ask_overwrite(const std::string& file_name,
                       std::function<void(OverwriteAnswer)> reply) override {
        if (alive()) {
            front().ask_overwrite(file_name, std::move(reply));
        } else {
            reply(OverwriteAnswer::cancel);
        }
    }
    void ask_trust_certificate(const std::string& address,
                               std::function<void(bool)> reply) override {
        if (alive()) {
            front().ask_trust_certificate(address, std::move(reply));
        } else {
            reply(false);
        }
    }

  private:
    bool alive() const { return state_->alive.load(); }
    CheckFrontEnd& front() const { return *state_->front_end; }

    std::shared_ptr<CheckService::State> state_;
    int check_;
    CheckReport report_;  // the check's number, trigger and box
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
    request.started_utc = history_time_now_ms();
    request.trigger_name = check_trigger_name(trigger);
    return request;
}

std::shared_ptr<DocumentSource> make_device_client(const std::string& address,
                                                   const std::string& client_id) {
    return std::make_shared<HPDeviceAPI>(address, client_id, get_computer_hostname(),
                                         [](std::string_view text) { return _(text); });
}

}  // namespace

CheckService::CheckService(std::shared_ptr<UiDispatcher> dispatcher, CheckFrontEnd& front_end,
                           Logger logger, ClientFactory factory, BackgroundThreads* threads)
    : state_(std::make_shared<State>()),
      factory_(factory ? std::move(factory) : ClientFactory(make_device_client)),
      threads_(threads != nullptr ? *threads : background_threads()) {
    state_->dispatcher = std::move(dispatcher);
    state_->front_end = &front_end;
    state_->logger = std::move(logger);
}

CheckService::~CheckService() {
    shutdown(std::chrono::seconds(2));
}

bool CheckService::busy() const {
    return state_->running;
}

std::string CheckService::last_download_path() const {
    if (state_->last_download.empty() && state_->history) {
        return newest_saved_file(state_->history->file(), state_->logger);
    }
    return state_->last_download;
}

std::optional<std::int64_t> CheckService::requested_wait() const {
    return state_->requested_wait;
}

std::shared_ptr<DocumentSource> CheckService::client_for(const std::string& address,
                                                         const AppConfiguration& config,
                                                         bool is_manual, std::string* error) {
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
        if (error != nullptr) {
            *error = e.what();
        }
        if (is_manual) {
            s.front_end->show_message(e.what(), _("Error"), MessageKind::error);
        } else {
            s.logger->error("{}", tr("Automatic download failed: {}", std::string(e.what())));
        }
        return nullptr;
    }
}

std::optional<InputProblem> CheckService::tell_input_problem(const CheckInputs& fields,
                                                             const AppConfiguration& config,
                                                             bool is_automatic) {
    auto problem = validate_check_inputs(fields, config.config.enforce_pin_validation);
    if (problem) {
        if (is_automatic) {
            state_->logger->error("{}", problem->log_line);
        } else {
            state_->front_end->show_message(problem->message, problem->caption, MessageKind::error);
        }
    }
    return problem;
}

bool CheckService::validate(const CheckInputs& fields, const AppConfiguration& config,
                            bool is_automatic) {
    return !tell_input_problem(fields, config, is_automatic);
}

CheckService::StartResult CheckService::start_check(const CheckInputs& fields, CheckTrigger trigger,
                                                    const AppConfiguration& config,
                                                    const std::string& download_folder,
                                                    const std::string& box_name_override) {
    State& s = *state_;
    const bool is_automatic = trigger != CheckTrigger::manual;
    if (!s.alive.load() || s.finishing->stop_requested()) {
        return StartResult::busy;
    }
    CheckReport refused;
    refused.trigger = trigger;
    refused.box =
        std::string(trim(box_name_override.empty() ? fields.box_name : box_name_override));
    refused.status = CheckStatus::not_started;
    if (s.running) {
        s.logger->debug("A download task is already running. Skipping new request.");
        if (!is_automatic) {
            s.front_end->show_message(_("A download task is already running."), _("Info"),
                                      MessageKind::info);
        }
        refused.failure =
            Failure{FailureKind::skipped, "", _("A download task is already running.")};
        s.front_end->check_reported(refused);
        return StartResult::busy;
    }
    if (const auto problem = tell_input_problem(fields, config, is_automatic)) {
        refused.failure = Failure{FailureKind::other, "", problem->message};
        s.front_end->check_reported(refused);
        return StartResult::invalid;
    }
    const char* trigger_word = trigger == CheckTrigger::server      ? "Server-triggered"
                               : trigger == CheckTrigger::automatic ? "Automatic"
                                                                    : "Manual";
    s.logger->info("{}", tr("Check and download initiated (Trigger: {})", _(trigger_word)));

    CheckRequest request =
        check_request(fields, trigger, config, download_folder, box_name_override);
    request.sequence = s.sequence;
    request.history = s.history;

    std::string client_error;
    std::shared_ptr<DocumentSource> client =
        client_for(request.device_ip, config, !is_automatic, &client_error);
    if (!client) {
        refused.failure = Failure{FailureKind::other, "", client_error};
        s.front_end->check_reported(refused);
        return StartResult::no_client;
    }

    const int check = ++s.current;
    s.running = true;
    s.requested_wait.reset();

    CheckContext ctx;
    ctx.api = std::move(client);
    ctx.dispatcher = s.dispatcher;
    CheckReport report;
    report.check = check;
    report.trigger = trigger;
    report.box = request.box_name;
    ctx.ui = std::make_shared<ServiceCheckUi>(state_, std::move(report));
    ctx.stop = s.new_token();
    ctx.finish = s.finishing;
    ctx.box_type = s.box_type;
    ctx.logger = s.logger;
    run_counted([request = std::move(request), ctx = std::move(ctx)]() mutable {
        _check_and_download_new_documents(request, ctx);
    });
    return StartResult::started;
}

bool CheckService::register_box(const CheckInputs& fields, const AppConfiguration& config,
                                std::function<void(const RegistrationResult&)> done) {
    auto call = prepare_device_call(
        fields, config, validate_registration_inputs(fields, config.config.enforce_pin_validation));
    if (!call) {
        return false;
    }
    state_->logger->info("{}", _("Registering scan box..."));
    run_counted([state = state_, client = call->client, inputs = call->inputs,
                 done = std::move(done), token = state_->new_token()]() {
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
            if (!state->alive.load()) {
                return;
            }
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
    return true;
}

std::optional<CheckService::DeviceCall> CheckService::prepare_device_call(
    const CheckInputs& fields, const AppConfiguration& config,
    const std::optional<InputProblem>& problem) {
    State& s = *state_;
    if (!s.alive.load()) {
        return std::nullopt;
    }
    if (problem) {
        s.front_end->show_message(problem->message, problem->caption, MessageKind::warning);
        return std::nullopt;
    }
    CheckInputs inputs{normalize_device_address(fields.device_ip),
                       std::string(trim(fields.box_name)), std::string(trim(fields.pin))};
    std::shared_ptr<DocumentSource> client = client_for(inputs.device_ip, config, true);
    if (!client) {
        return std::nullopt;
    }
    return DeviceCall{std::move(inputs), std::move(client)};
}

bool CheckService::list_box(const CheckInputs& fields, const AppConfiguration& config,
                            std::function<void(const ListingResult&)> done) {
    auto call = prepare_device_call(
        fields, config, validate_check_inputs(fields, config.config.enforce_pin_validation));
    if (!call) {
        return false;
    }
    run_counted([state = state_, client = call->client, inputs = call->inputs,
                 done = std::move(done), token = state_->new_token()]() {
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
        } catch (const DeviceRefusal& e) {
            result.failure = listing_failure(e, inputs.box_name);
        } catch (const OperationStopped&) {
            return;
        } catch (const std::exception& e) {
            result.failure = failure_of(e);
        }
        state->dispatcher->post([state, result = std::move(result), done]() {
            if (state->alive.load()) {
                done(result);
            }
        });
    });
    return true;
}

void CheckService::run_counted(std::function<void()> body) {
    {
        std::lock_guard lock(state_->work_mutex);
        ++state_->workers;
    }
    threads_.start([state = state_, body = std::move(body)] {
        body();
        std::lock_guard lock(state->work_mutex);
        --state->workers;
        state->work_ended.notify_all();
    });
}

void CheckService::finish_current_files() {
    state_->finishing->request_stop();
}

bool CheckService::shutdown(std::chrono::milliseconds timeout) {
    // Only the first call waits: exit, then the window's and the service's destruction, must
    // not add their waits up.
    if (!state_->alive.exchange(false)) {
        return state_->wait_for_workers(std::chrono::milliseconds(0));
    }
    state_->running = false;
    state_->stop_all();
    return state_->wait_for_workers(timeout);
}

}  // namespace pellora
