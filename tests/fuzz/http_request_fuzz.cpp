// Raw requests to the scan-notification receiver, as a peer would send them, through the whole
// request handling. Every reply has the one fixed form, the queue never grows past its capacity
// and only a 200 to a POST grows it, and no log line carries a line break from the peer.
// Input: one byte of flags (authentication, address filter, capacity), then the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "server/http_server_internal.h"
#include "support/logging_config.h"

namespace {

// Aborts on a record whose message (details aside) would start a new line in the log.
class LineBreakCheck final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view message = pellora::message_without_details(
            std::string_view(msg.payload.data(), msg.payload.size()));
        if (message.find_first_of("\r\n") != std::string_view::npos) {
            std::abort();
        }
    }
    void flush_() override {}
};

bool has_reply_form(const std::string& reply) {
    if (reply.rfind("HTTP/1.0 ", 0) != 0 || reply.size() < 12) {
        return false;
    }
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    const std::string head = reply.substr(0, end + 2);
    return head.find("\r\nConnection: close\r\n") != std::string::npos &&
           head.find("\r\nDate: ") != std::string::npos &&
           head.find("Content-Length") == std::string::npos &&
           head.find("Content-Type") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        pellora::add_root_sink(std::make_shared<LineBreakCheck>());
        pellora::set_root_level(pellora::LogLevel::trace);
        return true;
    }();
    (void)ready;
    if (size < 1) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

    pellora::HandlerSettings settings;
    settings.queue = std::make_shared<pellora::DownloadRequestQueue>();
    settings.queue->try_push("waiting", 10);
    settings.auth_token = "fuzz-token-0123456789";
    settings.enable_auth = (flags & 1) != 0;
    settings.max_queue_size = (flags >> 2) % 4;  // 0 to 3, so full queues come up too
    // Filtering on: the client is allowed directly, through a host name, or not at all.
    std::vector<std::string> allowed;
    if ((flags & 2) != 0) {
        allowed = {(flags & 16) != 0 ? "device.fuzz" : "192.0.2.9", "unknown.fuzz:80"};
    }
    settings.allowed = std::make_shared<pellora::AllowedAddresses>(allowed);
    settings.resolve = [](const std::string& host) -> std::string {
        if (host == "device.fuzz") {
            return "192.0.2.1";
        }
        if (host == "192.0.2.9") {
            return host;
        }
        throw std::runtime_error("no such host");
    };
    settings.logger = pellora::get_logger("http_server");

    const std::size_t before = settings.queue->size();
    const std::string reply = pellora::handle_request_bytes(raw, settings, "192.0.2.1");
    const std::size_t after = settings.queue->size();
    if (raw.empty() != reply.empty()) {
        std::abort();
    }
    if (!reply.empty() && !has_reply_form(reply)) {
        std::abort();
    }
    const bool grew = after == before + 1;
    const bool ok_post = reply.rfind("HTTP/1.0 200 ", 0) == 0 && raw.rfind("POST ", 0) == 0;
    if ((after != before && !grew) || grew != ok_post ||
        (grew && static_cast<long long>(after) > settings.max_queue_size)) {
        std::abort();
    }
    return 0;
}
