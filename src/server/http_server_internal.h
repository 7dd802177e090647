#pragma once

// The scan-event receiver's request handling without sockets, for its own unit tests and the
// fuzz target. The program itself uses only http_server.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http_server.h"
#include "support/logging_config.h"

namespace pellora {

// A request's head (request line and header fields) may take this many bytes.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8192;
// A notification is a small JSON object; a longer announced body is refused unread.
inline constexpr long long MAX_REQUEST_BODY_BYTES = 65536;
// Connections served at once. When all are taken, a newcomer takes the place of the oldest
// idle connection; when none is idle, it is closed at once.
inline constexpr int MAX_CONNECTIONS = 64;
// Connections one address may hold; beyond it, its own oldest idle connection gives way.
inline constexpr int MAX_CONNECTIONS_PER_ADDRESS = 8;
// A connection counts as idle (and may give way) once it has sent no complete request for
// this long.
inline constexpr std::chrono::milliseconds MIN_IDLE_BEFORE_EVICTION{1000};
// Name lookups that run at once for the address filter; more count as failed.
inline constexpr int MAX_PENDING_LOOKUPS = 16;
// The refusals and status requests (GET, HEAD) logged in full per interval: the first this many
// of each peer, and of all peers the address filter does not allow together at most the second
// number; the rest are counted and summed up when the interval ends.
inline constexpr int LOGGED_IN_FULL_PER_PEER = 20;
inline constexpr int LOGGED_IN_FULL_PER_INTERVAL = 100;
// Peers counted one by one; the least recently seen beyond it join one count of other addresses.
inline constexpr std::size_t MAX_SUMMED_PEERS = 256;
// The interval of those counts.
inline constexpr std::chrono::milliseconds DEFAULT_REFUSAL_SUMMARY_INTERVAL{60000};
// How long a peer has for the TLS handshake and the whole request.
inline constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{10000};

// The first IPv4 address of `host`; throws std::runtime_error with the resolver's reason.
using Ipv4Resolver = std::function<std::string(const std::string& host)>;
std::string resolve_ipv4(const std::string& host);

// `resolve(host)`, given up at `deadline`: the lookup runs on a thread of its own and one that
// takes longer is left to end alone. An IPv4 address is its own answer, without a lookup.
// Throws std::runtime_error when the lookup fails, is too late, or too many are running.
std::string resolve_ipv4_before(const Ipv4Resolver& resolve, const std::string& host,
                                std::chrono::steady_clock::time_point deadline);

// Refused requests and status requests of one server run, per peer address: the first of each
// interval are logged in full (see LOGGED_IN_FULL_PER_PEER); the ones that follow are counted and
// summed up in one line per peer when the interval ends, so that a flood neither rotates the log
// files away nor fills anyone's memory. The table of peers is bounded and every admission takes
// the same short time, however many peers there are; only `flush` (the accept loop's timer)
// goes over the table, once an interval.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { refused, answered };  // answered: a GET or HEAD that got its reply
    RefusalLog(Logger logger, std::chrono::milliseconds interval);

    // True when this request from `peer` is to be logged in full; otherwise it is counted.
    // `allowed`: the address filter lets the peer notify, and others' floods do not use up its
    // lines.
    bool admit(const std::string& peer, Kind kind = Kind::refused, bool allowed = false,
               Clock::time_point now = Clock::now());
    // When the interval has ended (or with `all`, at the end of a run): writes what was counted,
    // forgets the peers that were quiet for a whole interval and opens the next one.
    void flush(Clock::time_point now = Clock::now(), bool all = false);
    // When the interval ends; the clock's end when nothing is open.
    Clock::time_point next_due();
    // Called when an interval opens while none was open, so that a sleeping timer looks at
    // next_due again. Runs under the log's lock: it must only post. Empty: nobody is told.
    void set_wake(std::function<void()> wake);
    // Peers in the table now.
    std::size_t peers();

  private:
    struct Peer {
        std::string address;
        int in_full = 0;  // logged in full in this interval
        std::uint64_t refused = 0;
        std::uint64_t answered = 0;
        bool seen = true;  // in this interval
    };

    Logger logger_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::list<Peer> peers_;  // least recently seen first
    std::unordered_map<std::string, std::list<Peer>::iterator> index_;
    std::uint64_t others_refused_ = 0;
    std::uint64_t others_answered_ = 0;
    int in_full_ = 0;  // of peers that are not allowed, in this interval
    Clock::time_point next_due_ = Clock::time_point::max();
    std::function<void()> wake_;
};

