#include "support/fs_util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pellora {

namespace {

std::string system_reason(int err) {
    return std::strerror(err);
}

std::string temp_name_for(const fs::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::ostringstream name;
    name << "." << path_to_utf8(target.filename()) << ".tmp" << std::hex << rng();
    return name.str();
}

}  // namespace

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

#ifdef _WIN32

void write_file_atomic(const fs::path& path, const std::string& content, bool /*private_mode*/) {
    const fs::path tmp = path.parent_path() / temp_name_for(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot create '" + path_to_utf8(tmp) + "'");
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw std::runtime_error("cannot write '" + path_to_utf8(tmp) + "'");
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);  // MoveFileExW with MOVEFILE_REPLACE_EXISTING
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error("cannot replace '" + path_to_utf8(path) + "': " + ec.message());
    }
}

void create_directories_private(const fs::path& dir, bool /*private_mode*/) {
    fs::create_directories(dir);
}

void restrict_to_owner(const fs::path& /*path*/) {}

bool is_readable_by_others(const fs::path& /*path*/) {
    return false;
}

#else

void write_file_atomic(const fs::path& path, const std::string& content, bool private_mode) {
    const fs::path tmp = path.parent_path() / temp_name_for(path);
    const mode_t mode = private_mode ? 0600 : 0666;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot create '" + path_to_utf8(tmp) +
                                 "': " + system_reason(errno));
    }
    auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error(what + " '" + path_to_utf8(tmp) + "': " + system_reason(err));
    };
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The rename must not become visible before the data does.
    if (::fsync(fd) != 0) {
        fail("cannot flush", errno);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot close '" + path_to_utf8(tmp) + "': " + system_reason(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot replace '" + path_to_utf8(path) +
                                 "': " + system_reason(err));
    }
}

void create_directories_private(const fs::path& dir, bool private_mode) {
    if (fs::is_directory(dir)) {
        return;
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        create_directories_private(dir.parent_path(), false);
    }
    if (::mkdir(dir.c_str(), private_mode ? 0700 : 0777) != 0) {
        const int err = errno;
        // Another process may have made it meanwhile; a file of that name is still an error.
        if (err != EEXIST || !fs::is_directory(dir)) {
            throw fs::filesystem_error(
                "cannot create folder", dir,
                std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category()));
        }
    }
}

void restrict_to_owner(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        ::chmod(path.c_str(), st.st_mode & 0700);
    }
}

bool is_readable_by_others(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 044) != 0;
}

#endif

}  // namespace pellora
