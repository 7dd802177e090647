// The status listener: one thread turning one I/O context, every connection asynchronous on it,
// so a slow or silent peer holds up nobody; each request goes through answer_status_request.
#include "server/status_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/platform/sockets.h"
#include "support/platform/threads.h"

namespace pellora {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Content-Length is the body's size even when `with_body` is false: a HEAD reply carries the same
// header fields as its GET, just no body. `extra_field` is pasted in as it stands, so it must
// bring its own line end, as "Allow: GET, HEAD\r\n" does; null adds nothing.
std::string status_reply_bytes(int status, const std::string& content_type, const std::string& body,
                               bool with_body, const char* extra_field = nullptr) {
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\n{}Connection: close\r\n\r\n",
        status, std::string_view(reason.data(), reason.size()), content_type, body.size(),
        extra_field ? extra_field : "");
    if (with_body) {
        out += body;
    }
    return out;
}

// The line feed added here counts in the length: "Not Found" goes out as 10 bytes.
std::string plain_reply(int status, const std::string& text, bool with_body,
                        const char* extra_field = nullptr) {
    return status_reply_bytes(status, "text/plain; charset=utf-8", text + "\n", with_body,
                              extra_field);
}

// Where the head ends (after its empty line), a bare line feed ending a line too; npos while
// it has not.
std::size_t status_head_end(std::string_view received) {
    // Looks at what follows each line feed. In "GET / HTTP/1.1\r\n\r\n" the first one is at 15,
    // followed by "\r\n", so the result is 18, one past the head. Both size checks keep a head cut
    // off in mid line end from being read past its end; it counts as unfinished until more bytes
    // come.
    for (std::size_t i = received.find('\n'); i != std::string_view::npos;
         i = received.find('\n', i + 1)) {
        if (i + 1 < received.size() && received[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') {
            return i + 3;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Keeps no state between calls: the caller passes everything received so far each time, and the
// head's end is searched afresh. The order of the checks matters: size first, then parsing, then
// method, then path, so an oversized head costs no parsing and a POST to an unknown path gets 405,
// not 404.
std::optional<std::string> answer_status_request(std::string_view received, bool peer_done,
                                                 const StatusPages& pages) {
    const std::size_t end = status_head_end(received);
    if (end == std::string_view::npos) {
        // Without an end in sight, waiting stops once the limit is passed; exactly 8192 bytes may
        // still wait for more.
        if (received.size() > MAX_STATUS_REQUEST_BYTES) {
            return plain_reply(431, "Request Header Fields Too Large", true);
        }
        if (!peer_done) {
            return std::nullopt;
        }
        // A peer that left after sending nothing gets no reply bytes at all; one that left in the
        // middle of a head gets 400.
        return received.empty() ? std::string() : plain_reply(400, "Bad Request", true);
    }
    // A head can arrive complete and still be too long, since the last chunk may carry it past the
    // limit.
    if (end > MAX_STATUS_REQUEST_BYTES) {
        return plain_reply(431, "Request Header Fields Too Large", true);
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_STATUS_REQUEST_BYTES));
    // With eager off the parser stops after the header. Together with the buffer ending at `end`,
    // this keeps bytes behind the head, such as a body, out of the parsing.
    parser.eager(false);
    error_code ec;
    parser.put(asio::buffer(received.data(), end), ec);
    if (ec || !parser.is_header_done()) {
        return plain_reply(400, "Bad Request", true);
    }
    const auto& request = parser.get();
    const http::verb method = request.method();
    if (method != http::verb::get && method != http::verb::head) {
        return plain_reply(405, "Method Not Allowed", true, "Allow: GET, HEAD\r\n");
    }
    const bool with_body = method == http::verb::get;
    const std::string_view target(request.target().data(), request.target().size());
    // The query is cut off, so "/metrics?x=1" is served as "/metrics". Without a '?' find gives
    // npos and substr keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    const std::function<StatusReply()>* page = nullptr;
    if (path == "/healthz") {
        page = &pages.health;
    } else if (path == "/metrics") {
        page = &pages.metrics;
    }
    // A page whose function was left empty is answered like an unknown path; calling it would
    // throw std::bad_function_call.
    if (page == nullptr || !*page) {
        return plain_reply(404, "Not Found", with_body);
    }
    // The page is made on the I/O thread, so a slow one delays the other connections. An exception
    // caught here costs this request a 500 instead of leaving the handler and ending io.run().
    try {
        const StatusReply reply = (*page)();
        return status_reply_bytes(reply.status, reply.content_type, reply.body, with_body);
    } catch (const std::exception&) {
        return plain_reply(500, "Internal Server Error", with_body);
    }
}

// What the handlers share. They hold plain references to it, so it must outlive the I/O thread;
// stop() joins that thread before the destructor releases this.
struct StatusServer::Impl {
    ListenAddress address;
    StatusPages pages;
    Logger logger;
    std::chrono::milliseconds connection_time;
    // Connections served now; the I/O thread alone touches it (and the context's end, which
    // ends the connections still held by its handlers).
    int open = 0;
    int port = 0;
    // Declared after `open`, hence destroyed before it: handlers still queued release their
    // connections then, and those count `open` down.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Kept alive by the shared pointer in each pending handler; when the last handler is gone, so
    // is the connection. The path is read, write, drain, finish, with the deadline running
    // alongside.
    struct Connection : std::enable_shared_from_this<Connection> {
        Impl& server;
        tcp::socket socket;
        asio::steady_timer deadline;
        std::array<char, 2048> chunk{};
        std::string received;
        std::string reply;

        // The place was counted in accept() before construction. This flag makes leave() give it
        // back once, though both finish() and the destructor call it.
        bool holds_place = true;

        Connection(Impl& owner, tcp::socket s)
            : server(owner), socket(std::move(s)), deadline(owner.io) {}
        ~Connection() { leave(); }

        // Its place is free once it is closed, before its last handler has let go of it.
        void leave() {
            if (holds_place) {
                holds_place = false;
                --server.open;
            }
        }

        void start() {
            // Set once for the whole connection and not renewed by reads, so a peer sending a byte
            // at a time gains no time. Closing the socket makes the pending operation complete
            // with an error, which leads to finish().
            deadline.expires_after(server.connection_time);
            deadline.async_wait([self = shared_from_this()](const error_code& ec) {
                if (!ec) {
                    error_code ignored;
                    self->socket.close(ignored);
                }
            });
            read();
        }

        void read() {
            socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](
                                                            const error_code& ec, std::size_t n) {
                // On an error n is 0 and nothing is added. An unanswered request holds at most
                // 8192 bytes, so one more chunk brings `received` to 10240 at most.
                self->received.append(self->chunk.data(), n);
                // Any read error counts as the peer being done, including the end of stream from a
                // peer that closed just its sending side and still waits for the reply.
                std::optional<std::string> answer = answer_status_request(
                    self->received, static_cast<bool>(ec), self->server.pages);
                if (!answer) {
                    self->read();
                    return;
                }
                // The socket is already closed when the deadline ended the read; the answer made
                // for that case has nowhere to go.
                if (answer->empty() || !self->socket.is_open()) {
                    self->finish();
                    return;
                }
                // The write refers to these bytes until it completes, so they live in the
                // connection and not in this handler.
                self->reply = std::move(*answer);
                asio::async_write(self->socket, asio::buffer(self->reply),
                                  [self](const error_code& write_error, std::size_t) {
                                      if (write_error) {
                                          self->finish();
                                          return;
                                      }
                                      error_code ignored;
                                      // Tells the peer that the reply is complete while the
                                      // receiving side stays open for drain().
                                      self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                                      self->drain();
                                  });
            });
        }

        // Reads what the peer still sends until it closes (or the time is up), so that closing
        // with unread bytes does not reset the connection before the reply was read.
        void drain() {
            socket.async_read_some(asio::buffer(chunk),
                                   [self = shared_from_this()](const error_code& ec, std::size_t) {
                                       if (ec) {
                                           self->finish();
                                       } else {
                                           self->drain();
                                       }
                                   });
        }

        // Cancelling the deadline completes its wait with an error, which releases the reference
        // that handler holds; otherwise the connection would stay in memory until the time was up.
        void finish() {
            error_code ignored;
            deadline.cancel();
            socket.close(ignored);
            leave();
        }
    };

    // Keeps one accept pending: each handler asks for the next one, unless the acceptor was
    // closed.
    void accept() {
        acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            if (!ec) {
                // Counted on the I/O thread, so check and increment need no lock. With 16 being
                // served, the 17th is accepted and closed.
                if (open >= MAX_STATUS_CONNECTIONS) {
                    error_code ignored;
                    socket.close(ignored);  // a monitor asks again at its next scrape
                } else {
                    ++open;
                    std::make_shared<Connection>(*this, std::move(socket))->start();
                }
                accept();
                return;
            }
            // No descriptors left: not retried in a busy loop.
            auto pause = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
            // The handler holds the timer's pointer; without it the timer would be destroyed on
            // return and its wait cancelled.
            pause->async_wait([this, pause](const error_code&) { accept(); });
        });
    }
};

