// What `pellora-cli verify` costs: a history of saved documents of one size each, in a home of
// its own, verified whole by the program; against `sha256sum` over the same files, the bare
// reading and hashing. Prints the median time of each, the program's peak memory and its
// throughput (GNU time measures the peak). The files are written once and read from the page
// cache by every run.
//
//   bench_verify_history <pellora-cli> [documents, default 1000] [MiB each, default 1]
//                        [runs, default 5]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "download/history.h"
#include "support/logging_config.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    using namespace pellora;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <pellora-cli> [documents] [MiB each] [runs]\n", argv[0]);
        return 2;
    }
    const int documents = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int mib = argc > 3 ? std::atoi(argv[3]) : 1;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    bench::TempDir home("pellora-bench-verify-");
    const fs::path scans = home.path() / "scans";
    fs::create_directories(scans);
    fs::create_directories(home.path() / ".pellora");
    ::setenv("HOME", home.path().c_str(), 1);

    {
        auto history = History::open(home.path() / ".pellora" / "history.sqlite3", get_logger());
        if (!history) {
            std::fprintf(stderr, "the history cannot be made\n");
            return 1;
        }
        std::mt19937_64 random(42);
        std::string bytes(static_cast<std::size_t>(mib) * 1024 * 1024, '\0');
        for (int i = 0; i < documents; ++i) {
            for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                const std::uint64_t v = random();
                bytes.replace(at, 8, reinterpret_cast<const char*>(&v), 8);
            }
            const fs::path file = scans / ("scan-" + std::to_string(i) + ".pdf");
            std::ofstream(file, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            HistoryEntry e;
            e.time_utc = history_time_now();
            e.device = "10.0.0.5";
            e.box = "bench";
            e.trigger = "command";
            e.file_name = file.filename().string();
            const auto id = history->add(e);
            e.outcome = HistoryOutcome::saved;
            e.paths = {file.string()};
            e.size = static_cast<std::int64_t>(bytes.size());
            e.sha256 = bench::file_sha256(file);
            if (!id || !history->finish(*id, e)) {
                std::fprintf(stderr, "the history cannot be written\n");
                return 1;
            }
        }
    }

    // Through find: the files' names may be more than one command line holds.
    const std::vector<std::string> every_file = {
        "sh", "-c", "find \"$1\" -type f -exec sha256sum {} + >/dev/null", "sh", scans.string()};
    std::vector<double> verify_s;
    std::vector<double> reference_s;
    long peak_kib = 0;
    for (int r = 0; r < runs; ++r) {
        // Through GNU time: a child this process spawns would count this process's own peak
        // (the files' bytes it wrote) as its own.
        const fs::path peak_file = home.path() / "peak";
        const bench::RunResult v = bench::run(
            {"/usr/bin/time", "-f", "%M", "-o", peak_file.string(), argv[1], "verify", "-q"});
        if (v.exit_code != 0) {
            std::fprintf(stderr, "pellora-cli verify ended with %d\n", v.exit_code);
            return 1;
        }
        verify_s.push_back(v.seconds);
        long peak = 0;
        std::ifstream(peak_file) >> peak;
        peak_kib = std::max(peak_kib, peak);
        const bench::RunResult s = bench::run(every_file);
        if (s.exit_code != 0) {
            std::fprintf(stderr, "sha256sum ended with %d\n", s.exit_code);
            return 1;
        }
        reference_s.push_back(s.seconds);
    }
    const double verify_median = bench::median(verify_s);
    const double reference_median = bench::median(reference_s);
    const double total_mib = static_cast<double>(documents) * mib;
    std::printf("documents: %d of %d MiB, %d runs (medians)\n", documents, mib, runs);
    std::printf("pellora-cli verify: %.3f s (%.0f MiB/s), peak memory %ld KiB\n", verify_median,
                total_mib / verify_median, peak_kib);
    std::printf("sha256sum, the same files: %.3f s (%.0f MiB/s)\n", reference_median,
                total_mib / reference_median);
    std::printf("ratio: %.2f\n", verify_median / reference_median);
    return 0;
}
