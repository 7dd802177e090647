#pragma once
// The running system's answers: where the executable, the home and the per-user data folder
// are, and the environment.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// True when the program runs on Windows.
bool is_windows();

// The full path of the running executable; empty when the system does not tell.
std::filesystem::path executable_path();

// The program's arguments in UTF-8, the program's name first. Windows hands `main` the ANSI code
// page, which cannot hold most names; there they are read again as the system's UTF-16.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// An environment variable's value, or nothing when it is unset.
std::optional<std::string> get_env(const char* name);

// The user's home folder (on Windows the profile folder).
std::filesystem::path get_home_folder();

// The per-user data folder of `app_name` without creating it: %LOCALAPPDATA%\<name> on
// Windows, ~/.<name in lower case, blanks as underscores> elsewhere.
std::filesystem::path programdata_folder(const std::string& app_name);

// A data folder chosen for this run (pellora-cli --config-dir) in place of the per-user one:
// `programdata_folder` then gives it for every name. Set once, before any path is read.
void use_data_folder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> chosen_data_folder();

// Whether standard error is a terminal (where progress may be drawn in place).
bool stderr_is_terminal();

// `t` as calendar time, in UTC or in the local time zone; thread-safe.
std::tm broken_down_time(std::time_t t, bool utc);

}  // namespace pellora
