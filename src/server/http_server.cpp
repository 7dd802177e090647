// The scan-event receiver's sockets: the listening server with one thread per connection, the
// receiver thread that owns one run, and the download request queue.
#include "server/http_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "server/app_cert_generator.h"
#include "server/http_server_internal.h"
#include "support/errors.h"
#include "support/fs_util.h"
#include "support/platform/sockets.h"
#include "support/platform/threads.h"
#include "support/utils.h"

namespace pellora {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

std::atomic<long long> idle_timeout_override_ms{0};
std::atomic<long long> refusal_interval_override_ms{0};
std::atomic<int> open_connections{0};
std::atomic<int> requests_begun{0};
std::mutex resolver_override_mutex;
Ipv4Resolver resolver_override;

// After the reply, the peer gets this long to read it and close its side.
constexpr std::chrono::milliseconds CLOSE_GRACE{2000};
// A stop, with everything that waits for the thread after it, takes at most this long.
constexpr std::chrono::milliseconds STOP_WAIT{2000};

constexpr const char* THREAD_NAME = "HTTPScanEventReceiverThread";

// A file named in the configuration was there when looked for and gone when read.
class CertificateFileMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string read_pem(const std::string& path) {
    std::ifstream in(utf8_to_path(path), std::ios::binary);
    if (!in) {
        throw CertificateFileMissing(path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return out.str();
}

// The TLS context of a run: the configured files when both are there, else a certificate made
// now. TLS 1.2 and newer, no client certificate.
std::shared_ptr<ssl::context> make_tls_context(const std::string& cert_file,
                                               const std::string& key_file, const Logger& logger) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    context->set_verify_mode(ssl::verify_none);
    // An encrypted key must fail, not make OpenSSL ask for a pass phrase on the terminal.
    context->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });

    const std::string cert_path = get_exe_adjacent_path(cert_file);
    const std::string key_path = get_exe_adjacent_path(key_file);
    std::error_code ec;
    std::string cert_pem;
    std::string key_pem;
    if (std::filesystem::is_regular_file(utf8_to_path(cert_path), ec) &&
        std::filesystem::is_regular_file(utf8_to_path(key_path), ec)) {
        logger->debug("Using existing certificate and key from {} and {}", cert_path, key_path);
        cert_pem = read_pem(cert_path);
        key_pem = read_pem(key_path);
    } else {
        logger->debug("Certificate not found, generating in-memory certificate.");
        std::tie(key_pem, cert_pem) = generate_self_signed_cert_in_memory();
    }
    struct Cleanse {
        std::string& key;
        ~Cleanse() { OPENSSL_cleanse(key.data(), key.size()); }
    } cleanse{key_pem};
    context->use_certificate_chain(asio::buffer(cert_pem));
    context->use_private_key(asio::buffer(key_pem), ssl::context::pem);
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        throw std::runtime_error("the private key does not match the certificate");
    }
    return context;
}

// Runs a connection's own context until its pending operation has finished. Past `deadline`
// the socket is closed, which ends the operation with an error; false then.
bool run_until(asio::io_context& io, tcp::socket& socket, Clock::time_point deadline) {
    io.restart();
    io.run_until(deadline);
    if (io.stopped()) {
        return true;
    }
    error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    return false;
}

}  // namespace

// A served connection as admission sees it (outside the anonymous namespace: the server
// class holds them). It is idle until its request has arrived, busy while the request is
// handled, closing once the reply is out, and done when its thread ends.
struct ConnectionTicket {
    enum State { idle, busy, closing, evicted, done };
    std::string ip;
    bool allowed = false;  // its address is on the run's allowed list
    Clock::time_point accepted = Clock::now();
    std::atomic<int> state{idle};
    std::weak_ptr<asio::io_context> io;  // the connection owns it
    tcp::socket* socket = nullptr;       // set by the connection's thread before it runs `io`
    std::uintptr_t handle = 0;           // the system's socket, for a look at what waits on it

