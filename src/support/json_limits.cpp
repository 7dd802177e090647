/*
 * Scans the text once without parsing it, counting open brackets.
 */
#include "support/json_limits.h"

namespace pellora {

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 1, "[[" reaches 2 and is refused at the second bracket.
            if (++depth > max_depth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Surplus closing brackets are ignored at depth 0, where the unsigned count would
            // wrap; judging validity is left to the parser.
            --depth;
        }
    }
    return true;
}

}  // namespace pellora
