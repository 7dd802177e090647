// pellora-cli: checks, the automatic service, printer search and box registration without a
// window, over the same configuration file, credential store, log and core as the window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli_front.h"
#include "cli/forget_command.h"
#include "cli/handoff_commands.h"
#include "cli/setup_commands.h"
#include "cli/terminal.h"
#include "cli/watch_session.h"
#include "config/app_config.h"
#include "config/config.h"
#include "config/pin_protection.h"
#include "config/startup.h"
#include "device/hp_device_api.h"
#include "discovery/printer_scanner.h"
#include "download/check_service.h"
#include "download/history.h"
#include "download/name_template.h"
#include "i18n/translation_v2.h"
#include "server/auth_token.h"
#include "support/background_threads.h"
#include "support/fs_util.h"
#include "support/platform/credential_store.h"
#include "support/platform/stop_signals.h"
#include "support/platform/system.h"
#include "support/platform/terminal.h"
#include "support/stop_token.h"
#include "support/utils.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// 0 until SIGINT or SIGTERM, 1 after the first (the file being written is finished), 2 once a
// later one asks to stop at once.
std::atomic<int> g_signals{0};
// The first signal and when it came, on the steady clock: the same signal again within a few
// milliseconds is a copy of it (`timeout` and shells send it to the process and to its group),
// not a second request; anything later, or the other signal, is.
std::atomic<int> g_first_signal{0};
std::atomic<std::int64_t> g_first_signal_ms{0};
constexpr std::int64_t COPY_WITHIN_MS = 50;

// How long the first signal's wind-down may take before everything is stopped anyway.
constexpr auto FINISH_GRACE = std::chrono::seconds(60);

// What a signal reaches besides the counter: the running command's loop, which sleeps until
// it is woken, and a running printer search.
struct SignalTargets {
    std::mutex mutex;
    std::weak_ptr<QueueDispatcher> loop;
    std::weak_ptr<StopToken> search;
};
SignalTargets g_targets;

void on_stop_signal(int number) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    int expected = 0;
    if (g_signals.compare_exchange_strong(expected, 1)) {
        g_first_signal_ms.store(now);
        g_first_signal.store(number);
    } else if (number != g_first_signal.load() || now - g_first_signal_ms.load() > COPY_WITHIN_MS) {
        g_signals.store(2);
    }
    std::lock_guard lock(g_targets.mutex);
    if (const auto loop = g_targets.loop.lock()) {
        loop->wake();
    }
    if (const auto search = g_targets.search.lock()) {
        search->request_stop();
    }
}

// The loop (or search) a signal wakes while this lives.
class SignalTarget {
  public:
    explicit SignalTarget(const EventLoop& loop) {
        std::lock_guard lock(g_targets.mutex);
        g_targets.loop = loop.dispatcher();
    }
    explicit SignalTarget(const StopTokenPtr& search) {
        std::lock_guard lock(g_targets.mutex);
        g_targets.search = search;
    }
    ~SignalTarget() {
        std::lock_guard lock(g_targets.mutex);
        g_targets.loop.reset();
        g_targets.search.reset();
    }
    SignalTarget(const SignalTarget&) = delete;
    SignalTarget& operator=(const SignalTarget&) = delete;
};

bool stop_requested() {
    return g_signals.load() > 0;
}

// A command cut short by a signal ends as the shell reports a process ended by it: 128 + its
// number (130 for SIGINT, 143 for SIGTERM).
int signal_exit_status() {
    return 128 + g_first_signal.load();
}

// What a check needs, from the configuration with the command line's overrides.
struct CheckOptions {
    std::string device;
    std::string box;
    std::string folder;
    bool pin_stdin = false;
    bool json = false;
    bool quiet = false;
};

struct Prepared {
    PreparedConfiguration prepared;  // with this run's options applied
    // The configuration as the file holds it: what a command may save, so that its one-off
    // options never reach the file.
    AppConfiguration as_stored;
    CheckInputs inputs;
    std::string folder;
};