    // The connection's own thread: false when the connection has been given away.
    bool start_request() {
        int expected = idle;
        return state.compare_exchange_strong(expected, busy) || expected == busy;
    }
    // The connection's own thread, once the reply is out: from now on it may give way at once.
    void reply_sent() {
        int expected = busy;
        state.compare_exchange_strong(expected, closing);
    }
    // Not in the middle of a request: silent so far, or waiting for its peer to close. A
    // connection whose first bytes have arrived but not yet been read is not silent: its
    // thread has only not run yet (a burst of notifications on a busy machine).
    bool loose() const {
        const int s = state.load();
        return s == closing || (s == idle && !has_bytes_waiting(handle));
    }
};

// Who holds a place: per-address and overall limits, and which connection gives way. The
// connections' threads hold it too, as they leave after the server is gone.
class ConnectionAdmission {
  public:
    // Registers a newcomer, closing another connection to make room when needed; false when
    // there is no room for it.
    //
    // While places are free everyone is served: a burst of notifications from one address is
    // real work. Once every place is taken, connections give way: an address beyond its share
    // first among its own, however young (so a churn of silent connections from one address
    // takes its own places, not others'), and refused when all of its own are in the middle of
    // a request; a peer the address filter allows takes the place of a connection of a peer it
    // does not allow, or of an address beyond its share, whatever that connection is doing;
    // anyone else takes the place of a silent connection of an address beyond its share, or of
    // one that has been silent for a while (a real client sends its request as soon as it has
    // connected), refused addresses first.
    bool admit(const std::shared_ptr<ConnectionTicket>& ticket, const Logger& log,
               RefusalLog* refusals) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        std::map<std::string, int> held;
        for (const auto& t : tickets_) {
            ++held[t->ip];
        }
        const auto same = [&](const TicketPtr& t) { return t->ip == ticket->ip; };
        const auto loose = [](const TicketPtr& t) { return t->loose(); };
        const auto over_share = [&](const TicketPtr& t) {
            return held[t->ip] > MAX_CONNECTIONS_PER_ADDRESS;
        };
        const auto idle = [&](const TicketPtr& t) {
            const int s = t->state.load();
            return s == ConnectionTicket::closing ||
                   (s == ConnectionTicket::idle && now - t->accepted >= MIN_IDLE_BEFORE_EVICTION);
        };
        const bool full = static_cast<int>(tickets_.size()) >= MAX_CONNECTIONS;
        TicketPtr victim;
        enum class Refusal { none, own_busy, full } refusal = Refusal::none;
        if (full && held[ticket->ip] >= MAX_CONNECTIONS_PER_ADDRESS) {
            victim = oldest([&](const auto& t) { return same(t) && loose(t); });
            if (!victim && !ticket->allowed) {
                refusal = Refusal::own_busy;
            }
        }
        if (!victim && refusal == Refusal::none && full) {
            if (ticket->allowed) {
                victim = first_of({[&](const auto& t) { return !t->allowed && loose(t); },
                                   [&](const auto& t) { return !t->allowed; },
                                   [&](const auto& t) { return over_share(t) && loose(t); },
                                   [&](const auto& t) { return over_share(t) && !same(t); }});
            }
            if (!victim) {
                victim =
                    first_of({[&](const auto& t) { return !same(t) && over_share(t) && loose(t); },
                              [&](const auto& t) { return !same(t) && idle(t) && !t->allowed; },
                              [&](const auto& t) { return !same(t) && idle(t); },
                              [&](const auto& t) { return idle(t); }});
            }
            if (!victim) {
                refusal = Refusal::full;
            }
        }
        int victim_state = ConnectionTicket::idle;
        if (victim && !evict(victim, victim_state)) {
            victim = nullptr;  // it ended just now: its place is free as it leaves
        }
        if (refusal != Refusal::none) {
            if (!refusals ||
                refusals->admit(ticket->ip, RefusalLog::Kind::refused, ticket->allowed)) {
                if (refusal == Refusal::own_busy) {
                    log->warn(
                        "Closing the connection from {} at once: its {} connections are all "
                        "in the middle of a request.",
                        ticket->ip, held[ticket->ip]);
                } else {
                    log->warn(
                        "Closing the connection from {} at once: {} connections are being served.",
                        ticket->ip, tickets_.size());
                }
            }
            return false;
        }
        if (victim) {
            tickets_.remove(victim);
            if (!refusals ||
                refusals->admit(victim->ip, RefusalLog::Kind::refused, victim->allowed)) {
                if (victim_state == ConnectionTicket::busy) {
                    log->debug(
                        "Closing the connection from {} in the middle of its request to "
                        "make room for {}.",
                        victim->ip, ticket->ip);
                } else {
                    log->debug("Closing an idle connection from {} to make room for {}.",
                               victim->ip, ticket->ip);
                }
            }
        }
        tickets_.push_back(ticket);
        return true;
    }

    void leave(const std::shared_ptr<ConnectionTicket>& ticket) {
        std::lock_guard lock(mutex_);
        tickets_.remove(ticket);
    }

  private:
    using TicketPtr = std::shared_ptr<ConnectionTicket>;
    using Pred = std::function<bool(const TicketPtr&)>;

    // The oldest connection that matches the first of `preds` any connection matches.
    TicketPtr first_of(std::initializer_list<Pred> preds) const {
        for (const Pred& pred : preds) {
            const auto it = std::find_if(tickets_.begin(), tickets_.end(), pred);
            if (it != tickets_.end()) {
                return *it;
            }
        }
        return nullptr;
    }
    template <class P>
    TicketPtr oldest(P pred) const {
        const auto it = std::find_if(tickets_.begin(), tickets_.end(), pred);
        return it == tickets_.end() ? nullptr : *it;
    }

    // The close runs on the connection's own thread, which alone touches its socket; its
    // pending operation then ends at once. False when the connection has ended already.
    static bool evict(const TicketPtr& victim, int& was) {
        int expected = victim->state.load();
        do {
            if (expected == ConnectionTicket::evicted || expected == ConnectionTicket::done) {
                return false;
            }
        } while (!victim->state.compare_exchange_weak(expected, ConnectionTicket::evicted));
        was = expected;
        if (const auto io = victim->io.lock()) {
            asio::post(*io, [victim] {
                error_code ignored;
                victim->socket->close(ignored);
            });
        }
        return true;
    }

    std::mutex mutex_;
    std::list<std::shared_ptr<ConnectionTicket>> tickets_;  // oldest first
};

