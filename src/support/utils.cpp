#include "support/utils.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/platform/system.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

std::mutex g_exe_folder_mutex;
fs::path g_exe_folder_override;

fs::path real_exe_folder() {
    const fs::path exe = executable_path();
    return exe.empty() ? fs::current_path() : exe.parent_path();
}

}  // namespace

void set_exe_folder_for_testing(const fs::path& folder) {
    std::lock_guard lock(g_exe_folder_mutex);
    g_exe_folder_override = folder;
}

fs::path get_exe_folder() {
    {
        std::lock_guard lock(g_exe_folder_mutex);
        if (!g_exe_folder_override.empty()) {
            return g_exe_folder_override;
        }
    }
    static const fs::path folder = real_exe_folder();
    return folder;
}

fs::path get_exe_path() {
    static const fs::path exe = executable_path();
    return exe;
}

std::string get_exe_adjacent_path(const std::string& relative_path) {
    const fs::path rel = utf8_to_path(relative_path);
    if (rel.is_absolute()) {
        return relative_path;
    }
    return path_to_utf8(get_exe_folder() / rel);
}

std::string get_programdata_path(const std::string& app_name, const std::string& relative_path) {
    const fs::path folder = programdata_folder(app_name);
    // The folder holds the notification token and the logs: private to the user.
    create_directories_private(folder, true);
    if (relative_path.empty()) {
        return path_to_utf8(folder);
    }
    return path_to_utf8(folder / utf8_to_path(relative_path));
}

std::string get_resource_path(const std::string& relative_path) {
    const fs::path exe = get_exe_folder();
    // The build tree and the Windows installation keep the resources beside the executable; an
    // installed Linux package keeps them in the data folder <prefix>/share/pellora/resources,
    // with the executable in <prefix>/bin.
    for (const fs::path& candidate :
         {exe / "resources", exe.parent_path() / "share" / "pellora" / "resources"}) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) {
            return path_to_utf8(candidate / utf8_to_path(relative_path));
        }
    }
    return path_to_utf8(fs::current_path() / utf8_to_path(relative_path));
}

namespace {

char ascii_to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char ascii_to_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Unicode white space beyond ASCII, UTF-8 encoded: what a pasted address or box name may carry
// (no-break space from web pages, the ideographic space of East Asian input methods).
constexpr std::string_view WIDE_SPACES[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) {
    // Also the information separators 0x1C-0x1F, which Python's str.strip removes too.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F');
}

// Bytes of white space at the start (or end) of `s`: 0 when it starts (ends) with none.
std::size_t leading_space(std::string_view s) {
    if (!s.empty() && is_ascii_space(s.front())) {
        return 1;
    }
    for (std::string_view space : WIDE_SPACES) {
        if (s.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    if (!s.empty() && is_ascii_space(s.back())) {
        return 1;
    }
    for (std::string_view space : WIDE_SPACES) {
        if (s.ends_with(space)) {
            return space.size();
        }
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (const std::size_t n = leading_space(s)) {
        s.remove_prefix(n);
    }
    while (const std::size_t n = trailing_space(s)) {
        s.remove_suffix(n);
    }
    return s;
}

std::string ascii_lower(std::string_view text) {
    // By hand: std::tolower follows LC_CTYPE, and a Turkish locale maps "I" to a dotless i.
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_to_lower);
    return out;
}

std::optional<std::string> nearest_name(std::string_view name,
                                        const std::vector<std::string>& names) {
    const std::size_t limit = std::clamp<std::size_t>(name.size() / 3, 1, 3);
    std::optional<std::string> best;
    std::size_t best_distance = limit + 1;
    std::vector<std::size_t> row;
    std::vector<std::size_t> previous;
    for (const std::string& candidate : names) {
        // Lengths further apart than the limit are at least that far apart: not measured, so
        // that a long name costs nothing.
        if (std::max(candidate.size(), name.size()) - std::min(candidate.size(), name.size()) >
            limit) {
            continue;
        }
        previous.resize(candidate.size() + 1);
        for (std::size_t j = 0; j <= candidate.size(); ++j) {
            previous[j] = j;
        }
        for (std::size_t i = 1; i <= name.size(); ++i) {
            row.assign(candidate.size() + 1, 0);
            row[0] = i;
            for (std::size_t j = 1; j <= candidate.size(); ++j) {
                const std::size_t replace =
                    previous[j - 1] + (name[i - 1] == candidate[j - 1] ? 0 : 1);
                row[j] = std::min({previous[j] + 1, row[j - 1] + 1, replace});
            }
            std::swap(row, previous);
        }
        if (previous[candidate.size()] < best_distance) {
            best_distance = previous[candidate.size()];
            best = candidate;
        }
    }
    return best;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_to_upper);
    return out;
}

bool is_ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string escape_control_chars(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string get_default_download_folder() {
    return path_to_utf8(get_home_folder() / "Downloads");
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint8_t low = 0x80;   // range of the second byte, narrowed against overlong forms,
    std::uint8_t high = 0xBF;  // surrogates and values above U+10FFFF
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = utf8_sequence_length(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), at);
        if (length == 0) {
            // A continuation byte never starts a sequence, so dropping just this byte drops the
            // whole broken sequence.
            ++at;
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
    }
    return text;
}

}  // namespace pellora
