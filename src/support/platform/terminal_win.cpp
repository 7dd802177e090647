#include "support/platform/terminal.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>
#include <cstdio>
#include <iostream>

namespace pellora {

bool stdin_is_terminal() {
    return _isatty(_fileno(stdin)) != 0;
}

std::optional<std::string> read_line_unechoed(const std::string& prompt) {
    std::string line;
    if (!stdin_is_terminal()) {
        if (!std::getline(std::cin, line)) {
            return std::nullopt;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool have_mode = GetConsoleMode(input, &saved) != 0;
    if (have_mode) {
        SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    // Shown once echo is off: what is typed as soon as it is there stays hidden.
    std::cerr << prompt << std::flush;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (have_mode) {
        SetConsoleMode(input, saved);
    }
    // Without echo the Enter key does not move the cursor on.
    std::cerr << std::endl;
    if (!read) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace pellora
