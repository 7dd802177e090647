#pragma once
// pellora-cli service install|uninstall|status: `pellora-cli watch` as a Windows service, with
// an account and configuration folder of its own or a named user's; `service run` is what the
// service manager starts. Elsewhere the systemd unit does this job, and the command says so.
#include <memory>
#include <optional>

#include "support/logging_config.h"

namespace CLI {
class App;
}

namespace pellora {

struct ServiceCommand;

std::shared_ptr<ServiceCommand> add_service_command(CLI::App& app);

// The command's exit status; nothing when the command line named another command.
std::optional<int> run_service_command(const ServiceCommand& command, const Logger& logger);

}  // namespace pellora
