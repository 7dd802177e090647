/*
 * Reads one registry string and returns it as UTF-8. The value is queried twice, first for its
 * type and size and then for its data, and trailing terminators are cut before the conversion. A
 * failed registry call, another value type or empty text gives no result.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "support/platform/machine_id.h"

namespace pellora {

std::optional<std::string> read_machine_guid() {
    HKEY key = nullptr;
    // KEY_WOW64_64KEY: a 32-bit build must read the same value as a 64-bit one.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::string> result;
    if (RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        // The registry counts bytes, not characters: 36 characters with a terminator are 74 bytes,
        // so 37 elements, and 36 after the trimming below.
        std::wstring value(size / sizeof(wchar_t), L'\0');
        if (RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr,
                             reinterpret_cast<LPBYTE>(value.data()), &size) == ERROR_SUCCESS) {
            value.resize(size / sizeof(wchar_t));
            while (!value.empty() && value.back() == L'\0') {
                value.pop_back();
            }
            if (!value.empty()) {
                // With an explicit length the count covers no terminator, so n is exactly the size
                // of the UTF-8 text.
                const int n =
                    WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                        nullptr, 0, nullptr, nullptr);
                std::string utf8(static_cast<std::size_t>(n), '\0');
                WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                    utf8.data(), n, nullptr, nullptr);
                result = std::move(utf8);
            }
        }
    }
    RegCloseKey(key);
    return result;
}

}  // namespace pellora
