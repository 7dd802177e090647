#include "support/platform/terminal.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

namespace pellora {

namespace {

UINT g_saved_output_code_page = 0;

// A console's text as UTF-16, whole characters only: a character cut between two writes waits
// for its rest.
class ConsoleBuffer final : public std::streambuf {
  public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pending_ += traits_type::to_char_type(c);
            if (c == '\n' || pending_.size() >= 4096) {
                write_whole_characters();
            }
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        if (pending_.size() >= 4096 || pending_.find('\n') != std::string::npos) {
            write_whole_characters();
        }
        return n;
    }
    int sync() override {
        write_whole_characters();
        return 0;
    }

  private:
    void write_whole_characters() {
        // The start of the last character, and whether all of its bytes are here.
        std::size_t cut = pending_.size();
        std::size_t back = 0;
        while (back < 4 && back < pending_.size()) {
            const auto byte = static_cast<unsigned char>(pending_[pending_.size() - 1 - back]);
            ++back;
            if ((byte & 0xC0) != 0x80) {
                const std::size_t length = byte < 0x80    ? 1
                                           : byte >= 0xF0 ? 4
                                           : byte >= 0xE0 ? 3
                                                          : 2;
                if (length > back) {
                    cut = pending_.size() - back;
                }
                break;
            }
        }
        if (cut == 0) {
            return;
        }
        const int n =
            MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(cut), nullptr, 0);
        if (n > 0) {
            std::wstring wide(static_cast<std::size_t>(n), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(cut), wide.data(), n);
            DWORD written = 0;
            WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written,
                          nullptr);
        }
        pending_.erase(0, cut);
    }

    HANDLE console_;
    std::string pending_;
};

void restore_console_output() {
    if (g_saved_output_code_page != 0) {
        SetConsoleOutputCP(g_saved_output_code_page);
    }
}

bool is_console(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

void use_utf8_console_output() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    // Kept to the end of the process: the streams flush into them as it exits.
    if (is_console(STD_OUTPUT_HANDLE)) {
        std::cout.flush();
        std::cout.rdbuf(new ConsoleBuffer(GetStdHandle(STD_OUTPUT_HANDLE)));
    }
    if (is_console(STD_ERROR_HANDLE)) {
        std::cerr.flush();
        std::cerr.rdbuf(new ConsoleBuffer(GetStdHandle(STD_ERROR_HANDLE)));
    }
    if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) {
        return;
    }
    const UINT current = GetConsoleOutputCP();
    if (current == CP_UTF8 || SetConsoleOutputCP(CP_UTF8) == 0) {
        return;
    }
    g_saved_output_code_page = current;
    std::atexit(restore_console_output);
}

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
