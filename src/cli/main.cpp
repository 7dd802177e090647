// pellora-cli: checks, the automatic service, printer search and box registration without a
// window, over the same configuration file, credential store, log and core as the window.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/forget_command.h"
#include "cli/handoff_commands.h"
#include "cli/service_command.h"
#include "cli/setup_commands.h"
#include "cli/stop_requests.h"
#include "config/startup.h"
#include "i18n/translation_v2.h"
#include "support/background_threads.h"
#include "support/fs_util.h"
#include "support/platform/stop_signals.h"
#include "support/platform/system.h"
#include "support/platform/terminal.h"

namespace pellora {
namespace {

// Each command as the command line adds it; the one it names runs.
struct Commands {
    std::shared_ptr<CheckCommand> check;
    std::shared_ptr<FetchCommand> fetch;
    std::shared_ptr<WatchCommand> watch;
    std::shared_ptr<DiscoverCommand> discover;
    std::shared_ptr<RegisterCommand> reg;
    std::shared_ptr<HistoryCommand> history;
    std::shared_ptr<ListCommand> list;
    std::shared_ptr<VerifyCommand> verify;
    std::shared_ptr<SetupCommands> setup;
    std::shared_ptr<HandoffCommands> handoff;
    std::shared_ptr<ForgetCommand> forget;
    std::shared_ptr<HelpCommand> help;
    std::shared_ptr<ServiceCommand> service;
};

// Added in the order the help lists them.
Commands add_commands(CLI::App& app, CheckOptions& o) {
    Commands c;
    c.check = add_check_command(app, o);
    c.watch = add_watch_command(app, o);
    c.discover = add_discover_command(app, o);
    c.reg = add_register_command(app, o);
    c.history = add_history_command(app, o);
    c.fetch = add_fetch_command(app, o);
    c.list = add_list_command(app, o);
    c.verify = add_verify_command(app, o);
    c.setup = add_setup_commands(app);
    c.handoff = add_handoff_commands(app);
    c.forget = add_forget_command(app);
    c.service = add_service_command(app);
    c.help = add_help_command(app);
    return c;
}

// CLI11 lets exactly one command through; the others say nothing.
std::optional<int> run_command(const Commands& c, const Logger& logger) {
    std::optional<int> rc = run_handoff_command(*c.handoff, logger);
    if (!rc) {
        rc = run_setup_command(*c.setup, logger);
    }
    if (!rc) {
        rc = run_forget_command(*c.forget, logger);
    }
    if (!rc) {
        rc = run_check_command(*c.check, logger);
    }
    if (!rc) {
        rc = run_fetch_command(*c.fetch, logger);
    }
    if (!rc) {
        rc = run_watch_command(*c.watch, logger);
    }
    if (!rc) {
        rc = run_discover_command(*c.discover);
    }
    if (!rc) {
        rc = run_history_command(*c.history, logger);
    }
    if (!rc) {
        rc = run_list_command(*c.list, logger);
    }
    if (!rc) {
        rc = run_verify_command(*c.verify, logger);
    }
    if (!rc) {
        rc = run_register_command(*c.reg, logger);
    }
    if (!rc) {
        rc = run_service_command(*c.service, logger);
    }
    return rc;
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

    std::string config_dir;
    app.add_option("--config-dir", config_dir,
                   "Keep the configuration, history and log in this folder instead of the "
                   "user's own (a Windows service's folder)");

    const Commands commands = add_commands(app, o);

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

    if (!config_dir.empty()) {
        use_data_folder(utf8_to_path(config_dir));
    }
    if (const std::optional<int> rc = run_help_command(*commands.help)) {
        return *rc;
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
        rc = run_command(commands, logger).value_or(EXIT_USAGE);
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