// A usage error: one line on standard error, exit status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string read_pin(const CheckOptions& o, const AppConfiguration& config, const Logger& logger) {
    if (o.pin_stdin) {
        std::string pin;
        std::getline(std::cin, pin);
        return std::string(trim(pin));
    }
    // An environment variable, never an argument: arguments show in every process listing.
    if (const auto env = get_env("PELLORA_PIN")) {
        return *env;
    }
    std::unique_ptr<CredentialStore> store = make_system_credential_store();
    const PinRestoreResult restored = restore_pin(config, *store, logger);
    if (restored.store_error) {
        // Said without -v: without it the check fails for a reason the user cannot see.
        std::cerr << "pellora-cli: the credential store cannot be read: " << *restored.store_error
                  << " (give the PIN with --pin-stdin or PELLORA_PIN)" << std::endl;
    }
    return restored.pin;
}

Prepared prepare(const CheckOptions& o, const Logger& logger) {
    const std::string config_path = choose_config_path();
    // The window starts with defaults on a broken file; a command would then act on settings
    // the user did not give, so it stops and says where the file is wrong.
    if (const auto problem = configuration_file_error(config_path)) {
        throw UsageError(*problem);
    }
    Prepared p{prepare_configuration(config_path, logger), {}, {}, {}};
    p.as_stored = p.prepared.config;
    AppConfiguration& config = p.prepared.config;
    // The overrides count for this run only; the PIN is looked up for the address and box used.
    if (!o.device.empty()) {
        config.connection.last_ip = normalize_device_address(o.device);
    }
    if (!o.box.empty()) {
        config.connection.last_box_name = o.box;
    }
    if (const auto problems = template_problems(config.settings); !problems.empty()) {
        throw UsageError(join(problems, " "));
    }
    p.folder = p.prepared.download_folder;
    if (!o.folder.empty()) {
        std::error_code ec;
        if (fs::exists(utf8_to_path(o.folder), ec) &&
            !fs::is_directory(utf8_to_path(o.folder), ec)) {
            throw UsageError("--folder names a file, not a folder: " + o.folder);
        }
        fs::create_directories(utf8_to_path(o.folder), ec);
        if (!fs::is_directory(utf8_to_path(o.folder), ec)) {
            throw UsageError("Download folder cannot be created: " + o.folder);
        }
        p.folder = path_to_utf8(fs::absolute(utf8_to_path(o.folder)));
    }
    p.inputs = CheckInputs{config.connection.last_ip, config.connection.last_box_name,
                           read_pin(o, config, logger)};
    if (const auto problem =
            validate_check_inputs(p.inputs, config.config.enforce_pin_validation)) {
        throw UsageError(problem->message);
    }
    return p;
}

// A failure's text and, where the command line has its own remedy, what to do.
std::string with_remedy(const Failure& failure) {
    if (failure.kind == FailureKind::device && (failure.code == "2010" || failure.code == "2011")) {
        return failure.text +
               " Give the PIN with --pin-stdin or PELLORA_PIN, or store it with 'pellora-cli pin "
               "set'.";
    }
    if (failure.kind == FailureKind::certificate_changed) {
        return failure.text +
               " If the device's certificate was replaced on purpose, trust the new one with "
               "'pellora-cli trust --device ADDRESS'.";
    }
    return failure.text;
}

nlohmann::ordered_json saved_json(const SavedDocument& d) {
    nlohmann::ordered_json entry{{"name", d.name}, {"path", d.path}};
    if (!d.files.empty()) {
        entry["files"] = d.files;
    }
    return entry;
}

nlohmann::ordered_json failure_json(const std::string& name, const Failure& failure) {
    nlohmann::ordered_json entry;
    if (!name.empty()) {
        entry["name"] = name;
    }
    entry["kind"] = failure_kind_name(failure.kind);
    if (!failure.code.empty()) {
        entry["code"] = failure.code;
    }
    entry["reason"] = failure.text;
    return entry;
}

nlohmann::ordered_json result_json(const CliFront& front) {
    nlohmann::ordered_json out;
    out["saved"] = nlohmann::ordered_json::array();
    for (const SavedDocument& d : front.saved) {
        out["saved"].push_back(saved_json(d));
    }
    out["failed"] = nlohmann::ordered_json::array();
    for (const FailedFile& f : front.failed) {
        out["failed"].push_back(failure_json(f.name, f.failure));
    }
    out["handoffs"] = nlohmann::ordered_json::array();
    for (const HandoffResult& h : front.handoffs) {
        out["handoffs"].push_back(handoff_json(h));
    }
    out["errors"] = front.errors;
    for (const std::string& m : front.messages) {
        out["errors"].push_back(m);
    }
    return out;
}

