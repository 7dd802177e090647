#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// The INI files the installer, the build and the desktop agent hand to the program. Section
// names are matched exactly, key names without regard to letter case; values are trimmed;
// lines starting with '#' or ';' are comments. Keys are "name = value" or "name: value".
class IniDocument {
  public:
    bool has_section(std::string_view section) const;
    // The value of `key` in `section`, or nothing.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

    void set(const std::string& section, const std::string& key, const std::string& value);
    void add_section(const std::string& section);

  private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;  // key lower-cased
    };
    const Section* find(std::string_view section) const;
    std::vector<Section> sections_;
};

// Parses UTF-8 text (a leading byte-order mark is skipped). Throws std::runtime_error naming the
// line for a key before any section header or a line that is neither section, key nor comment.
IniDocument parse_ini(std::string_view text);

// Decodes UTF-16 bytes to UTF-8: a byte-order mark decides the byte order, little-endian
// without one. Throws std::runtime_error for an odd length or an unpaired surrogate.
std::string decode_utf16(std::string_view bytes);

// Utf8 checks the bytes; SystemDefault takes them as they are (the installer writes ASCII in the
// system's code page, so only the ASCII parts matter).
enum class IniEncoding { Utf8, Utf16, SystemDefault };

// Reads and parses a file; throws std::runtime_error when it cannot be read, decoded or parsed.
IniDocument read_ini_file(const std::filesystem::path& path, IniEncoding encoding);

}  // namespace pellora
