#pragma once
// What pellora-cli's commands that reach the box share: their options, the configuration with
// those options applied, and how a check's results and failures are told.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/cli_front.h"
#include "cli/terminal.h"
#include "config/startup.h"
#include "download/check_service.h"
#include "download/history.h"
#include "support/logging_config.h"

namespace CLI {
class App;
}

namespace pellora {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// What a check needs, from the configuration with the command line's overrides.
struct CheckOptions {
    std::string device;
    std::string box;
    std::string folder;
    bool pin_stdin = false;
    bool json = false;
    bool quiet = false;
};

struct Prepared {
    PreparedConfiguration prepared;  // with this run's options applied
    // The configuration as the file holds it: what a command may save, so that its one-off
    // options never reach the file.
    AppConfiguration as_stored;
    CheckInputs inputs;
    std::string folder;
    // The file the PIN was read from ([connection] pin_file), read again at each check; empty
    // when the PIN came from elsewhere.
    std::filesystem::path pin_file;
    // Why the configured box's inputs cannot be used, when prepare was told they may not be
    // (a watch of [[watch]] tables alone); empty when they can.
    std::string inputs_problem;
};

// A usage error: one line on standard error, exit status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Adds --device, --box, --folder (where the command downloads), --pin-stdin and --json.
void add_check_inputs(CLI::App* cmd, CheckOptions& o, bool folder);

// The download history to read, or nothing when there is none yet; a failure to read it is
// thrown with the file's name.
std::unique_ptr<History> read_history(const std::filesystem::path& file, const Logger& logger);

// `--since`'s text as the stored UTC time it starts from; a UsageError for any other text.
std::string since_option(const std::string& text);

// The configuration for a command that reaches the box, its mistakes said; refuses
// (UsageError) what cannot run.
// With `inputs_optional`, inputs of the configured box that cannot be used are noted in
// `inputs_problem` instead.
Prepared prepare(const CheckOptions& o, const Logger& logger, bool inputs_optional = false);

// The PIN of a [[watch]] box: read from its pin_file (a UsageError when that cannot be read),
// else stored_box_pin's.
std::string watched_box_pin(const AppConfiguration& config, const WatchConfig& watch,
                            const Logger& logger);
// The PIN of a box other than the configured one: the credential store's entry for its device
// and box (the configured box's PIN when the file keeps PINs and it is that box); empty when
// there is none. A store that cannot be read is said on standard error.
std::string stored_box_pin(const AppConfiguration& config, const std::string& device,
                           const std::string& box, const Logger& logger);

// What `validate_check_inputs` refused (`problem`), in the command line's words: each input
// missing with the option or key that gives it.
std::string missing_inputs_text(const CheckInputs& inputs, bool enforce_pin,
                                const InputProblem& problem);

// Each mistake the loader met in the file, one line each on standard error.
void say_config_problems(const AppConfiguration& config);

// An [[after_download]] table that cannot be run as written is among them.
bool has_unusable_action(const AppConfiguration& config);

// A failure's text and, where the command line has its own remedy, what to do; a box the device
// does not have (`box` named) in the command line's own words.
std::string with_remedy(const Failure& failure, const std::string& box);

// A document not saved: "Failed: " and why, or "Not downloaded: " for one left out.
std::string failed_file_line(const FailedFile& f);

// Asks `question` on standard error and reads the answer from standard input: true for "y" or
// "yes" (any case), false for anything else or no answer.
bool confirmed_on_terminal(const std::string& question);

nlohmann::ordered_json saved_json(const SavedDocument& d);
nlohmann::ordered_json failure_json(const std::string& name, const Failure& failure);

// The plain output of checks as they go: each saved document on standard output, each failure
// and message on standard error, at once.
void show_as_it_happens(CliFront& front, const Terminal& term);

}  // namespace pellora
