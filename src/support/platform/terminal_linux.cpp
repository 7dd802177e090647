#include "support/platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace pellora {

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) != 0;
}

std::optional<std::string> read_line_unechoed(const std::string& prompt) {
    std::string line;
    if (!stdin_is_terminal()) {
        if (!std::getline(std::cin, line)) {
            return std::nullopt;
        }
        return line;
    }
    // Echo goes off before the prompt shows: what is typed as soon as it is there stays hidden.
    termios saved{};
    const bool have_mode = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_mode) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Echo of the newline stays on so that the cursor moves on as the user presses Enter.
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::cerr << prompt << std::flush;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (have_mode) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    } else {
        std::cerr << std::endl;
    }
    if (!read) {
        std::cerr << std::endl;
        return std::nullopt;
    }
    return line;
}

void use_utf8_console_output() {}

}  // namespace pellora
