// The process runner: what a child's end gives back, its standard error's last lines, its tree
// ended on a time-out or a stop, and arguments that reach it byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fs_util.h"
#include "support/platform/file_manager.h"
#include "support/platform/process.h"
#include "support/platform/system.h"
#include "test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <windows.h>

#include <cwchar>
#else
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

extern char** environ;
#endif

namespace pellora {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(ProcessCommandLine, EachArgumentComesBackAsItWasForTheRuntimesSplitting) {
    struct Case {
        std::vector<std::string> argv;
        std::wstring line;
    };
    const Case cases[] = {
        {{"prog", "plain", "C:\\dir\\file.pdf"}, LR"(prog plain C:\dir\file.pdf)"},
        {{"prog", ""}, LR"(prog "")"},
        {{"C:\\Program Files\\x.exe", "two words", "tab\there", "line\nbreak"},
         L"\"C:\\Program Files\\x.exe\" \"two words\" \"tab\there\" \"line\nbreak\""},
        {{"prog", R"(say "hi")", R"(")"}, LR"(prog "say \"hi\"" "\"")"},
        // Backslashes are doubled only where a quote follows, the closing one included.
        {{"prog", R"(C:\dir\)", R"(C:\my dir\)", R"(C:\my dir\\)"},
         LR"(prog C:\dir\ "C:\my dir\\" "C:\my dir\\\\")"},
        {{"prog", R"(a\"b)", R"(a\\"b)", R"(a\b c)"}, LR"(prog "a\\\"b" "a\\\\\"b" "a\b c")"},
        {{"prog", "스캔 문서 1.pdf", "스캔.pdf"}, L"prog \"스캔 문서 1.pdf\" 스캔.pdf"},
        // Beyond the 16-bit range: a surrogate pair where wchar_t is UTF-16.
        {{"prog", "\xF0\x9F\x93\x84"}, L"prog \U0001F4C4"},
        // Malformed UTF-8 (a stray byte, a truncated sequence, an encoded surrogate).
        {{"prog", "a\xFF", "\xE2\x82", "\xED\xA0\x80"}, L"prog a\uFFFD \uFFFD \uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_command_line(c.argv), c.line) << c.argv.back();
    }
}

// The small helper program built beside the tests: writes its arguments to a file.
std::filesystem::path argv_echo() {
#ifdef _WIN32
    return executable_path().parent_path() / "pellora_argv_echo.exe";
#else
    return executable_path().parent_path() / "pellora_argv_echo";
#endif
}

TEST(ProcessRunner, ArgumentsArriveByteForByte) {
    test::Sandbox sandbox;
    const std::filesystem::path out = sandbox.root() / "받은 인자 1.bin";
    const std::vector<std::string> args = {
        "스캔 문서 1.pdf", R"(say "hi")", R"(C:\my dir\)", "",
        "tab\there",       R"(\")",       R"(a\\b)",       "100% done & more"};
    ProcessRequest request;
    request.argv = {path_to_utf8(argv_echo()), path_to_utf8(out)};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.time_limit = 60s;
    const ProcessResult result = run_process(request);
    ASSERT_TRUE(result.started) << result.error;
    ASSERT_EQ(result.exit_code, 0) << result.error;
    std::string expected;
    for (const std::string& arg : args) {
        expected += arg;
        expected.push_back('\0');
    }
    EXPECT_EQ(sandbox.read(out), expected);
}

// The small helper program that writes the environment it was started with to a file.
std::filesystem::path env_echo() {
#ifdef _WIN32
    return executable_path().parent_path() / "pellora_env_echo.exe";
#else
    return executable_path().parent_path() / "pellora_env_echo";
#endif
}

// The entries "NAME=value" of a block of NUL-ended entries, by name. On Windows the names
// of the drives' current folders ("=C:") begin with "=".
std::map<std::string, std::string> environment_entries(const std::string& block) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < block.size()) {
        const std::size_t end = block.find('\0', start);
        const std::string entry = block.substr(start, end - start);
        const std::size_t equals = entry.find('=', 1);
        out[entry.substr(0, equals)] =
            equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        start = end == std::string::npos ? block.size() : end + 1;
    }
    return out;
}

// This process's own environment, read the system's way.
std::map<std::string, std::string> own_environment() {
    std::string block;
#ifdef _WIN32
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        block += path_to_utf8(std::filesystem::path(std::wstring(entry)));
        block.push_back('\0');
    }
    FreeEnvironmentStringsW(strings);
#else
    for (char** entry = environ; *entry != nullptr; ++entry) {
        block += *entry;
        block.push_back('\0');
    }
#endif
    return environment_entries(block);
}

// Restores a variable of this process's environment at the end of a test.
class ScopedVariable {
  public:
    ScopedVariable(std::string name, const std::string& value)
        : name_(std::move(name)), saved_(get_env(name_.c_str())) {
        test::set_environment(name_, value);
    }
    ~ScopedVariable() { test::set_environment(name_, saved_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A command the user set up runs with the program's environment, but never with the secrets
// the program itself reads from it (the PIN): everything else arrives as it is, values with
// "=" and non-ASCII text included, and a name that only begins like a secret's is no secret.
TEST(ProcessRunner, AChildGetsTheEnvironmentWithoutTheProgramsSecrets) {
    test::Sandbox sandbox;
    const ScopedVariable pin("PELLORA_PIN", "73519");
    const ScopedVariable other("PELLORA_TEST_VALUE", "스캔 = 1;x=y");
    const ScopedVariable similar("PELLORA_PIN_HINT", "not a secret");
    const std::filesystem::path out = sandbox.root() / "환경.bin";
    ProcessRequest request;
    request.argv = {path_to_utf8(env_echo()), path_to_utf8(out)};
    request.time_limit = 60s;
    const ProcessResult result = run_process(request);
    ASSERT_TRUE(result.started) << result.error;
    ASSERT_EQ(result.exit_code, 0) << result.error;

    const auto child = environment_entries(sandbox.read(out));
    EXPECT_EQ(child.count("PELLORA_PIN"), 0u);
    auto expected = own_environment();
    ASSERT_EQ(expected.at("PELLORA_PIN"), "73519");
    expected.erase("PELLORA_PIN");
    // Every other variable with its value, the two set above among them (a system may add
    // variables of its own).
    for (const auto& [name, value] : expected) {
        const auto found = child.find(name);
        EXPECT_TRUE(found != child.end() && found->second == value) << name << "=" << value;
    }
}

#ifndef _WIN32
// The folder opened for the user goes through the system's opener, which gets no secret either.
TEST(ProcessRunner, TheFileManagerGetsTheEnvironmentWithoutTheProgramsSecrets) {
    test::Sandbox sandbox;
    const std::filesystem::path bin = sandbox.root() / "bin";
    const std::filesystem::path out = sandbox.root() / "opener.env";
    sandbox.write(bin / "xdg-open", "#!/bin/sh\nenv > '" + out.string() + ".tmp'; mv '" +
                                        out.string() + ".tmp' '" + out.string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const ScopedVariable path("PATH", bin.string() + ":" + get_env("PATH").value_or("/usr/bin"));
    const ScopedVariable pin("PELLORA_PIN", "73519");
    const ScopedVariable other("PELLORA_TEST_VALUE", "kept");
    ASSERT_TRUE(open_folder(path_to_utf8(sandbox.root())));
    const auto deadline = SteadyClock::now() + 20s;
    while (!std::filesystem::exists(out) && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string env = "\n" + sandbox.read(out);
    EXPECT_EQ(env.find("\nPELLORA_PIN="), std::string::npos) << env;
    EXPECT_NE(env.find("\nPELLORA_TEST_VALUE=kept\n"), std::string::npos) << env;
}
#endif

// A command of the system's own shell.
std::vector<std::string> shell(const std::string& script) {
#ifdef _WIN32
    return {"cmd.exe", "/c", script};
#else
    return {"sh", "-c", script};
#endif
}

#ifndef _WIN32
// No ended child left unreaped; looked at without reaping, so that a child of another test
// stays its own.
bool no_zombie_child() {
    siginfo_t info{};
    const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return (rc == -1 && errno == ECHILD) || (rc == 0 && info.si_pid == 0);
}
#endif

TEST(ProcessRunner, ReportsHowTheChildEnded) {
    test::Sandbox sandbox;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<int> exit_code;
        bool started = true;
        std::string error = {};  // a part of it; empty: no error
        std::string working_folder = {};
    };
    const std::string missing_folder = path_to_utf8(sandbox.root() / "nicht da");
    std::vector<Case> cases = {
        {"success", shell("exit 0"), 0},
        {"a failure's status", shell("exit 3"), 3},
        {"another status", shell("exit 42"), 42},
        {"a program that is not there",
         {"pellora-no-such-program", "x"},
         std::nullopt,
         false,
         "cannot start 'pellora-no-such-program'"},
        {"no program", {}, std::nullopt, false, "no program to run"},
        {"a working folder that is not there", shell("exit 0"), std::nullopt, false,
         "the working folder '" + missing_folder + "' does not exist", missing_folder},
    };
#ifndef _WIN32
    // A signal of its own: no exit code, and the signal named.
    cases.push_back(
        {"a crash", {"sh", "-c", "kill -SEGV $$"}, std::nullopt, true, "ended by signal 11"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRequest request;
        request.argv = c.argv;
        request.working_folder = c.working_folder;
        request.time_limit = 60s;
        const ProcessResult result = run_process(request);
        EXPECT_EQ(result.started, c.started);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_FALSE(result.timed_out);
        EXPECT_FALSE(result.stopped);
        if (c.error.empty()) {
            EXPECT_EQ(result.error, "");
        } else {
            EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
        }
#ifndef _WIN32
        EXPECT_TRUE(no_zombie_child());
#endif
    }
}

#ifndef _WIN32
TEST(ProcessRunner, KeepsTheLastLinesOfStandardError) {
    test::Sandbox sandbox;
    const std::string long_line = "head -c 300000 /dev/zero | tr '\\0' x >&2; ";
    struct Case {
        const char* name;
        std::string script;
        std::size_t lines;
        std::string tail;
        std::string working_folder = {};
    };
    const Case cases[] = {
        {"a longer output", "i=1; while [ $i -le 30 ]; do echo \"line $i\" >&2; i=$((i+1)); done",
         3, "line 28\nline 29\nline 30\n"},
        {"fewer lines than asked, the last one unended", "printf 'one\\ntwo' >&2", 10, "one\ntwo"},
        {"standard output is not standard error", "echo out; echo err >&2", 10, "err\n"},
        {"none asked", "echo err >&2", 0, ""},
        // Far more than is kept: read all along (or the child would block on a full pipe),
        // the end still there.
        {"a flood", long_line + "printf '\\nend\\n' >&2", 1, "end\n"},
        {"the working folder", "pwd >&2", 1, path_to_utf8(sandbox.root()) + "\n",
         path_to_utf8(sandbox.root())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRequest request;
        request.argv = shell(c.script);
        request.error_lines = c.lines;
        request.time_limit = 60s;
        request.working_folder = c.working_folder;
        const ProcessResult result = run_process(request);
        EXPECT_EQ(result.exit_code, 0) << result.error;
        EXPECT_EQ(result.error_tail, c.tail);
    }
    // The line cut by the byte bound keeps its end, and no more than the bound.
    ProcessRequest request;
    request.argv = shell(long_line + "printf '\\nend\\n' >&2");
    request.error_lines = 2;
    request.time_limit = 60s;
    const ProcessResult result = run_process(request);
    EXPECT_GT(result.error_tail.size(), 1000u);
    EXPECT_LE(result.error_tail.size(), 64u * 1024u);
    EXPECT_EQ(result.error_tail.substr(result.error_tail.size() - 6), "x\nend\n");
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    // A zombie waiting for a parent that does not reap (PID 1 of some containers) has ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A child that ignores the polite request and has started a grandchild (which ignores it
// too): both are gone afterwards, whether the time limit or a stop ended them.
TEST(ProcessRunner, EndsTheWholeTreeOnATimeOutOrAStop) {
    struct Case {
        const char* name;
        std::chrono::milliseconds time_limit;
        std::optional<std::chrono::milliseconds> stop_after;
    };
    const Case cases[] = {
        {"time limit", 700ms, std::nullopt},
        {"stop", 60s, 700ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox sandbox;
        const std::filesystem::path pid_file = sandbox.root() / "grandchild.pid";
        ProcessRequest request;
        request.argv = {"sh", "-c",
                        "trap '' TERM; sleep 1000 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; "
                        "echo started >&2; while :; do sleep 1; done",
                        "sh", path_to_utf8(pid_file)};
        request.time_limit = c.time_limit;
        request.grace = 300ms;
        StopToken stop;
        std::thread stopper;
        if (c.stop_after) {
            stopper = std::thread([&stop, after = *c.stop_after] {
                std::this_thread::sleep_for(after);
                stop.request_stop();
            });
        }
        const auto start = SteadyClock::now();
        const ProcessResult result = run_process(request, &stop);
        const auto took = SteadyClock::now() - start;
        if (stopper.joinable()) {
            stopper.join();
        }
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.timed_out, !c.stop_after.has_value());
        EXPECT_EQ(result.stopped, c.stop_after.has_value());
        EXPECT_EQ(result.exit_code, std::nullopt);
        EXPECT_EQ(result.error_tail, "started\n");
        // The limit, the grace, and the stop's polling at most; not the grandchild's 1000 s.
        EXPECT_GE(took, 700ms);
        EXPECT_LT(took, 700ms + 300ms + 3s);
        EXPECT_TRUE(no_zombie_child());

        const std::string pid_text = sandbox.read(pid_file);
        const pid_t grandchild = static_cast<pid_t>(std::stol(pid_text));
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = process_gone(grandchild);
            if (!gone) {
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
        if (!gone) {
            ::kill(grandchild, SIGKILL);
        }
    }
}
#else
// Whether some process has `path` open: an exclusive open then fails.
bool held_open(const std::filesystem::path& path) {
    int fd = -1;
    if (_wsopen_s(&fd, path.c_str(), _O_RDONLY, _SH_DENYRW, 0) != 0) {
        return true;
    }
    _close(fd);
    return false;
}

// The job object ends the child and what it started on a time-out or a stop, without waiting
// for them to finish. The grandchild is seen by the file it holds open.
TEST(ProcessRunner, EndsALongChildOnATimeOutOrAStop) {
    struct Case {
        const char* name;
        std::chrono::milliseconds time_limit;
        std::optional<std::chrono::milliseconds> stop_after;
    };
    const Case cases[] = {
        {"time limit", 2000ms, std::nullopt},
        {"stop", 60s, 2000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox sandbox;
        const std::filesystem::path held = sandbox.root() / "held.txt";
        ProcessRequest request;
        // Loops of cmd's own, far longer than the test, so no other program is needed.
        request.argv = shell(
            "start /b cmd /c for /L %i in (1,1,2000000000) do @rem >held.txt& echo started>&2& "
            "for /L %j in (1,1,2000000000) do @rem");
        request.working_folder = path_to_utf8(sandbox.root());
        request.time_limit = c.time_limit;
        StopToken stop;
        bool held_while_running = false;
        std::thread watcher([&] {
            std::this_thread::sleep_for(1500ms);
            held_while_running = held_open(held);
            if (c.stop_after) {
                std::this_thread::sleep_for(*c.stop_after - 1500ms);
                stop.request_stop();
            }
        });
        const auto start = SteadyClock::now();
        const ProcessResult result = run_process(request, &stop);
        const auto took = SteadyClock::now() - start;
        watcher.join();
        EXPECT_TRUE(result.started) << result.error;
        EXPECT_EQ(result.timed_out, !c.stop_after.has_value());
        EXPECT_EQ(result.stopped, c.stop_after.has_value());
        EXPECT_EQ(result.exit_code, std::nullopt);
        EXPECT_NE(result.error_tail.find("started"), std::string::npos) << result.error_tail;
        EXPECT_GE(took, 2000ms);
        EXPECT_LT(took, 2000ms + 5s);
        ASSERT_TRUE(held_while_running) << "the grandchild did not start";
        bool released = false;
        for (int i = 0; i < 100 && !released; ++i) {
            released = !held_open(held);
            if (!released) {
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_TRUE(released) << "the grandchild still runs";
    }
}

TEST(ProcessRunner, KeepsTheLastLinesOfStandardError) {
    ProcessRequest request;
    // No blank before a redirection or an "&": cmd's echo would write it.
    request.argv = shell("echo one>&2& echo two>&2& echo three>&2& echo four>&2");
    request.error_lines = 2;
    request.time_limit = 60s;
    const ProcessResult result = run_process(request);
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.error_tail, "three\r\nfour\r\n");
}
#endif

}  // namespace
}  // namespace pellora
