#pragma once
// What the benchmarks share: timing a child process with its peak memory, and medians.
#include <string>
#include <vector>

namespace pellora::bench {

struct RunResult {
    double seconds = 0;
    long peak_rss_kib = 0;
    int exit_code = -1;
};

// Runs a command from an argument vector (PATH is searched) and waits for it; with
// `quiet_stderr` its standard error goes to /dev/null. Throws when it cannot be started.
RunResult run(const std::vector<std::string>& argv, bool quiet_stderr = false);

// The middle value (the upper one of an even count); `values` must not be empty.
double median(std::vector<double> values);

}  // namespace pellora::bench
