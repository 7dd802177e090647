#define WIN32_LEAN_AND_MEAN
// windows.h first: the other Windows headers rely on its types.
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <string>

#include "support/fs_util.h"
#include "support/logging_config.h"
#include "support/platform/file_manager.h"

namespace pellora {

bool open_folder(const std::string& folder, const std::string& select_file) {
    const std::filesystem::path dir = utf8_to_path(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        get_logger()->warn("Cannot open folder, it does not exist: {}", folder);
        return false;
    }
    std::wstring parameters;
    // The file may be gone by now (unpacked and deleted, moved by the user); Explorer would
    // then open some other folder, so the folder alone is opened instead.
    const bool select =
        !select_file.empty() && std::filesystem::exists(utf8_to_path(select_file), ec);
    if (select) {
        parameters = L"/select,\"" + utf8_to_path(select_file).wstring() + L"\"";
    } else {
        parameters = L"\"" + dir.wstring() + L"\"";
    }
    // Explorer gets its arguments directly; no command interpreter is involved.
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", L"explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        get_logger()->error("Failed to open folder {}", folder);
        return false;
    }
    return true;
}

bool open_document(const std::string& file) {
    const std::filesystem::path path = utf8_to_path(file);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        get_logger()->warn("Cannot open the file, it is not there: {}", file);
        return false;
    }
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        get_logger()->error("Failed to open {}", file);
        return false;
    }
    return true;
}

}  // namespace pellora
