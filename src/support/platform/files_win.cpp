#include "support/platform/files.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {

void write_file_atomic(const fs::path& path, const std::string& content, bool /*private_mode*/) {
    // Staying in the target's folder keeps the rename within one volume.
    const fs::path tmp = path.parent_path() / temporary_name_for(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot create '" + path_to_utf8(tmp) + "'");
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw std::runtime_error("cannot write '" + path_to_utf8(tmp) + "'");
        }
    }
    // The non-throwing overload leaves room to remove the temporary file before the error is
    // reported.
    std::error_code ec;
    fs::rename(tmp, path, ec);  // MoveFileExW with MOVEFILE_REPLACE_EXISTING
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error("cannot replace '" + path_to_utf8(path) + "': " + ec.message());
    }
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
        return true;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
        return false;
    }
    const std::error_code ec = err == ERROR_NOT_SAME_DEVICE
                                   ? std::make_error_code(std::errc::cross_device_link)
                                   : std::error_code(static_cast<int>(err), std::system_category());
    throw fs::filesystem_error("cannot move", from, to, ec);
}

void create_directories_private(const fs::path& dir, bool /*private_mode*/) {
    fs::create_directories(dir);
}

void restrict_to_owner(const fs::path& /*path*/) {}

std::FILE* create_new_file(const fs::path& path) {
    return _wfopen(path.c_str(), L"wbx");
}

std::FILE* open_for_reading(const fs::path& path) {
    return _wfopen(path.c_str(), L"rb");
}

std::FILE* open_private_for_append(const fs::path& path) {
    return _wfopen(path.c_str(), L"ab");
}

FileLock::FileLock(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(path_to_utf8(path) + ": " +
                                 std::system_category().message(static_cast<int>(GetLastError())));
    }
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        throw std::runtime_error(path_to_utf8(path) + ": " +
                                 std::system_category().message(static_cast<int>(error)));
    }
    handle_ = h;
}

FileLock::~FileLock() {
    // Closing the handle releases the lock.
    CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace pellora