StatusServer::StatusServer(ListenAddress address, StatusPages pages, Logger logger,
                           std::chrono::milliseconds connection_time)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
    impl_->pages = std::move(pages);
    impl_->logger = logger ? std::move(logger) : get_logger("status");
    impl_->connection_time = connection_time;
}

StatusServer::~StatusServer() {
    stop();
}

// Does nothing while a thread is held. Each step runs only if the ones before it succeeded, so
// `ec` keeps the first failure for the exception.
void StatusServer::start() {
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        return;
    }
    error_code ec;
    const asio::ip::address ip = asio::ip::make_address(s.address.host, ec);
    if (ec) {
        throw std::runtime_error(
            fmt::format("'{}' is not an IP address: {}", s.address.host, ec.message()));
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(s.address.port));
    s.acceptor.open(endpoint.protocol(), ec);
    // Must come before bind. An IPv6 address then takes no IPv4 traffic, so "::" leaves the same
    // IPv4 port alone.
    if (!ec && ip.is_v6()) {
        s.acceptor.set_option(asio::ip::v6_only(true), ec);
    }
    if (!ec) {
        if (const int error =
                make_listener_exclusive(static_cast<std::uintptr_t>(s.acceptor.native_handle()))) {
            ec.assign(error, boost::system::system_category());
        }
    }
    if (!ec) {
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        s.acceptor.listen(16, ec);
    }
    // Closed again so that a later start() can open the acceptor anew.
    if (ec) {
        error_code ignored;
        s.acceptor.close(ignored);
        throw std::runtime_error(ec.message());
    }
    // Asked of the socket, because with port 0 the system picks the number at bind.
    s.port = s.acceptor.local_endpoint().port();
    // Queued before the thread begins: io.run() returns at once when there is no work.
    s.accept();
    s.thread = std::thread([&s] {
        name_this_thread("StatusServerThread");
        try {
            s.io.run();
        } catch (const std::exception& e) {
            s.logger->error("The status listener ended: {}", e.what());
        }
    });
}

// Must be called from another thread than the listener's, for instance not from a page function,
// since a thread cannot join itself.
void StatusServer::stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) {
        return;
    }
    // Posted, so that the acceptor is closed on the thread that uses it. Stopping the context
    // makes run() return without waiting for open connections.
    asio::post(s.io, [&s] {
        error_code ignored;
        s.acceptor.close(ignored);
        s.io.stop();
    });
    s.thread.join();
}

// Keeps the last number after stop().
int StatusServer::bound_port() const {
    return impl_->port;
}

}  // namespace pellora
