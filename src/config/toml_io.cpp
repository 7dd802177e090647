#include "config/toml_io.h"
#include "support/encoding.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace pellora {

namespace {

std::string escape_basic_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string format_float(double f) {
    if (std::isnan(f)) {
        return std::signbit(f) ? "-nan" : "nan";
    }
    if (std::isinf(f)) {
        return f < 0 ? "-inf" : "inf";
    }
    // Shortest text that reads back as the same double.
    std::string text = fmt::format("{}", f);
    if (text.find_first_of(".eE") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string format_key(const std::string& key) {
    return toml::format_key(key);
}

bool is_array_of_tables(const TomlValue& v) {
    if (!v.is_array() || v.as_array().empty()) {
        return false;
    }
    for (const auto& e : v.as_array()) {
        if (!e.is_table()) {
            return false;
        }
    }
    return true;
}

std::string format_inline_value(const TomlValue& v);

std::string format_inline_table(const TomlTable& t) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, val] : t) {
        out += first ? " " : ", ";
        first = false;
        out += format_key(k) + " = " + format_inline_value(val);
    }
    out += first ? "}" : " }";
    return out;
}

std::string format_inline_value(const TomlValue& v) {
    switch (v.type()) {
        case toml::value_t::string:
            return escape_basic_string(v.as_string().str);
        case toml::value_t::integer:
            return std::to_string(v.as_integer());
        case toml::value_t::boolean:
            return v.as_boolean() ? "true" : "false";
        case toml::value_t::floating:
            return format_float(v.as_floating());
        case toml::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : v.as_array()) {
                out += first ? "" : ", ";
                first = false;
                out += format_inline_value(e);
            }
            return out + "]";
        }
        case toml::value_t::table:
            return format_inline_table(v.as_table());
        case toml::value_t::local_date:
        case toml::value_t::local_time:
        case toml::value_t::local_datetime:
        case toml::value_t::offset_datetime: {
            std::ostringstream os;
            switch (v.type()) {
                case toml::value_t::local_date:
                    os << v.as_local_date();
                    break;
                case toml::value_t::local_time:
                    os << v.as_local_time();
                    break;
                case toml::value_t::local_datetime:
                    os << v.as_local_datetime();
                    break;
                default:
                    os << v.as_offset_datetime();
                    break;
            }
            return os.str();
        }
        case toml::value_t::empty:
            break;
    }
    throw std::runtime_error("cannot write an empty TOML value");
}

void write_key_values(std::string& out, const TomlTable& table) {
    for (const auto& [k, v] : table) {
        out += format_key(k) + " = " + format_inline_value(v) + '\n';
    }
}

void write_section(std::string& out, const std::string& header, const TomlTable& table) {
    if (!out.empty()) {
        out += '\n';
    }
    out += header + '\n';
    // Values inside a table, sub-tables included, are written inline so that every key keeps
    // its place in the table.
    write_key_values(out, table);
}

// The parser recurses once per level of nested arrays and inline tables; a hand-edited or
// damaged file must not be able to exhaust the stack. Counts brackets outside strings and
// comments, which is exact for valid TOML.
std::size_t max_nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skip_string = [&](char quote) {
        const bool multiline = text.substr(i, 3) == std::string(3, quote);
        i += multiline ? 3 : 1;
        while (i < n) {
            const char c = text[i];
            if (quote == '"' && c == '\\') {
                i += 2;
                continue;
            }
            if (!multiline && c == '\n') {
                return;  // unterminated: the parser reports it
            }
            if (c == quote && (!multiline || text.substr(i, 3) == std::string(3, quote))) {
                i += multiline ? 3 : 1;
                return;
            }
            ++i;
        }
    };
    while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            skip_string(c);
        } else if (c == '#') {
            while (i < n && text[i] != '\n') {
                ++i;
            }
        } else {
            if (c == '[' || c == '{') {
                deepest = std::max(deepest, ++depth);
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
            ++i;
        }
    }
    return deepest;
}

constexpr std::size_t MAX_NESTING_DEPTH = 64;

// Levels of tables and arrays below the root. Dotted headers such as [a.b.c] nest without
// brackets; the writer puts such levels inline, so the parsed depth is bounded too, and what
// the program writes can always be read back.
std::size_t value_depth(const TomlValue& v) {
    std::size_t deepest = 0;
    if (v.is_table()) {
        for (const auto& [k, child] : v.as_table()) {
            deepest = std::max(deepest, 1 + value_depth(child));
        }
    } else if (v.is_array()) {
        for (const auto& child : v.as_array()) {
            deepest = std::max(deepest, 1 + value_depth(child));
        }
    }
    return deepest;
}

