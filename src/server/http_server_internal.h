#pragma once

// The scan-event receiver's request handling without sockets, for its own unit tests and the
// fuzz target. The program itself uses only http_server.h.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_server.h"
#include "support/logging_config.h"

namespace pellora {

// A request's head (request line and header fields) may take this many bytes.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8192;
// A notification is a small JSON object; a longer announced body is refused unread.
inline constexpr long long MAX_REQUEST_BODY_BYTES = 65536;
// Connections served at once; one more is closed at once without a reply.
inline constexpr int MAX_CONNECTIONS = 64;
// How long a peer has for the TLS handshake and the whole request.
inline constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{10000};
// How often the accept loop looks for a stop request.
inline constexpr std::chrono::milliseconds ACCEPT_POLL_INTERVAL{500};

// The first IPv4 address of `host`; throws std::runtime_error with the resolver's reason.
using Ipv4Resolver = std::function<std::string(const std::string& host)>;
std::string resolve_ipv4(const std::string& host);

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

// The list a run starts with for `allowed_ip` ("address" or "address:port"); logs what the
// lookup of the address gave. Empty for an empty `allowed_ip` (no filtering).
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
class ScanEventHandler {
  public:
    ScanEventHandler(const HandlerSettings& settings, std::string client_ip);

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

    std::optional<std::string> handle_post(const Request& request, std::string body_start,
                                           const BodyReader& read_more);
    bool address_allowed();
    std::string send_response(const Request& request, const Reply& reply, bool with_body = true);
    std::string send_error(const std::string& request_line, int status, const std::string& message);
    void log_request(const std::string& request_line, int status);

    const HandlerSettings& settings_;
    std::string client_ip_;
};

// A whole request as bytes in, the reply's bytes out (empty for no reply): the same steps as a
// connection takes, with `raw` as everything the peer sent before it ended.
std::string handle_request_bytes(std::string_view raw, const HandlerSettings& settings,
                                 const std::string& client_ip);

// Tests shorten the time a peer has for its handshake and request; zero restores the default.
// Read when a receiver starts.
void set_idle_timeout_for_testing(std::chrono::milliseconds timeout);
// Connection threads of every receiver in the process that have not ended yet.
int open_connections_for_testing();

}  // namespace pellora
