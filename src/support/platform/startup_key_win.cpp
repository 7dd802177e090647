/*
 * Writes or deletes one string value under the current user's Run key. The open, query, write and
 * delete steps share one status code, so a failure at any of them reaches the single error log at
 * the end, where registry_error turns it into text. Names and data arrive as UTF-8 and are widened
 * for the registry calls.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "support/fs_util.h"
#include "support/platform/startup_key.h"

namespace pellora {

namespace {

std::string registry_error(LSTATUS code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // FormatMessageW returns 0 when it has no text; code 5 would then read "[WinError 5] error 5".
    std::string text = n > 0 ? path_to_utf8(std::filesystem::path(std::wstring(buffer, n)))
                             : "error " + std::to_string(code);
    // The system allocated this text because of FORMAT_MESSAGE_ALLOCATE_BUFFER, and it must be
    // released with LocalFree.
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    // System messages end in a line break, which would split the log line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return "[WinError " + std::to_string(code) + "] " + text;
}

}  // namespace

void set_startup_key(const std::string& app_name, const std::string& command, bool enable,
                     const Logger& logger) {
    const std::wstring name = utf8_to_path(app_name).wstring();
    HKEY key = nullptr;
    // The key is not created when missing: a profile without it is not ours to repair.
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, STARTUP_RUN_KEY, 0, KEY_ALL_ACCESS, &key);
    if (rc == ERROR_SUCCESS) {
        if (enable) {
            const std::wstring data = utf8_to_path(command).wstring();
            // The size is in bytes and includes the terminating null: 10 characters give (10 + 1)
            // * 2 = 22.
            rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
            if (rc == ERROR_SUCCESS && logger) {
                logger->debug("Successfully added/updated startup key for '{}'.", app_name);
            }
        } else {
            rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
            // A missing value already is the wanted state, so it becomes success and no error is
            // logged.
            if (rc == ERROR_FILE_NOT_FOUND) {
                rc = ERROR_SUCCESS;
                if (logger) {
                    logger->debug("Startup key for '{}' not found, no action needed.", app_name);
                }
            } else if (rc == ERROR_SUCCESS) {
                rc = RegDeleteValueW(key, name.c_str());
                if (rc == ERROR_SUCCESS && logger) {
                    logger->debug("Successfully removed startup key for '{}'.", app_name);
                }
            }
        }
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS && logger) {
        logger->error("Failed to modify startup key for '{}': {}", app_name, registry_error(rc));
    }
}

}  // namespace pellora
