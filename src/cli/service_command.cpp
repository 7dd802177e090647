/*
 * Installs, removes, reports on and runs the watch as a Windows service. run_service_command picks
 * one handler by the parsed subcommand, after turning away systems without a Windows service
 * manager. install prepares the account and its folder, then registers a command line with the
 * service manager. run is the other end of it: it hands over one function that does the watch and
 * one that requests a stop. Errors inside the watch go to the log, while a UsageError from install
 * or run reaches main, which prints it.
 */
#include "cli/service_command.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/stop_requests.h"
#include "config/app_config.h"
#include "config/startup.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/service.h"
#include "support/platform/system.h"
#include "support/platform/terminal.h"

namespace pellora {

struct ServiceCommand {
    CLI::App* service = nullptr;
    CLI::App* install = nullptr;
    CLI::App* uninstall = nullptr;
    CLI::App* status = nullptr;
    CLI::App* run = nullptr;
    // Empty selects the LocalService account and a folder prepared for it; a name selects that
    // user's account, for which install asks the password.
    std::string user;
};

namespace {

namespace fs = std::filesystem;

constexpr const char* DESCRIPTION =
    "Downloads scanned documents from the printer's scan box into a folder (pellora-cli watch).";

// How long an uninstall waits for a running service to finish its file and stop.
constexpr auto STOP_WAIT = std::chrono::seconds(90);

// The service's own configuration keeps its PIN encrypted in the file, in a folder only the
// service and the administrators may read: the service's account has no credential store the
// administrator could write to.
void keep_pin_in_configuration(const Logger& logger) {
    // The path follows the data folder in force, so use_data_folder must have been called before,
    // or the configuration of the user running the install would be changed.
    const std::string path = choose_config_path();
    if (const auto problem = configuration_file_error(path)) {
        throw UsageError(*problem);
    }
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, logger, path);
    AppConfiguration config = manager.load_config();
    // An update over an existing installation ends here without rewriting the file.
    if (config.config.pin_storage_method == "config") {
        return;
    }
    config.config.pin_storage_method = "config";
    if (!manager.save_config(config)) {
        throw std::runtime_error(
            tr("the service's configuration could not be written to {}", path));
    }
}

// A local account's name as the service manager wants it.
std::string qualified_account(const std::string& user) {
    // The name scan becomes .\scan, while OFFICE\scan and scan@office already say where the
    // account belongs and pass unchanged.
    if (user.find('\\') != std::string::npos || user.find('@') != std::string::npos) {
        return user;
    }
    return ".\\" + user;
}

int install(const ServiceCommand& c, const Logger& logger) {
    ServiceDefinition d;
    d.name = SERVICE_NAME;
    d.display_name = "Pellora";
    d.description = DESCRIPTION;
    std::optional<fs::path> folder = chosen_data_folder();
    if (c.user.empty()) {
        // Without --config-dir the shared folder is chosen and made this process's data folder
        // too; with it, main has already done so. Either way the configuration written below lands
        // in the service's folder.
        if (!folder) {
            folder = shared_data_folder(Config::APP_NAME);
            use_data_folder(*folder);
        }
        give_folder_to_service(*folder, SERVICE_NAME);
        keep_pin_in_configuration(logger);
    } else {
        d.account = qualified_account(c.user);
        // Read here, never an option: an option's value shows in process listings and stays
        // in the shell's history.
        const std::optional<std::string> password =
            read_line_unechoed(tr("Password of {}: ", d.account));
        if (!password) {
            throw UsageError(tr("no password was given for {}", d.account));
        }
        d.password = *password;
    }
    // folder is empty only for --user without --config-dir; the service then works with that
    // user's own configuration, as the closing message says.
    d.command_line = service_command_line(executable_path(), folder);
    ServiceInstalled installed;
    try {
        installed = install_service(d);
    } catch (...) {
        std::fill(d.password.begin(), d.password.end(), '\0');
        throw;
    }
    std::fill(d.password.begin(), d.password.end(), '\0');
    // A warning does not undo the installation: the command goes on and still returns EXIT_OK.
    if (!installed.warning.empty()) {
        std::cerr << "pellora-cli: " << tr("warning: {}", installed.warning) << std::endl;
    }
    const std::string account = d.account.empty() ? "LocalService" : d.account;
    std::cout << (installed.created ? tr("Installed the service {}: it starts with Windows, as {}.",
                                         SERVICE_NAME, account)
                                    : tr("Updated the service {}: it starts with Windows, as {}.",
                                         SERVICE_NAME, account))
              << "\n";
    if (folder) {
        const std::string f = path_to_utf8(*folder);
        std::cout << tr("Its configuration, history and log are in {} (readable by the service "
                        "and the administrators only). Set it up with",
                        f)
                  << "\n"
                  << "  pellora-cli --config-dir \"" << f << "\" config set ...   and   pin set\n";
    } else {
        std::cout << _("It uses that user's configuration and credential store.") << "\n";
    }
    std::cout << tr("Start it now with: sc start {}", SERVICE_NAME) << std::endl;
    return EXIT_OK;
}

int uninstall() {
    // Removing a service that is not there counts as done, so a script can repeat the uninstall;
    // status, by contrast, fails for a missing service.
    if (!uninstall_service(SERVICE_NAME, STOP_WAIT)) {
        std::cout << tr("The service {} was not installed.", SERVICE_NAME) << std::endl;
        return EXIT_OK;
    }
    std::cout << tr("Removed the service {}; its configuration folder is left as it was.",
                    SERVICE_NAME)
              << std::endl;
    return EXIT_OK;
}

// The exit status tells only whether the service is installed: a stopped one also gives EXIT_OK,
// and its state has to be read from the text.
int status() {
    const ServiceState s = query_service(SERVICE_NAME);
    if (!s.installed) {
        std::cout << tr("The service {} is not installed.", SERVICE_NAME) << std::endl;
        return EXIT_FAILED;
    }
    std::cout << "Service " << SERVICE_NAME << ": " << s.state;
    if (s.process_id != 0) {
        std::cout << " (process " << s.process_id << ")";
    }
    std::cout << "\nStarts: " << (s.automatic ? "with Windows" : "when started")
              << "\nAccount: " << s.account << "\nCommand: " << s.command_line << "\n";
    if (s.state == "stopped") {
        std::cout << "Last exit status: " << s.last_exit << "\n";
    }
    std::cout << std::flush;
    return EXIT_OK;
}

int run(const Logger& logger) {
    const auto work = [&logger] {
        logger->info("Running as the Windows service {} under the account {}", SERVICE_NAME,
                     account_name());
        // A UsageError is caught first so that it ends as EXIT_USAGE and other exceptions as
        // EXIT_FAILED, the same split main makes.
        try {
            CheckOptions o;
            o.quiet = true;
            return run_watch_until_stopped(o, logger);
        } catch (const UsageError& e) {
            // Nobody sees standard error here: the log says why the service stopped.
            logger->error("The service stops: {}", e.what());
            return EXIT_USAGE;
        } catch (const std::exception& e) {
            logger->error("The service stops: {}", e.what());
            return EXIT_FAILED;
        }
    };
    // The same request a Ctrl+C makes: the file being written is finished, then the watch ends.
    const auto stop = [] { on_stop_signal(SIGTERM); };
    const std::optional<int> rc = run_as_service(SERVICE_NAME, work, stop);
    // No value means the service manager did not start this process, so there is no status of a
    // watch to return.
    if (!rc) {
        throw UsageError(
            _("'service run' is what the service manager starts; from a prompt, run "
              "'pellora-cli watch'"));
    }
    return *rc;
}

}  // namespace

