#pragma once
// pellora-cli's commands besides the set-up and hand-off groups, each in a file of its own:
// check, watch, discover, register, history, list, verify and help. Each adds itself to the command
// line and keeps what it parsed; its run gives the exit status, or nothing when the command
// line named another command.
#include <memory>
#include <optional>

#include "cli/cli_common.h"
#include "support/logging_config.h"

namespace CLI {
class App;
}

namespace pellora {

// The commands that reach the box parse into the one CheckOptions of the command line, which
// holds -q too.
struct CheckCommand;
std::shared_ptr<CheckCommand> add_check_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_check_command(const CheckCommand& c, const Logger& logger);

// `fetch`: a pending or failed document of the history, or all pending ones, by hand.
struct FetchCommand;
std::shared_ptr<FetchCommand> add_fetch_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_fetch_command(const FetchCommand& c, const Logger& logger);

struct WatchCommand;
std::shared_ptr<WatchCommand> add_watch_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_watch_command(const WatchCommand& c, const Logger& logger);
// What `watch` runs, for a caller other than its command (the Windows service).
int run_watch_until_stopped(const CheckOptions& o, const Logger& logger);

struct DiscoverCommand;
std::shared_ptr<DiscoverCommand> add_discover_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_discover_command(const DiscoverCommand& c);

struct RegisterCommand;
std::shared_ptr<RegisterCommand> add_register_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_register_command(const RegisterCommand& c, const Logger& logger);

struct HistoryCommand;
std::shared_ptr<HistoryCommand> add_history_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_history_command(const HistoryCommand& c, const Logger& logger);

struct ListCommand;
std::shared_ptr<ListCommand> add_list_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_list_command(const ListCommand& c, const Logger& logger);

struct VerifyCommand;
std::shared_ptr<VerifyCommand> add_verify_command(CLI::App& app, CheckOptions& o);
std::optional<int> run_verify_command(const VerifyCommand& c, const Logger& logger);

// `help [COMMAND]`; added last, it explains every command added before it.
struct HelpCommand;
std::shared_ptr<HelpCommand> add_help_command(CLI::App& app);
std::optional<int> run_help_command(const HelpCommand& c);

}  // namespace pellora