void set_idle_timeout_for_testing(std::chrono::milliseconds timeout) {
    idle_timeout_override_ms.store(timeout.count());
}

void set_refusal_summary_interval_for_testing(std::chrono::milliseconds interval) {
    refusal_interval_override_ms.store(interval.count());
}

void set_resolver_for_testing(Ipv4Resolver resolve) {
    std::lock_guard lock(resolver_override_mutex);
    resolver_override = std::move(resolve);
}

int open_connections_for_testing() {
    return open_connections.load();
}

int requests_begun_for_testing() {
    return requests_begun.load();
}

std::optional<std::size_t> DownloadRequestQueue::try_push(std::string box, long long limit,
                                                          std::string sender) {
    std::lock_guard lock(mutex_);
    if (limit <= 0 || entries_.size() >= static_cast<unsigned long long>(limit)) {
        return std::nullopt;
    }
    entries_.push_back({std::move(box), std::move(sender)});
    return entries_.size();
}

std::optional<std::string> DownloadRequestQueue::try_pop() {
    if (auto request = try_pop_request()) {
        return std::move(request->box);
    }
    return std::nullopt;
}

std::optional<ScanRequest> DownloadRequestQueue::try_pop_request() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
        return std::nullopt;
    }
    ScanRequest request = std::move(entries_.front());
    entries_.pop_front();
    return request;
}

std::string device_ipv4(const std::string& address, std::chrono::milliseconds timeout) {
    Ipv4Resolver resolve;
    {
        std::lock_guard lock(resolver_override_mutex);
        resolve = resolver_override ? resolver_override : resolve_ipv4;
    }
    const std::string host = address.substr(0, address.find(':'));
    return resolve_ipv4_before(resolve, host, std::chrono::steady_clock::now() + timeout);
}