// CLI11 keeps a reference to c->user and fills it while parsing, so the returned object has to
// live until the command has run; main holds it.
std::shared_ptr<ServiceCommand> add_service_command(CLI::App& app) {
    auto c = std::make_shared<ServiceCommand>();
    c->service = app.add_subcommand(
        "service", "Run the watch as a Windows service (install, uninstall, status)");
    c->service->require_subcommand(1);
    c->install = c->service->add_subcommand(
        "install", "Register the watch with the service manager, to start with Windows");
    c->install->add_option("--user", c->user,
                           "Run it as this user, with their configuration and credential store "
                           "(the password is asked for), instead of an account of its own");
    c->uninstall = c->service->add_subcommand("uninstall", "Stop the service and remove it");
    c->status = c->service->add_subcommand("status",
                                           "Say whether the service is installed and "
                                           "running, and what it runs");
    c->run = c->service->add_subcommand("run", "What the service manager starts");
    // An empty group name hides the subcommand from the help while it can still be parsed.
    c->run->group("");
    return c;
}

std::optional<int> run_service_command(const ServiceCommand& c, const Logger& logger) {
    // Tested before the platform, so that on other systems main can still go on to the other
    // commands without this message.
    if (!*c.service) {
        return std::nullopt;
    }
    if (!services_supported()) {
        std::cerr << "pellora-cli: "
                  << _("the service manager is a Windows one; here, run the watch as the systemd "
                       "user unit: systemctl --user enable --now pellora-watch")
                  << std::endl;
        return EXIT_USAGE;
    }
    if (*c.install) {
        return install(c, logger);
    }
    if (*c.uninstall) {
        return uninstall();
    }
    if (*c.status) {
        return status();
    }
    // require_subcommand(1) lets the parse succeed only with one of the four subcommands, so what
    // is left here is run.
    return run(logger);
}

}  // namespace pellora
