#include "support/fs_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/platform/files.h"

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

void copy_into_new_file(const fs::path& from, const fs::path& to) {
    // Not std::filesystem::copy_file: on a full disk it reports an I/O error, not the reason.
    const auto fail = [&](int err) {
        throw fs::filesystem_error("cannot copy file", from, to,
                                   std::error_code(err, std::generic_category()));
    };
    std::FILE* in = open_for_reading(from);
    if (in == nullptr) {
        fail(errno);
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> source(in, &std::fclose);
    std::FILE* out = create_new_file(to);
    if (out == nullptr) {
        fail(errno);
    }
    std::vector<char> buffer(1 << 16);
    int err = 0;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n > 0 && std::fwrite(buffer.data(), 1, n, out) != n) {
            err = errno != 0 ? errno : EIO;
            break;
        }
        if (n < buffer.size()) {
            if (std::ferror(in) != 0) {
                err = errno != 0 ? errno : EIO;
            }
            break;
        }
    }
    if (err == 0 && std::fflush(out) != 0) {
        err = errno != 0 ? errno : EIO;
    }
    if (std::fclose(out) != 0 && err == 0) {
        err = errno != 0 ? errno : EIO;
    }
    if (err != 0) {
        std::error_code ignored;
        fs::remove(to, ignored);
        fail(err);
    }
}

std::string path_to_utf8(const fs::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path utf8_to_path(const std::string& text) {
    // Going through u8string marks the bytes as UTF-8; on Windows a plain char string would be
    // read in the system's code page.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string read_file_bytes(const fs::path& path) {
    // A folder opens as an empty stream on some systems; it is not an empty file.
    std::error_code ec;
    // A missing path gives false here and is reported by the failed open below.
    if (fs::is_directory(path, ec)) {
        throw std::runtime_error("cannot read '" + path_to_utf8(path) + "': it is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open '" + path_to_utf8(path) +
                                 "': " + system_reason(errno));
    }
    std::ostringstream buf;
    // An empty file inserts nothing, which sets failbit on buf but not on in, so it is returned as
    // an empty string.
    buf << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("cannot read '" + path_to_utf8(path) + "'");
    }
    return buf.str();
}

}  // namespace pellora
