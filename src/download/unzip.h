#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/logging_config.h"

namespace pellora {

// Extracts every member of the ZIP archive `archive` below `target_folder`, keeping inner
// folders; a later member of the same name overwrites an earlier one. Absolute, drive-letter, "."
// and ".." parts of member names are dropped; symbolic-link members are skipped and nothing is
// written through a link found inside the target, so nothing lands outside it. Throws
// std::runtime_error with the reason on a damaged or unreadable archive or a failed write. Returns
// the files written, full paths, in archive order.
std::vector<std::string> extract_zip(const std::string& archive, const std::string& target_folder,
                                     const Logger& logger);

struct UnzipResult {
    bool ok = false;
    std::string target_folder;       // the folder the archive was unpacked into
    std::vector<std::string> files;  // the files unpacked, full paths
    bool archive_kept = false;       // unpacked, but the archive could not be deleted
    std::string error;               // the reason, when not ok
};

// Unpacks a downloaded archive into a new folder named like it without its extension (numbered
// when that name is taken: claim_new_folder), then deletes the archive; a failure to delete is only
// logged. On failure the archive stays and `error` holds the reason. Opening the file manager and
// telling the user are the caller's. `before_removing` sees a successful result while the archive
// is still there, so a record of where the document is can never name only a file that is gone.
UnzipResult unzip_file(const std::string& file_path, const Logger& logger,
                       const std::function<void(const UnzipResult&)>& before_removing = {});

}  // namespace pellora
