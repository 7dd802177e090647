#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/stop_token.h"

namespace pellora {

// One accepted scan notification: the box it names (the peer's text, unescaped) and the
// address it came from (the socket's peer), by which it is routed to a watched box.
struct ScanRequest {
    std::string box;
    std::string sender;
};

// The accepted scan notifications, waiting for the GUI thread. Thread-safe; never blocks. It
// outlives server runs: what one run queued and nobody took waits for the next.
class DownloadRequestQueue {
  public:
    // Appends `box` (from `sender`) when fewer than `limit` entries are queued, as one atomic
    // step; returns the size after the append, or nothing when the queue was full (a limit of 0
    // or less: always).
    std::optional<std::size_t> try_push(std::string box, long long limit, std::string sender = {});
    // The oldest entry's box, or nothing when the queue is empty.
    std::optional<std::string> try_pop();
    // The oldest entry, or nothing when the queue is empty.
    std::optional<ScanRequest> try_pop_request();
    std::size_t size() const;
    bool empty() const { return size() == 0; }

  private:
    mutable std::mutex mutex_;
    std::deque<ScanRequest> entries_;
};

// What the receiver counts for a monitor, over all its runs: notification requests (POSTs)
// handled and those of them refused (any answer but 200), connections accepted and served now.
struct ReceiverCounters {
    std::atomic<std::uint64_t> notifications_received{0};
    std::atomic<std::uint64_t> notifications_refused{0};
    std::atomic<std::uint64_t> connections_accepted{0};
    std::atomic<std::int64_t> connections_open{0};
};

// The IPv4 address a device address ("host", "host:port", "a.b.c.d") stands for, as the
// receiver's address filter resolves it: an IPv4 address is its own answer; a name is looked
// up, given up after `timeout`. Throws std::runtime_error when it cannot be resolved.
std::string device_ipv4(const std::string& address,
                        std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The listening port is held by another socket.
class AddressInUseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One run of the scan-notification receiver: construct, start (binds on the caller's thread,
// then serves on a thread of its own), stop.
class HTTPScanEventReceiver {
  public:
    HTTPScanEventReceiver(std::shared_ptr<DownloadRequestQueue> request_queue,
                          StopTokenPtr stop_event, std::string protocol, std::string cert_file,
                          std::string key_file, std::string host, int port, std::string auth_token,
                          std::string allowed_ip, bool enable_auth, long long max_queue_size,
                          std::shared_ptr<ReceiverCounters> counters = nullptr);
    ~HTTPScanEventReceiver();  // stops and waits for the accept loop
    HTTPScanEventReceiver(const HTTPScanEventReceiver&) = delete;
    HTTPScanEventReceiver& operator=(const HTTPScanEventReceiver&) = delete;

    // Binds 0.0.0.0:port exclusively and starts the receiver thread. Throws AddressInUseError
    // when another socket holds the port, std::runtime_error with the system's reason for any
    // other bind failure; no thread is started then.
    void start();
    // Sets the stop signal and waits until the accept loop has ended (it looks every 0.5 s).
    // Callable from any thread, any number of times, before or after start.
    void stop();
    // Whether the receiver thread still runs (false before start and after it ended on a
    // failure).
    bool is_alive() const;
    // Waits at most `timeout` for the receiver thread to end; true when it has.
    bool join(std::chrono::milliseconds timeout);
    // The port actually bound (the one asked for, or the system's choice for port 0).
    int bound_port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellora
