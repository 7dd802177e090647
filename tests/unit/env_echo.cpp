// A child for the process runner's tests: writes the environment it was started with to the
// file named by its one argument, each entry ("NAME=value") followed by a NUL byte, as UTF-8.
// On Windows the entries are read from the wide environment block, as the system gave it.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#else
extern char** environ;
#endif

namespace {

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}
#endif

std::vector<std::string> environment() {
    std::vector<std::string> out;
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        out.push_back(narrow(entry));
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
    if (argc != 2) {
        return 2;
    }
#ifdef _WIN32
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != 2) {
        return 2;
    }
    FILE* out = _wfopen(wide[1], L"wb");
    LocalFree(wide);
#else
    FILE* out = std::fopen(argv[1], "wb");
#endif
    if (out == nullptr) {
        return 3;
    }
    for (const std::string& entry : environment()) {
        std::fwrite(entry.c_str(), 1, entry.size() + 1, out);
    }
    return std::fclose(out) == 0 ? 0 : 4;
}