// The plain output of checks as they go: each saved document on standard output, each failure
// and message on standard error, at once.
void show_as_it_happens(CliFront& front, const Terminal& term) {
    front.on_saved = [&term](int, const SavedDocument& d) { term.result("Saved " + d.path); };
    front.on_failed = [&term](int, const FailedFile& f) {
        // A document left out (not tried) is no failure of its own.
        term.failure((f.failure.kind == FailureKind::skipped ? "Not downloaded: " : "Failed: ") +
                     failed_entry_text(f));
    };
    front.on_message = [&term](const std::string& text) { term.failure(text); };
    front.on_report = [&term](const CheckReport& report) {
        for (const HandoffResult& h : report.handoffs) {
            if (h.outcome == HandoffResult::Outcome::failed) {
                term.failure(handoff_line(h));
            } else {
                term.note(handoff_line(h));
            }
        }
        if (report.failure && !refused_as_busy(report)) {
            term.failure(with_remedy(*report.failure));
        }
    };
}

bool all_went_well(const CliFront& front) {
    return front.failed.empty() && front.errors.empty() && front.messages.empty() &&
           std::none_of(front.handoffs.begin(), front.handoffs.end(), [](const HandoffResult& h) {
               return h.outcome == HandoffResult::Outcome::failed;
           });
}

// After the first signal: the running check writes its current file to the end and stops,
// unless a second signal or the grace time comes first.
void finish_current_file(CliFront& front, CheckService& service, const Terminal& term) {
    service.finish_current_files();
    if (!service.busy()) {
        return;
    }
    term.note("Stopping after the file being written (again to stop at once).");
    const auto deadline = EventLoop::Clock::now() + FINISH_GRACE;
    front.loop.run_until(
        [&] {
            return !service.busy() || g_signals.load() > 1 || EventLoop::Clock::now() >= deadline;
        },
        std::chrono::seconds(1));
}

int run_check(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    const Terminal term(terminal_style(o.quiet, false, o.json));
    CliFront front(term.style().progress);
    if (!o.json) {
        show_as_it_happens(front, term);
    }
    const SignalTarget wake_on_signal(front.loop);
    CheckService service(front.loop.dispatcher(), front, logger);
    front.service = &service;
    const auto started =
        service.start_check(p.inputs, CheckTrigger::command, p.prepared.config, p.folder);
    bool cut_short = false;
    if (started == CheckService::StartResult::started) {
        front.loop.run_until([&] { return front.checks_finished > 0 || stop_requested(); });
        cut_short = stop_requested();
        finish_current_file(front, service, term);
    }
    // Cut short before the check could end: what it left undone is not listed otherwise.
    const bool interrupted = stop_requested() && front.checks_finished == 0;
    // What is still running stops now and leaves no partial file behind.
    service.shutdown(std::chrono::seconds(5));
    if (interrupted) {
        front.errors.emplace_back("Interrupted.");
    }
    if (o.json) {
        std::cout << result_json(front).dump(2) << std::endl;
    } else {
        if (interrupted) {
            term.failure("Interrupted.");
        }
        if (!front.saved.empty()) {
            term.summary(std::to_string(front.saved.size()) + " saved in " + p.folder);
        } else if (all_went_well(front)) {
            term.summary("No new documents.");
        }
    }
    if (cut_short) {
        return signal_exit_status();
    }
    return all_went_well(front) ? EXIT_OK : EXIT_FAILED;
}

// What a watch runs with, said once at its start.
std::string watching_line(const CheckInputs& inputs, const AppConfiguration& config,
                          const NotificationServerControl& control) {
    std::string line = "Watching box '" + inputs.box_name + "' on " + inputs.device_ip +
                       ": a check every " +
                       std::to_string(config.settings.auto_download_interval_minutes) + " min";
    if (control.is_running()) {
        line += " and on scan notifications (" + config.config.http_server_protocol + " port " +
                std::to_string(config.settings.http_server_port) + ")";
    } else if (notification_server_enabled(config)) {
        line += "; scan notifications are off: the server did not start (see above)";
    } else {
        line += "; scan notifications are off (settings.enable_scan_notification_server)";
    }
    return line + ". Automatic checks download from PERSONAL boxes only.";
}

