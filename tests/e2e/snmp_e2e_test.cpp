// The SNMP client against net-snmp's agent (snmpd) on a loopback port, checked against what
// net-snmp's own snmpget and snmpgetnext read from the same agent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "child_process.h"
#include "discovery/snmp_utils.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the client against a throwaway agent and compares its answers with the output of net-snmp's
// tools or with fixed strings. A fixture's start() has to come first: it finds the programs, sets
// up the tools' environment, spawns the agent through Snmpd and waits until it answers, and
// TearDown takes all of that away again. printed_value() turns the tools' output into the form the
// client returns, so that both can be compared as plain strings. POSIX leaves the declaration of
// environ to the program; Snmpd hands its child a changed copy of it.
extern char** environ;

namespace pellora {
namespace {

constexpr auto READY_TIMEOUT = 15s;
// The OIDs are numeric because the tools run without MIBs, and start with a dot because -On prints
// them so. GetNextReadsWhatSnmpgetnextReads relies on sysLocation (…1.6.0) directly following
// sysName (…1.5.0).
const std::string SYS_NAME_OID = ".1.3.6.1.2.1.1.5.0";
const std::string SYS_LOCATION_OID = ".1.3.6.1.2.1.1.6.0";
const std::string SYS_DESCR_OID = ".1.3.6.1.2.1.1.1.0";
const std::string MISSING_OID = ".1.3.6.1.2.1.1.99.0";

// Takes the first match in PATH order; with nullopt, start() skips the test instead of failing it.
std::optional<fs::path> find_program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";  // snmpd lives in sbin, which a user's PATH may lack
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        // An empty entry, such as the first one when PATH is unset (":/usr/sbin:/sbin"), would
        // otherwise make the candidate a bare name relative to the current directory.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Binding to port 0 lets the kernel pick a number. The socket closes on return, which leaves the
// port for snmpd to bind.
std::uint16_t free_udp_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(
        io, {boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(0)});
    return s.local_endpoint().port();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A value as snmpget prints it with -Oqv and no MIB loaded: strings in quotes, with quotes and
// backslashes escaped by a backslash. Trimmed, as the client trims strings.
std::string printed_value(std::string text) {
    // The line end goes first, because it follows the closing quote and would hide it from the
    // check below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string unquoted;
        // Runs strictly between the outer quotes: "a\"b" in quotes becomes a"b. The bound i + 2
        // keeps the escaped character inside the closing quote, so a backslash right before that
        // quote is copied as it is.
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            if (text[i] == '\\' && i + 2 < text.size()) {
                ++i;
            }
            unquoted += text[i];
        }
        text = unquoted;
    }
    // Trimming comes after unquoting because the padding is inside the quotes: for "  Room 12 "
    // first is 2 and last is 8, so 7 characters remain, "Room 12". A blank text has no first
    // character and gives "".
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// snmpd with its own configuration, persistent folder and pid file in a temporary folder,
// listening on udp:127.0.0.1:PORT; stopped (killed if need be) when destroyed.
class Snmpd {
  public:
    Snmpd(const fs::path& program, const std::string& config)
        : dir_(fs::temp_directory_path() / ("pellora-snmpd-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::random_device{}()))),
          port_(free_udp_port()) {
        fs::create_directories(dir_ / "persist");
        // The temporary stream is closed at the end of this statement, so the configuration is on
        // disk before snmpd is spawned.
        std::ofstream(dir_ / "snmpd.conf") << config;
        const std::string address = "udp:127.0.0.1:" + std::to_string(port_);
        // -f keeps snmpd in the foreground, so pid_ is the agent itself and can be waited for and
        // signalled. -Lo logs to standard output, which is redirected to a file below, and -C
        // keeps the system's default configuration files out.
        std::vector<std::string> argv = {program.string(),
                                         "-f",
                                         "-Lo",
                                         "-C",
                                         "-c",
                                         (dir_ / "snmpd.conf").string(),
                                         "-p",
                                         (dir_ / "snmpd.pid").string(),
                                         address};
        std::vector<std::string> env = {"SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string(),
                                        "MIBS="};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // rfind at position 0 is a prefix test. Inherited values of the two variables set
            // above are left out, so that neither name appears twice in the child's environment.
            if (entry.rfind("SNMP_PERSISTENT_DIR=", 0) != 0 && entry.rfind("MIBS=", 0) != 0) {
                env.push_back(entry);
            }
        }
        // posix_spawn wants null-terminated pointer arrays. The pointers lead into the strings of
        // argv and env, so neither vector may change from here until the spawn.
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        for (auto& e : env) {
            cenv.push_back(e.data());
        }
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir_ / "snmpd.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // The actions run in the order they were added: standard output must already be the log
        // file when standard error is made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // posix_spawn does not search PATH, hence the full path from find_program(). It returns
        // the error number instead of setting errno.
        const int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            // A constructor that throws gets no destructor call, so the folder has to be removed
            // here.
            fs::remove_all(dir_);
            throw std::runtime_error("cannot start snmpd");
        }
    }
    ~Snmpd() {
        // The agent must have ended before its folder goes. The error_code overload below keeps a
        // failed removal from throwing out of the destructor.
        stop();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // A copy would signal the same process and delete the same folder a second time.
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    std::uint16_t port() const { return port_; }
    std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }

