// The process runner on POSIX: posix_spawnp into a process group of the child's own, so that
// ending it reaches whatever it started too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs_util.h"
#include "support/platform/process.h"
#include "support/platform/process_internal.h"

extern char** environ;

namespace pellora {

namespace {

using Clock = std::chrono::steady_clock;

// How often a stop is looked at while nothing else happens.
constexpr std::chrono::milliseconds stop_poll{100};

std::string reason(int error) {
    return std::system_category().message(error);
}

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// The started child: its group is ended and it is reaped on every way out, an exception
// included, so no zombie and no stray group member outlives the call.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether the child has ended, left unreaped: while it is a zombie its pid (the group's id)
    // cannot be given to another process, so signalling the group stays safe.
    bool ended() {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    void signal_group(int signal) const { ::kill(-pid_, signal); }
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

// Reads what the pipe holds now; false once every writer has closed it.
bool read_available(int fd, process_detail::ErrorTail& tail) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            tail.add(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Waits for the pipe for at most `wait` and reads it; false once it is closed.
bool pump(int fd, bool open, std::chrono::milliseconds wait, process_detail::ErrorTail& tail) {
    if (!open) {
        // Nothing to wait on: a short sleep, so that the caller's loop neither spins nor is
        // slow to see the child end.
        ::poll(nullptr, 0, static_cast<int>(std::min(wait, std::chrono::milliseconds{10}).count()));
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready > 0) {
        return read_available(fd, tail);
    }
    return true;
}

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds most) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds{0}, most);
}

}  // namespace

std::vector<std::string> child_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!process_detail::is_secret_entry(std::string_view(*entry))) {
            out.emplace_back(*entry);
        }
    }
    return out;
}

// A child that a signal ended by itself (not the runner's) has no exit code; `error` names the
// signal. After a time-out or a stop, the exit code is left empty whatever the child did on
// the way out.
ProcessResult run_process(const ProcessRequest& request, const StopToken* stop) {
    ProcessResult result;
    if (request.argv.empty() || request.argv[0].empty()) {
        result.error = "no program to run";
        return result;
    }
    if (!request.working_folder.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(utf8_to_path(request.working_folder), ec)) {
            result.error = "the working folder '" + request.working_folder + "' does not exist";
            return result;
        }
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = "cannot start '" + request.argv[0] + "': " + reason(errno);
        return result;
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
    if (!request.working_folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_folder.c_str());
    }
    // Its own group (pgid = its pid), signals as a fresh program has them: this program's
    // ignored SIGPIPE or blocked signals are not the child's business.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, s);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const std::string& arg : request.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::vector<std::string> environment = child_environment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp looks argv[0] up on this program's PATH, which the child's environment keeps.
    const int spawn_error =
        ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (spawn_error != 0) {
        result.error = "cannot start '" + request.argv[0] + "': " + reason(spawn_error);
        return result;
    }
    result.started = true;
    Child child(pid);
    // Only the child's copy stays open, so the pipe ends when the last writer is gone.
    write_end.reset();
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

    process_detail::ErrorTail tail;
    bool pipe_open = true;
    const auto deadline = Clock::now() + request.time_limit;
    bool ended = false;
    for (;;) {
        if (child.ended()) {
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
        pipe_open = pump(read_end.get(), pipe_open, until(deadline, stop_poll), tail);
    }

    if (ended && pipe_open) {
        pipe_open = read_available(read_end.get(), tail);
    }
    // Ending the group: politely first, unless the child ended and nothing it left behind
    // still holds its standard error. Members that closed it are not waited for; they share
    // the end below.
    if (!ended || pipe_open) {
        child.signal_group(SIGTERM);
        const auto grace_end = Clock::now() + request.grace;
        while (Clock::now() < grace_end) {
            if (child.ended() && !pipe_open) {
                break;
            }
            pipe_open = pump(read_end.get(), pipe_open, until(grace_end, stop_poll), tail);
        }
    }
    // The child is still unreaped here, so its group's id is still its own.
    child.signal_group(SIGKILL);
    const int status = child.wait();
    if (pipe_open) {
        read_available(read_end.get(), tail);
    }
    result.error_tail = tail.last_lines(request.error_lines);

    if (ended) {
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            const char* name = ::sigdescr_np(signal);
            result.error = "ended by signal " + std::to_string(signal) +
                           (name != nullptr ? std::string(" (") + name + ")" : std::string());
        }
    }
    return result;
}

long current_process_id() {
    return static_cast<long>(::getpid());
}

bool process_is_running(long pid) {
    // EPERM: it is there, only another user's.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace pellora
