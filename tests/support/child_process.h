#pragma once

#include <string>
#include <vector>

namespace pellora::test {

struct CommandResult {
    int exit_code = -1;  // -1 when the command could not be started or was killed
    std::string out;
    std::string err;
};

// Runs a command from an argument vector (no shell), feeding `input` on standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace pellora::test
