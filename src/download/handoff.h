#pragma once
// Hands a saved document on, as the `[[after_download]]` actions say: a command, OCR, a copy or
// move into another folder, a WebDAV upload, a paperless-ngx upload. Runs on a check's worker
// (or the command line's thread), never on the GUI thread. A failing action never loses the
// document: it stays where it was.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/handoff_config.h"
#include "support/logging_config.h"
#include "support/stop_token.h"

namespace pellora {

class CredentialStore;
class History;

// A saved file and what its fields say.
struct HandoffDocument {
    std::string path;
    std::string box;
    std::string device;
};

struct HandoffResult {
    std::string action;  // handoff_label
    std::size_t index = 0;
    std::string path;  // the file the action was given
    enum class Outcome { done, failed, skipped } outcome = Outcome::done;
    std::string text;        // what happened, or why it failed, in one line, in English
    std::string shown_text;  // `text` in the program's language (the log, the window)
    std::string detail;      // the uploaded URL, the paperless task id, the new path
    std::string new_path;    // where the document is now when the action moved or replaced it
};

// "done", "failed", "skipped".
const char* handoff_outcome_name(HandoffResult::Outcome outcome);

// What the actions need besides the document.
struct HandoffContext {
    CredentialStore* store = nullptr;  // the passwords and tokens; none: those actions fail
    // The keys of servers trusted on first use ("known_servers" in the data folder).
    std::filesystem::path known_servers;
    Logger logger;
    StopTokenPtr stop;  // ends a running command or upload early
    // The soft stop (the first Ctrl-C): the running action ends by itself, none starts after.
    StopTokenPtr finish;
};

// "known_servers" in the per-user data folder; empty when there is none.
std::filesystem::path known_servers_file();

// The action's password or token as its upload reads it, at each call: its file
// (password_file / token_file, resolve_secret_file against the configuration file's folder),
// else the text encrypted in its table, else the credential store (`store`, or the system's
// when none). Nothing when it cannot be had, `problem` then saying why in English (a file by
// its name, never what it holds).
std::optional<std::string> read_handoff_secret(const HandoffAction& action, CredentialStore* store,
                                               std::string& problem);

// Runs one action on one file. Never throws.
HandoffResult run_handoff(const HandoffAction& action, std::size_t index,
                          const HandoffDocument& document, const HandoffContext& context);

// Runs every enabled, usable action in order on one file: a move or a replacement gives the
// following actions the new path. Each result is logged (a failure as an error line) and, with
// a history and the document's record, recorded.
std::vector<HandoffResult> run_handoffs(const std::vector<HandoffAction>& actions,
                                        HandoffDocument document, const HandoffContext& context,
                                        History* history, std::int64_t document_id);

// Records every enabled, usable action as pending for a saved file before any of them runs, so
// that a stop or a crash leaves them for the next check and `handoff retry`.
void record_pending_handoffs(const std::vector<HandoffAction>& actions, const std::string& path,
                             History& history, std::int64_t document_id);

// Tries the failed and the pending (never started, or cut off) actions again (those tried fewer
// than `max_attempts` times whose file is still there); the action is found by its place and label
// in `actions`. An action another run took meanwhile is left to it. Only those last tried before
// `before_utc` (empty: any), so that a check never tries its own failures again.
std::vector<HandoffResult> retry_handoffs(const std::vector<HandoffAction>& actions,
                                          int max_attempts, const HandoffContext& context,
                                          History& history, const std::string& before_utc = "");

// Runs one action on a copy of `file` (or, when empty, a small sample PDF) in a folder of its
// own, removed afterwards: what the settings dialog's "Test" and `handoff test` show.
HandoffResult test_handoff(const HandoffAction& action, std::size_t index, const std::string& file,
                           const std::string& box, const std::string& device, const Logger& logger);

// Where a filled text goes. In a command's argument a field at its start whose value begins
// with '-' never makes it an option: a file ({path}, {name}, {folder}, {output}) is given as
// "./-...", a box or device name as "_-...".
enum class FieldUse { argument, text };

// The text of a command's argument (or a title) with its fields filled in; `{{` and `}}` are
// braces. Fields it does not know stay as they are (they were refused when entered).
std::string fill_handoff_fields(const std::string& text, const HandoffDocument& document,
                                const std::string& output, FieldUse use = FieldUse::argument);

// The most characters paperless-ngx takes in a title.
constexpr std::size_t PAPERLESS_TITLE_CHARACTERS = 128;
// A title cut to PAPERLESS_TITLE_CHARACTERS characters (not bytes), never inside one.
std::string paperless_title(const std::string& title);

// The hidden temporary name a copy into `folder` (or a command's {output} beside the file) is
// written under until complete:
// ".pellora-copy-" + 16 hex digits + ".tmp", short whatever the document's name, and the same
// for every run of the action `index` on `file`, so that a run again removes what an
// interrupted one left.
std::string copy_temporary_name(const std::string& file, const std::string& folder,
                                std::size_t index);
bool is_copy_temporary_name(std::string_view name);
// Removes from `folder` the regular files named as copy_temporary_name makes them and last
// written more than `max_age` ago (sub-folders and links are left alone). How many went.
std::size_t remove_stale_copy_temporaries(const std::string& folder,
                                          std::chrono::system_clock::duration max_age,
                                          const Logger& logger);

// What a WebDAV server says of a file an action uploaded: a HEAD as the action's user, with
// its password from the credential store.
struct RemoteFileState {
    long status = 0;  // the HTTP status; 0 when there was no answer (`error` says why)
    std::optional<std::int64_t> size;
    std::string etag;    // without its quotes and weak mark
    std::string sha256;  // lower-case hex, when the server offers one (Repr-Digest, Digest,
                         // Content-Digest, OC-Checksum)
    std::string error;
};
RemoteFileState webdav_file_state(const HandoffAction& action, const std::string& url,
                                  const HandoffContext& context);
// Reads the ETag and a SHA-256 from a reply's header lines (the last reply's, after a redirect).
void read_remote_file_headers(const std::vector<std::string>& lines, RemoteFileState& state);

}  // namespace pellora