std::size_t DownloadRequestQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace {

// One accepted connection, served on a thread of its own with its own I/O context, so that a
// slow or silent peer holds up nobody else.
struct Connection {
    std::shared_ptr<asio::io_context> io;
    tcp::socket socket;
    std::string client_ip;
    std::shared_ptr<const HandlerSettings> settings;
    std::shared_ptr<ssl::context> tls;
    std::chrono::milliseconds timeout;
    std::shared_ptr<ConnectionTicket> ticket;
    std::shared_ptr<ConnectionAdmission> admission;

    // A connection-level line, counted instead when its peer's refusals are being summed up.
    template <class... Args>
    void note(fmt::format_string<Args...> format, Args&&... args) {
        if (!settings->refusals ||
            settings->refusals->admit(client_ip, RefusalLog::Kind::refused, ticket->allowed)) {
            settings->logger->debug(format, std::forward<Args>(args)...);
        }
    }
};

template <class Stream>
void converse(Connection& c, Stream& stream, Clock::time_point deadline) {
    std::array<char, 4096> chunk{};
    std::string received;
    HeadScan scan;
    for (;;) {
        scan = scan_request_head(received, false);
        if (scan.state != HeadState::need_more) {
            break;
        }
        error_code ec;
        std::size_t n = 0;
        stream.async_read_some(asio::buffer(chunk), [&](const error_code& e, std::size_t k) {
            ec = e;
            n = k;
        });
        if (!run_until(*c.io, c.socket, deadline)) {
            c.note("Closing the connection from {}: no complete request within {} ms.", c.client_ip,
                   c.timeout.count());
            return;
        }
        if (c.ticket->state.load() == ConnectionTicket::evicted) {
            return;
        }
        received.append(chunk.data(), n);
        if (ec) {
            scan = scan_request_head(received, true);
            break;
        }
    }
    if (!c.ticket->start_request()) {
        return;  // given away to a newcomer just now
    }
    ++requests_begun;

    const bool complete = scan.state == HeadState::complete;
    const std::string_view head =
        complete ? std::string_view(received).substr(0, scan.length) : std::string_view(received);
    std::string body_start = complete ? received.substr(scan.length) : std::string();
    const BodyReader read_more = [&](std::size_t count) -> std::optional<std::string> {
        std::string out;
        while (out.size() < count) {
            error_code ec;
            std::size_t n = 0;
            const std::size_t want = std::min(chunk.size(), count - out.size());
            stream.async_read_some(asio::buffer(chunk.data(), want),
                                   [&](const error_code& e, std::size_t k) {
                                       ec = e;
                                       n = k;
                                   });
            if (!run_until(*c.io, c.socket, deadline)) {
                return std::nullopt;
            }
            out.append(chunk.data(), n);
            if (ec) {
                break;  // the peer ended: what came is the body
            }
        }
        return out;
    };
    ScanEventHandler handler(*c.settings, c.client_ip, deadline);
    const std::optional<std::string> reply =
        handler.handle(scan.state, head, std::move(body_start), read_more);
    if (!reply) {
        return;
    }
    asio::async_write(stream, asio::buffer(*reply), [](const error_code&, std::size_t) {});
    if (!run_until(*c.io, c.socket, Clock::now() + c.timeout)) {
        c.note("Closing the connection from {}: the reply was not taken within {} ms.", c.client_ip,
               c.timeout.count());
    }
    c.ticket->reply_sent();
}

// Reads what the peer still sends until it closes, for a short while, so that closing with
// unread data does not reset the connection before the peer has read the reply.
void drain(Connection& c, Clock::time_point deadline) {
    std::array<char, 4096> chunk{};
    for (;;) {
        error_code ec;
        c.socket.async_read_some(asio::buffer(chunk),
                                 [&](const error_code& e, std::size_t) { ec = e; });
        if (!run_until(*c.io, c.socket, deadline) || ec) {
            return;
        }
    }
}

void serve_connection(Connection& c) {
    const Clock::time_point deadline = Clock::now() + c.timeout;
    error_code ignored;
    if (c.tls) {
        ssl::stream<tcp::socket&> stream(c.socket, *c.tls);
        error_code ec;
        stream.async_handshake(ssl::stream_base::server, [&](const error_code& e) { ec = e; });
        if (!run_until(*c.io, c.socket, deadline)) {
            c.note("Closing the connection from {}: no TLS handshake within {} ms.", c.client_ip,
                   c.timeout.count());
            return;
        }
        if (c.ticket->state.load() == ConnectionTicket::evicted) {
            return;
        }
        if (ec) {
            c.note("TLS handshake with {} failed: {}", c.client_ip, ec.message());
            return;
        }
        converse(c, stream, deadline);
        if (c.socket.is_open()) {
            stream.async_shutdown([](const error_code&) {});
            run_until(*c.io, c.socket, Clock::now() + std::min(c.timeout, CLOSE_GRACE));
        }
    } else {
        converse(c, c.socket, deadline);
        if (c.socket.is_open()) {
            c.socket.shutdown(tcp::socket::shutdown_send, ignored);
            drain(c, Clock::now() + std::min(c.timeout, CLOSE_GRACE));
        }
    }
    c.socket.close(ignored);
}

// Serves the connection on a detached thread that holds everything it uses, so a stop need not
// wait for it; its ticket holds its place until it ends. Throws when no thread can be started.
void serve_on_own_thread(Connection connection) {
    std::thread([c = std::move(connection)]() mutable {
        c.ticket->socket = &c.socket;  // the socket has its final place now
        try {
            serve_connection(c);
        } catch (const std::exception& e) {
            c.settings->logger->debug("Connection from {} failed: {}", c.client_ip, e.what());
        }
        c.ticket->state.store(ConnectionTicket::done);  // nobody may close it any more
        c.admission->leave(c.ticket);
        --open_connections;
        if (c.settings->counters) {
            --c.settings->counters->connections_open;
        }
    }).detach();
}

}  // namespace

