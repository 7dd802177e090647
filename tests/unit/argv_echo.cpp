// A child for the process runner's tests: writes each argument after the first to the file
// named by the first, each followed by a NUL byte, as UTF-8. On Windows the arguments are
// split from the wide command line, as a Unicode program receives them.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> out;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
        text.resize(text.size() - 1);  // the terminating NUL
        out.push_back(text);
    }
    LocalFree(wide);
    return out;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.size() < 2) {
        return 2;
    }
#ifdef _WIN32
    const int n = MultiByteToWideChar(CP_UTF8, 0, args[1].c_str(), -1, nullptr, 0);
    std::wstring name(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, args[1].c_str(), -1, name.data(), n);
    FILE* out = _wfopen(name.c_str(), L"wb");
#else
    FILE* out = std::fopen(args[1].c_str(), "wb");
#endif
    if (out == nullptr) {
        return 3;
    }
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::fwrite(args[i].c_str(), 1, args[i].size() + 1, out);
    }
    return std::fclose(out) == 0 ? 0 : 4;
}
