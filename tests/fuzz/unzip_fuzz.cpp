// Downloaded ZIP archives: arbitrary bytes unpacked into a fresh folder. Whatever the archive
// holds, nothing may be written outside that folder and the extraction must not crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "download/unzip.h"
#include "support/logging_config.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path base = [] {
        pellora::set_root_level(pellora::LogLevel::off);
        return fs::temp_directory_path() / ("pellora-unzip-fuzz-" + std::to_string(getpid()));
    }();
    static const pellora::Logger logger = pellora::get_logger("fuzz");
    fs::remove_all(base);
    const fs::path outer = base / "outer";
    const fs::path target = outer / "target";
    fs::create_directories(target);
    const fs::path archive = outer / "doc.zip";
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        pellora::extract_zip(archive.string(), target.string(), logger);
    } catch (const std::exception&) {
    }
    // Only the archive and the target may exist beside each other.
    for (const auto& entry : fs::directory_iterator(outer)) {
        if (entry.path() != archive && entry.path() != target) {
            std::abort();
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        if (entry.is_symlink()) {
            std::abort();
        }
    }
    fs::remove_all(base);
    return 0;
}
