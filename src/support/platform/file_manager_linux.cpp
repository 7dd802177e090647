#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/fs_util.h"
#include "support/logging_config.h"
#include "support/platform/file_manager.h"
#include "support/platform/process.h"

namespace pellora {

namespace {

bool spawn_detached(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // The file manager gets the environment any child does: without the program's secrets.
    std::vector<std::string> environment = child_environment();
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
        return false;
    }
    // Not waited for by the caller; a small thread reaps this one child so no zombie stays.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace

bool open_folder(const std::string& folder, const std::string& select_file) {
    std::error_code ec;
    if (!std::filesystem::is_directory(utf8_to_path(folder), ec)) {
        get_logger()->warn("Cannot open folder, it does not exist: {}", folder);
        return false;
    }
    (void)select_file;  // xdg-open cannot select a file; the folder opens
#ifdef __APPLE__
    const bool ok = spawn_detached({"open", folder});
#else
    const bool ok = spawn_detached({"xdg-open", folder});
#endif
    if (!ok) {
        get_logger()->error("Failed to open folder {}", folder);
    }
    return ok;
}

bool open_document(const std::string& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(utf8_to_path(file), ec)) {
        get_logger()->warn("Cannot open the file, it is not there: {}", file);
        return false;
    }
#ifdef __APPLE__
    const bool ok = spawn_detached({"open", "--", file});
#else
    // xdg-open takes no "--"; a path starting with "-" gets "./" so it is never an option.
    const bool ok = spawn_detached({"xdg-open", file.rfind('-', 0) == 0 ? "./" + file : file});
#endif
    if (!ok) {
        get_logger()->error("Failed to open {}", file);
    }
    return ok;
}

}  // namespace pellora