// The addresses allowed to notify during one server run. Handlers on several threads test and
// extend it; every membership test and addition happens under one lock.
class AllowedAddresses {
  public:
    explicit AllowedAddresses(std::vector<std::string> entries = {});
    bool empty() const;
    bool contains(const std::string& address) const;
    void add_if_missing(const std::string& address);
    std::vector<std::string> entries() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// The list a run starts with for `allowed_ip` ("address" or "address:port", several separated
// by commas); logs what the lookup of each address gave. Empty for an empty `allowed_ip` (no
// filtering).
std::vector<std::string> build_allowed_addresses(const std::string& allowed_ip,
                                                 const Ipv4Resolver& resolve, const Logger& logger);

// "abcdefgh..." for a token longer than 8 characters, "..." otherwise.
std::string mask_token(std::string_view token);
// The first 15 characters and "..." when longer, "..." for 1 to 15 characters, "" for none.
std::string mask_authorization(std::string_view value);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);
// Local time as "05/Mar/2025 14:07:09", for the request log.
std::string request_log_time(std::chrono::system_clock::time_point when);
// The standard reason phrase of `status`.
std::string reason_phrase(int status);
// The bytes of a reply: status line, Server, Date, "Connection: close", then the body if any.
std::string format_reply(int status, const std::optional<std::string>& body,
                         std::chrono::system_clock::time_point now);

// Everything one request handler reads; fixed for a server run except the shared list.
struct HandlerSettings {
    std::shared_ptr<DownloadRequestQueue> queue;
    std::string auth_token;
    bool enable_auth = true;
    long long max_queue_size = 10;
    std::shared_ptr<AllowedAddresses> allowed;
    Ipv4Resolver resolve;
    Logger logger;
    // Null: every refusal is logged in full.
    std::shared_ptr<RefusalLog> refusals;
    // Null: nothing is counted.
    std::shared_ptr<ReceiverCounters> counters;
};

// How much of a request's head has arrived.
enum class HeadState { need_more, complete, too_large, truncated, empty };

struct HeadScan {
    HeadState state = HeadState::need_more;
    std::size_t length = 0;  // bytes of the head, terminating empty line included (complete)
};

// Looks for the empty line that ends the head in what the peer sent so far; `peer_done` tells
// that nothing more will come.
HeadScan scan_request_head(std::string_view received, bool peer_done);

// Brings up to `count` more body bytes from the peer (fewer when it ends first); nothing when
// the connection's time ran out, and then the request gets no reply.
using BodyReader = std::function<std::optional<std::string>(std::size_t count)>;

// One request: the HTTP layer's checks on the head, then the GET, HEAD or POST handling.
// Returns the reply's bytes, or nothing when the connection is to be closed without a reply.
// Its log lines are written when the request has been handled, and left out for a refusal or
// status request that the run's RefusalLog only counts.
class ScanEventHandler {
  public:
    // Name lookups for the address filter end at `deadline`.
    ScanEventHandler(const HandlerSettings& settings, std::string client_ip,
                     std::chrono::steady_clock::time_point deadline =
                         std::chrono::steady_clock::time_point::max());

    // `head` as scan_request_head delimited it (the whole received text for too_large or
    // truncated); `body_start` the bytes that arrived after it.
    std::optional<std::string> handle(HeadState state, std::string_view head,
                                      std::string body_start, const BodyReader& read_more);

  private:
    struct Reply {
        int status;
        std::optional<std::string> body;
        std::optional<std::string> reason;
    };
    struct Request;
    struct Line {
        LogLevel level;
        std::string text;
        std::string details;
    };

    std::optional<std::string> handle_request(HeadState state, std::string_view head,
                                              std::string body_start, const BodyReader& read_more);
    // A log line of this request, written (or left out) when it has been handled.
    void note(LogLevel level, std::string text, std::string details = {});
    std::optional<std::string> handle_post(const Request& request, std::string body_start,
                                           const BodyReader& read_more);
    bool address_allowed();
    std::string send_response(const Request& request, const Reply& reply, bool with_body = true);
    std::string send_error(const std::string& request_line, int status, const std::string& message);
    void log_request(const std::string& request_line, int status);

    const HandlerSettings& settings_;
    std::string client_ip_;
    std::chrono::steady_clock::time_point deadline_;
    std::vector<Line> lines_;
    int status_ = 0;               // of the reply; 0 when there is none
    bool status_request_ = false;  // a GET or HEAD
};

// A whole request as bytes in, the reply's bytes out (empty for no reply): the same steps as a
// connection takes, with `raw` as everything the peer sent before it ended.
std::string handle_request_bytes(std::string_view raw, const HandlerSettings& settings,
                                 const std::string& client_ip);

// Tests shorten the time a peer has for its handshake and request; zero restores the default.
// Read when a receiver starts.
void set_idle_timeout_for_testing(std::chrono::milliseconds timeout);
// Tests sum up refusals sooner; zero restores the default. Read when a receiver starts.
void set_refusal_summary_interval_for_testing(std::chrono::milliseconds interval);
// Tests replace the name lookup of the receivers started afterwards; empty restores it.
void set_resolver_for_testing(Ipv4Resolver resolve);
// Connection threads of every receiver in the process that have not ended yet.
int open_connections_for_testing();
// Requests of every receiver in the process whose head has been read, so far: from then on the
// connection is in the middle of a request and keeps its place.
int requests_begun_for_testing();

}  // namespace pellora
