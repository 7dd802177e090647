// Raw requests to the status listener, as a peer would send them, whole and cut at any point.
// Every reply has the one fixed form with a Content-Length that is the body's (none for HEAD),
// a page answers only a GET or HEAD of its own path, and an answer to the first bytes is the
// answer to them all (the listener replies as soon as the head is in).
// Input: one byte that says where to cut, then the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/status_server.h"

namespace {

const pellora::StatusPages& pages() {
    static const pellora::StatusPages p = [] {
        pellora::StatusPages out;
        out.health = [] {
            return pellora::StatusReply{503, "application/json", "{\"status\":\"failing\"}\n"};
        };
        out.metrics = [] {
            return pellora::StatusReply{200, "text/plain; version=0.0.4", "m 1\n"};
        };
        return out;
    }();
    return p;
}

void check_form(std::string_view raw, const std::string& reply) {
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) {
        std::abort();
    }
    const int status = std::stoi(reply.substr(9, 3));
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) {
        std::abort();
    }
    const std::string head = reply.substr(0, end + 2);
    const std::string body = reply.substr(end + 4);
    if (head.find("\r\nConnection: close\r\n") == std::string::npos) {
        std::abort();
    }
    const std::size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) {
        std::abort();
    }
    const std::size_t length = std::stoul(head.substr(at + 18));
    const bool head_request = raw.rfind("HEAD ", 0) == 0;
    if (body.size() != (head_request && status != 400 && status != 431 ? 0 : length)) {
        std::abort();
    }
    // A page's own answer only to a GET or HEAD of its path.
    if (status == 200 || status == 503) {
        const bool page = raw.rfind("GET /healthz", 0) == 0 || raw.rfind("GET /metrics", 0) == 0 ||
                          raw.rfind("HEAD /healthz", 0) == 0 || raw.rfind("HEAD /metrics", 0) == 0;
        if (!page) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::optional<std::string> whole = pellora::answer_status_request(raw, true, pages());
    if (!whole || raw.empty() != whole->empty()) {
        std::abort();
    }
    if (!whole->empty()) {
        check_form(raw, *whole);
    }
    const std::size_t cut = raw.empty() ? 0 : data[0] % (raw.size() + 1);
    const std::optional<std::string> early =
        pellora::answer_status_request(raw.substr(0, cut), false, pages());
    if (early && *early != *whole) {
        std::abort();
    }
    return 0;
}
