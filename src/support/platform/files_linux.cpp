#include "support/platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {

void write_file_atomic(const fs::path& path, const std::string& content, bool private_mode) {
    const fs::path tmp = path.parent_path() / temporary_name_for(path);
    // The mode is set at creation, so private content is at no moment readable by others; 0666 is
    // still narrowed by the umask. The target takes on this mode, whatever the replaced file had.
    const mode_t mode = private_mode ? 0600 : 0666;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot create '" + path_to_utf8(tmp) +
                                 "': " + std::strerror(errno));
    }
    // Takes the error number by value, since close and unlink may overwrite errno before the
    // message is built.
    auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error(what + " '" + path_to_utf8(tmp) + "': " + std::strerror(err));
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
        // A write may take only part: of 10000 bytes with 4096 accepted, the next round starts at
        // offset 4096 with 5904 left.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The rename must not become visible before the data does.
    if (::fsync(fd) != 0) {
        fail("cannot flush", errno);
    }
    // The descriptor is given up even when close reports an error, so this branch must not go
    // through fail, which would close it again.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot close '" + path_to_utf8(tmp) + "': " + std::strerror(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot replace '" + path_to_utf8(path) +
                                 "': " + std::strerror(err));
    }
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // A file system without the flag: a hard link is taken only when the name is free.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        err = errno;
    }
    if (err == EEXIST) {
        return false;
    }
    throw fs::filesystem_error("cannot move", from, to,
                               std::error_code(err, std::generic_category()));
}

void create_directories_private(const fs::path& dir, bool private_mode) {
    if (fs::is_directory(dir)) {
        return;
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        // Parents are made with ordinary permissions; only the last folder gets the private mode.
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
    // Clears the group and other bits and keeps the owner's: 0644 becomes 0600, 0750 becomes 0700.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        ::chmod(path.c_str(), st.st_mode & 0700);
    }
}

std::FILE* create_new_file(const fs::path& path) {
    return std::fopen(path.c_str(), "wbx");
}

std::FILE* open_for_reading(const fs::path& path) {
    return std::fopen(path.c_str(), "rb");
}

std::FILE* open_private_for_append(const fs::path& path) {
    // The 0600 applies only when this call creates the file; an existing one keeps its
    // permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "ab");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return file;
}

FileLock::FileLock(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error(path_to_utf8(path) + ": " + std::strerror(errno));
    }
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(path_to_utf8(path) + ": " + std::strerror(error));
    }
    handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle_)));
}

}  // namespace pellora
