// The scan-event receiver's request handling: the HTTP layer's checks on a request's head,
// the GET/HEAD liveness answer and the notification POST, without any socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/auth_token.h"
#include "server/http_server_internal.h"
#include "support/errors.h"
#include "support/json_limits.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace pellora {

namespace http = boost::beast::http;

namespace {

constexpr const char* SERVER_NAME = "Pellora";
// Indexed by tm_wday, where 0 is Sunday; MONTHS below is indexed by tm_mon, where 0 is January.
// The names are fixed English text, so the Date header does not change with the locale.
constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A request line longer than this is cut in the request log.
constexpr std::size_t MAX_LOGGED_REQUEST_LINE = 1024;

// Precise to the second only, because to_time_t drops the fraction. http_date passes true for
// `utc`, request_log_time false.
std::tm to_tm(std::chrono::system_clock::time_point when, bool utc) {
    return broken_down_time(std::chrono::system_clock::to_time_t(when), utc);
}

// Bytes as Python shows them in a bytes literal: printable ASCII as is, the rest escaped.
std::string escape_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // A plain char may be signed; as unsigned char, bytes from 0x80 up compare as 128 to 255
        // and print as two hex digits.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u >= 0x7f) {
                    // A zero byte comes out as \x00 and 0xe4 as \xe4, so the log line stays pure
                    // ASCII whatever the body holds.
                    out += fmt::format("\\x{:02x}", u);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Without a line feed, find gives npos and substr takes the whole text, so a truncated head can be
// logged too. The result is still raw: send_error and log_request escape it before it reaches a
// log line.
std::string first_line(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.size() > MAX_LOGGED_REQUEST_LINE) {
        return std::string(line.substr(0, MAX_LOGGED_REQUEST_LINE)) + "...";
    }
    return std::string(line);
}

// A header value as Python's int() reads it: optional blanks and sign, then decimal digits.
// Values beyond the range saturate; they are refused as too large or not positive anyway.
long long parse_content_length(const std::optional<std::string>& value) {
    // A missing header counts as 0, so handle_post answers it with 411, just like an explicit 0.
    if (!value) {
        return 0;
    }
    const std::string_view text = trim(*value);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // An empty value, a lone sign or "12a" ends here; the exception becomes a 500 in handle_post.
    if (i == text.size() || !is_ascii_digits(text.substr(i))) {
        throw std::runtime_error(
            fmt::format("invalid Content-Length value '{}'", escape_control_chars(*value)));
    }
    constexpr long long max = std::numeric_limits<long long>::max();
    long long n = 0;
    for (; i < text.size(); ++i) {
        const int digit = text[i] - '0';
        // The test comes before the multiplication, so n never overflows. With n =
        // 922337203685477580, a next digit 7 still gives exactly the maximum, while 8 saturates.
        // Once at the maximum, n stays there for all further digits.
        n = n > (max - digit) / 10 ? max : n * 10 + digit;
    }
    // Negating cannot overflow, since n is at most the maximum and the type's minimum lies one
    // further down.
    return negative ? -n : n;
}

