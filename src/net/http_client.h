#pragma once

#include <chrono>
#include <functional>
#include <string>

// libcurl's handle type, without its header in every unit that makes a transfer.
typedef void CURL;
struct x509_st;

namespace pellora {

class StopToken;

// libcurl's process-wide set-up, done once before the first handle of any thread.
void ensure_curl_global_init();

// The program's one way to an HTTP(S) transfer: one libcurl easy handle (the only place one is
// made) with what every caller shares — time limits, the stop, the peer's key, the transfer's
// progress. Options of a caller's own (URL, method, body, callbacks) go on handle().
class HttpClient {
  public:
    // Throws std::runtime_error when libcurl cannot make a handle.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    CURL* handle() const { return curl_; }

    // Forgets the last transfer's options but keeps its connections, so one client's calls
    // reuse the connection.
    void reset();

    // No connection within `connect`, or not one byte for `stall` (zero: no such limit), ends
    // the transfer; `total` (zero: none) bounds it whole.
    void set_time_limits(std::chrono::milliseconds connect, std::chrono::seconds stall,
                         std::chrono::milliseconds total = std::chrono::milliseconds(0));

    // Ends the transfer, also while it stalls, as soon as `stop` is set — or, with none, once
    // the calling thread's stop is requested (`stop_requested_on_this_thread`). The transfer
    // then ends with CURLE_ABORTED_BY_CALLBACK.
    void stop_on(const StopToken* stop = nullptr);

    // The certificate of each new connection's peer is given to `accept` instead of an
    // authority's check (printers and small servers serve self-signed ones); returning false
    // ends the handshake before anything is sent. Resumed sessions are off, so every new
    // connection shows its certificate again.
    using PeerCheck = std::function<bool(x509_st* certificate)>;
    void check_peer(PeerCheck accept);

    // The system's own certificate authorities where libcurl does not read them itself (the
    // Windows store).
    void trust_system_authorities();

    // The peer's public key must be this one ("sha256//…"); no authority's check.
    void pin_public_key(const std::string& pin);

    // Runs the transfer set up on handle(); libcurl's result code.
    int perform();

  private:
    struct Callbacks;
    void install_callbacks();

    CURL* curl_ = nullptr;
    Callbacks* callbacks_ = nullptr;
};

}  // namespace pellora
