// A child for the process runner's tests: writes each argument after the first to the file
// named by the first, each followed by a NUL byte, as UTF-8. On Windows the arguments are
// split from the wide command line, as a Unicode program receives them.
#include <cstdio>
#include <string>
#include <vector>

#include "child_support.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = child::arguments(argc, argv);
    if (args.size() < 2) {
        return 2;
    }
    FILE* out = child::open(args[1], "wb");
    if (out == nullptr) {
        return 3;
    }
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::fwrite(args[i].c_str(), 1, args[i].size() + 1, out);
    }
    return std::fclose(out) == 0 ? 0 : 4;
}