// Two entries a and b give ['a', 'b'], an empty list gives []. Each entry is escaped, as the
// result goes straight into a log line.
std::string quoted_list(const std::vector<std::string>& entries) {
    std::vector<std::string> quoted;
    for (const auto& e : entries) {
        quoted.push_back(fmt::format("'{}'", escape_control_chars(e)));
    }
    return "[" + join(quoted, ", ") + "]";
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

// Blocks the calling thread for as long as the system's lookup takes; resolve_ipv4_before adds the
// time limit. The io_context is never run: the resolver only needs one to be constructed, and this
// form of resolve is synchronous. Of several addresses the first one is returned.
std::string resolve_ipv4(const std::string& host) {
    boost::asio::io_context io(1);
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto results = resolver.resolve(boost::asio::ip::tcp::v4(), host, "", ec);
    if (ec) {
        throw std::runtime_error(ec.message());
    }
    if (results.empty()) {
        throw std::runtime_error("no IPv4 address");
    }
    return results.begin()->endpoint().address().to_string();
}

namespace {

// Counts the lookup threads of all callers together. A lookup whose caller has given up still
// counts until its resolve call returns, so a slow name server cannot make threads pile up without
// bound.
std::atomic<int> pending_lookups{0};

// What a lookup left behind for whoever still waits for it.
struct LookupResult {
    // Guards all the fields below. The lookup thread and the waiting caller each hold a shared_ptr
    // to this object, so whichever finishes last destroys it.
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::string address;
    std::string error;
};

}  // namespace

// A running name lookup cannot be cancelled, so it gets a detached thread and the caller stops
// waiting at the deadline. An IPv4 literal needs neither thread nor slot and is returned at once.
// Failures of every kind reach the caller as exceptions.
std::string resolve_ipv4_before(const Ipv4Resolver& resolve, const std::string& host,
                                std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address_v4(host, ec);
    if (!ec) {
        return literal.to_string();
    }
    // Incrementing first and testing the returned value means that two callers cannot both take
    // the last slot. A caller over the limit gives its increment back before it throws.
    if (++pending_lookups > MAX_PENDING_LOOKUPS) {
        --pending_lookups;
        throw std::runtime_error("too many name lookups are running");
    }
    auto result = std::make_shared<LookupResult>();
    try {
        // Everything is captured by value, because the caller may have timed out and returned long
        // before resolve ends.
        std::thread([result, resolve, host] {
            std::string address;
            std::string error;
            try {
                address = resolve(host);
            } catch (const std::exception& e) {
                error = e.what();
            }
            // The slot is freed before the waiter is told, so a caller that starts its next lookup
            // right away does not find this one still counted.
            --pending_lookups;
            std::lock_guard lock(result->mutex);
            result->done = true;
            result->address = std::move(address);
            // An empty address without an error text is turned into an error, so the waiter never
            // returns an empty string as an address.
            result->error = error.empty() && result->address.empty() ? "no address" : error;
            result->done_changed.notify_all();
        }).detach();
    } catch (...) {
        // The thread could not be created, so its own decrement will never run; the slot is given
        // back here.
        --pending_lookups;
        throw;
    }
    std::unique_lock lock(result->mutex);
    // The predicate covers spurious wake-ups and a lookup that finished before the wait began.
    // After a timeout the thread carries on and writes into the shared result, which nobody reads
    // any more.
    if (!result->done_changed.wait_until(lock, deadline, [&] { return result->done; })) {
        throw std::runtime_error("the name lookup did not end in time");
    }
    if (!result->error.empty()) {
        throw std::runtime_error(result->error);
    }
    return result->address;
}

RefusalLog::RefusalLog(Logger logger, std::chrono::milliseconds interval)
    : logger_(std::move(logger)), interval_(interval) {}

// Returns true when the request's lines may be written in full, false when it is only added to the
// counts that flush reports. Two limits apply per interval: one for each peer, and one shared by
// all peers that are not allowed. Allowed peers skip the shared one, so a flood from strangers
// does not use up their share.
bool RefusalLog::admit(const std::string& peer, Kind kind, bool allowed, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The maximum time stands for "nothing to flush". The first request after that starts an
    // interval and wakes whoever waits for next_due. wake_ runs with mutex_ held, so it has to be
    // brief and must not wait for a thread that needs this log.
    if (next_due_ == Clock::time_point::max()) {
        next_due_ = now + interval_;
        if (wake_) {
            wake_();
        }
    }
    auto found = index_.find(peer);
    // splice relinks the list node without invalidating its iterator, so the entry in index_ stays
    // correct without an update.
    if (found != index_.end()) {
        peers_.splice(peers_.end(), peers_, found->second);  // now the most recently seen
    } else {
        if (peers_.size() >= MAX_SUMMED_PEERS) {
            // The front is the peer not seen for the longest time. Its counts move to the "other
            // addresses" totals, so flush still reports them. `gone` refers into the list, so the
            // index entry is erased before the node is popped.
            const Peer& gone = peers_.front();
            others_refused_ += gone.refused;
            others_answered_ += gone.answered;
            index_.erase(gone.address);
            peers_.pop_front();
        }
        peers_.push_back(Peer{peer});
        found = index_.emplace(peer, std::prev(peers_.end())).first;
    }
    Peer& p = *found->second;
    p.seen = true;
    if (p.in_full < LOGGED_IN_FULL_PER_PEER &&
        (allowed || in_full_ < LOGGED_IN_FULL_PER_INTERVAL)) {
        ++p.in_full;
        // Only peers that are not allowed use up the shared allowance.
        in_full_ += allowed ? 0 : 1;
        return true;
    }
    // Requests logged in full are not counted here, which is why the summary speaks of "more"
    // requests.
    ++(kind == Kind::refused ? p.refused : p.answered);
    return false;
}

namespace {

// "N more requests from X refused[, M more status requests answered]", or the status requests
// alone; a line with refusals is a warning.
void log_counts(const Logger& logger, const std::string& from, std::uint64_t refused,
                std::uint64_t answered) {
    if (refused > 0 && answered > 0) {
        logger->warn("{} more requests from {} refused, {} more status requests answered", refused,
                     from, answered);
    } else if (refused > 0) {
        logger->warn("{} more requests from {} refused", refused, from);
    } else if (answered > 0) {
        logger->debug("{} more status requests from {} answered", answered, from);
    }
}

}  // namespace

// Works in two steps: under the lock it copies the counts and starts a new interval, then it
// writes the lines. Without `all` it does nothing before the due time, so it may be called early
// or often. With `all` it reports and empties the whole table at once, whatever the time.
void RefusalLog::flush(Clock::time_point now, bool all) {
    struct Counted {
        std::string from;
        std::uint64_t refused, answered;
    };
    std::vector<Counted> counted;
    {
        std::lock_guard lock(mutex_);
        if (!all && now < next_due_) {
            return;
        }
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (it->refused > 0 || it->answered > 0) {
                counted.push_back({it->address, it->refused, it->answered});
            }
            // `seen` is cleared by each flush and set by admit. A peer that comes once therefore
            // survives the next flush with its counts at zero and goes at the one after. A peer
            // not seen since the last flush has no counts left to report.
            if (all || !it->seen) {
                // Quiet for a whole interval: it leaves the table.
                index_.erase(it->address);
                it = peers_.erase(it);
                continue;
            }
            // A fresh interval also gives the peer its full-logging allowance back.
            it->in_full = 0;
            it->refused = 0;
            it->answered = 0;
            it->seen = false;
            ++it;
        }
        if (others_refused_ > 0 || others_answered_ > 0) {
            counted.push_back({"other addresses", others_refused_, others_answered_});
        }
        others_refused_ = 0;
        others_answered_ = 0;
        in_full_ = 0;
        // An empty table goes back to the maximum time, which lets the next admit start an
        // interval and call wake_ again.
        next_due_ = peers_.empty() ? Clock::time_point::max() : now + interval_;
    }
    // Written outside the lock: admissions meanwhile do not wait for the log file.
    for (const Counted& c : counted) {
        log_counts(logger_, c.from, c.refused, c.answered);
    }
}

