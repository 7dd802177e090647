// The process runner's portable side: the Windows command line, built on every system so that
// its quoting is tested where the other tests run, and the secrets no child's environment gets.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform/process.h"
#include "support/platform/process_internal.h"

namespace pellora {

namespace {

// UTF-8 to wchar_t text: UTF-16 where wchar_t has 16 bits (Windows), UTF-32 elsewhere. A
// malformed sequence becomes U+FFFD rather than ending the argument.
std::wstring widen_utf8(std::string_view text) {
    constexpr char32_t replacement = 0xFFFD;
    std::wstring out;
    out.reserve(text.size());
    const auto append = [&out](char32_t c) {
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0x10000) {
                c -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
                return;
            }
        }
        out.push_back(static_cast<wchar_t>(c));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        char32_t smallest = 0;
        if (lead < 0x80) {
            append(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
            smallest = 0x10000;
        }
        std::size_t used = 1;
        while (length != 0 && used < length && i + used < text.size() &&
               (static_cast<unsigned char>(text[i + used]) & 0xC0) == 0x80) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + used]) & 0x3F);
            ++used;
        }
        const bool valid = length != 0 && used == length && c >= smallest && c <= 0x10FFFF &&
                           (c < 0xD800 || c > 0xDFFF);
        append(valid ? c : replacement);
        i += used;
    }
    return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back: bare when nothing in it
// splits or quotes, else in quotes, where backslashes count only before a quote (2n before a
// quote stand for n; 2n+1 for n and a literal quote).
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line.push_back(L'"');
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            // Doubled, so that the closing quote stays a quote.
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line.push_back(*it);
    }
    line.push_back(L'"');
}

}  // namespace

// argv[0] goes through the same quoting: the runtime reads the program name without escapes,
// which differs only for a quote or trailing backslashes, neither of which a program's path has.
std::wstring windows_command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) {
            line.push_back(L' ');
        }
        append_argument(line, widen_utf8(argv[i]));
    }
    return line;
}

const std::vector<std::string>& secret_environment_variables() {
    // Every variable the program reads a secret from, and only here: the runners strip these.
    static const std::vector<std::string> names = {"PELLORA_PIN"};
    return names;
}

}  // namespace pellora

namespace pellora::process_detail {

namespace {

template <class Char>
bool secret_entry(std::basic_string_view<Char> entry) {
    // The name ends at the first "=" after its first character.
    const std::size_t equals = entry.find(Char('='), 1);
    const std::basic_string_view<Char> name = entry.substr(0, equals);
    const auto upper = [](Char c) { return c >= Char('a') && c <= Char('z') ? Char(c - 32) : c; };
    for (const std::string& secret : secret_environment_variables()) {
        if (name.size() == secret.size() &&
            std::equal(name.begin(), name.end(), secret.begin(), [&](Char a, char b) {
                return upper(a) == upper(static_cast<Char>(static_cast<unsigned char>(b)));
            })) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_secret_entry(std::string_view entry) {
    return secret_entry(entry);
}

bool is_secret_entry(std::wstring_view entry) {
    return secret_entry(entry);
}

void ErrorTail::add(const char* data, std::size_t size) {
    if (size >= kept_bytes) {
        text_.assign(data + (size - kept_bytes), kept_bytes);
        return;
    }
    text_.append(data, size);
    if (text_.size() > kept_bytes) {
        text_.erase(0, text_.size() - kept_bytes);
    }
}

std::string ErrorTail::last_lines(std::size_t lines) const {
    if (lines == 0 || text_.empty()) {
        return {};
    }
    // The line end that closes the last line does not start another one.
    std::size_t end = text_.size();
    if (text_.back() == '\n') {
        --end;
    }
    std::size_t start = end;
    std::size_t found = 0;
    while (start > 0) {
        const std::size_t newline = text_.rfind('\n', start - 1);
        if (newline == std::string::npos) {
            start = 0;
            break;
        }
        if (++found == lines) {
            return text_.substr(newline + 1);
        }
        start = newline;
    }
    // Fewer lines than asked: all there is, the first possibly without its start.
    return text_;
}

}  // namespace pellora::process_detail
