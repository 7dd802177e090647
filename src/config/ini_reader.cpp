#include "config/ini_reader.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "config/toml_io.h"
#include "support/encoding.h"
#include "support/fs_util.h"
#include "support/utils.h"

namespace pellora {

namespace {

// Writes one code point in one to four bytes: U+D55C becomes ED 95 9C. Surrogates are not checked
// here; decode_utf16 pairs or refuses them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

const IniDocument::Section* IniDocument::find(std::string_view section) const {
    for (const auto& s : sections_) {
        if (s.name == section) {
            return &s;
        }
    }
    return nullptr;
}

bool IniDocument::has_section(std::string_view section) const {
    return find(section) != nullptr;
}

// nullopt means the section or the key is absent; a key written with nothing after its separator
// gives an empty string instead.
std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    const Section* s = find(section);
    if (s == nullptr) {
        return std::nullopt;
    }
    const std::string k = ascii_lower(key);
    for (const auto& [name, value] : s->entries) {
        if (name == k) {
            return value;
        }
    }
    return std::nullopt;
}

// A section whose header appears twice keeps its first position, and the later keys join the
// earlier ones.
void IniDocument::add_section(const std::string& section) {
    if (find(section) == nullptr) {
        sections_.push_back({section, {}});
    }
}

void IniDocument::set(const std::string& section, const std::string& key,
                      const std::string& value) {
    add_section(section);
    // Looked up after add_section, so the pointer cannot be null and is not one taken before the
    // list grew. The cast only removes the const that find() adds, since this method is itself
    // non-const.
    auto& entries = const_cast<Section*>(find(section))->entries;
    const std::string k = ascii_lower(key);
    for (auto& [name, v] : entries) {
        if (name == k) {
            v = value;  // a repeated key: the last one wins
            return;
        }
    }
    entries.emplace_back(k, value);
}

IniDocument parse_ini(std::string_view text) {
    // A UTF-8 byte order mark would otherwise stick to the first line and hide its "[" or become
    // part of its key.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    IniDocument doc;
    std::optional<std::string> current;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t eol = text.find('\n');
        const std::string_view raw = text.substr(0, eol);
        // The last line may lack a newline; then everything left is consumed and the loop ends.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos) {
                throw std::runtime_error("line " + std::to_string(line_no) +
                                         ": section header without ']'");
            }
            // Whatever follows the "]" is ignored, and spaces inside the brackets stay in the
            // name. "[]" opens a section with an empty name, which is why `current` is an optional
            // and not a string tested for emptiness.
            current = std::string(line.substr(1, close - 1));
            doc.add_section(*current);
            continue;
        }
        const std::size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos || sep == 0) {
            throw std::runtime_error("line " + std::to_string(line_no) +
                                     ": expected 'key = value'");
        }
        if (!current) {
            throw std::runtime_error("line " + std::to_string(line_no) +
                                     ": key before any section header");
        }
        doc.set(*current, std::string(trim(line.substr(0, sep))),
                std::string(trim(line.substr(sep + 1))));
    }
    return doc;
}

std::string decode_utf16(std::string_view bytes) {
    // Text without a byte order mark is taken as little-endian. A mark is removed so that it does
    // not end up in the output.
    bool big_endian = false;
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFF && b1 == 0xFE) {
            bytes.remove_prefix(2);
        } else if (b0 == 0xFE && b1 == 0xFF) {
            big_endian = true;
            bytes.remove_prefix(2);
        }
    }
    // An even length guarantees that unit_at can read byte i + 1 at every step of the loop.
    if (bytes.size() % 2 != 0) {
        throw std::runtime_error("UTF-16 text with an odd number of bytes");
    }
    auto unit_at = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8) | b : (b << 8) | a;
    };
    std::string out;
    // Only a first estimate: ASCII needs half of this, while Hangul takes three bytes for every
    // two and makes the string grow.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint32_t u = unit_at(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) {
                throw std::runtime_error("UTF-16 text ends inside a surrogate pair");
            }
            const std::uint32_t low = unit_at(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                throw std::runtime_error("unpaired UTF-16 surrogate");
            }
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra step of two skips the low half, which would otherwise be refused
            // as unpaired on the next round.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw std::runtime_error("unpaired UTF-16 surrogate");
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

IniDocument read_ini_file(const std::filesystem::path& path, IniEncoding encoding) {
    const std::string bytes = read_file_bytes(path);
    if (encoding == IniEncoding::Utf16) {
        return parse_ini(decode_utf16(bytes));
    }
    // Checked before parsing, so the error names the file; errors from parse_ini carry a line
    // number but no path.
    if (encoding == IniEncoding::Utf8 && !is_valid_utf8(bytes)) {
        throw std::runtime_error("'" + path_to_utf8(path) + "' is not valid UTF-8");
    }
    return parse_ini(bytes);
}

}  // namespace pellora