// Returns the maximum time when the table is empty, so a timer has nothing to wait for until wake_
// is called.
RefusalLog::Clock::time_point RefusalLog::next_due() {
    std::lock_guard lock(mutex_);
    return next_due_;
}

// If an interval is already running, the new function is not called for it; the caller learns that
// due time from next_due.
void RefusalLog::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::size_t RefusalLog::peers() {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

AllowedAddresses::AllowedAddresses(std::vector<std::string> entries)
    : entries_(std::move(entries)) {}

// An empty list means that there is no address filter: address_allowed then lets everyone through.
bool AllowedAddresses::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

// Compares text only. A host name in the list does not match its address here; address_allowed
// resolves it for that.
bool AllowedAddresses::contains(const std::string& address) const {
    std::lock_guard lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), address) != entries_.end();
}

// Search and append happen under one lock, so two connections that resolve the same name at once
// add its address a single time.
void AllowedAddresses::add_if_missing(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (std::find(entries_.begin(), entries_.end(), address) == entries_.end()) {
        entries_.push_back(address);
    }
}

// Returns a copy, so that the caller can do slow lookups while going through it, without holding
// the lock and while the list itself may grow.
std::vector<std::string> AllowedAddresses::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Each entry adds up to three texts: the name without its port, the entry as written, and the
// resolved address. So "box:443" gives "box", "box:443" and the address of box. Duplicates are
// left out and the order is kept. A name that fails to resolve stays in the list, so
// address_allowed can try it again later.
std::vector<std::string> build_allowed_addresses(const std::string& allowed_ip,
                                                 const Ipv4Resolver& resolve,
                                                 const Logger& logger) {
    std::vector<std::string> list;
    const auto add = [&list](const std::string& entry) {
        if (std::find(list.begin(), list.end(), entry) == list.end()) {
            list.push_back(entry);
        }
    };
    // Several watched devices: their addresses separated by commas.
    for (std::size_t start = 0; start < allowed_ip.size();) {
        // After the last comma find gives npos, which min cuts to the size; start then passes the
        // size and the loop ends. For "a,b" the ends are 1 and 3, the starts 0 and 2.
        const std::size_t end = std::min(allowed_ip.find(',', start), allowed_ip.size());
        const std::string entry(trim(std::string_view(allowed_ip).substr(start, end - start)));
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        const std::string clean = entry.substr(0, entry.find(':'));
        add(clean);
        if (clean != entry) {
            add(entry);
        }
        try {
            const std::string resolved = resolve(clean);
            add(resolved);
            logger->debug("IP Filtering: {} resolved to {}", escape_control_chars(clean), resolved);
        } catch (const std::exception& e) {
            logger->debug("Could not resolve allowed_ip '{}': {}", escape_control_chars(clean),
                          e.what());
        }
    }
    return list;
}

