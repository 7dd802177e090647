#pragma once
// pellora-cli's commands for the after-download actions: list them, store an action's secret,
// try one on a file, and retry the failed ones.
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "download/handoff.h"
#include "support/logging_config.h"

namespace CLI {
class App;
}

namespace pellora {

struct HandoffCommands;

// Adds `handoff list|secret|test|retry`; what they parse is kept in the result.
std::shared_ptr<HandoffCommands> add_handoff_commands(CLI::App& app);

// Runs the hand-off command the command line named and returns its exit status; nothing when
// it named another command.
std::optional<int> run_handoff_command(HandoffCommands& commands, const Logger& logger);

// One action's result as the command line's --json prints it.
nlohmann::ordered_json handoff_json(const HandoffResult& result);

// One action's result as a line: "After download: ACTION failed for NAME: WHY".
std::string handoff_line(const HandoffResult& result);

}  // namespace pellora
