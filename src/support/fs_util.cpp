#include "support/fs_util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pellora {

namespace {

std::string system_reason(int err) {
    return std::strerror(err);
}

}  // namespace

std::string temporary_name_for(const fs::path& /*target*/) {
    // Short and of one length, whatever the target's name: a name near the file system's
    // limit still has a temporary beside it.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::ostringstream name;
    name << ".pellora-" << std::hex << std::setw(16) << std::setfill('0') << rng() << ".tmp";
    return name.str();
}

std::string path_to_utf8(const fs::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path utf8_to_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string read_file_bytes(const fs::path& path) {
    // A folder opens as an empty stream on some systems; it is not an empty file.
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        throw std::runtime_error("cannot read '" + path_to_utf8(path) + "': it is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open '" + path_to_utf8(path) +
                                 "': " + system_reason(errno));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("cannot read '" + path_to_utf8(path) + "'");
    }
    return buf.str();
}

}  // namespace pellora
