#include "cli/setup_commands.h"

#include <CLI/CLI.hpp>

namespace pellora {

struct SetupCommands {};

std::shared_ptr<SetupCommands> add_setup_commands(CLI::App&) {
    return std::make_shared<SetupCommands>();
}

std::optional<int> run_setup_command(SetupCommands&, const Logger&) {
    return std::nullopt;
}

}  // namespace pellora
