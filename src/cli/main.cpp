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
#include "cli/setup_commands.h"
#include "cli/watch_session.h"
#include "config/config.h"
#include "config/pin_protection.h"
#include "config/startup.h"
#include "discovery/printer_scanner.h"
#include "download/check_service.h"
#include "i18n/translation_v2.h"
#include "server/auth_token.h"
#include "support/background_threads.h"
#include "support/fs_util.h"
#include "support/platform/credential_store.h"
#include "support/platform/stop_signals.h"
#include "support/platform/system.h"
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
    return restored.pin;
}

Prepared prepare(const CheckOptions& o, const Logger& logger) {
    Prepared p{prepare_configuration(choose_config_path(), logger), {}, {}, {}};
    p.as_stored = p.prepared.config;
    AppConfiguration& config = p.prepared.config;
    // The overrides count for this run only; the PIN is looked up for the address and box used.
    if (!o.device.empty()) {
        config.connection.last_ip = o.device;
    }
    if (!o.box.empty()) {
        config.connection.last_box_name = o.box;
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

void print_saved(const SavedDocument& document, bool json) {
    if (!json) {
        std::cout << "Saved " << document.path << std::endl;
    }
}

nlohmann::ordered_json result_json(const CliFront& front) {
    nlohmann::ordered_json out;
    out["saved"] = nlohmann::ordered_json::array();
    for (const SavedDocument& d : front.saved) {
        nlohmann::ordered_json entry{{"name", d.name}, {"path", d.path}};
        if (!d.files.empty()) {
            entry["files"] = d.files;
        }
        out["saved"].push_back(std::move(entry));
    }
    out["failed"] = nlohmann::ordered_json::array();
    for (const FailedFile& f : front.failed) {
        nlohmann::ordered_json entry{{"name", f.name},
                                     {"kind", failure_kind_name(f.failure.kind)},
                                     {"reason", f.failure.text}};
        if (!f.failure.code.empty()) {
            entry["code"] = f.failure.code;
        }
        out["failed"].push_back(std::move(entry));
    }
    out["errors"] = front.errors;
    for (const std::string& m : front.messages) {
        out["errors"].push_back(m);
    }
    return out;
}

// The result: the list (or JSON), failures on standard error; the exit status.
int finish(const CliFront& front, bool json, const std::string& summary) {
    if (json) {
        std::cout << result_json(front).dump(2) << std::endl;
    } else {
        if (!summary.empty()) {
            std::cout << summary << std::endl;
        }
        for (const FailedFile& f : front.failed) {
            std::cerr << "Failed: " << failed_entry_text(f) << std::endl;
        }
        for (const std::string& e : front.errors) {
            std::cerr << e << std::endl;
        }
        for (const std::string& m : front.messages) {
            std::cerr << m << std::endl;
        }
    }
    const bool ok = front.failed.empty() && front.errors.empty() && front.messages.empty();
    return ok ? EXIT_OK : EXIT_FAILED;
}

// After the first signal: the running check writes its current file to the end and stops,
// unless a second signal or the grace time comes first.
void finish_current_file(CliFront& front, CheckService& service) {
    service.finish_current_files();
    if (!service.busy()) {
        return;
    }
    std::cerr << "Stopping after the file being written (again to stop at once)." << std::endl;
    const auto deadline = EventLoop::Clock::now() + FINISH_GRACE;
    front.loop.run_until(
        [&] {
            return !service.busy() || g_signals.load() > 1 || EventLoop::Clock::now() >= deadline;
        },
        std::chrono::seconds(1));
}

int run_check(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    CliFront front(!o.json && stderr_is_terminal());
    const SignalTarget wake_on_signal(front.loop);
    CheckService service(front.loop.dispatcher(), front, logger);
    front.service = &service;
    const auto started =
        service.start_check(p.inputs, CheckTrigger::command, p.prepared.config, p.folder);
    bool cut_short = false;
    if (started == CheckService::StartResult::started) {
        front.loop.run_until([&] { return front.checks_finished > 0 || stop_requested(); });
        cut_short = stop_requested();
        finish_current_file(front, service);
    }
    // Cut short before the check could end: what it left undone is not listed otherwise.
    const bool interrupted = stop_requested() && front.checks_finished == 0;
    // What is still running stops now and leaves no partial file behind.
    service.shutdown(std::chrono::seconds(5));
    if (interrupted) {
        front.errors.emplace_back("Interrupted.");
    }
    for (const SavedDocument& d : front.saved) {
        print_saved(d, o.json);
    }
    std::string summary;
    if (!front.saved.empty()) {
        summary = std::to_string(front.saved.size()) + " saved in " + p.folder;
    } else if (front.failed.empty() && front.errors.empty() && front.messages.empty()) {
        summary = "No new documents.";
    }
    const int status = finish(front, o.json, summary);
    return cut_short ? signal_exit_status() : status;
}

int run_watch(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    AppConfiguration& config = p.prepared.config;
    config.settings.http_auth_token =
        ensure_auth_token_exists(p.as_stored, *p.prepared.manager, logger);

    CliFront front(false);
    const SignalTarget wake_on_signal(front.loop);
    WatchSession watch(front, config, p.inputs, p.folder, logger);
    watch.hold_checks = [] { return stop_requested(); };
    std::size_t printed = 0;
    std::size_t failures_told = 0;
    std::size_t errors_told = 0;
    watch.after_check = [&] {
        for (; printed < front.saved.size(); ++printed) {
            print_saved(front.saved[printed], o.json);
        }
        // Said at once (the run may last for days); a JSON result keeps them, the plain output
        // does not need them again.
        for (; failures_told < front.failed.size(); ++failures_told) {
            std::cerr << "Failed: " << failed_entry_text(front.failed[failures_told]) << std::endl;
        }
        for (; errors_told < front.errors.size(); ++errors_told) {
            std::cerr << front.errors[errors_told] << std::endl;
        }
        if (!o.json) {
            front.failed.clear();
            front.errors.clear();
            failures_told = errors_told = 0;
        }
    };

    std::cerr << "Watching box '" << p.inputs.box_name << "' on " << p.inputs.device_ip
              << "; automatic checks download from PERSONAL boxes only." << std::endl;
    // The inputs were checked before the loop began; should they still be refused, the run
    // ends rather than idling with the service off.
    watch.start();
    front.loop.run_until([&] { return stop_requested() || watch.stopped_itself(); });

    watch.stop();
    finish_current_file(front, watch.service);
    watch.service.shutdown(std::chrono::seconds(5));
    for (; printed < front.saved.size(); ++printed) {
        print_saved(front.saved[printed], o.json);
    }
    if (o.json) {
        std::cout << result_json(front).dump(2) << std::endl;
    }
    return watch.stopped_itself() ? EXIT_FAILED : EXIT_OK;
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
    if (o.json) {
        nlohmann::ordered_json out{{"registered", outcome && outcome->ok},
                                   {"message", outcome ? outcome->message : ""},
                                   {"errors", front.messages}};
        std::cout << out.dump(2) << std::endl;
    } else if (outcome && outcome->ok) {
        std::cout << outcome->message << std::endl;
    } else {
        std::cerr << (outcome ? outcome->message
                              : (front.messages.empty() ? "Interrupted." : front.messages.back()))
                  << std::endl;
    }
    return outcome && outcome->ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace
}  // namespace pellora

int main(int argc, char** argv) {
    using namespace pellora;
    // First, before any thread starts: the signals go to a watcher thread of their own.
    watch_stop_signals(on_stop_signal);
    CLI::App app{"Pellora on the command line: fetch scanned documents from a printer's scan box"};
    app.set_version_flag("--version", std::string("pellora-cli ") + PELLORA_VERSION);
    app.require_subcommand(1);
    app.fallthrough();  // -v also after the command
    CheckOptions o;
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Log on standard error as the program works");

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
    const std::shared_ptr<SetupCommands> setup = add_setup_commands(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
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
        if (const std::optional<int> setup_rc = run_setup_command(*setup, logger)) {
            rc = *setup_rc;
        } else if (*check) {
            rc = run_check(o, logger);
        } else if (*watch) {
            rc = run_watch(o, logger);
        } else if (*discover) {
            rc = run_discover(o.json);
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
