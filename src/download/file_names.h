#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/logging_config.h"

namespace pellora {

// `filepath` unchanged when nothing exists there; otherwise the first free
// "{stem} ({n}){extension}" in the same folder. The extension starts at the last "."; a name
// whose only "." is its first character has none (".bashrc" -> ".bashrc (1)"). A numbered name
// stays within 255 bytes: the stem is shortened (never inside a UTF-8 character) and the
// extension kept. Throws UserError (translated) when the folder cannot be searched.
std::string get_unique_filename(const std::string& filepath);

// Moves the file `from` to `desired`, or to the first free numbered name beside it when that is
// taken (get_unique_filename), never replacing a file: a name another process takes between
// the choice and the move is numbered again. Returns where the file went. Throws as
// rename_no_replace does (std::errc::cross_device_link across file systems), or UserError when
// no free name could be taken.
std::string move_to_free_name(const std::string& from, const std::string& desired);

// Creates a new, empty folder at `desired`, or at the first free "{name} ({n})" beside it when
// something (a folder, a file, a link) is there, and returns its path. Making the folder is the
// claim: a name another process takes meanwhile is numbered again, never shared. Throws
// UserError when no free name could be taken or the folder cannot be made.
std::string claim_new_folder(const std::string& desired);

// Removes the transfer's leftover temporaries from `folder`: regular files named exactly
// ".pellora-" + 12 hex digits + ".part" last written more than `max_age` ago. Links, folders and
// other names are left alone, and sub-folders are not entered. Each removal is logged at debug,
// each failure at warning. A missing folder removes nothing. Returns how many were removed.
std::size_t remove_stale_partial_files(const std::string& folder,
                                       std::chrono::system_clock::duration max_age,
                                       const Logger& logger);

// The name a document is saved under: the last component of the device's `fileName` (after
// the last slash or backslash), with characters a Windows file system refuses replaced by "_",
// trailing dots and blanks dropped, reserved device names ("CON", "NUL", ...) prefixed with
// "_" as is a name beginning with "-", and an empty, "." or ".." name replaced by "document";
// each byte that could not be decoded (escape_undecodable_bytes) is a "_" too. The same on every
// system, so a name that works here works on Windows.
std::string safe_document_name(std::string_view device_name);

}  // namespace pellora