nlohmann::ordered_json watching_json(const CheckInputs& inputs, const AppConfiguration& config,
                                     const NotificationServerControl& control) {
    nlohmann::ordered_json notifications{{"on", control.is_running()}};
    if (control.is_running()) {
        notifications["protocol"] = config.config.http_server_protocol;
        notifications["port"] = config.settings.http_server_port;
    } else {
        notifications["reason"] =
            notification_server_enabled(config) ? "server_not_started" : "switched_off";
    }
    return {{"event", "watching"},
            {"time", utc_timestamp()},
            {"device", inputs.device_ip},
            {"box", inputs.box_name},
            {"interval_minutes", config.settings.auto_download_interval_minutes},
            {"notifications", std::move(notifications)}};
}

// `watch --json`: one object per line as each thing happens.
void report_events(CliFront& front, const Terminal& term) {
    const auto stamped = [](const char* event) {
        return nlohmann::ordered_json{{"event", event}, {"time", utc_timestamp()}};
    };
    front.on_saved = [&term, stamped](int check, const SavedDocument& d) {
        nlohmann::ordered_json e = stamped("saved");
        e["check"] = check;
        e.update(saved_json(d));
        term.event(e);
    };
    front.on_failed = [&term, stamped](int check, const FailedFile& f) {
        nlohmann::ordered_json e = stamped("failed");
        e["check"] = check;
        e.update(failure_json(f.name, f.failure));
        term.event(e);
    };
    front.on_message = [&term, stamped](const std::string& text) {
        nlohmann::ordered_json e = stamped("message");
        e["text"] = text;
        term.event(e);
    };
    front.on_report = [&term, stamped](const CheckReport& report) {
        if (refused_as_busy(report)) {
            return;
        }
        for (const HandoffResult& h : report.handoffs) {
            nlohmann::ordered_json e = stamped("handoff");
            e["check"] = report.check;
            e.update(handoff_json(h));
            term.event(e);
        }
        nlohmann::ordered_json e = stamped("check_ended");
        e["check"] = report.check;
        e["trigger"] = check_trigger_name(report.trigger);
        e["box"] = report.box;
        e["status"] = check_status_name(report.status);
        e["saved"] = report.saved.size();
        e["failed"] = report.failed.size();
        if (report.failure) {
            e["error"] = failure_json("", *report.failure);
        }
        term.event(e);
    };
}

int run_watch(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    AppConfiguration& config = p.prepared.config;
    config.settings.http_auth_token =
        ensure_auth_token_exists(p.as_stored, *p.prepared.manager, logger);

    // Days of output: each line on standard error says when.
    const Terminal term(terminal_style(o.quiet, true, true));
    CliFront front(false);
    if (o.json) {
        report_events(front, term);
    } else {
        show_as_it_happens(front, term);
    }
    const SignalTarget wake_on_signal(front.loop);
    WatchSession watch(front, config, p.inputs, p.folder, logger);
    watch.hold_checks = [] { return stop_requested(); };
    // A run of days keeps nothing it has already said.
    watch.after_check = [&front] {
        front.saved.clear();
        front.failed.clear();
        front.errors.clear();
        front.messages.clear();
    };

    // The inputs were checked before the loop began; should they still be refused, the run
    // ends rather than idling with the service off.
    watch.start();
    if (o.json) {
        term.event(watching_json(p.inputs, config, watch.control));
    } else {
        term.note(watching_line(p.inputs, config, watch.control));
    }
    front.loop.run_until([&] { return stop_requested() || watch.stopped_itself(); });

    watch.stop();
    finish_current_file(front, watch.service, term);
    watch.service.shutdown(std::chrono::seconds(5));
    const int status = watch.stopped_itself() ? EXIT_FAILED : EXIT_OK;
    if (o.json) {
        nlohmann::ordered_json e{{"event", "stopped"}, {"time", utc_timestamp()}};
        e["status"] = status;
        term.event(e);
    } else if (watch.stopped_itself()) {
        term.failure("Stopped: the check's inputs were refused.");
    }
    return status;
}

