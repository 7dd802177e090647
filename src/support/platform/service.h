#pragma once
// Running pellora-cli's watch as a Windows service: the service manager's entry, the calls that
// register, query and remove it, and the folder the service's own account keeps its files in.
// Elsewhere than on Windows there is no service manager: `services_supported()` is false and
// the other calls throw.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pellora {

// The service's name in the service manager (its key, `sc query Pellora`).
inline constexpr const char* SERVICE_NAME = "Pellora";

bool services_supported();

// The command line the service manager starts: the program's full path in double quotes (a
// path with blanks is never split at a blank into another program), then the data folder when
// the service has one of its own, then "service run". Public so that it is tested everywhere.
std::wstring service_command_line(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& data_folder);

// The service's own security identifier, NT SERVICE\<name>: S-1-5-80 and the SHA-1 of the name
// in upper case (UTF-16LE) as five numbers. It exists without an account of its own, so a file
// can be given to it before the service first runs.
std::string service_sid(const std::string& service_name);

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    std::string description;
    std::wstring command_line;
    // Empty: the LocalService account (no password). Else the account "DOMAIN\user" (".\user"
    // for a local one) with its password, which the service manager keeps as a secret of its
    // own; it is never part of the command line or the service's registry values.
    std::string account;
    std::string password;
};

struct ServiceInstalled {
    bool created = false;  // false: an existing one was updated
    // What the manager could not do, with its reason (Wine's has no service identifiers).
    std::string warning;
};

// Registers the service to start with the system, or updates an existing one's command line,
// account and description. A named account is given the right to log on as a service. Throws
// std::runtime_error with the system's reason.
ServiceInstalled install_service(const ServiceDefinition& service);

// Stops the service (waiting at most `stop_wait` for it) and removes it: false when there was
// none. Throws std::runtime_error with the system's reason.
bool uninstall_service(const std::string& name, std::chrono::seconds stop_wait);

struct ServiceState {
    bool installed = false;
    std::string state;  // "stopped", "start pending", "stop pending", "running", ...
    unsigned long process_id = 0;
    bool automatic = false;  // starts with the system
    std::string account;
    std::string command_line;  // UTF-8
    // How the last run ended: the program's own exit status ("0", "2"), "never started", or
    // the system's error.
    std::string last_exit;
};

// Throws std::runtime_error with the system's reason when the service manager cannot be asked.
ServiceState query_service(const std::string& name);

// The machine-wide data folder of `app_name` (%ProgramData%\<name>) without creating it.
std::filesystem::path shared_data_folder(const std::string& app_name);

// Creates `folder` and sets its access list, inherited by what is created in it, to full
// control for SYSTEM, the Administrators and the service's own identifier only: the service's
// configuration (with its encrypted PIN), history and log are no other user's to read.
void give_folder_to_service(const std::filesystem::path& folder, const std::string& service_name);

// The name of the account the process runs as, for the log; empty when the system does not say.
std::string account_name();

// Called from main when the service manager started the program: connects to it, reports the
// service as starting, then running, runs `work` and reports it stopped with `work`'s exit
// status. A stop or shutdown request from the manager is reported as pending and calls `stop`
// (on another thread than `work`'s). Returns `work`'s status, or nothing when the program was
// not started by the service manager.
std::optional<int> run_as_service(const std::string& name, const std::function<int()>& work,
                                  const std::function<void()>& stop);

}  // namespace pellora
