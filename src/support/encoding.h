#pragma once
// Encodings the program reads and writes: Base64 and a UTF-8 check.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// Standard Base64 (RFC 4648, "=" padding, no line breaks) and its strict inverse.
std::string base64_encode(const std::vector<unsigned char>& bytes);
std::optional<std::vector<unsigned char>> base64_decode(const std::string& text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace pellora
