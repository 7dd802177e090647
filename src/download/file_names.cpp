#include "download/file_names.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "device/document_source.h"
#include "i18n/translation_v2.h"
#include "support/errors.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// Whether something (a dangling link included) is at `path`. A failed check is not an answer:
// taking it for "exists" would number forever when every candidate fails the same way.
bool exists_no_follow(const fs::path& path) {
    // The link itself is examined, not what it points to, so a dangling link has the type
    // `symlink` and counts as taken.
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) {
        return false;
    }
    // `none` is what symlink_status gives when the check itself failed. A bare name such as
    // "scan.pdf" has no parent, so the message names "." instead of an empty folder.
    if (type == fs::file_type::none) {
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        throw UserError(tr("Cannot look for a free file name in the folder {}: {}",
                           path_to_utf8(folder), ec.message()));
    }
    return true;
}

bool is_reserved_device_name(std::string_view name) {
    // Windows refuses these as file names with any extension.
    const std::string_view stem = name.substr(0, name.find('.'));
    // Only the part before the first dot counts, trimmed and in upper case: "con.tar.gz" and "Nul
    // .txt" are both reserved.
    const std::string upper = ascii_upper(trim(stem));
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view reserved : plain) {
        if (upper == reserved) {
            return true;
        }
    }
    // The digit runs from 1 to 9 and must be the last character, so "com1.txt" matches but "COM0"
    // and "COM10" do not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// Longest name most file systems take, in bytes.
constexpr std::size_t MAX_NAME_BYTES = 255;

bool is_utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// At most `max_bytes` of `text`, never ending inside a UTF-8 character.
std::string cut_utf8(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    // text[end] is the first byte dropped. If it continues a character, the cut moves back to that
    // character's first byte: "aé" is 3 bytes, and cut to 2 it becomes "a".
    std::size_t end = max_bytes;
    while (end > 0 && is_utf8_continuation(text[end])) {
        --end;
    }
    return text.substr(0, end);
}

std::string shorten(const std::string& name) {
    if (name.size() <= MAX_NAME_BYTES) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    // An ending of more than 16 bytes, dot included, is treated as part of the stem. A 300-byte
    // name ending in ".pdf" keeps those 4 bytes and has its stem cut to 251.
    const std::string ext =
        (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) ? name.substr(dot) : "";
    return cut_utf8(name.substr(0, name.size() - ext.size()), MAX_NAME_BYTES - ext.size()) + ext;
}

// "{stem} ({n}){ext}" within MAX_NAME_BYTES: the stem gives way; an extension too long to
// leave any room is cut together with the stem.
std::string numbered_name(const std::string& stem, const std::string& ext, unsigned long n) {
    const std::string number = " (" + std::to_string(n) + ")";
    if (stem.size() + number.size() + ext.size() <= MAX_NAME_BYTES) {
        return stem + number + ext;
    }
    // This test comes first because the subtraction below is unsigned and would wrap around if
    // number and extension already filled the limit.
    if (number.size() + ext.size() >= MAX_NAME_BYTES) {
        return cut_utf8(stem + ext, MAX_NAME_BYTES - number.size()) + number;
    }
    // With a 251-byte stem, " (1)" and ".pdf", the sum is 259, so the stem is cut to 247 and the
    // name is 255 bytes again.
    return cut_utf8(stem, MAX_NAME_BYTES - number.size() - ext.size()) + number + ext;
}