int run_discover(bool json) {
    const StopTokenPtr stop = std::make_shared<StopToken>();
    std::vector<PrinterRecord> printers;
    // The plain form shows each printer as soon as it is validated; JSON is one document.
    std::set<std::string> shown;
    const PrinterFound show_new = [&](const std::vector<PrinterRecord>& so_far) {
        for (const PrinterRecord& r : so_far) {
            if (shown.insert(r.ip).second) {
                std::cout << printer_row_text(r) << std::endl;
            }
        }
    };
    {
        // A signal ends the search within one receive wait.
        const SignalTarget stop_on_signal(stop);
        if (!stop_requested()) {
            const StopScope scope(stop);
            printers = run_printer_search(json ? PrinterFound{} : show_new);
        }
    }
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const PrinterRecord& r : printers) {
            out.push_back({{"name", r.name},
                           {"ip", r.ip},
                           {"hostname", r.hostname},
                           {"location", r.location}});
        }
        std::cout << out.dump(2) << std::endl;
    } else if (printers.empty()) {
        std::cerr << _("No devices found.") << std::endl;
    }
    return EXIT_OK;
}

int run_register(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    CliFront front(false);
    const SignalTarget wake_on_signal(front.loop);
    CheckService service(front.loop.dispatcher(), front, logger);
    std::optional<RegistrationResult> outcome;
    if (service.register_box(p.inputs, p.prepared.config,
                             [&](const RegistrationResult& r) { outcome = r; })) {
        front.loop.run_until([&] { return outcome.has_value() || stop_requested(); });
    }
    service.shutdown(std::chrono::seconds(5));
    bool saved = true;
    if (outcome && outcome->ok) {
        // As the window does: the new box becomes the configured one, with its PIN stored by
        // the configured method. Nothing else of this run's options reaches the file.
        AppConfiguration& stored = p.as_stored;
        const CheckInputs& r = outcome->registered;
        stored.connection.last_ip = r.device_ip;
        stored.connection.last_box_name = r.box_name;
        std::unique_ptr<CredentialStore> store = make_system_credential_store();
        store_pin(stored, r.device_ip, r.box_name, r.pin, *store, logger);
        saved = p.prepared.manager->save_config(stored);
        if (!saved) {
            front.messages.emplace_back("The new box could not be saved in the configuration: " +
                                        p.prepared.manager->config_path());
        }
    }
    if (o.json) {
        nlohmann::ordered_json out{{"registered", outcome && outcome->ok},
                                   {"message", outcome ? outcome->message : ""},
                                   {"errors", front.messages}};
        std::cout << out.dump(2) << std::endl;
    } else if (outcome && outcome->ok) {
        std::cout << outcome->message << std::endl;
        if (!saved) {
            std::cerr << front.messages.back() << std::endl;
        }
    } else {
        std::cerr << (outcome ? outcome->message
                              : (front.messages.empty() ? "Interrupted." : front.messages.back()))
                  << std::endl;
    }
    return outcome && outcome->ok && saved ? EXIT_OK : EXIT_FAILED;
}

struct HistoryOptions {
    std::string since;  // YYYY-MM-DD or a full UTC time
    std::string box;
    bool failed = false;
};

