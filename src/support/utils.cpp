#include "support/utils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "support/fs_util.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pellora {

namespace {

std::mutex g_exe_folder_mutex;
fs::path g_exe_folder_override;

fs::path real_exe_folder() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return fs::current_path();
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::path(buffer).parent_path();
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fs::current_path();
    }
    return exe.parent_path();
#endif
}

}  // namespace

bool is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::optional<std::string> get_env(const char* name) {
#ifdef _WIN32
    std::wstring wname(name, name + std::char_traits<char>::length(name));
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        return std::nullopt;
    }
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return path_to_utf8(fs::path(value));
#else
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

void set_exe_folder_for_testing(const fs::path& folder) {
    std::lock_guard lock(g_exe_folder_mutex);
    g_exe_folder_override = folder;
}

fs::path get_exe_folder() {
    {
        std::lock_guard lock(g_exe_folder_mutex);
        if (!g_exe_folder_override.empty()) {
            return g_exe_folder_override;
        }
    }
    static const fs::path folder = real_exe_folder();
    return folder;
}

std::string get_exe_adjacent_path(const std::string& relative_path) {
    const fs::path rel = utf8_to_path(relative_path);
    if (rel.is_absolute()) {
        return relative_path;
    }
    return path_to_utf8(get_exe_folder() / rel);
}

fs::path get_home_folder() {
#ifdef _WIN32
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
        return utf8_to_path(*profile);
    }
    auto drive = get_env("HOMEDRIVE");
    auto home_path = get_env("HOMEPATH");
    if (drive && home_path) {
        return utf8_to_path(*drive + *home_path);
    }
    return fs::current_path();
#else
    if (auto home = get_env("HOME"); home && !home->empty()) {
        return fs::path(*home);
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return fs::path(pw->pw_dir);
    }
    return fs::current_path();
#endif
}

fs::path programdata_folder(const std::string& app_name) {
#ifdef _WIN32
    if (auto local = get_env("LOCALAPPDATA"); local && !local->empty()) {
        return utf8_to_path(*local) / utf8_to_path(app_name);
    }
    return get_home_folder() / "AppData" / "Local" / utf8_to_path(app_name);
#else
    std::string name = app_name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return c == ' ' ? '_' : static_cast<char>(std::tolower(c));
    });
    return get_home_folder() / ("." + name);
#endif
}

std::string get_programdata_path(const std::string& app_name, const std::string& relative_path) {
    const fs::path folder = programdata_folder(app_name);
    // The folder holds the notification token and the logs: private to the user.
    create_directories_private(folder, true);
    if (relative_path.empty()) {
        return path_to_utf8(folder);
    }
    return path_to_utf8(folder / utf8_to_path(relative_path));
}

std::string get_resource_path(const std::string& relative_path) {
    const fs::path beside = get_exe_folder() / "resources";
    std::error_code ec;
    const fs::path base = fs::is_directory(beside, ec) ? beside : fs::current_path();
    return path_to_utf8(base / utf8_to_path(relative_path));
}

std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

bool is_ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string get_default_download_folder() {
    return path_to_utf8(get_home_folder() / "Downloads");
}

}  // namespace pellora
