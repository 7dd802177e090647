#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// The files of the log file's folder whose names begin with the log file's name (the log and
// its rotated copies), in the order the folder listing gives them. Nothing when the folder
// does not exist.
std::optional<std::vector<std::filesystem::path>> collect_log_files(
    const std::filesystem::path& log_file);

// Writes a ZIP archive (DEFLATE) at `zip_path`, replacing an existing file, that holds each of
// `files` under its bare name. Throws std::runtime_error with the reason on failure.
void write_log_archive(const std::filesystem::path& zip_path,
                       const std::vector<std::filesystem::path>& files);

// "PelloraLogs_YYYYMMDD_HHMMSS.zip" for the local time `now`.
std::string suggested_log_archive_name(std::time_t now);

}  // namespace pellora
