/*
 * Turns a user's template into a file name or folder path, and explains in translated text why a
 * template cannot be used. The pattern is first cut into literal and field pieces, stopping at the
 * first problem; the pieces are then joined with one document's values. The checks run both steps
 * with sample values, so they judge the finished text and also see separators that a date format
 * produces. A template has to pass its check before it is filled, because filling does not report
 * a parse problem.
 */
#include "config/name_rules.h"

#include <array>

#include "i18n/translation_v2.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace pellora {

namespace {

// Each name here needs its own branch in fill, which adds nothing for a name it does not know, and
// a place in the unknown-field message in parse.
constexpr std::array<std::string_view, 8> FIELDS = {"name", "stem", "ext",    "date",
                                                    "time", "box",  "device", "seq"};

// One piece of a template: literal text, or a field with its optional format.
struct Piece {
    bool field = false;
    std::string text;  // the literal, or the field's name
    // Set only for date and time, and then not empty; without it fill uses its default format.
    std::optional<std::string> format;
};

// With a problem set, the pieces are only those completed before the error, so they do not stand
// for the whole template.
struct Parsed {
    std::vector<Piece> pieces;
    std::optional<std::string> problem;
};

// Reads left to right, collecting literal text until a field interrupts it. "{stem}_{seq}" gives
// the field stem, the literal "_" and the field seq; "{{x}}" gives the single literal "{x}".
Parsed parse(std::string_view pattern) {
    Parsed out;
    std::string literal;
    const auto fail = [&](std::string message) {
        out.problem = std::move(message);
        return out;
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '}') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
                literal += '}';
                ++i;
                continue;
            }
            return fail(
                tr("The template '{}' has a closing brace without an opening one; write "
                   "a brace itself twice.",
                   pattern));
        }
        if (c != '{') {
            literal += c;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
            literal += '{';
            ++i;
            continue;
        }
        // The first closing brace ends the field, so a format cannot contain one, not even
        // doubled.
        const std::size_t end = pattern.find('}', i + 1);
        if (end == std::string_view::npos) {
            return fail(
                tr("The template '{}' has a field that is not closed; write a brace "
                   "itself twice.",
                   pattern));
        }
        const std::string_view spec = pattern.substr(i + 1, end - i - 1);
        // Only the first colon separates name from format, so "{time:%H:%M}" has the format
        // "%H:%M". Without a colon, substr up to npos takes the whole spec as the name.
        const std::size_t colon = spec.find(':');
        Piece piece{true, std::string(spec.substr(0, colon)), std::nullopt};
        if (colon != std::string_view::npos) {
            piece.format = std::string(spec.substr(colon + 1));
        }
        bool known = false;
        for (const std::string_view f : FIELDS) {
            known = known || piece.text == f;
        }
        if (!known) {
            return fail(
                tr("The template '{}' has an unknown field '{}'. Fields: name, stem, ext, "
                   "date, time, box, device, seq.",
                   pattern, piece.text));
        }
        if (piece.format && piece.text != "date" && piece.text != "time") {
            return fail(tr("The template '{}' gives '{}' a format; only date and time take one.",
                           pattern, piece.text));
        }
        if (piece.format && piece.format->empty()) {
            return fail(tr("The template '{}' has an empty format for '{}'.", pattern, piece.text));
        }
        // The text before the field has to go in first to keep the template's order. The clear
        // gives the moved-from string a known empty state before it is used again.
        if (!literal.empty()) {
            out.pieces.push_back({false, std::move(literal), std::nullopt});
            literal.clear();
        }
        out.pieces.push_back(std::move(piece));
        // Continues at the closing brace; the loop's own increment then steps past it.
        i = end;
    }
    if (!literal.empty()) {
        out.pieces.push_back({false, std::move(literal), std::nullopt});
    }
    return out;
}

// strftime returns 0 when the result does not fit the 256 bytes with its terminator, and the
// buffer is then unspecified. Building the string from the count gives empty text in that case.
std::string time_text(std::time_t when, const std::string& format) {
    const std::tm tm = broken_down_time(when, false);
    char text[256];
    const std::size_t n = std::strftime(text, sizeof text, format.c_str(), &tm);
    return std::string(text, n);
}

