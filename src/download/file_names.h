#pragma once

#include <string>
#include <string_view>

namespace pellora {

// `filepath` unchanged when nothing exists there; otherwise the first free
// "{stem} ({n}){extension}" in the same folder. The extension starts at the last "."; a name
// whose only "." is its first character has none (".bashrc" -> ".bashrc (1)").
std::string get_unique_filename(const std::string& filepath);

// The name a document is saved under: the last component of the device's `fileName` (after
// the last slash or backslash), with characters a Windows file system refuses replaced by "_",
// trailing dots and blanks dropped, reserved device names ("CON", "NUL", ...) prefixed with
// "_", and an empty, "." or ".." name replaced by "document". The same on every system, so a
// name that works here works on Windows.
std::string safe_document_name(std::string_view file_name);

}  // namespace pellora
