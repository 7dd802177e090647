#pragma once

#include <filesystem>
#include <string>

namespace pellora {

// Reads a whole file as bytes; throws std::runtime_error with the system's reason on failure.
std::string read_file_bytes(const std::filesystem::path& path);

// Copies the file `from` into a new file `to` (failing when `to` exists), the bytes only. A
// failure names the system's own reason ("No space left on device") and leaves no part of
// `to` behind; throws std::filesystem::filesystem_error.
void copy_into_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A fresh hidden name for a temporary file beside `target`: ".pellora-" + 16 random hex digits +
// ".tmp", of one short length whatever the target's name.
std::string temporary_name_for(const std::filesystem::path& target);

// Converts a path to UTF-8 text for messages and the configuration file.
std::string path_to_utf8(const std::filesystem::path& path);

// Builds a path from UTF-8 text.
std::filesystem::path utf8_to_path(const std::string& text);

}  // namespace pellora
