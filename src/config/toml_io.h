#pragma once

#include <string>
#include <string_view>

#include <tsl/ordered_map.h>
#include <toml.hpp>

#include "config/toml_fwd.h"

namespace pellora {

using TomlTable = TomlValue::table_type;

// Parses UTF-8 TOML text. Throws std::runtime_error (with the parser's message, redacted as
// below) for text that is not valid UTF-8 or not valid TOML.
TomlValue parse_toml(std::string_view text, const std::string& source_name);

// A TOML error message without the file's text: the parser quotes the offending lines, and the
// line with a typo may hold the PIN or the notification token. Keeps the error kind, the file
// name, the line numbers and the parser's remarks ("line 3: here"); a remark that quotes
// characters of the line is dropped too. Other text passes unchanged.
std::string redact_toml_error(std::string_view message);

// `text` as a TOML basic string: quoted, with quotes, backslashes and control characters escaped.
std::string toml_basic_string(std::string_view text);

// Writes a document as the program lays out its configuration file: plain keys of the root
// first, then each table as a header followed by one "key = value" line per key, one blank
// line between tables. Texts are basic strings with escapes; tables and arrays inside a table
// are written inline, so every key keeps its place. Parsing the output gives the same document.
std::string serialize_toml(const TomlValue& document);

}  // namespace pellora
