#pragma once
// What happens to a document after it is saved: the `[[after_download]]` tables of the
// configuration file, run in order for each saved document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/toml_fwd.h"

namespace pellora {

enum class HandoffKind { command, ocr, copy_to, move_to, webdav, paperless };

// "command", "ocr", "copy_to", "move_to", "webdav", "paperless".
const char* handoff_kind_name(HandoffKind kind);
std::optional<HandoffKind> handoff_kind_from(std::string_view name);

struct HandoffAction {
    HandoffKind kind = HandoffKind::command;
    bool enabled = true;
    std::string name;  // the label in logs, history and the dialog; empty: made from the kind
    // command: the program and its arguments, with {path} {name} {folder} {box} {device}
    // {output}; no shell is involved.
    std::vector<std::string> command;
    std::int64_t timeout_seconds = 120;  // command and ocr; then the process tree is ended
    bool replaces_file = false;          // command: what it writes to {output} replaces the file
    std::string language = "eng+kor";    // ocr: tesseract's languages
    std::string folder;                  // copy_to, move_to
    std::string url;                     // webdav: the folder to upload into; paperless: server
    std::string username;                // webdav
    // webdav, paperless: a certificate no authority signed is trusted on first use and must
    // stay the same afterwards, as the device's is.
    bool trust_on_first_use = false;
    std::string title;               // paperless: the title, with the same fields as a command
    std::vector<std::int64_t> tags;  // paperless: tag ids
    // webdav, paperless: the password or token in a file read at each upload
    // ("password_file" / "token_file"; a relative path as resolve_secret_file finds it), which
    // wins over a stored one; else encrypted in this table ("password_encrypted" /
    // "token_encrypted") when pin_storage_method is "config"; else the credential store.
    std::string secret_file;
    std::string secret_encrypted;
};

// The action as people name it: its name, else e.g. "copy_to /srv/consume".
std::string handoff_label(const HandoffAction& action);

// Why the action cannot be run, one text each (empty when it can): an empty command, an
// unknown field, a relative folder, a URL that is not http(s), a time limit out of range.
// The texts name the configuration file's keys, as the command line shows them.
std::vector<std::string> handoff_action_problems(const HandoffAction& action);

// The same problems as what they are, for a front end that says them in its own words.
enum class HandoffProblemKind {
    command_missing,
    unknown_field_in_command,  // detail: the field's name
    unmatched_brace_in_command,
    replaces_without_output,
    unknown_field_in_title,  // detail: the field's name
    unmatched_brace_in_title,
    bad_language,
    folder_not_full_path,
    url_not_web,
    username_missing,
    timeout_out_of_range,
};

struct HandoffProblem {
    HandoffProblemKind kind;
    std::string detail;
    std::string text;  // as handoff_action_problems says it
};

std::vector<HandoffProblem> handoff_problems(const HandoffAction& action);

// Fields a command's arguments (and a paperless title) may use.
inline constexpr std::string_view HANDOFF_FIELDS[] = {"path", "name",   "folder",
                                                      "box",  "device", "output"};

struct AfterDownload {
    std::vector<HandoffAction> actions;  // in file order; those with problems included
    std::vector<std::string> problems;   // "after_download #N: what"; the file's own mistakes
};

// The `after_download` value of a configuration document (an array of tables), read leniently:
// a table with problems is kept (and said), a value that is not an array of tables is said.
AfterDownload read_after_download(const TomlValue& document);

// The actions as the file holds them (an array of tables), each key only when not its default.
TomlValue after_download_to_toml(const std::vector<HandoffAction>& actions);

// The credential store's account of an action's secret (the WebDAV password, the paperless
// token); empty for an action without one.
std::string handoff_secret_account(const HandoffAction& action);

// The table's keys of the action's secret file and encrypted secret: "password_file" and
// "password_encrypted" for webdav, "token_file" and "token_encrypted" for paperless; empty for
// an action without a secret.
const char* handoff_secret_file_key(HandoffKind kind);
const char* handoff_secret_encrypted_key(HandoffKind kind);

}  // namespace pellora