    // Polls with snmpget (`version` "1" or "2c") until the agent answers; throws with the agent's
    // log when it does not within READY_TIMEOUT or ends first.
    void wait_ready(const std::string& version) {
        const auto end = Clock::now() + READY_TIMEOUT;
        while (Clock::now() < end) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the agent runs. Once it returns the pid the
            // child is reaped and the number may be reused, so pid_ is cleared to keep stop() from
            // signalling a stranger.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("snmpd ended at start:\n" + log());
            }
            // One try without retries (-r 0) and a 0.2 s limit keep each round short. The version
            // must be one the configuration lets in, or the loop uses up its whole time limit.
            const auto r = test::run_command({"snmpget", "-v", version, "-c", "public", "-r", "0",
                                              "-t", "0.2", "-Oqv", peer(), SYS_NAME_OID});
            if (r.exit_code == 0) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("snmpd did not answer within the time limit:\n" + log());
    }

    std::string log() const {
        std::ifstream in(dir_ / "snmpd.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void stop() {
        // Makes repeated calls harmless, and keeps kill() from getting 0 or -1, which address
        // whole groups of processes.
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        // SIGTERM gets up to 60 x 50 ms = 3 s to work; after that SIGKILL and a blocking wait make
        // sure that no zombie is left.
        for (int i = 0; i < 60; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    fs::path dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// Starts one agent per test; the net-snmp tools get a private persistent folder and no MIBs.
class SnmpAgentTest : public ::testing::Test {
  protected:
    // GTEST_SKIP returns only from this function, so a SetUp that goes on afterwards has to ask
    // IsSkipped() first.
    void start(const std::string& config, const std::string& ready_version) {
        const auto snmpd = find_program("snmpd");
        if (!snmpd || !find_program("snmpget") || !find_program("snmpset") ||
            !find_program("snmpgetnext")) {
            GTEST_SKIP() << "net-snmp's snmpd and tools (packages snmpd, snmp) are not installed";
        }
        client_dir_ =
            fs::temp_directory_path() / ("pellora-snmp-client-" + std::to_string(::getpid()));
        fs::create_directories(client_dir_);
        // Set before the agent starts, because wait_ready() already runs snmpget.
        test::set_environment("SNMP_PERSISTENT_DIR", client_dir_.string());
        test::set_environment("MIBS", "");
        // The fixture owns the agent before waiting for it, so if wait_ready() throws, TearDown
        // still stops the process.
        agent_ = std::make_unique<Snmpd>(*snmpd, config);
        agent_->wait_ready(ready_version);
    }
    void TearDown() override {
        // The log has to be read before reset(), which deletes the folder it is in. After a skip
        // there is no agent.
        if (agent_ && HasFailure()) {
            std::cerr << "snmpd log:\n" << agent_->log();
        }
        agent_.reset();
        test::set_environment("SNMP_PERSISTENT_DIR", std::nullopt);
        test::set_environment("MIBS", std::nullopt);
        if (!client_dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(client_dir_, ignored);
        }
    }

    test::CommandResult tool(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {name};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_command(argv);
    }

    std::unique_ptr<Snmpd> agent_;
    fs::path client_dir_;
};

// An agent that answers SNMPv1 and v2c for "public" and lets "private" set values.
class SnmpV1AgentTest : public SnmpAgentTest {
  protected:
    void SetUp() override {
        start(
            "rocommunity public 127.0.0.1\n"
            "rwcommunity private 127.0.0.1\n"
            "sysName pellora-test-agent\n"
            "sysDescr Pellora test agent on loopback\n",
            "1");
        // Without this, a skipped start() would leave agent_ null for the peer() call below.
        if (IsSkipped()) {
            return;
        }
        // The configuration file cannot carry leading spaces, so the padded location is set.
        const auto set = tool("snmpset", {"-v1", "-c", "private", "-Oqv", agent_->peer(),
                                          SYS_LOCATION_OID, "s", "  Room 12 "});
        ASSERT_EQ(set.exit_code, 0) << set.err;
    }
};

// An agent whose only access rule is for SNMPv2c: v1 requests are dropped without an answer.
class SnmpV2cOnlyAgentTest : public SnmpAgentTest {
  protected:
    // Readiness is polled with v2c, as a v1 poll would never be answered here.
    void SetUp() override {
        start(
            "com2sec v2only 127.0.0.1 public\n"
            "group v2group v2c v2only\n"
            "view all included .1\n"
            "access v2group \"\" v2c noauth exact all none none\n"
            "sysName pellora-v2c-agent\n",
            "2c");
    }
};

TEST_F(SnmpV1AgentTest, GetReadsWhatSnmpgetReads) {
    const std::pair<std::string, std::string> cases[] = {
        {"sysName", SYS_NAME_OID},
        {"sysLocation", SYS_LOCATION_OID},
        {"sysDescr", SYS_DESCR_OID},
    };
    for (const auto& [name, oid] : cases) {
        const auto expected = tool("snmpget", {"-v1", "-c", "public", "-Oqv", agent_->peer(), oid});
        ASSERT_EQ(expected.exit_code, 0) << expected.err;
        // The clock starts after snmpget has finished, so only the client is timed. The 1.5 s
        // limit lies below the 2.0 s time-out, so waiting out even one would fail the check.
        const auto start = Clock::now();
        EXPECT_EQ(snmp_get("127.0.0.1", name, "public", agent_->port(), 2.0),
                  printed_value(expected.out))
            << name;
        // Answered as SNMPv1: no time-out was waited for.
        EXPECT_LT(seconds_since(start), 1.5) << name;
    }
    // A fixed string, so this trimming check does not depend on printed_value(): the agent holds
    // the value with two leading spaces and one trailing.
    EXPECT_EQ(snmp_get("127.0.0.1", "sysLocation", "public", agent_->port(), 2.0), "Room 12");
    EXPECT_EQ(snmp_get("127.0.0.1", SYS_NAME_OID, "public", agent_->port(), 2.0),
              "pellora-test-agent");
}

TEST_F(SnmpV1AgentTest, GetNextReadsWhatSnmpgetnextReads) {
    const auto expected =
        tool("snmpgetnext", {"-v1", "-c", "public", "-On", "-Oq", agent_->peer(), SYS_NAME_OID});
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    // With -On and -Oq the line is the numeric OID, a space and the value. The OID contains no
    // space, so the first one is the separator even when the value has its own.
    const auto space = expected.out.find(' ');
    ASSERT_NE(space, std::string::npos) << expected.out;
    const SnmpResult printed{expected.out.substr(0, space),
                             printed_value(expected.out.substr(space + 1))};
    EXPECT_EQ(printed.first, SYS_LOCATION_OID);
    EXPECT_EQ(snmp_get_next("127.0.0.1", "sysName", "public", agent_->port(), 2.0), printed);
}

TEST_F(SnmpV1AgentTest, MissingObjectIsNoneAndWrongCommunityIsNothing) {
    // A v1 agent answers noSuchName with the request's NULL; the error status is not looked at.
    EXPECT_EQ(snmp_get("127.0.0.1", MISSING_OID, "public", agent_->port(), 2.0), "None");
    // The agent ignores a wrong community, so each version the client tries runs into its
    // time-out; 0.3 s keeps that short.
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "not-the-community", agent_->port(), 0.3),
              std::nullopt);
}

TEST_F(SnmpV2cOnlyAgentTest, CostsOneV1Timeout) {
    const auto expected =
        tool("snmpget", {"-v2c", "-c", "public", "-Oqv", agent_->peer(), SYS_NAME_OID});
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    ASSERT_EQ(printed_value(expected.out), "pellora-v2c-agent");
    const auto start = Clock::now();
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", agent_->port(), 0.5), "pellora-v2c-agent");
    const double elapsed = seconds_since(start);
    // The lower bound shows that v1 was tried and waited for in full (0.5 s, less a little
    // tolerance) before v2c answered.
    EXPECT_GE(elapsed, 0.49);
    EXPECT_LT(elapsed, 2.0);
    // A v2c agent answers a missing object with noSuchObject in place of the value.
    EXPECT_EQ(snmp_get("127.0.0.1", MISSING_OID, "public", agent_->port(), 0.5), "Type(0x80)");
}

}  // namespace
}  // namespace pellora
