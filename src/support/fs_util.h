#pragma once

#include <filesystem>
#include <string>

namespace pellora {

// Reads a whole file as bytes; throws std::runtime_error with the system's reason on failure.
std::string read_file_bytes(const std::filesystem::path& path);

// Replaces `path` with `content` so that a failure at any point leaves the previous file intact:
// the bytes go to a temporary file in the same folder, are flushed, and the temporary file is
// renamed over the target. With `private_mode` the file is readable by its owner only (POSIX).
// Throws std::runtime_error with the system's reason on failure.
void write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       bool private_mode);

// Creates `dir` with missing parents; with `private_mode` a folder created here is 0700 (POSIX).
void create_directories_private(const std::filesystem::path& dir, bool private_mode);

// Removes group and other permissions from an existing file (POSIX; no-op elsewhere).
void restrict_to_owner(const std::filesystem::path& path);

// True when group or others may read the file (POSIX; false elsewhere).
bool is_readable_by_others(const std::filesystem::path& path);

// Converts a path to UTF-8 text for messages and the configuration file.
std::string path_to_utf8(const std::filesystem::path& path);

// Builds a path from UTF-8 text.
std::filesystem::path utf8_to_path(const std::string& text);

}  // namespace pellora
