#pragma once

#include <cstddef>
#include <string_view>

namespace pellora {

// JSON from outside (device replies, notifications, catalogue files) is parsed, copied and
// printed recursively; a document nested deeper than this is refused before parsing so that it
// cannot exhaust the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// True when the arrays and objects in `text` nest at most `max_depth` levels (brackets inside
// strings do not count; exact for valid JSON).
bool json_nesting_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace pellora