// The extension starts at the last "."; a name whose only "." is its first character has none.
std::size_t extension_dot(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // "scan.tar.gz" gives 8, so its extension is "gz"; ".profile" gives npos; "scan." gives 4 and
    // so an empty extension.
    return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

std::string replace_separators(std::string text) {
    for (char& c : text) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    return text;
}

// The template filled in. Field values never bring a separator in (they are replaced); the
// literal text and date and time formats may (a subfolder template's folders).
std::string fill(const std::vector<Piece>& pieces, const NameFields& f) {
    std::string out;
    const std::size_t dot = extension_dot(f.name);
    for (const Piece& p : pieces) {
        if (!p.field) {
            out += p.text;
        } else if (p.text == "name") {
            out += replace_separators(f.name);
        } else if (p.text == "stem") {
            // Without an extension dot is npos, and substr then returns the whole name.
            out += replace_separators(f.name.substr(0, dot));
        } else if (p.text == "ext") {
            out += dot == std::string::npos ? "" : replace_separators(f.name.substr(dot + 1));
        } else if (p.text == "date") {
            out += time_text(f.when, p.format.value_or("%Y-%m-%d"));
        } else if (p.text == "time") {
            out += time_text(f.when, p.format.value_or("%H%M%S"));
        } else if (p.text == "box") {
            out += replace_separators(f.box);
        } else if (p.text == "device") {
            out += replace_separators(f.device);
        } else if (p.text == "seq") {
            // Plain decimal without padding: 7 becomes "7".
            out += std::to_string(f.seq);
        }
    }
    return out;
}

// Sample values for checking what a template's own text does.
NameFields sample_fields() {
    // No sample value holds a separator, "..", or a drive, so one found in the filled text comes
    // from the template itself.
    return NameFields{"scan.pdf", "box", "printer", std::time(nullptr), 1};
}

}  // namespace

std::optional<std::string> file_name_template_problem(std::string_view pattern) {
    // A template of blanks alone is refused like an empty one.
    if (trim(pattern).empty()) {
        return _("The file name template is empty; {name} keeps the device's name.");
    }
    const Parsed parsed = parse(pattern);
    if (parsed.problem) {
        return parsed.problem;
    }
    // Looking at the filled text rather than the pattern also catches a format such as "%D", which
    // strftime expands to month/day/year with slashes.
    if (fill(parsed.pieces, sample_fields()).find_first_of("/\\") != std::string::npos) {
        return tr(
            "The file name template '{}' holds a folder separator; folders belong in the "
            "subfolder template.",
            pattern);
    }
    return std::nullopt;
}

std::optional<std::string> subfolder_template_problem(std::string_view pattern) {
    if (pattern.empty()) {
        return std::nullopt;
    }
    const Parsed parsed = parse(pattern);
    if (parsed.problem) {
        return parsed.problem;
    }
    const std::string filled = fill(parsed.pieces, sample_fields());
    const auto parts = split_path(filled);
    // A second character ":" marks a drive, as in "C:scans", which would not be relative to the
    // download folder even without a slash.
    bool leaves = filled.starts_with('/') || filled.starts_with('\\') ||
                  (filled.size() >= 2 && filled[1] == ':');
    for (const std::string& part : parts) {
        // Parts are compared trimmed, so " .. " is refused like "..". Empty parts, as in "a//b",
        // pass.
        const std::string_view p = trim(part);
        leaves = leaves || p == ".." || p == ".";
    }
    if (leaves) {
        return tr(
            "The subfolder template '{}' would leave the download folder; give a relative "
            "path without '..'.",
            pattern);
    }
    return std::nullopt;
}

std::vector<std::string> template_problems(const SettingsConfig& settings) {
    std::vector<std::string> problems;
    if (auto problem = file_name_template_problem(settings.file_name_template)) {
        problems.push_back(std::move(*problem));
    }
    if (auto problem = subfolder_template_problem(settings.subfolder_template)) {
        problems.push_back(std::move(*problem));
    }
    return problems;
}

bool template_uses_seq(std::string_view pattern) {
    // The parse problem is not looked at: for a broken template the answer covers only the fields
    // before the error.
    const Parsed parsed = parse(pattern);
    for (const Piece& p : parsed.pieces) {
        if (p.field && p.text == "seq") {
            return true;
        }
    }
    return false;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c == '/' || c == '\\') {
            parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    // The last part has no separator after it and is added here, so the result has at least one
    // part: "" gives one empty part, "/a" gives "" and "a".
    parts.push_back(std::move(part));
    return parts;
}

std::string fill_name_template(std::string_view pattern, const NameFields& fields) {
    return fill(parse(pattern).pieces, fields);
}

std::string local_day(std::time_t when) {
    return time_text(when, "%Y-%m-%d");
}

}  // namespace pellora
