/*
 * Converts bytes to and from Base64 and checks text for well-formed UTF-8. Encoding is left to
 * OpenSSL, while decoding is done here, four characters at a time, so that bad characters,
 * misplaced padding and odd lengths are refused with an empty optional. The functions keep no
 * state and do not depend on one another, apart from the decoder's use of base64_value.
 */
#include "support/encoding.h"

#include <cstdint>

#include <openssl/evp.h>

namespace pellora {

namespace {

// Gives the 6-bit value of a character, or -1 for one outside the alphabet. That includes "=",
// which is how the decoder refuses padding in a wrong place.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

std::string base64_encode(const std::vector<unsigned char>& bytes) {
    // Every started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64_decode(const std::string& text) {
    // Empty text passes this test and decodes to an empty vector, not to a failure.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            // Padding may stand only in the third or fourth place of the last group. It counts as
            // zero bits, and its number decides below how many bytes are kept.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) {
                return std::nullopt;  // data after padding
            }
            v[j] = base64_value(c);
            if (v[j] < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit values make 24 bits, that is three bytes. For "TQ==" the values 19, 16, 0, 0
        // give 0x4D0000, and with two paddings only the first byte, 0x4D ("M"), is kept.
        const unsigned triple = (static_cast<unsigned>(v[0]) << 18) |
                                (static_cast<unsigned>(v[1]) << 12) |
                                (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<unsigned char>(triple >> 16));
        if (padding < 2) {
            out.push_back(static_cast<unsigned char>((triple >> 8) & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<unsigned char>(triple & 0xFF));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte's high bits give the length, and its remaining bits start the code point.
        // A continuation byte in this place, or 0xF8 and above, is refused.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes could be
        // read.
        if (i + len > n) {
            return false;
        }
        for (std::size_t j = 1; j < len; ++j) {
            const auto cc = static_cast<unsigned char>(text[i + j]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace pellora