// A token of up to 8 characters is hidden completely, since its first 8 would be all of it.
std::string mask_token(std::string_view token) {
    return token.size() > 8 ? std::string(token.substr(0, 8)) + "..." : "...";
}

std::string mask_authorization(std::string_view value) {
    if (value.empty()) {
        return "";
    }
    // "Bearer " takes 7 of the 15 characters, so at most 8 of the token show, as in mask_token. An
    // empty value stays empty above, which lets the log tell a missing header from a hidden one.
    return value.size() > 15 ? std::string(value.substr(0, 15)) + "..." : "...";
}

// The epoch gives "Thu, 01 Jan 1970 00:00:00 GMT". tm_year counts from 1900, and the array lookups
// use at(), which throws on an index out of range.
std::string http_date(std::chrono::system_clock::time_point when) {
    const std::tm tm = to_tm(when, true);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", DAYS.at(tm.tm_wday),
                       tm.tm_mday, MONTHS.at(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

std::string request_log_time(std::chrono::system_clock::time_point when) {
    const std::tm tm = to_tm(when, false);
    return fmt::format("{:02d}/{}/{:04d} {:02d}:{:02d}:{:02d}", tm.tm_mday, MONTHS.at(tm.tm_mon),
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The text comes from Beast's table; a code it does not know yields Beast's placeholder instead of
// an empty phrase.
std::string reason_phrase(int status) {
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return std::string(reason.data(), reason.size());
}

// There is no Content-Length in the reply: the body ends where the connection ends, so the caller
// has to close it after sending. Without `body` the reply is the head alone.
std::string format_reply(int status, const std::optional<std::string>& body,
                         std::chrono::system_clock::time_point now) {
    std::string out =
        fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\nConnection: close\r\n\r\n", status,
                    reason_phrase(status), SERVER_NAME, http_date(now));
    if (body) {
        out += *body;
    }
    return out;
}

// Looks at everything received so far from the start on every call, so it keeps no state between
// reads. A complete result carries the head's length with the empty line included: "GET /
// HTTP/1.1\r\n\r\n" gives 18, and whatever follows belongs to the body.
HeadScan scan_request_head(std::string_view received, bool peer_done) {
    // The head ends with an empty line; a bare line feed ends a line too, so that such a request
    // is answered (400, by the parser) rather than left waiting.
    std::size_t end = std::string_view::npos;
    for (std::size_t i = received.find('\n'); i != std::string_view::npos;
         i = received.find('\n', i + 1)) {
        if (i + 1 < received.size() && received[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end != std::string_view::npos) {
        // Only the head is measured, so body bytes that arrived with it do not count against the
        // limit.
        if (end > MAX_REQUEST_HEAD_BYTES) {
            return {HeadState::too_large, 0};
        }
        return {HeadState::complete, end};
    }
    // Refusing before the end is found keeps a peer from growing the buffer with a head that never
    // ends.
    if (received.size() > MAX_REQUEST_HEAD_BYTES) {
        return {HeadState::too_large, 0};
    }
    if (peer_done) {
        return {received.empty() ? HeadState::empty : HeadState::truncated, 0};
    }
    return {HeadState::need_more, 0};
}

// The header values are optional so that an absent header differs from an empty one. The texts are
// as the peer sent them and need escaping before they are logged.
struct ScanEventHandler::Request {
    http::verb method = http::verb::unknown;
    std::string method_name;
    std::string target;
    std::string line;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
};

// One handler serves one request: status_, status_request_ and lines_ build up while it is handled
// and are not reset.
ScanEventHandler::ScanEventHandler(const HandlerSettings& settings, std::string client_ip,
                                   std::chrono::steady_clock::time_point deadline)
    : settings_(settings), client_ip_(std::move(client_ip)), deadline_(deadline) {}

// Lines are only collected here, because whether they may be written is known once the request is
// answered; handle decides that. Without a logger nothing is collected, so the loop in handle
// never uses a null logger.
void ScanEventHandler::note(LogLevel level, std::string text, std::string details) {
    if (settings_.logger && settings_.logger->should_log(level)) {
        lines_.push_back({level, std::move(text), std::move(details)});
    }
}

std::optional<std::string> ScanEventHandler::handle(HeadState state, std::string_view head,
                                                    std::string body_start,
                                                    const BodyReader& read_more) {
    std::optional<std::string> reply =
        handle_request(state, head, std::move(body_start), read_more);
    // Connecting and leaving without a word is no request, and no refusal either. Status
    // requests are summed up like refusals: anyone may send them, as fast as they like.
    const bool refused = state != HeadState::empty && (!reply || status_ >= 400);
    const bool counted = refused || status_request_;
    // Only an address found in a non-empty list counts as allowed for the log. With no filter set,
    // every peer shares the common allowance.
    if (counted && settings_.refusals &&
        !settings_.refusals->admit(client_ip_,
                                   refused ? RefusalLog::Kind::refused : RefusalLog::Kind::answered,
                                   settings_.allowed && !settings_.allowed->empty() &&
                                       settings_.allowed->contains(client_ip_))) {
        // The reply is the same either way; only the collected log lines are dropped.
        return reply;
    }
    for (const Line& line : lines_) {
        if (line.details.empty()) {
            // The text is passed as an argument rather than as the format, so braces in what the
            // peer sent are not read as placeholders.
            settings_.logger->log(line.level, "{}", line.text);
        } else {
            log_with_details(settings_.logger, line.level, line.text, line.details);
        }
    }
    return reply;
}

std::optional<std::string> ScanEventHandler::handle_request(HeadState state, std::string_view head,
                                                            std::string body_start,
                                                            const BodyReader& read_more) {
    const std::string line = first_line(head);
    switch (state) {
        case HeadState::empty:
            return std::nullopt;  // connected and left without a request
        case HeadState::too_large:
            return send_error(line, 431, "Request header fields too large");
        case HeadState::need_more:
        case HeadState::truncated:
            // A caller that stops waiting can pass need_more; it is answered like a head the peer
            // cut short.
            return send_error(line, 400, fmt::format("Bad request syntax ('{}')", line));
        case HeadState::complete:
            break;
    }

    // Content-Length is the handler's to read: a non-numeric or negative value gets the POST
    // answers (500, 411), which the parser would turn into its own 400. So its field lines
    // (with any folded continuation) are taken out before the parser sees the head.
    Request request;
    request.line = line;
    std::string rest;
    rest.reserve(head.size());
    // True while the header just removed may go on in folded lines. Without it, such a
    // continuation would be attached to the header before it.
    bool dropping = false;
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        std::size_t next = head.find('\n', pos);
        next = next == std::string_view::npos ? head.size() : next + 1;
        const std::string_view field = head.substr(pos, next - pos);
        pos = next;
        // The request line is copied unchecked, so text in it that looks like a header is never
        // taken out.
        if (!first) {
            const bool folded = !field.empty() && (field[0] == ' ' || field[0] == '\t');
            if (folded && dropping) {
                continue;
            }
            dropping = false;
            const std::size_t colon = field.find(':');
            if (!folded && colon != std::string_view::npos &&
                iequals(field.substr(0, colon), "content-length")) {
                dropping = true;
                // Of several Content-Length lines the first one counts; the others are removed
                // unread.
                if (!request.content_length) {
                    std::string_view value = field.substr(colon + 1);
                    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
                        value.remove_suffix(1);
                    }
                    request.content_length = std::string(trim(value));
                }
                continue;
            }
        }
        first = false;
        rest.append(field);
    }

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
    // Makes the parser stop after the head. The body is not its concern: handle_post takes it from
    // body_start and read_more.
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::header_limit) {
        return send_error(line, 431, "Request header fields too large");
    }
    if (ec || !parser.is_header_done()) {
        return send_error(line, 400, fmt::format("Bad request syntax ('{}')", line));
    }
    const auto& message = parser.get();
    request.method = message.method();
    request.method_name = std::string(message.method_string());
    request.target = std::string(message.target());
    if (const auto it = message.find(http::field::authorization); it != message.end()) {
        request.authorization = std::string(it->value());
    }
    if (const auto it = message.find(http::field::content_type); it != message.end()) {
        request.content_type = std::string(it->value());
    }

    switch (request.method) {
        case http::verb::get:
        case http::verb::head: {
            const bool with_body = request.method == http::verb::get;
            // Set for any GET or HEAD, whatever the path, so that handle sums these requests up in
            // the log.
            status_request_ = true;
            if (request.target == "/") {
                return send_response(request, {200, "Up", std::nullopt}, with_body);
            }
            return send_response(request, {404, "Not Found", std::nullopt}, with_body);
        }
        case http::verb::post: {
            std::optional<std::string> reply =
                handle_post(request, std::move(body_start), read_more);
            // Comes after handle_post, because status_ is set only while the reply is being built.
            if (settings_.counters) {
                ++settings_.counters->notifications_received;
                if (status_ != 200) {
                    ++settings_.counters->notifications_refused;
                }
            }
            return reply;
        }
        default:
            return send_error(line, 501,
                              fmt::format("Unsupported method ('{}')", request.method_name));
    }
}

// Tries the cheap text match first and resolves names only when that fails, so a device whose
// address changed since the list was built still gets in. All lookups share the one deadline_, so
// a long list does not multiply the waiting time.
bool ScanEventHandler::address_allowed() {
    if (!settings_.allowed || settings_.allowed->empty() ||
        settings_.allowed->contains(client_ip_)) {
        return true;
    }
    for (const auto& entry : settings_.allowed->entries()) {
        try {
            const std::string resolved = resolve_ipv4_before(settings_.resolve, entry, deadline_);
            if (resolved == client_ip_) {
                // Later requests from this address then match without a lookup.
                settings_.allowed->add_if_missing(resolved);
                return true;
            }
        } catch (const std::exception&) {
            // An entry that cannot be resolved just does not match.
        }
    }
    return false;
}

// The checks run in a fixed order: address, path, authorization, length, and only then is the rest
// of the body read. A sender refused early thus never makes the receiver wait for a body. Every
// answer goes through send_response, which records the status.
std::optional<std::string> ScanEventHandler::handle_post(const Request& request,
                                                         std::string body_start,
                                                         const BodyReader& read_more) {
    const std::string target = escape_control_chars(request.target);
    note(LogLevel::debug, fmt::format("Incoming POST request to {} from {}", target, client_ip_));
    if (!address_allowed()) {
        // `allowed` is not null here, since address_allowed returns true without a list.
        note(LogLevel::warn, fmt::format("Access denied from {}. Allowed IPs: {}", client_ip_,
                                         quoted_list(settings_.allowed->entries())));
        return send_response(request,
                             {403, "Forbidden", fmt::format("IP {} not allowed", client_ip_)});
    }
    // Compares the raw target, not the escaped copy, and exactly: "/scan_event?x=1" gets a 404.
    if (request.target != "/scan_event") {
        note(LogLevel::warn, fmt::format("Invalid POST path: {}", target));
        return send_response(request, {404, "Not Found", fmt::format("Invalid path {}", target)});
    }
    if (settings_.enable_auth) {
        const std::string authorization = request.authorization.value_or("");
        note(LogLevel::debug, fmt::format("Headers: Content-Type={}, Authorization='{}'",
                                          escape_control_chars(request.content_type.value_or("")),
                                          escape_control_chars(mask_authorization(authorization))));
        // The whole header value has to match, prefix included. An ordinary comparison could stop
        // at the first difference and so reveal by its timing how much of the token was right.
        if (authorization.empty() ||
            !constant_time_equals(authorization, "Bearer " + settings_.auth_token)) {
            note(LogLevel::warn,
                 fmt::format("Unauthorized access attempt to /scan_event from {}.", client_ip_));
            return send_response(request,
                                 {401, "Unauthorized", "Invalid or missing Authorization header"});
        }
    } else {
        note(LogLevel::debug, "Authentication is disabled for this server instance.");
    }

    try {
        const long long length = parse_content_length(request.content_length);
        // Negative values land here as well as zero.
        if (length <= 0) {
            note(LogLevel::warn, "POST request received with missing or zero Content-Length.");
            return send_response(request, {411, std::nullopt, "Missing Content-Length"});
        }
        // Checked before any further body is read. Values that saturated in parse_content_length
        // are refused here too.
        if (length > MAX_REQUEST_BODY_BYTES) {
            note(LogLevel::warn,
                 fmt::format("POST request announces {} bytes, more than the limit of {}.", length,
                             MAX_REQUEST_BODY_BYTES));
            return send_response(request,
                                 {413, "Payload Too Large",
                                  fmt::format("Content-Length {} over the limit", length)});
        }
        const auto wanted = static_cast<std::size_t>(length);
        std::string body = std::move(body_start);
        // body_start holds what arrived together with the head; anything beyond the announced
        // length is dropped. With 20 bytes announced and 12 here, read_more is asked for 8.
        if (body.size() > wanted) {
            body.resize(wanted);
        } else if (body.size() < wanted) {
            const std::optional<std::string> more = read_more(wanted - body.size());
            // An empty optional means that time ran out, and the connection closes without an
            // answer. A text shorter than asked for is accepted, and the JSON parser judges what
            // is there.
            if (!more) {
                note(LogLevel::debug,
                     fmt::format("Closing the connection from {}: the body did not arrive in time.",
                                 client_ip_));
                return std::nullopt;
            }
            body += more->substr(0, wanted - body.size());
        }
        note(LogLevel::debug, fmt::format("Raw post data: {}", escape_bytes(body)));

        nlohmann::json data;
        try {
            // Parsing, copying and printing recurse; deeper documents are refused first.
            if (!json_nesting_within(body)) {
                throw std::runtime_error(
                    fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH));
            }
            data = nlohmann::json::parse(body);
        } catch (const std::exception& e) {
            const std::string what = escape_control_chars(e.what());
            note(LogLevel::err, fmt::format("Failed to parse JSON body: {}", what));
            return send_response(request,
                                 {400, "Invalid JSON", fmt::format("JSON Parse Error: {}", what)});
        }

        // An array, number or string at the top level is refused like an object without the field.
        if (!data.is_object() || !data.contains("boxName")) {
            note(LogLevel::warn, fmt::format("JSON payload missing 'boxName': {}",
                                             escape_control_chars(data.dump())));
            return send_response(request,
                                 {400, "Missing boxName", "Payload missing boxName field"});
        }
        // The name as sent: a string as it is, null as empty (the window's box name is used
        // then), anything else as its JSON text.
        const auto& value = data["boxName"];
        // The string needs its own case because dump would put quotes around it. The number 42
        // becomes "42" and the list [1,2] becomes "[1,2]".
        const std::string box = value.is_string() ? value.get<std::string>()
                                : value.is_null() ? std::string()
                                                  : value.dump();
        note(LogLevel::info,
             fmt::format("Received scan event for box: '{}'", escape_control_chars(box)));
        if (!settings_.queue) {
            throw std::runtime_error("no download request queue");
        }
        // The optional tells success from a full queue. try_push checks the limit and appends in
        // one step, so parallel connections cannot go over it together.
        if (const auto size =
                settings_.queue->try_push(box, settings_.max_queue_size, client_ip_)) {
            note(LogLevel::debug,
                 fmt::format("Successfully queued scan event for box: '{}'. Queue size: {}",
                             escape_control_chars(box), *size));
            return send_response(request, {200, "OK", std::nullopt});
        }
        note(LogLevel::warn,
             fmt::format("Download request queue is full ({}). Dropping request for '{}'.",
                         settings_.max_queue_size, escape_control_chars(box)));
        return send_response(request, {503, "Queue is full", "Internal queue limit reached"});
    } catch (const std::exception& e) {
        note(LogLevel::err,
             fmt::format("Unexpected error processing POST request to /scan_event: {}", e.what()),
             describe_failure(e));
        return send_response(request,
                             {500, "Internal server error", escape_control_chars(e.what())});
    }
}

void ScanEventHandler::log_request(const std::string& request_line, int status) {
    // Every reply passes through here, which makes status_ reliable for the counters and for the
    // decision in handle.
    status_ = status;
    note(LogLevel::debug, fmt::format("{} - - [{}] \"{}\" {} -", client_ip_,
                                      request_log_time(std::chrono::system_clock::now()),
                                      escape_control_chars(request_line), status));
}

// Builds the bytes only; the caller sends them. `reply.reason` goes to the log and never to the
// peer, so the peer does not learn, for example, which check failed in detail.
std::string ScanEventHandler::send_response(const Request& request, const Reply& reply,
                                            bool with_body) {
    log_request(request.line, reply.status);
    std::string bytes = format_reply(reply.status, with_body ? reply.body : std::nullopt,
                                     std::chrono::system_clock::now());
    if (reply.reason) {
        note(LogLevel::debug, fmt::format("Response sent: {} {} | Reason: {}", reply.status,
                                          reason_phrase(reply.status), *reply.reason));
    } else {
        note(LogLevel::debug,
             fmt::format("Response sent: {} {}", reply.status, reason_phrase(reply.status)));
    }
    return bytes;
}

// The peer gets only the standard phrase as the body, while `message`, which may quote its own
// request, goes to the log.
std::string ScanEventHandler::send_error(const std::string& request_line, int status,
                                         const std::string& message) {
    note(LogLevel::debug, fmt::format("{} - - [{}] code {}, message {}", client_ip_,
                                      request_log_time(std::chrono::system_clock::now()), status,
                                      escape_control_chars(message)));
    log_request(request_line, status);
    return format_reply(status, reason_phrase(status), std::chrono::system_clock::now());
}

std::string handle_request_bytes(std::string_view raw, const HandlerSettings& settings,
                                 const std::string& client_ip) {
    // Passing true for peer_done rules out need_more, so the scan always reaches a final state.
    // Without a complete head all the bytes are passed on as the head, which lets the log show
    // their first line.
    const HeadScan scan = scan_request_head(raw, true);
    const bool complete = scan.state == HeadState::complete;
    const std::string_view head = complete ? raw.substr(0, scan.length) : raw;
    std::string body_start = complete ? std::string(raw.substr(scan.length)) : std::string();
    // Everything the peer sent is already here: there is no more to read.
    const BodyReader no_more = [](std::size_t) { return std::optional<std::string>(""); };
    ScanEventHandler handler(settings, client_ip);
    // The empty string therefore stands for one case, a peer that sent nothing at all.
    return handler.handle(scan.state, head, std::move(body_start), no_more).value_or("");
}

}  // namespace pellora
