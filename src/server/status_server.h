#pragma once
// The status listener of `pellora-cli watch`: plain HTTP on the configured address, GET or HEAD
// of /healthz and /metrics only, for a monitor. Bounded: a request's head may take
// MAX_STATUS_REQUEST_BYTES, a connection STATUS_CONNECTION_TIME, and at most
// MAX_STATUS_CONNECTIONS are served at once (a newcomer beyond them is closed at once).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/listen_address.h"
#include "support/logging_config.h"

namespace pellora {

inline constexpr std::size_t MAX_STATUS_REQUEST_BYTES = 8192;
inline constexpr int MAX_STATUS_CONNECTIONS = 16;
inline constexpr std::chrono::milliseconds STATUS_CONNECTION_TIME{5000};

struct StatusReply {
    int status = 200;
    std::string content_type;
    std::string body;
};

// What the two paths answer, made when asked for, on the listener's thread.
struct StatusPages {
    std::function<StatusReply()> health;   // GET /healthz
    std::function<StatusReply()> metrics;  // GET /metrics
};

// The reply's bytes to what a peer sent so far: nothing while its request's head is not
// complete and more may come (`peer_done` false); empty when the peer left without a request.
// The listener and the fuzz target both go through it.
std::optional<std::string> answer_status_request(std::string_view received, bool peer_done,
                                                 const StatusPages& pages);

class StatusServer {
  public:
    StatusServer(ListenAddress address, StatusPages pages, Logger logger,
                 std::chrono::milliseconds connection_time = STATUS_CONNECTION_TIME);
    ~StatusServer();  // stops
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds on the caller's thread, then serves on a thread of its own. Throws
    // std::runtime_error with the system's reason (a port in use, an address not on this
    // machine); no thread is started then.
    void start();
    // Ends the thread and closes every connection. Any number of times.
    void stop();
    // The port bound (the system's choice for port 0); 0 before start.
    int bound_port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellora
