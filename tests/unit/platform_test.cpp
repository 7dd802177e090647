// The platform layer's portable side: the start-up entry's command and what the Run key writer
// does on a system without one.
#include <gtest/gtest.h>

#include "support/logging_config.h"
#include "support/platform/startup_key.h"
#include "test_support.h"

namespace pellora {
namespace {

TEST(StartupCommand, QuotesThePathSoBlanksStayOneArgument) {
    struct Case {
        const char* exe;
        const char* command;
    };
    const Case cases[] = {
        {R"(C:\Program Files\Pellora\pellora.exe)",
         R"("C:\Program Files\Pellora\pellora.exe" --startup)"},
        {R"(C:\Users\김철수\Apps\pellora.exe)", R"("C:\Users\김철수\Apps\pellora.exe" --startup)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startup_command(c.exe), c.command);
    }
}

#ifndef _WIN32
TEST(StartupKey, ElsewhereThanWindowsOnlyWarns) {
    test::LogCapture log;
    set_startup_key("Pellora", startup_command("/usr/bin/pellora"), true, get_logger());
    EXPECT_TRUE(
        log.contains(LogLevel::warn, "Startup key modification is only supported on Windows."));
    set_startup_key("Pellora", "", false, nullptr);  // no logger: nothing to report to, no crash
}
#endif

}  // namespace
}  // namespace pellora
