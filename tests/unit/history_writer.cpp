// A child for the history's tests: a check of its own process.
//   pellora_history_writer HISTORY GATE NAME...
// Says it is ready with the file GATE/NAME.ready (the first NAME), waits for GATE/go so that
// all children open the history within microseconds of each other, opens the download history
// as a check's worker does and records each NAME as saved. Its log's warnings and errors go to
// standard error. Exit 0 when every document was recorded, 1 when the history could not be
// opened, 2 when a record failed, 3 when the gate did not open within 30 s, 4 for a wrong call.
// With the first NAME "--crash" it ends at once after recording, without closing the history,
// as a crashed or killed check leaves it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "download/history.h"
#include "support/fs_util.h"
#include "support/logging_config.h"

int main(int argc, char** argv) {
    using namespace pellora;
    namespace fs = std::filesystem;
    if (argc < 4) {
        return 4;
    }
    LoggingOptions logging;
    logging.log_level = "WARNING";
    logging.console_on_stderr = true;
    const Logger logger = setup_app_logging(logging);
    const fs::path gate = utf8_to_path(argv[2]);
    if (!std::ofstream(gate / (std::string(argv[3]) + ".ready"))) {
        return 4;
    }
    // Spinning, not sleeping: a sleep's wake-up would spread the children over milliseconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (!fs::exists(gate / "go", ec)) {
        if (std::chrono::steady_clock::now() > limit) {
            return 3;
        }
    }
    const std::unique_ptr<History> history = History::open(utf8_to_path(argv[1]), logger);
    if (!history) {
        return 1;
    }
    const bool crash = std::string(argv[3]) == "--crash";
    for (int i = crash ? 4 : 3; i < argc; ++i) {
        HistoryEntry e;
        e.time_utc = history_time_now();
        e.device = "10.0.0.5";
        e.box = "scan01";
        e.trigger = "manual";
        e.file_name = argv[i];
        const auto id = history->add(e);
        e.outcome = HistoryOutcome::saved;
        if (!id || !history->finish(*id, e)) {
            return 2;
        }
    }
    if (crash) {
        std::_Exit(0);
    }
    return 0;
}
