// INI files written by the installer, the build and the desktop agent (UTF-8 and UTF-16).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "config/ini_reader.h"

// Parses the same bytes twice, raw and then decoded from UTF-16, accepting std::runtime_error as a
// normal rejection while any other exception escapes as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const pellora::IniDocument doc = pellora::parse_ini(bytes);
        for (const char* section : {"Version", "InstallOptions"}) {
            (void)doc.has_section(section);
            (void)doc.get(section, "Version");
        }
    } catch (const std::runtime_error&) {
    }
    // A separate try block, so input that the raw pass rejects still reaches the UTF-16 decoder.
    try {
        const pellora::IniDocument doc = pellora::parse_ini(pellora::decode_utf16(bytes));
        (void)doc.get("latest", "userid");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
