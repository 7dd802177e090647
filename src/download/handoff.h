#pragma once
// Hands a saved document on, as the `[[after_download]]` actions say: a command, OCR, a copy or
// move into another folder, a WebDAV upload, a paperless-ngx upload. Runs on a check's worker
// (or the command line's thread), never on the GUI thread. A failing action never loses the
// document: it stays where it was.
#include <cstdint>
#include <filesystem>
#include <string>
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
    std::string text;      // what happened, or why it failed, in one line
    std::string detail;    // the uploaded URL, the paperless task id, the new path
    std::string new_path;  // where the document is now when the action moved or replaced it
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
};

// "known_servers" in the per-user data folder; empty when there is none.
std::filesystem::path known_servers_file();

// Runs one action on one file. Never throws.
HandoffResult run_handoff(const HandoffAction& action, std::size_t index,
                          const HandoffDocument& document, const HandoffContext& context);

// Runs every enabled, usable action in order on one file: a move or a replacement gives the
// following actions the new path. Each result is logged (a failure as an error line) and, with
// a history and the document's record, recorded.
std::vector<HandoffResult> run_handoffs(const std::vector<HandoffAction>& actions,
                                        HandoffDocument document, const HandoffContext& context,
                                        History* history, std::int64_t document_id);

// Tries the failed actions of earlier documents again (those tried fewer than `max_attempts`
// times whose file is still there); the action is found by its place and label in `actions`.
// Only those last tried before `before_utc` (empty: any), so that a check never tries its own
// failures again.
std::vector<HandoffResult> retry_handoffs(const std::vector<HandoffAction>& actions,
                                          int max_attempts, const HandoffContext& context,
                                          History& history, const std::string& before_utc = "");

// Runs one action on a copy of `file` (or, when empty, a small sample PDF) in a folder of its
// own, removed afterwards: what the settings dialog's "Test" and `handoff test` show.
HandoffResult test_handoff(const HandoffAction& action, std::size_t index, const std::string& file,
                           const std::string& box, const std::string& device, const Logger& logger);

// The text of a command's argument (or a title) with its fields filled in; `{{` and `}}` are
// braces. Fields it does not know stay as they are (they were refused when entered).
std::string fill_handoff_fields(const std::string& text, const HandoffDocument& document,
                                const std::string& output);

}  // namespace pellora
