/*
 * Decides whether the running program may touch its start-up entry, then hands the quoted command
 * to set_startup_key.
 */
#include "support/platform/startup_key.h"

#include <system_error>

#include "support/fs_util.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace pellora {

bool is_development_build(const std::filesystem::path& exe) {
    std::error_code ec;
    const std::filesystem::path folder = exe.parent_path();
    // For build/bin/app.exe this looks in build/bin, then in build; with the error code a failed
    // lookup counts as not found instead of throwing.
    return std::filesystem::exists(folder / "CMakeCache.txt", ec) ||
           std::filesystem::exists(folder.parent_path() / "CMakeCache.txt", ec);
}

void sync_startup_key(const std::string& app_name, const std::filesystem::path& exe, bool enable,
                      const Logger& logger) {
    if (!is_windows()) {
        return;
    }
    // Removal is skipped too, so a development run leaves an installed copy's entry alone.
    if (exe.empty() || is_development_build(exe)) {
        if (logger) {
            logger->debug(
                "Not running as frozen executable (exe). Skipping startup key synchronization.");
        }
        return;
    }
    set_startup_key(app_name, startup_command(path_to_utf8(exe)), enable, logger);
}

}  // namespace pellora