// The listening socket and its accept loop; every accepted connection gets a thread of its own.
class ThreadingHTTPServer {
  public:
    // Binds 0.0.0.0:port (backlog 5) on the caller's thread.
    ThreadingHTTPServer(int port, std::chrono::milliseconds timeout)
        : acceptor_(io_), timeout_(timeout) {
        if (port < 0 || port > 65535) {
            throw std::runtime_error(fmt::format("Invalid port {}", port));
        }
        error_code ec;
        acceptor_.open(tcp::v4(), ec);
        if (ec) {
            throw std::runtime_error(ec.message());
        }
        // A second listener on the port is refused; a restart may still bind at once.
        if (const int error =
                make_listener_exclusive(static_cast<std::uintptr_t>(acceptor_.native_handle()))) {
            ec.assign(error, boost::system::system_category());
        }
        if (!ec) {
            acceptor_.bind(
                tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
        }
        if (!ec) {
            acceptor_.listen(5, ec);
        }
        const bool in_use = ec && means_port_taken(ec.value());
        if (in_use) {
            throw AddressInUseError(ec.message());
        }
        if (ec) {
            throw std::runtime_error(ec.message());
        }
        port_ = acceptor_.local_endpoint().port();
    }

    int port() const { return port_; }

    void set_handling(std::shared_ptr<const HandlerSettings> settings,
                      std::shared_ptr<ssl::context> tls) {
        settings_ = std::move(settings);
        tls_ = std::move(tls);
    }

    // Accepts until `stop` is set and wake() called. Between connections it sleeps, waking
    // only when a summary of refusals falls due; it is the refusal log's timer.
    void serve_forever(const StopToken& stop) {
        // A count opened by a connection's thread while this loop sleeps wakes it, so that the
        // summary is written on time; connection threads outlive the loop, so it is undone
        // however the loop ends.
        struct WakeOnCount {
            RefusalLog* refusals;
            ~WakeOnCount() {
                if (refusals) {
                    refusals->set_wake({});
                }
            }
        } wake_on_count{settings_->refusals.get()};
        if (settings_->refusals) {
            settings_->refusals->set_wake([this] { asio::post(io_, [] {}); });
        }
        while (!stop.stop_requested()) {
            if (!accept_pending_) {
                start_accept();
            }
            io_.restart();
            const auto due = settings_->refusals ? settings_->refusals->next_due()
                                                 : RefusalLog::Clock::time_point::max();
            if (due == RefusalLog::Clock::time_point::max()) {
                io_.run_one();
            } else {
                io_.run_until(due);
            }
            if (settings_->refusals) {
                settings_->refusals->flush();
            }
        }
        close();
    }

    // Makes the accept loop look for its stop signal now. Any thread; posted rather than a
    // plain stop, so that a wake between the loop's look and its next run is not lost.
    void wake() {
        asio::post(io_, [this] { io_.stop(); });
    }

    // Frees the port before serving has begun; the receiver's lock keeps the thread away.
    void close_listener() {
        error_code ignored;
        acceptor_.close(ignored);
    }

    void close() {
        error_code ignored;
        acceptor_.close(ignored);
        // Lets the cancelled accept finish, so that nothing refers to this server afterwards.
        io_.restart();
        io_.run();
    }

  private:
    void start_accept() {
        if (accept_failed_) {
            // A failing accept (no descriptors left) is not retried in a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            accept_failed_ = false;
        }
        accept_pending_ = true;
        // The socket belongs to the connection's own context, which only its thread runs.
        auto peer_io = std::make_shared<asio::io_context>(1);
        auto peer = std::make_shared<tcp::socket>(*peer_io);
        acceptor_.async_accept(*peer, [this, peer_io, peer](const error_code& ec) {
            accept_pending_ = false;
            if (ec) {
                if (ec != asio::error::operation_aborted) {
                    accept_failed_ = true;
                    settings_->logger->debug("Accepting a connection failed: {}", ec.message());
                }
                return;
            }
            on_accept(std::move(*peer), peer_io);
            // The next at once: the loop may be sleeping until a summary falls due.
            start_accept();
        });
    }

    void on_accept(tcp::socket socket, std::shared_ptr<asio::io_context> peer_io) {
        error_code ec;
        const tcp::endpoint remote = socket.remote_endpoint(ec);
        const std::string ip = ec ? std::string("?") : remote.address().to_string();
        auto ticket = std::make_shared<ConnectionTicket>();
        ticket->ip = ip;
        ticket->allowed = settings_->allowed && settings_->allowed->contains(ip);
        ticket->io = peer_io;
        ticket->handle = static_cast<std::uintptr_t>(socket.native_handle());
        RefusalLog* refusals = settings_->refusals.get();
        ReceiverCounters* counters = settings_->counters.get();
        if (counters) {
            ++counters->connections_accepted;
        }
        if (!admission_->admit(ticket, settings_->logger, refusals)) {
            socket.close(ec);
            return;
        }
        ++open_connections;
        if (counters) {
            ++counters->connections_open;
        }
        // A reply goes out in one write and the connection ends; waiting for the peer's
        // acknowledgement first (Nagle) only delays the TLS close by the peer's delayed ACK.
        socket.set_option(tcp::no_delay(true), ec);
        Connection connection{
            std::move(peer_io), std::move(socket), ip, settings_, tls_, timeout_, ticket,
            admission_};
        try {
            serve_on_own_thread(std::move(connection));
        } catch (const std::exception& e) {
            admission_->leave(ticket);
            --open_connections;
            if (counters) {
                --counters->connections_open;
            }
            settings_->logger->warn("Could not serve the connection from {}: {}", ip, e.what());
        }
    }

    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::chrono::milliseconds timeout_;
    int port_ = 0;
    std::shared_ptr<const HandlerSettings> settings_;
    std::shared_ptr<ssl::context> tls_;
    std::shared_ptr<ConnectionAdmission> admission_ = std::make_shared<ConnectionAdmission>();
    bool accept_pending_ = false;
    bool accept_failed_ = false;
};

// Everything a run shares between the caller's thread and the receiver thread; the receiver
// thread holds it too, so a thread that outlives its receiver object touches nothing freed.
struct ReceiverState {
    enum class Phase { created, preparing, serving, ended };

