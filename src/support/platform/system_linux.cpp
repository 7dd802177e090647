#include "support/platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

bool is_windows() {
    return false;
}

fs::path executable_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

fs::path get_home_folder() {
    if (auto home = get_env("HOME"); home && !home->empty()) {
        return fs::path(*home);
    }
    // The password database serves when HOME is unset or empty; the working directory is the last
    // resort.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return fs::path(pw->pw_dir);
    }
    return fs::current_path();
}

fs::path programdata_folder(const std::string& app_name) {
    if (auto chosen = chosen_data_folder()) {
        return *chosen;
    }
    std::string name = ascii_lower(app_name);
    std::replace(name.begin(), name.end(), ' ', '_');
    return get_home_folder() / ("." + name);
}

std::tm broken_down_time(std::time_t t, bool utc) {
    std::tm tm{};
    // The _r forms fill the caller's own buffer, where gmtime and localtime would share a static
    // one between threads.
    utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm);
    return tm;
}

}  // namespace pellora
