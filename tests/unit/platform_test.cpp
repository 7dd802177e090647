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

// A build tree (CMakeCache.txt beside the executable or one folder up, as in build/bin/) is a
// development run; wherever an installer or a copy put the program is not.
TEST(StartupKey, ADevelopmentBuildIsToldByItsBuildTree) {
    test::Sandbox sandbox;
    const auto root = sandbox.root();
    sandbox.write(root / "build" / "CMakeCache.txt", "");
    sandbox.write(root / "flat" / "CMakeCache.txt", "");
    sandbox.write(root / "build" / "bin" / "pellora.exe", "");
    sandbox.write(root / "Program Files" / "Pellora" / "pellora.exe", "");
    struct Case {
        std::filesystem::path exe;
        bool development;
    };
    const Case cases[] = {
        {root / "build" / "bin" / "pellora.exe", true},
        {root / "flat" / "pellora.exe", true},
        {root / "Program Files" / "Pellora" / "pellora.exe", false},
        {root / "build" / "bin" / "deeper" / "pellora.exe", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_development_build(c.exe), c.development) << c.exe;
    }
}

#ifndef _WIN32
TEST(StartupKey, SynchronisingElsewhereThanWindowsDoesNothing) {
    test::LogCapture log;
    sync_startup_key("Pellora", "/opt/pellora/pellora", true, get_logger());
    EXPECT_EQ(log.all_text(), "");
}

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
