#pragma once
// Reading a secret from the terminal: whether standard input is one, and a line read there
// without echo.
#include <optional>
#include <string>

namespace pellora {

// Whether standard input is a terminal (where a person types, and may be asked).
bool stdin_is_terminal();

// Writes `prompt` to standard error and reads one line from the terminal on standard input
// with echo off (restored afterwards, also when the read fails), then ends the prompt's line.
// Nothing at the end of input. For standard input that is no terminal, reads the line as it
// comes, without a prompt.
std::optional<std::string> read_line_unechoed(const std::string& prompt);

}  // namespace pellora