int run_history(const HistoryOptions& h, bool json, const Logger& logger) {
    HistoryFilter filter;
    if (!h.since.empty()) {
        filter.since_utc = history_since(h.since);
        if (!filter.since_utc) {
            throw UsageError("--since takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not '" + h.since +
                             "'");
        }
    }
    if (!h.box.empty()) {
        filter.box = h.box;
    }
    filter.failed_only = h.failed;
    const fs::path file = history_file();
    std::string error;
    const std::unique_ptr<History> history = History::read(file, logger, error);
    if (!error.empty()) {
        throw std::runtime_error("the download history " + path_to_utf8(file) +
                                 " cannot be read: " + error);
    }
    const std::vector<HistoryEntry> entries =
        history ? history->query(filter) : std::vector<HistoryEntry>{};
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const HistoryEntry& e : entries) {
            nlohmann::ordered_json item = history_entry_json(e);
            nlohmann::ordered_json handoffs = nlohmann::ordered_json::array();
            for (const HandoffRecord& h : history->handoffs_of(e.id)) {
                handoffs.push_back({{"action", h.action},
                                    {"path", h.path},
                                    {"outcome", h.outcome},
                                    {"attempts", h.attempts},
                                    {"text", h.text},
                                    {"detail", h.detail}});
            }
            item["handoffs"] = std::move(handoffs);
            out.push_back(std::move(item));
        }
        std::cout << out.dump(2) << std::endl;
        return EXIT_OK;
    }
    if (!history) {
        std::cerr << "No download history yet." << std::endl;
        return EXIT_OK;
    }
    for (const HistoryEntry& e : entries) {
        std::string line =
            e.time_utc + "  " + history_outcome_name(e.outcome) + "  " + e.box + "  " + e.file_name;
        if (e.outcome == HistoryOutcome::saved && !e.paths.empty()) {
            line += "  -> " + e.paths.front();
        } else if (!e.failure_text.empty()) {
            line += "  (" + e.failure_text.substr(0, e.failure_text.find('\n')) + ")";
        }
        std::cout << line << std::endl;
    }
    return EXIT_OK;
}

int run_list(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    CliFront front(false);
    const SignalTarget wake_on_signal(front.loop);
    CheckService service(front.loop.dispatcher(), front, logger);
    std::optional<ListingResult> listing;
    if (service.list_box(p.inputs, p.prepared.config,
                         [&](const ListingResult& r) { listing = r; })) {
        front.loop.run_until([&] { return listing.has_value() || stop_requested(); });
    }
    service.shutdown(std::chrono::seconds(5));
    const Terminal term(terminal_style(o.quiet, false, o.json));
    if (o.json) {
        nlohmann::ordered_json out{{"box", p.inputs.box_name}};
        out["box_type"] = listing ? listing->box_type : "";
        out["documents"] = nlohmann::ordered_json::array();
        if (listing) {
            for (const std::string& name : listing->names) {
                out["documents"].push_back({{"name", name}});
            }
        }
        out["errors"] = front.messages;
        if (listing && listing->failure) {
            out["errors"].push_back(listing->failure->text);
        } else if (!listing && front.messages.empty()) {
            out["errors"].push_back("Interrupted.");
        }
        std::cout << out.dump(2) << std::endl;
    } else if (listing && listing->ok) {
        for (const std::string& name : listing->names) {
            term.result(name);
        }
        if (listing->names.empty()) {
            term.summary("No documents waiting.");
        }
    } else if (listing && listing->failure) {
        term.failure(with_remedy(*listing->failure));
    } else {
        term.failure(front.messages.empty() ? "Interrupted." : front.messages.back());
    }
    return listing && listing->ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace
}  // namespace pellora

