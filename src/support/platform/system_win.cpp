#include "support/platform/system.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include <io.h>
#include <cstdio>
#include <string>

#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

bool is_windows() {
    return true;
}

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        // A truncated path returns the full buffer size, so only a smaller count proves that it
        // fit; otherwise the buffer grows from 260 to 520, then 1040.
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::path(buffer);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(path_to_utf8(fs::path(wide[i])));
    }
    LocalFree(wide);
    return out;
}

std::optional<std::string> get_env(const char* name) {
    std::wstring wname(name, name + std::char_traits<char>::length(name));
    // Without a buffer the call returns the size including the null: "abc" gives 4, while the
    // second call returns 3, the length to keep.
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        return std::nullopt;
    }
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return path_to_utf8(fs::path(value));
}

fs::path get_home_folder() {
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
        return utf8_to_path(*profile);
    }
    auto drive = get_env("HOMEDRIVE");
    auto home_path = get_env("HOMEPATH");
    // These are two halves of one path, such as C: and \Users\name, so they are joined as plain
    // text.
    if (drive && home_path) {
        return utf8_to_path(*drive + *home_path);
    }
    return fs::current_path();
}

fs::path programdata_folder(const std::string& app_name) {
    if (auto chosen = chosen_data_folder()) {
        return *chosen;
    }
    if (auto local = get_env("LOCALAPPDATA"); local && !local->empty()) {
        return utf8_to_path(*local) / utf8_to_path(app_name);
    }
    return get_home_folder() / "AppData" / "Local" / utf8_to_path(app_name);
}

std::tm broken_down_time(std::time_t t, bool utc) {
    std::tm tm{};
    // The _s functions take the result first, the reverse of the POSIX _r ones.
    utc ? gmtime_s(&tm, &t) : localtime_s(&tm, &t);
    return tm;
}

}  // namespace pellora