bool is_partial_file_name(std::string_view name) {
    constexpr std::string_view prefix = ".pellora-";
    constexpr std::string_view suffix = ".part";
    constexpr std::size_t digits = 12;
    // The exact length, 9 + 12 + 5 = 26 bytes, keeps prefix and suffix from overlapping and the
    // digits below within the name.
    if (name.size() != prefix.size() + digits + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size(), digits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string get_unique_filename(const std::string& filepath) {
    const fs::path path = utf8_to_path(filepath);
    if (!exists_no_follow(path)) {
        return filepath;
    }
    const std::string name = path_to_utf8(path.filename());
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    // The loop needs no upper bound: it ends at the first free number, and a check that fails
    // throws instead of counting as taken. "a.tar.gz" is followed by "a.tar (1).gz".
    for (unsigned long n = 1;; ++n) {
        const fs::path candidate = path.parent_path() / utf8_to_path(numbered_name(stem, ext, n));
        if (!exists_no_follow(candidate)) {
            return path_to_utf8(candidate);
        }
    }
}

std::string move_to_free_name(const std::string& from, const std::string& desired) {
    // Each lost race means another process just took that name; a few hundred in a row would
    // mean something keeps creating them, and then giving up is better than spinning.
    for (int tries = 0; tries < 256; ++tries) {
        const std::string target = get_unique_filename(desired);
        if (rename_no_replace(utf8_to_path(from), utf8_to_path(target))) {
            return target;
        }
    }
    throw UserError(tr("No free name for {}", path_to_utf8(utf8_to_path(desired).filename())));
}

std::string claim_new_folder(const std::string& desired) {
    const fs::path path = utf8_to_path(desired);
    const std::string name = path_to_utf8(path.filename());
    // As in move_to_free_name: numbers beyond a few hundred mean something keeps making them.
    for (unsigned long n = 0; n < 256; ++n) {
        const fs::path candidate =
            n == 0 ? path : path.parent_path() / utf8_to_path(numbered_name(name, "", n));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            return path_to_utf8(candidate);
        }
        // No error: a folder was there. EEXIST: something else is.
        if (ec && ec != std::errc::file_exists) {
            throw UserError(
                tr("Cannot create folder {}: {}", path_to_utf8(candidate), ec.message()));
        }
    }
    throw UserError(tr("No free name for {}", name));
}

std::size_t remove_stale_partial_files(const std::string& folder,
                                       std::chrono::system_clock::duration max_age,
                                       const Logger& logger) {
    std::error_code ec;
    fs::directory_iterator it(utf8_to_path(folder), ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
            logger->warn("Cannot look for leftover partial downloads in {}: {}", folder,
                         ec.message());
        }
        return 0;
    }
    // Write times are on the file system's own clock, so the age must be measured on that clock
    // too.
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    // A failed increment turns the iterator into the end iterator, so the loop stops and `ec` is
    // reported after it. Errors on single entries go to `entry_ec`, which keeps them from looking
    // like a failed listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_partial_file_name(path_to_utf8(path.filename()))) {
            continue;
        }
        // symlink_status: a link named like a part file is never followed nor removed.
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() != fs::file_type::regular) {
            continue;
        }
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || now - written <= max_age) {
            continue;
        }
        // A file that vanished in the meantime gives false without an error, so it is neither
        // counted nor logged.
        if (fs::remove(path, entry_ec)) {
            ++removed;
            logger->debug("Removed leftover partial download {}", path_to_utf8(path));
        } else if (entry_ec) {
            logger->warn("Cannot remove leftover partial download {}: {}", path_to_utf8(path),
                         entry_ec.message());
        }
    }
    if (ec) {
        logger->warn("Cannot look for leftover partial downloads in {}: {}", folder, ec.message());
    }
    return removed;
}

std::string safe_document_name(std::string_view device_name) {
    // A byte the device's name could not be decoded with stays out of the file name.
    const std::string file_name = replace_undecodable(device_name, "_");
    const std::size_t cut = file_name.find_last_of("/\\");
    std::string name(cut == std::string::npos ? file_name : file_name.substr(cut + 1));
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F ||
            std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    if (name.empty()) {
        return "document";
    }
    // A name beginning with '-' would be an option where a command is given it.
    if (is_reserved_device_name(name) || name.front() == '-') {
        name.insert(0, "_");
    }
    return shorten(name);
}

}  // namespace pellora
