// The process runner on Windows: CreateProcessW into a job object, so that ending the job ends
// whatever the child started too.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs_util.h"
#include "support/platform/process.h"
#include "support/platform/process_internal.h"

namespace pellora {

namespace {

using Clock = std::chrono::steady_clock;

// How often the pipe and a stop are looked at while the child runs.
constexpr std::chrono::milliseconds poll_period{20};

std::string windows_error(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? path_to_utf8(std::filesystem::path(std::wstring(buffer, n)))
                             : "error " + std::to_string(code);
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return "[WinError " + std::to_string(code) + "] " + text;
}

class Handle {
  public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ != nullptr) {
            CloseHandle(h_);
            h_ = nullptr;
        }
    }

  private:
    HANDLE h_;
};

// Reads what the pipe holds now, without blocking.
void read_available(HANDLE pipe, process_detail::ErrorTail& tail) {
    char buffer[8192];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            return;
        }
        DWORD got = 0;
        const DWORD want = std::min<DWORD>(available, sizeof buffer);
        if (!ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) {
            return;
        }
        tail.add(buffer, got);
    }
}

Handle open_nul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// This process's environment entries without the program's secrets, in the block's order.
std::vector<std::wstring> kept_entries() {
    std::vector<std::wstring> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return out;
    }
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view view(entry);
        if (!process_detail::is_secret_entry(view)) {
            out.emplace_back(view);
        }
    }
    FreeEnvironmentStringsW(block);
    return out;
}

// The name of an entry: up to the first "=" after its first character ("=C:" is a name).
std::wstring_view entry_name(const std::wstring& entry) {
    return std::wstring_view(entry).substr(0, entry.find(L'=', 1));
}

// The block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: "NAME=value" entries, each
// ended by a NUL, sorted by name without regard to case as Windows keeps them, and one more
// NUL at the end (two for an empty block).
std::wstring environment_block() {
    std::vector<std::wstring> entries = kept_entries();
    std::stable_sort(
        entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
            const std::wstring_view x = entry_name(a);
            const std::wstring_view y = entry_name(b);
            return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                        static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
        });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    if (block.empty()) {
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace

std::vector<std::string> child_environment() {
    std::vector<std::string> out;
    for (const std::wstring& entry : kept_entries()) {
        out.push_back(path_to_utf8(std::filesystem::path(entry)));
    }
    return out;
}

// The exit code is the one Windows reports, a crash's status (0xC0000005...) included. The
// polite first step of POSIX has no counterpart for a program without a window, so a time-out
// or a stop ends the job at once and `grace` is not used. Whatever the child left running in
// its job is ended when it is over, as the closing of the job does.
ProcessResult run_process(const ProcessRequest& request, const StopToken* stop) {
    ProcessResult result;
    if (request.argv.empty() || request.argv[0].empty()) {
        result.error = "no program to run";
        return result;
    }
    std::wstring folder;
    if (!request.working_folder.empty()) {
        const std::filesystem::path path = utf8_to_path(request.working_folder);
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) {
            result.error = "the working folder '" + request.working_folder + "' does not exist";
            return result;
        }
        folder = path.wstring();
    }
    const auto cannot_start = [&](DWORD code) {
        result.error = "cannot start '" + request.argv[0] + "': " + windows_error(code);
        return result;
    };

    Handle read_end;
    Handle write_end;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 64 * 1024)) {
        return cannot_start(GetLastError());
    }
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul_in = open_nul(GENERIC_READ);
    Handle nul_out = open_nul(GENERIC_WRITE);
    if (nul_in.get() == nullptr || nul_out.get() == nullptr) {
        return cannot_start(GetLastError());
    }

    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) {
        return cannot_start(GetLastError());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        return cannot_start(GetLastError());
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul_in.get();
    startup.hStdOutput = nul_out.get();
    startup.hStdError = write_end.get();
    std::wstring command_line = windows_command_line(request.argv);
    std::wstring environment = environment_block();
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so that nothing it starts can escape the job. No
    // console window: the user started no console program. The program is looked up on this
    // process's PATH, which the child's environment keeps.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup,
                        &info)) {
        return cannot_start(GetLastError());
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD code = GetLastError();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        return cannot_start(code);
    }
    ResumeThread(thread.get());
    thread.reset();
    result.started = true;
    // Only the child's copies stay open.
    write_end.reset();
    nul_in.reset();
    nul_out.reset();

    process_detail::ErrorTail tail;
    const auto deadline = Clock::now() + request.time_limit;
    bool ended = false;
    for (;;) {
        read_available(read_end.get(), tail);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto wait = std::clamp(left, std::chrono::milliseconds{0}, poll_period);
        if (WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        if (stop != nullptr && stop->stop_requested()) {
            result.stopped = true;
            break;
        }
    }
    if (ended) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.get(), &code)) {
            result.exit_code = static_cast<int>(code);
        }
    }
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    read_available(read_end.get(), tail);
    result.error_tail = tail.last_lines(request.error_lines);
    return result;
}

long current_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool process_is_running(long pid) {
    if (pid <= 0) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // Access denied: it is there, only another user's.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

}  // namespace pellora
