#pragma once
// Files and folders as each system protects and replaces them.
#include <cstdio>
#include <filesystem>
#include <string>

namespace pellora {

// An exclusive lock between processes on the file `path` (created, owner-only, when missing),
// held while the object lives: the constructor waits for another holder. Throws
// std::runtime_error with the system's reason when the file cannot be opened or locked.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    void* handle_ = nullptr;  // the system's handle (a descriptor on POSIX)
};

// Replaces `path` with `content` so that a failure at any point leaves the previous file intact:
// the bytes go to a temporary file in the same folder, are flushed, and the temporary file is
// renamed over the target. With `private_mode` the file is readable by its owner only (POSIX).
// Throws std::runtime_error with the system's reason on failure.
void write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       bool private_mode);

// Moves the file `from` to `to` unless something is already there: true when moved, false when
// `to` was taken (nothing changed). The check and the move are one step of the file system, so
// a file another process saves under the same name meanwhile is never replaced. Throws
// std::filesystem::filesystem_error on any other failure (std::errc::cross_device_link across
// file systems).
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` with missing parents; with `private_mode` a folder created here is 0700 (POSIX).
void create_directories_private(const std::filesystem::path& dir, bool private_mode);

// Removes group and other permissions from an existing file (POSIX; no-op elsewhere).
void restrict_to_owner(const std::filesystem::path& path);

// Creates `path` for writing in binary, failing when it exists ("wbx"); null with errno set.
std::FILE* create_new_file(const std::filesystem::path& path);

// Opens `path` for reading in binary by its own name on every system (Windows' fopen would take
// the ANSI code page); null with errno set.
std::FILE* open_for_reading(const std::filesystem::path& path);

// Opens `path` for appending in binary, creating it readable by its owner only (POSIX); null
// with errno set.
std::FILE* open_private_for_append(const std::filesystem::path& path);

}  // namespace pellora
