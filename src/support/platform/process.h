#pragma once
// Running another program for the user (the "after download" command action): an argument
// vector, never a shell; bounded in time, with its whole process tree ended when it is over.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/stop_token.h"

namespace pellora {

struct ProcessRequest {
    std::vector<std::string> argv;  // UTF-8; argv[0] is looked up on PATH when it has no folder
    std::chrono::milliseconds time_limit{120000};
    // After the time limit (or a stop): how long the tree has to end after the polite request
    // (SIGTERM / WM_CLOSE-less: on Windows the job is ended at once) before it is killed.
    std::chrono::milliseconds grace{2000};
    std::string working_folder;    // empty: the caller's
    std::size_t error_lines = 10;  // how many of the last lines of standard error to keep
};

struct ProcessResult {
    bool started = false;          // false: it could not be started (`error` says why)
    std::optional<int> exit_code;  // when it ended by itself with a status (not after a time-out
                                   // or a stop; on Windows also a crash's status)
    bool timed_out = false;        // the time limit ended it (its tree was ended)
    bool stopped = false;          // the stop token ended it
    std::string error_tail;        // the last `error_lines` lines of its standard error, UTF-8
    std::string error;  // why it could not be started, or the signal that ended it (POSIX)
};

// The environment variables the program reads a secret from (PELLORA_PIN). No program it
// starts gets them: a child's environment is the program's own without these.
const std::vector<std::string>& secret_environment_variables();

// The program's environment as a child gets it, "NAME=value" entries in UTF-8: every variable
// but the secrets above, in the system's order. `run_process` gives each child this one.
std::vector<std::string> child_environment();

// Runs `request.argv` and waits for it, at most `time_limit` (then the process tree is ended:
// on POSIX its own process group gets SIGTERM, then SIGKILL after `grace`; on Windows a job
// object holding the tree is terminated). Its environment is `child_environment()`. Standard
// input is empty; standard output is
// discarded; standard error is read for its last lines (at most 64 KiB of it is kept). `stop`
// ends it early the same way. Whatever the program leaves running in its group or job when it
// ends is ended with it.
ProcessResult run_process(const ProcessRequest& request, const StopToken* stop = nullptr);

// The Windows command line that gives exactly `argv` to a program that splits its command line
// the C runtime's way (CommandLineToArgvW): each argument quoted when it needs it, with its
// backslashes and quotes escaped. Public so that it is tested on every system.
std::wstring windows_command_line(const std::vector<std::string>& argv);

// This process's id, and whether a process of that id is running (another user's included).
long current_process_id();
bool process_is_running(long pid);

}  // namespace pellora
