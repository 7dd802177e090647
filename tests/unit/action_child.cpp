// A command for the after-download actions' tests, the same on every system (no shell there):
//   append FILE TEXT              appends TEXT and a line break to FILE
//   upper IN OUT                  writes IN to OUT with ASCII letters in upper case
//   write FILE TEXT               writes TEXT and a line break to FILE
//   hold PID_FILE UNTIL SECONDS   writes its process id to PID_FILE, then waits until the file
//                                 UNTIL exists (exit 0) or SECONDS have passed (exit 1)
// Arguments and paths are UTF-8; on Windows they are split from the wide command line.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "child_support.h"

namespace {

bool exists(const std::string& path) {
    FILE* f = child::open(path, "rb");
    if (f != nullptr) {
        std::fclose(f);
    }
    return f != nullptr;
}

int put(const std::string& path, const char* mode, const std::string& text) {
    FILE* out = child::open(path, mode);
    if (out == nullptr) {
        return 3;
    }
    std::fwrite(text.data(), 1, text.size(), out);
    return std::fclose(out) == 0 ? 0 : 4;
}

long own_id() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = child::arguments(argc, argv);
    if (args.size() == 4 && args[1] == "append") {
        return put(args[2], "ab", args[3] + "\n");
    }
    if (args.size() == 4 && args[1] == "write") {
        return put(args[2], "wb", args[3] + "\n");
    }
    if (args.size() == 4 && args[1] == "upper") {
        FILE* in = child::open(args[2], "rb");
        if (in == nullptr) {
            return 3;
        }
        std::string text;
        for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
            text += static_cast<char>(std::toupper(c));
        }
        std::fclose(in);
        return put(args[3], "wb", text);
    }
    if (args.size() == 5 && args[1] == "hold") {
        if (put(args[2], "wb", std::to_string(own_id())) != 0) {
            return 3;
        }
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args[4]));
        while (std::chrono::steady_clock::now() < end) {
            if (exists(args[3])) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 1;
    }
    return 2;
}