std::string_view skip_spaces(std::string_view s) {
    const std::size_t p = s.find_first_not_of(' ');
    return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

// " 12 | text": the line number of a quoted source line.
std::optional<std::string_view> source_line_number(std::string_view line) {
    const std::string_view s = skip_spaces(line);
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || s.substr(digits, 3) != " | ") {
        return std::nullopt;
    }
    return s.substr(0, digits);
}

// "    |    ^--- remark" or "  |  ~~~~ remark": a marker line and its remark.
bool marker_remark(std::string_view line, std::string_view& remark) {
    std::string_view s = skip_spaces(line);
    if (s.empty() || s.front() != '|') {
        return false;
    }
    s = skip_spaces(s.substr(1));
    std::size_t n = 0;
    if (!s.empty() && s.front() == '^') {
        n = s.find_first_not_of('-', 1);
    } else if (!s.empty() && s.front() == '~') {
        n = s.find_first_not_of('~');
    } else {
        return false;
    }
    s = n == std::string_view::npos ? std::string_view{} : s.substr(n);
    if (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    remark = s;
    return true;
}

// "   |": the empty bar between locations.
bool is_bare_bar(std::string_view line) {
    const std::string_view s = skip_spaces(line);
    return !s.empty() && s.front() == '|' && skip_spaces(s.substr(1)).empty();
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
    return escape_basic_string(text);
}

TomlValue parse_toml(std::string_view text, const std::string& source_name) {
    if (!is_valid_utf8(text)) {
        throw std::runtime_error(source_name + ": the file is not valid UTF-8");
    }
    if (max_nesting_depth(text) > MAX_NESTING_DEPTH) {
        throw std::runtime_error(source_name + ": values are nested more than " +
                                 std::to_string(MAX_NESTING_DEPTH) + " levels deep");
    }
    std::istringstream in{std::string(text)};
    TomlValue doc;
    try {
        doc = toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(in, source_name);
    } catch (const std::exception& e) {
        throw std::runtime_error(redact_toml_error(e.what()));
    }
    if (value_depth(doc) > MAX_NESTING_DEPTH) {
        throw std::runtime_error(source_name + ": tables are nested more than " +
                                 std::to_string(MAX_NESTING_DEPTH) + " levels deep");
    }
    return doc;
}

std::string redact_toml_error(std::string_view message) {
    // The parser's layout: "[error] kind", " --> file", then per location a source line
    // " 12 | text" and a marker line "    |    ^--- remark" (or "~~~~ remark"), locations
    // separated by " ...". A line is classified by its leading characters only, so whatever
    // follows (a carriage return included) never lets a quoted source line through.
    std::string out;
    std::string pending;  // the line number whose marker has not come yet
    auto emit = [&out](std::string_view line) {
        if (!out.empty()) {
            out += '\n';
        }
        out += line;
    };
    auto flush_pending = [&] {
        if (!pending.empty()) {
            emit(" line " + pending);
            pending.clear();
        }
    };
    std::size_t start = 0;
    while (start <= message.size()) {
        const std::size_t end = std::min(message.find('\n', start), message.size());
        const std::string_view line = message.substr(start, end - start);
        start = end + 1;
        std::string_view remark;
        if (const auto number = source_line_number(line)) {
            flush_pending();
            pending = std::string(*number);
        } else if (marker_remark(line, remark)) {
            // "expected newline, but got 'a'" would show a character of the value.
            const bool safe = remark.find_first_of("'\"") == std::string_view::npos;
            if (!pending.empty()) {
                emit(" line " + pending +
                     (safe && !remark.empty() ? ": " + std::string(remark) : ""));
                pending.clear();
            }
        } else if (is_bare_bar(line)) {
            continue;
        } else {
            flush_pending();
            emit(line);
        }
    }
    flush_pending();
    return out;
}

std::string serialize_toml(const TomlValue& document) {
    if (!document.is_table()) {
        throw std::runtime_error("a TOML document must be a table");
    }
    // Root values first: after the first header every line belongs to a table.
    std::string out;
    for (const auto& [k, v] : document.as_table()) {
        if (!v.is_table() && !is_array_of_tables(v)) {
            out += format_key(k) + " = " + format_inline_value(v) + '\n';
        }
    }
    for (const auto& [k, v] : document.as_table()) {
        if (v.is_table()) {
            write_section(out, "[" + format_key(k) + "]", v.as_table());
        } else if (is_array_of_tables(v)) {
            for (const auto& element : v.as_array()) {
                write_section(out, "[[" + format_key(k) + "]]", element.as_table());
            }
        }
    }
    return out;
}

}  // namespace pellora
