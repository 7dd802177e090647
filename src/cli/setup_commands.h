#pragma once
// pellora-cli's set-up commands: the configuration, the PIN, the device's certificate and a
// report of where everything is and what answers.
#include <memory>
#include <optional>

#include "support/logging_config.h"

namespace CLI {
class App;
}

namespace pellora {

struct SetupCommands;

// Adds the set-up commands to the command line; what they parse is kept in the result.
std::shared_ptr<SetupCommands> add_setup_commands(CLI::App& app);

// Runs the set-up command the command line named and returns its exit status; nothing when it
// named another command.
std::optional<int> run_setup_command(SetupCommands& commands, const Logger& logger);

}  // namespace pellora
