#include "download/file_names.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "support/fs_util.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool is_reserved_device_name(std::string_view name) {
    // Windows refuses these as file names with any extension.
    const std::string_view stem = name.substr(0, name.find('.'));
    const std::string upper = ascii_upper(trim(stem));
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view reserved : plain) {
        if (upper == reserved) {
            return true;
        }
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// Longest name most file systems take, in bytes.
constexpr std::size_t MAX_NAME_BYTES = 255;

std::string shorten(const std::string& name) {
    if (name.size() <= MAX_NAME_BYTES) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    const std::string ext =
        (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) ? name.substr(dot) : "";
    std::string stem = name.substr(0, MAX_NAME_BYTES - ext.size());
    // Never cut a UTF-8 sequence in half.
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) {
        stem.pop_back();
    }
    if (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0xC0) {
        stem.pop_back();
    }
    return stem + ext;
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
    for (unsigned long n = 1;; ++n) {
        const fs::path candidate =
            path.parent_path() / utf8_to_path(stem + " (" + std::to_string(n) + ")" + ext);
        if (!exists_no_follow(candidate)) {
            return path_to_utf8(candidate);
        }
    }
}

std::string safe_document_name(std::string_view file_name) {
    const std::size_t cut = file_name.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? file_name : file_name.substr(cut + 1));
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
    if (is_reserved_device_name(name)) {
        name.insert(0, "_");
    }
    return shorten(name);
}

}  // namespace pellora
