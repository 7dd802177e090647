#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// The folder that holds the running executable.
std::filesystem::path get_exe_folder();

// The full path of the running executable; empty when the system does not tell.
std::filesystem::path get_exe_path();

// The executable folder joined with `relative_path`; an absolute path comes back unchanged.
std::string get_exe_adjacent_path(const std::string& relative_path);

// The per-user data folder of `app_name` (created, owner-only on POSIX, when missing) joined
// with `relative_path`. Throws std::filesystem::filesystem_error when it cannot be created.
std::string get_programdata_path(const std::string& app_name, const std::string& relative_path);

// The folder of read-only resources (appinfo.ini, icon.ico) joined with `relative_path`: the
// "resources" folder beside the executable, else the installed <exe folder>/../share/pellora/
// resources, else the current working directory.
std::string get_resource_path(const std::string& relative_path);

// The user's Downloads folder (not created here).
std::string get_default_download_folder();

// `text` without surrounding white space: ASCII blank, tab, CR, LF, FF, VT and 0x1C-0x1F, and
// UTF-8 encoded Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), as Python's str.strip removes them.
std::string_view trim(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at `at` in `text`, or 0 when none
// does there (overlong forms, surrogates and code points beyond U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Text from outside bytes: whatever does not form well-formed UTF-8 is dropped, so what a
// device sends stays printable and loggable.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// ASCII letters in lower or upper case whatever the process locale; other bytes (UTF-8
// included) unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The name of `names` nearest to `name` by edit distance (insertions, deletions and
// replacements of bytes), when it is near enough to be what was meant: at most a third of the
// name's length apart, and 3 at most; the first of equally near ones.
std::optional<std::string> nearest_name(std::string_view name,
                                        const std::vector<std::string>& names);

// True for a non-empty text of ASCII digits only.
bool is_ascii_digits(std::string_view text);

// Text from a peer with its control characters (below 0x20, and 0x7f) written as \xNN, so
// that it cannot start log lines of its own.
std::string escape_control_chars(std::string_view text);

// Tests point the executable folder elsewhere; an empty path restores the real one.
void set_exe_folder_for_testing(const std::filesystem::path& folder);

}  // namespace pellora
