#pragma once
// pellora-cli forget: removes what Pellora stored for the user — every secret in the credential
// store and, when asked, the configuration, the download history and the logs (the uninstaller
// runs it when the user asks for it).
#include <memory>
#include <optional>

#include "support/logging_config.h"

namespace CLI {
class App;
}

namespace pellora {

struct ForgetCommand;

// Adds the command to the command line; what it parses is kept in the result.
std::shared_ptr<ForgetCommand> add_forget_command(CLI::App& app);

// Runs the command when the command line named it and returns its exit status; nothing when it
// named another command.
std::optional<int> run_forget_command(ForgetCommand& command, const Logger& logger);

}  // namespace pellora