int main(int argc, char** argv) {
    using namespace pellora;
    // First, before any thread starts: the signals go to a watcher thread of their own.
    watch_stop_signals(on_stop_signal);
    use_utf8_console_output();
    CLI::App app{"Pellora on the command line: fetch scanned documents from a printer's scan box"};
    app.set_version_flag("--version", std::string("pellora-cli ") + PELLORA_VERSION);
    app.require_subcommand(1);
    app.fallthrough();  // -v also after the command
    CheckOptions o;
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Log on standard error as the program works");
    app.add_flag("-q,--quiet", o.quiet,
                 "Print only results: no progress, notes or summary (errors still show)");

    const auto add_inputs = [&](CLI::App* cmd, bool folder) {
        cmd->add_option("--device", o.device,
                        "Device address (IP or host name), else the configured one");
        cmd->add_option("--box", o.box, "Scan box name, else the configured one");
        if (folder) {
            cmd->add_option("--folder", o.folder, "Download folder, else the configured one");
        }
        cmd->add_flag("--pin-stdin", o.pin_stdin,
                      "Read the PIN from the first line of standard input (else PELLORA_PIN, else "
                      "the credential store)");
        cmd->add_flag("--json", o.json, "Print a machine-readable result");
    };
    CLI::App* check = app.add_subcommand("check", "Download the box's new documents once");
    add_inputs(check, true);
    CLI::App* watch = app.add_subcommand(
        "watch", "Check periodically and on scan notifications until interrupted");
    add_inputs(watch, true);
    CLI::App* discover = app.add_subcommand("discover", "Search the local network for printers");
    discover->add_flag("--json", o.json, "Print a machine-readable result");
    CLI::App* reg = app.add_subcommand("register", "Create a scan box on the device");
    add_inputs(reg, false);
    HistoryOptions history_options;
    CLI::App* history_cmd =
        app.add_subcommand("history", "Show the documents handled so far, newest first");
    history_cmd->add_option("--since", history_options.since,
                            "Only from this day (YYYY-MM-DD) or UTC time on");
    history_cmd->add_option("--box", history_options.box, "Only this scan box");
    history_cmd->add_flag("--failed", history_options.failed, "Only documents that failed");
    history_cmd->add_flag("--json", o.json, "Print a machine-readable result");
    CLI::App* list = app.add_subcommand(
        "list", "Show the documents waiting in the box without downloading them");
    add_inputs(list, false);
    const std::shared_ptr<SetupCommands> setup = add_setup_commands(app);
    const std::shared_ptr<HandoffCommands> handoff = add_handoff_commands(app);
    const std::shared_ptr<ForgetCommand> forget = add_forget_command(app);
    CLI::App* help = app.add_subcommand("help", "Show the help of pellora-cli or of one command");
    std::string help_topic;
    help->add_option("command", help_topic, "The command to explain");

    // CLI11 takes them as argv; the strings live until the program ends.
    std::vector<std::string> arguments = utf8_arguments(argc, argv);
    std::vector<char*> argument_pointers;
    for (std::string& a : arguments) {
        argument_pointers.push_back(a.data());
    }
    try {
        app.parse(static_cast<int>(argument_pointers.size()), argument_pointers.data());
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
    }

    if (*help) {
        // The formatter directly: app.help() would explain the parsed "help" command itself.
        if (help_topic.empty()) {
            std::cout << app.get_formatter()->make_help(&app, "pellora-cli",
                                                        CLI::AppFormatMode::Normal);
            return EXIT_OK;
        }
        const CLI::App* topic = nullptr;
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == help_topic) {
                topic = sub;
            }
        }
        if (topic == nullptr || topic == help) {
            std::cerr << "pellora-cli: no command '" << help_topic
                      << "'; 'pellora-cli help' lists them" << std::endl;
            return EXIT_USAGE;
        }
        std::cout << topic->get_formatter()->make_help(topic, "pellora-cli " + help_topic,
                                                       CLI::AppFormatMode::Normal);
        return EXIT_OK;
    }

    // The run's own warnings and errors are printed once, as the command's result; the console
    // log adds them with their details with --verbose.
    const Logger logger = pre_load_cli_logging(verbose ? "INFO" : "CRITICAL");
    try {
        init_locale(read_language_preference(choose_config_path()));
    } catch (const std::exception&) {
        init_locale(std::nullopt);
    }
    int rc = EXIT_OK;
    try {
        if (const std::optional<int> handoff_rc = run_handoff_command(*handoff, logger)) {
            rc = *handoff_rc;
        } else if (const std::optional<int> setup_rc = run_setup_command(*setup, logger)) {
            rc = *setup_rc;
        } else if (const std::optional<int> forget_rc = run_forget_command(*forget, logger)) {
            rc = *forget_rc;
        } else if (*check) {
            rc = run_check(o, logger);
        } else if (*watch) {
            rc = run_watch(o, logger);
        } else if (*discover) {
            rc = run_discover(o.json);
        } else if (*history_cmd) {
            rc = run_history(history_options, o.json, logger);
        } else if (*list) {
            rc = run_list(o, logger);
        } else {
            rc = run_register(o, logger);
        }
    } catch (const UsageError& e) {
        std::cerr << "pellora-cli: " << e.what() << std::endl;
        rc = EXIT_USAGE;
    } catch (const std::exception& e) {
        std::cerr << "pellora-cli: " << e.what() << std::endl;
        rc = EXIT_FAILED;
    }
    // The checks' threads have finished their work; joined here, they have also released what
    // they held (their TLS sessions) before the process ends.
    background_threads().wait_for(std::chrono::seconds(2));
    return rc;
}
