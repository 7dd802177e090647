// A child for the process runner's tests: writes the environment it was started with to the
// file named by its one argument, each entry ("NAME=value") followed by a NUL byte, as UTF-8.
// On Windows the entries are read from the wide environment block, as the system gave it.
#include <cstdio>
#include <string>
#include <vector>

#include "child_support.h"

#ifdef _WIN32
#include <cwchar>
#else
extern char** environ;
#endif

namespace {

std::vector<std::string> environment() {
    std::vector<std::string> out;
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        out.push_back(child::narrow(entry));
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** entry = environ; *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
    }
#endif
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = child::arguments(argc, argv);
    if (args.size() != 2) {
        return 2;
    }
    FILE* out = child::open(args[1], "wb");
    if (out == nullptr) {
        return 3;
    }
    for (const std::string& entry : environment()) {
        std::fwrite(entry.c_str(), 1, entry.size() + 1, out);
    }
    return std::fclose(out) == 0 ? 0 : 4;
}
