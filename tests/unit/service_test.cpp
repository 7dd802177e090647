/*
 * Checks two pure results behind the Windows service: the command line it is registered with and
 * the security identifier derived from its name. Both are compared with fixed literals, so no
 * service has to be installed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fs_util.h"
#include "support/platform/service.h"

namespace pellora {
namespace {

TEST(ServiceCommandLine, QuotesTheProgramAlwaysAndTheFolderWhereItNeedsIt) {
    struct Case {
        const char* program;
        // Without a value the line has no --config-dir at all, not an empty one.
        std::optional<const char*> folder;
        const wchar_t* line;
    };
    const Case cases[] = {
        // An unquoted path with a blank would start C:\Program.exe where one exists.
        {"C:\\Program Files\\Pellora\\pellora-cli.exe", "C:\\ProgramData\\Pellora",
         L"\"C:\\Program Files\\Pellora\\pellora-cli.exe\" --config-dir C:\\ProgramData\\Pellora "
         L"service run"},
        {"C:\\Pellora\\pellora-cli.exe", std::nullopt,
         L"\"C:\\Pellora\\pellora-cli.exe\" service run"},
        // A folder's last backslash would otherwise escape its closing quote.
        {"C:\\Pellora\\pellora-cli.exe", "D:\\Scan Data\\",
         L"\"C:\\Pellora\\pellora-cli.exe\" --config-dir \"D:\\Scan Data\\\\\" service run"},
        {"C:\\Programme\\Pellöra\\pellora-cli.exe", "C:\\ProgramData\\스캔",
         L"\"C:\\Programme\\Pell\u00f6ra\\pellora-cli.exe\" --config-dir "
         L"C:\\ProgramData\\\uc2a4\uce94 service run"},
    };
    for (const Case& c : cases) {
        // Paths are built from UTF-8 text explicitly, so the non-ASCII case does not depend on the
        // system's code page.
        const std::optional<std::filesystem::path> folder =
            c.folder ? std::optional<std::filesystem::path>(utf8_to_path(*c.folder)) : std::nullopt;
        // The literal is wrapped in a std::wstring so that the text is compared.
        EXPECT_EQ(service_command_line(utf8_to_path(c.program), folder), std::wstring(c.line))
            << c.program;
    }
}

TEST(ServiceSid, IsTheOneWindowsDerivesFromTheNameInAnyCase) {
    // Windows' own TrustedInstaller service, whose identifier every installation shows.
    const std::string trusted_installer =
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    EXPECT_EQ(service_sid("TrustedInstaller"), trusted_installer);
    EXPECT_EQ(service_sid("trustedinstaller"), trusted_installer);
    // Without this, a function that returned the same identifier for every name would pass.
    EXPECT_NE(service_sid("Pellora"), trusted_installer);
}

}  // namespace
}  // namespace pellora
