#pragma once
// Whether what the download history says was saved is still what arrived: every saved
// document at its recorded place (each of its paths), the local copies the after-download
// actions made and the WebDAV uploads, compared with what the history holds. Behind
// `pellora-cli verify`; files are read in constant memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/handoff_config.h"
#include "download/handoff.h"
#include "support/stop_token.h"

namespace pellora {

class History;

enum class VerifyState {
    intact,       // there, with the recorded SHA-256 (an upload: its size, and a checksum the
                  // server offers)
    present,      // there; nothing was recorded to compare its bytes with
    missing,      // not there
    changed,      // there, but not what arrived
    not_checked,  // could not be looked at (a server did not answer, an action is gone)
};

// "intact", "present", "missing", "changed", "not_checked".
const char* verify_state_name(VerifyState state);

enum class VerifyTarget {
    document,      // the saved file (or the folder of an archive that unpacked to nothing)
    archive_file,  // a file unpacked from a saved archive
    copy,          // a copy_to action's copy
    upload,        // a WebDAV action's upload
};

// "document", "archive_file", "copy", "upload".
const char* verify_target_name(VerifyTarget target);

struct VerifyItem {
    std::int64_t document_id = 0;
    std::string file_name;  // as the device named it
    std::string time_utc;   // when it was handled
    VerifyTarget target = VerifyTarget::document;
    std::string place;  // the file, or the upload's URL
    VerifyState state = VerifyState::intact;
    // In English: what differs, why only its presence could be checked, why it was not checked.
    std::string reason;
    std::string expected_sha256;
    std::string actual_sha256;
    std::optional<std::int64_t> expected_size;
    std::optional<std::int64_t> actual_size;
};

struct VerifySummary {
    int documents = 0;  // saved documents looked at
    int intact = 0;
    int present = 0;
    int missing = 0;
    int changed = 0;
    int not_checked = 0;
    bool stopped = false;  // the stop token ended it early
    bool problems() const { return missing > 0 || changed > 0; }
};

struct VerifyRequest {
    std::optional<std::string> since_utc;  // documents handled at or after this time
    // The configured actions: an upload is looked at as its action's user (found by the
    // record's place and label).
    std::vector<HandoffAction> actions;
    HandoffContext context;  // the credential store, the servers' keys, the log, the stop
    // Looks at an upload; webdav_file_state unless a test gives its own.
    std::function<RemoteFileState(const HandoffAction&, const std::string&, const HandoffContext&)>
        remote_state;
};

// Checks every saved document of the history (in the order they were recorded, a page at a
// time) and what its actions made; each file's result goes to `each` as soon as it is known.
// Throws when the history cannot be read.
VerifySummary verify_history(const History& history, const VerifyRequest& request,
                             const std::function<void(const VerifyItem&)>& each);

// A file's SHA-256 (lower-case hex) and size, read in pieces; nothing, with `error` set, when
// it cannot be read; nothing with `error` empty when `stop` was set meanwhile.
struct FileDigest {
    std::string sha256;
    std::int64_t size = 0;
};
std::optional<FileDigest> file_sha256(const std::filesystem::path& file, std::string& error,
                                      const StopToken* stop = nullptr);

}  // namespace pellora