    std::shared_ptr<DownloadRequestQueue> queue;
    StopTokenPtr stop_event;
    std::string protocol, cert_file, key_file, host;
    int port = 0;
    std::string auth_token, allowed_ip;
    bool enable_auth = true;
    long long max_queue_size = 10;
    std::shared_ptr<ReceiverCounters> counters;
    Logger logger = get_logger("http_server");

    std::unique_ptr<ThreadingHTTPServer> server;
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::created;
    bool thread_done = false;
    // When stop was first asked for: the whole stop waits at most 2 s from then.
    std::optional<Clock::time_point> stop_asked_at;
};

namespace {

void run_receiver(const std::shared_ptr<ReceiverState>& s) {
    name_this_thread(THREAD_NAME);
    const Logger& log = s->logger;
    try {
        auto settings = std::make_shared<HandlerSettings>();
        settings->queue = s->queue;
        settings->auth_token = s->auth_token;
        settings->enable_auth = s->enable_auth;
        settings->max_queue_size = s->max_queue_size;
        settings->counters = s->counters;
        {
            std::lock_guard lock(resolver_override_mutex);
            settings->resolve = resolver_override ? resolver_override : resolve_ipv4;
        }
        settings->logger = log;
        const long long interval_ms = refusal_interval_override_ms.load();
        settings->refusals = std::make_shared<RefusalLog>(
            log, interval_ms > 0 ? std::chrono::milliseconds(interval_ms)
                                 : DEFAULT_REFUSAL_SUMMARY_INTERVAL);
        settings->allowed = std::make_shared<AllowedAddresses>(
            build_allowed_addresses(s->allowed_ip, settings->resolve, log));
        if (s->enable_auth) {
            log->debug(
                "Scan notification server initialized with AuthToken: '{}' (Authentication: "
                "Enabled)",
                mask_token(s->auth_token));
        } else {
            log->debug("Scan notification server initialized (Authentication: Disabled)");
        }
        std::shared_ptr<ssl::context> tls;
        const int port = s->server->port();
        if (s->protocol == "https") {
            tls = make_tls_context(s->cert_file, s->key_file, log);
            log->debug("HTTPS scan notification server started on https://{}:{}", s->host, port);
        } else {
            log->debug("HTTP scan notification server started on http://{}:{}", s->host, port);
        }
        const std::shared_ptr<RefusalLog> refusals = settings->refusals;
        s->server->set_handling(std::move(settings), std::move(tls));
        bool serve = false;
        {
            std::lock_guard lock(s->mutex);
            serve = !s->stop_event->stop_requested();
            if (serve) {
                s->phase = ReceiverState::Phase::serving;
            }
        }
        if (serve) {
            s->server->serve_forever(*s->stop_event);
        }
        refusals->flush(RefusalLog::Clock::now(), true);
    } catch (const CertificateFileMissing&) {
        log->error("SSL certificate or key file not found. Please check the paths in the config.");
    } catch (const std::exception& e) {
        log_with_details(
            log, LogLevel::err,
            fmt::format("Failed to start or run HTTP/HTTPS scan notification server: {}", e.what()),
            describe_failure(e));
    }
    {
        std::lock_guard lock(s->mutex);
        s->server->close();
        s->phase = ReceiverState::Phase::ended;
    }
    s->changed.notify_all();
    log->debug("HTTP/HTTPS scan notification server thread has stopped.");
    {
        std::lock_guard lock(s->mutex);
        s->thread_done = true;
    }
    s->changed.notify_all();
}

}  // namespace

struct HTTPScanEventReceiver::Impl {
    std::shared_ptr<ReceiverState> state = std::make_shared<ReceiverState>();
    std::thread thread;
    std::mutex thread_mutex;  // join and detach happen once, from whichever caller comes first
};

HTTPScanEventReceiver::HTTPScanEventReceiver(std::shared_ptr<DownloadRequestQueue> request_queue,
                                             StopTokenPtr stop_event, std::string protocol,
                                             std::string cert_file, std::string key_file,
                                             std::string host, int port, std::string auth_token,
                                             std::string allowed_ip, bool enable_auth,
                                             long long max_queue_size,
                                             std::shared_ptr<ReceiverCounters> counters)
    : impl_(std::make_unique<Impl>()) {
    ReceiverState& s = *impl_->state;
    s.queue = std::move(request_queue);
    s.stop_event = stop_event ? std::move(stop_event) : std::make_shared<StopToken>();
    s.protocol = std::move(protocol);
    s.cert_file = std::move(cert_file);
    s.key_file = std::move(key_file);
    s.host = std::move(host);
    s.port = port;
    s.auth_token = std::move(auth_token);
    s.allowed_ip = std::move(allowed_ip);
    s.enable_auth = enable_auth;
    s.max_queue_size = max_queue_size;
    s.counters = std::move(counters);
}

HTTPScanEventReceiver::~HTTPScanEventReceiver() {
    try {
        stop();
        Clock::time_point until;
        {
            std::lock_guard lock(impl_->state->mutex);
            until = *impl_->state->stop_asked_at + STOP_WAIT;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (!join(std::max(left, std::chrono::milliseconds(0)))) {
            std::lock_guard lock(impl_->thread_mutex);
            if (impl_->thread.joinable()) {
                impl_->thread.detach();  // it ends by itself and holds what it uses
            }
        }
    } catch (...) {
        // A destructor must not throw; nothing is left to release here.
    }
}

void HTTPScanEventReceiver::start() {
    const std::shared_ptr<ReceiverState> s = impl_->state;
    {
        std::lock_guard lock(s->mutex);
        if (s->phase != ReceiverState::Phase::created) {
            throw std::runtime_error("the scan notification server was already started");
        }
    }
    s->logger->debug("Attempting to start scan notification server on {}:{}", s->host, s->port);
    const long long override_ms = idle_timeout_override_ms.load();
    const std::chrono::milliseconds timeout =
        override_ms > 0 ? std::chrono::milliseconds(override_ms) : DEFAULT_IDLE_TIMEOUT;
    s->server = std::make_unique<ThreadingHTTPServer>(s->port, timeout);
    {
        std::lock_guard lock(s->mutex);
        s->phase = ReceiverState::Phase::preparing;
    }
    std::lock_guard lock(impl_->thread_mutex);
    try {
        impl_->thread = std::thread([s] { run_receiver(s); });
    } catch (...) {
        std::lock_guard state_lock(s->mutex);
        s->phase = ReceiverState::Phase::ended;
        s->thread_done = true;
        s->server.reset();
        throw;
    }
}

void HTTPScanEventReceiver::stop() {
    const std::shared_ptr<ReceiverState> s = impl_->state;
    std::unique_lock lock(s->mutex);
    s->stop_event->request_stop();
    if (!s->stop_asked_at) {
        s->stop_asked_at = Clock::now();
    }
    if (s->phase == ReceiverState::Phase::created || s->phase == ReceiverState::Phase::ended) {
        return;
    }
    const bool serving = s->phase == ReceiverState::Phase::serving;
    if (!serving) {
        // Still preparing (a slow name lookup, a certificate being made): it will not serve,
        // and the port is free for a new run at once.
        s->server->close_listener();
    }
    lock.unlock();
    s->logger->debug("Stopping HTTP/HTTPS scan notification server...");
    if (serving) {
        s->server->wake();
        lock.lock();
        // The loop leaves at once; the bound only keeps a caller from hanging on a fault.
        s->changed.wait_until(lock, *s->stop_asked_at + STOP_WAIT,
                              [&] { return s->phase == ReceiverState::Phase::ended; });
        lock.unlock();
    }
    s->logger->debug("Server shutdown complete.");
}

bool HTTPScanEventReceiver::is_alive() const {
    const std::shared_ptr<ReceiverState> s = impl_->state;
    std::lock_guard lock(s->mutex);
    return s->phase != ReceiverState::Phase::created && !s->thread_done;
}

bool HTTPScanEventReceiver::join(std::chrono::milliseconds timeout) {
    const std::shared_ptr<ReceiverState> s = impl_->state;
    {
        std::unique_lock lock(s->mutex);
        if (s->phase == ReceiverState::Phase::created) {
            return true;
        }
        if (!s->changed.wait_for(lock, timeout, [&] { return s->thread_done; })) {
            return false;
        }
    }
    std::lock_guard lock(impl_->thread_mutex);
    if (impl_->thread.joinable()) {
        impl_->thread.join();  // it has finished its work: this returns at once
    }
    return true;
}

int HTTPScanEventReceiver::bound_port() const {
    const std::shared_ptr<ReceiverState> s = impl_->state;
    return s->server ? s->server->port() : 0;
}

}  // namespace pellora
