// The service's portable side: its command line and its security identifier, computed on every
// system so that both are tested where the other tests run.
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fs_util.h"
#include "support/platform/process.h"
#include "support/platform/service.h"

namespace pellora {

std::wstring service_command_line(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& data_folder) {
    // Quoted even without a blank: the manager reads an unquoted path with blanks as the
    // shortest program name that exists ("C:\Program.exe").
    std::wstring line = windows_command_line({path_to_utf8(program)});
    if (line.empty() || line.front() != L'"') {
        line = L"\"" + line + L"\"";
    }
    std::vector<std::string> rest;
    if (data_folder) {
        rest = {"--config-dir", path_to_utf8(*data_folder)};
    }
    rest.insert(rest.end(), {"service", "run"});
    return line + L" " + windows_command_line(rest);
}

std::string service_sid(const std::string& service_name) {
    // The name's characters in upper case, as UTF-16LE; service names are ASCII.
    std::vector<unsigned char> bytes;
    for (const char c : service_name) {
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        bytes.push_back(static_cast<unsigned char>(upper));
        bytes.push_back(0);
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    std::string sid = "S-1-5-80";
    for (int i = 0; i < 5; ++i) {
        const std::uint32_t part = static_cast<std::uint32_t>(digest[4 * i]) |
                                   static_cast<std::uint32_t>(digest[4 * i + 1]) << 8 |
                                   static_cast<std::uint32_t>(digest[4 * i + 2]) << 16 |
                                   static_cast<std::uint32_t>(digest[4 * i + 3]) << 24;
        sid += "-" + std::to_string(part);
    }
    return sid;
}

}  // namespace pellora
