#pragma once
// What the benchmarks share: timing a child process with its peak memory, medians, a loopback
// port, a private work folder and file digests.
#include <filesystem>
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

// A loopback port nobody listens on right now.
int free_port();

// The SHA-256 of a file's bytes in lower-case hex, read in blocks.
std::string file_sha256(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace pellora::bench
