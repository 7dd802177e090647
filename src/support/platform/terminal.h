#pragma once
// Reading a secret from the terminal: whether standard input is one, and a line read there
// without echo.
#include <optional>
#include <string>

namespace pellora {

// Whether standard input is a terminal (where a person types, and may be asked).
bool stdin_is_terminal();

// Makes a console show the program's UTF-8 output as text. On Windows a console reads bytes in its
// own code page and the C runtime converts them again on the way: there standard output and
// standard error, where they are a console, write UTF-16 text to it (std::cout, std::cerr), and
// the console's code page is UTF-8 while the program runs (for direct writes, the log's), set
// back at exit. Pipes and files get the same UTF-8 bytes as before; elsewhere nothing changes.
void use_utf8_console_output();

// Writes `prompt` to standard error and reads one line from the terminal on standard input
// with echo off (restored afterwards, also when the read fails), then ends the prompt's line.
// Nothing at the end of input. For standard input that is no terminal, reads the line as it
// comes, without a prompt.
std::optional<std::string> read_line_unechoed(const std::string& prompt);

}  // namespace pellora
