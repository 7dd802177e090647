/*
 * Talks HTTPS to the device: box operations go through _make_request and document bodies through
 * download_file, and both use prepare, then perform, with one Transfer holding the request's
 * state. libcurl calls back into that Transfer; perform turns the outcome into exceptions or a
 * filled response and records a key met for the first time. The client and key_check_ are shared
 * between calls, so mutex_ is held for the whole request. Names from the device carry undecodable
 * bytes as private code points, which download_file turns back before asking for a path.
 */
#include "device/hp_device_api.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "i18n/translation_v2.h"
#include "support/json_limits.h"
#include "support/logging_config.h"
#include "support/stop_token.h"
#include "support/utils.h"

namespace pellora {

namespace {

// Must equal STALL_TIMEOUT, since the timeout message names one figure for both; a static_assert
// in fail_transport holds this.
constexpr std::chrono::seconds CONNECT_TIMEOUT(30);
constexpr std::chrono::seconds STALL_TIMEOUT(30);
// Replies other than downloads are small JSON documents; a device sending more is broken.
constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
constexpr long DOWNLOAD_RECEIVE_BUFFER = 256 * 1024;
constexpr const char* CONNECTION_ERROR =
    "Connection Error: Could not connect to the device. Check IP/network and ensure security "
    "software or a proxy isn't blocking the connection.";
constexpr const char* CERTIFICATE_CHANGED =
    "Certificate Error: The certificate of the device {} has changed since it was first "
    "trusted. Nothing was sent to it.";
constexpr const char* DECODING_ERROR = "Decoding Error: Server response is not valid JSON.";
constexpr const char* NOT_JSON = "Unexpected response from server (not JSON).";
constexpr const char* TROUBLESHOOTING_TIP =
    "Troubleshooting Tip: This error may be caused by PC security software (Antivirus, "
    "Firewall) or a Proxy (e.g., McAfee MWG) blocking the connection. Please check your network "
    "settings or contact your administrator.";

constexpr char32_t CARRIED_BYTE_BASE = 0x10FF00;

// Writes the four UTF-8 bytes of the code point. Byte E9 becomes U+10FFE9, which is F4 8F BF A9.
// `b` must be 0x80 or above, or carried_at will not recognize the result.
void append_carried(std::string& out, unsigned char b) {
    const char32_t cp = CARRIED_BYTE_BASE + b;
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The byte a carried code point at `at` stands for, if one is there.
std::optional<unsigned char> carried_at(std::string_view text, std::size_t at) {
    // U+10FF80..U+10FFFF: F4 8F BE 80 .. F4 8F BF BF.
    if (at + 4 > text.size() || static_cast<unsigned char>(text[at]) != 0xF4 ||
        static_cast<unsigned char>(text[at + 1]) != 0x8F) {
        return std::nullopt;
    }
    const auto third = static_cast<unsigned char>(text[at + 2]);
    const auto fourth = static_cast<unsigned char>(text[at + 3]);
    if ((third != 0xBE && third != 0xBF) || fourth < 0x80 || fourth > 0xBF) {
        return std::nullopt;
    }
    // The third byte gives bit 6 and the fourth the low six bits: F4 8F BF A9 is 0x80 + 0x40 +
    // 0x29 = E9.
    return static_cast<unsigned char>(0x80 + ((third - 0xBE) << 6) + (fourth & 0x3F));
}

// Copies the text byte by byte and lets `on_carried` write something in place of each carried code
// point. Stepping through single bytes is enough, because F4 occurs in valid UTF-8 only as the
// first byte of a sequence.
template <class OnCarried>
std::string map_carried(std::string_view text, OnCarried on_carried) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const auto b = carried_at(text, i)) {
            on_carried(out, *b);
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

Logger device_logger() {
    return get_logger("hp_device_api");
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// A text is taken without the quotes and escapes that dump() would add; other values become their
// JSON text.
std::string json_as_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The parameters are put into an object so that the masking by key name used for bodies also
// covers a `pin` in the query.
Json masked_params(const QueryParams& params) {
    Json out = Json::object();
    for (const auto& [k, v] : params) {
        out[k] = v;
    }
    return HPDeviceAPI::_mask_pin_in_data(out);
}

}  // namespace

std::string escape_undecodable_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A length of 0 means no valid sequence starts here. Only that one byte is carried and
        // decoding is tried again at the next, so valid text after a broken sequence is kept.
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            append_carried(out, static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string device_bytes(std::string_view text) {
    return map_carried(text,
                       [](std::string& out, unsigned char b) { out += static_cast<char>(b); });
}

std::string readable_device_text(std::string_view text) {
    return map_carried(text, [](std::string& out, unsigned char b) {
        static const char* hex = "0123456789ABCDEF";
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    });
}

std::string replace_undecodable(std::string_view text, std::string_view with) {
    return map_carried(text, [with](std::string& out, unsigned char) { out += with; });
}

// What one request needs while libcurl runs. The handle holds plain pointers to this object, its
// header list, body and error buffer, so it must stay in place until perform has returned.
struct HPDeviceAPI::Transfer {
    CURL* curl = nullptr;
    HttpResponse response;
    DownloadSink* sink = nullptr;
    // Whether sink->begin() has been called; still false after a successful download means that no
    // body bytes came.
    bool begun = false;
    bool too_large = false;
    std::uint64_t delivered = 0;
    // An exception may not pass through libcurl's C code, so on_body parks it here and perform
    // throws it again.
    std::exception_ptr sink_error;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};

    ~Transfer() { curl_slist_free_all(headers); }

    // Asks the handle each time, so it also works from on_body while the transfer is still
    // running.
    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        // The status is known by the time the body arrives. From 400 on, the bytes are kept in
        // response.body for the error message instead of going to the sink.
        if (t->sink != nullptr && t->status() < 400) {
            try {
                if (!t->begun) {
                    // Set before the call, so begin() is not called a second time even if it
                    // throws.
                    t->begun = true;
                    // libcurl reports -1 when the device announced no length, and the sink then
                    // gets nullopt.
                    curl_off_t length = -1;
                    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                    t->sink->begin(length >= 0 ? std::optional<std::uint64_t>(length)
                                               : std::nullopt);
                }
                // libcurl may hand over more than the sink's limit at once: 20000 bytes are
                // written as 8192, 8192 and 3616. `delivered` grows only after a write has
                // returned.
                for (std::size_t at = 0; at < n; at += DOWNLOAD_CHUNK_SIZE) {
                    const std::size_t piece = std::min(DOWNLOAD_CHUNK_SIZE, n - at);
                    t->sink->write(data + at, piece);
                    t->delivered += piece;
                }
            } catch (...) {
                t->sink_error = std::current_exception();
                return 0;  // aborts the transfer
            }
            return n;
        }
        // A reply to read whole, or an error page of a download (never given to the sink).
        if (t->response.body.size() + n > MAX_REPLY_BYTES) {
            // Returning fewer bytes than were given makes libcurl stop with CURLE_WRITE_ERROR;
            // this flag lets perform tell the size limit from other write errors. The test comes
            // before the append, so the body stays within the limit.
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, n);
        return n;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::string_view line(data, size * count);
        // Each response starts with a status line, so clearing here leaves only the last
        // response's headers.
        if (line.starts_with("HTTP/")) {
            t->response.headers.clear();  // a new response after a redirect
        }
        t->response.headers.append(line);
        return size * count;
    }
};

std::shared_ptr<KnownDevices> HPDeviceAPI::default_known_devices() {
    return std::make_shared<KnownDevices>(KnownDevices::default_path());
}

std::string normalize_device_address(std::string_view address) {
    std::string_view a = trim(address);
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (a.size() >= scheme.size() && ascii_lower(a.substr(0, scheme.size())) == scheme) {
            a.remove_prefix(scheme.size());
            break;
        }
    }
    while (!a.empty() && a.back() == '/') {
        a.remove_suffix(1);
    }
    std::string out(a);
    // More than one colon means a bare IPv6 address, which a URL needs in brackets: "fe80::1"
    // becomes "[fe80::1]". A single colon is a port, so "printer:8443" stays as it is.
    if (!out.empty() && out.front() != '[' && std::count(out.begin(), out.end(), ':') > 1) {
        out = "[" + out + "]";
    }
    return out;
}

// Drops the port: "printer:8443" gives "printer" and "[fe80::1]:8443" gives "[fe80::1]". With no
// closing bracket the whole text is returned.
std::string address_host(std::string_view address) {
    if (!address.empty() && address.front() == '[') {
        const std::size_t end = address.find(']');
        return std::string(
            address.substr(0, end == std::string_view::npos ? address.size() : end + 1));
    }
    return std::string(address.substr(0, address.find(':')));
}

HPDeviceAPI::HPDeviceAPI(std::string host, std::string client_id, std::string client_hostname,
                         TranslateFunc translate, std::shared_ptr<KnownDevices> known_devices)
    : host_(std::move(host)),
      client_id_(std::move(client_id)),
      client_hostname_(std::move(client_hostname)),
      translate_(std::move(translate)),
      known_devices_(std::move(known_devices)) {
    // The host is used as given, in the URL and as the key for known devices; it is not normalized
    // here. tr() can be called already because translate_ was set in the initializer list.
    if (host_.empty()) {
        throw std::invalid_argument(tr("Host cannot be empty"));
    }
    host_header_name_ = address_host(host_);
    base_url_ = "https://" + host_ + SERVICE_PATH;
    http_ = std::make_unique<HttpClient>();
}

HPDeviceAPI::~HPDeviceAPI() = default;

// Accepts the self-signed certificates printers serve, but only with the key recorded for the
// address when there is one.
bool HPDeviceAPI::KeyCheck::accept(x509_st* certificate) {
    presented = public_key_pin(certificate);
    // With a key on record, a certificate whose key cannot be read is refused as well, since an
    // empty `presented` differs from it. With none on record every certificate passes.
    if (expected && presented != expected) {
        refused = true;
        return false;  // ends the handshake: nothing is sent to this peer
    }
    return true;
}

// Falls back to the program's own translation when no translate function was given.
std::string HPDeviceAPI::tr(std::string_view text) const {
    return translate_ ? translate_(text) : _(text);
}

void HPDeviceAPI::prepare(const std::string& method, const QueryParams& params,
                          const std::string* body, Transfer& t) {
    // The handle is used again for each request, so options of the last one, including pointers to
    // its Transfer, must not remain.
    http_->reset();
    CURL* curl = http_->handle();
    t.curl = curl;
    t.url = base_url_;
    char separator = '?';
    for (const auto& [key, value] : params) {
        // Only values are escaped, since the keys are fixed names in this code: "/a b" goes out as
        // "%2Fa%20b". The escaped copy belongs to libcurl and is freed with curl_free.
        char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
        t.url += separator + key + "=" + (escaped != nullptr ? escaped : "");
        curl_free(escaped);
        separator = '&';
    }
    t.headers = curl_slist_append(t.headers, ("Host: " + host_header_name_).c_str());
    // An empty value makes libcurl leave out the "Expect: 100-continue" header that it may add to
    // larger POST bodies, and with it the wait for an answer.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect may not downgrade to plain HTTP, which would carry the PIN in the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    http_->set_time_limits(CONNECT_TIMEOUT, STALL_TIMEOUT);
    // A stopped check or an exit ends the call at once instead of waiting for the device.
    http_->stop_on();
    // The flag outlives a request, so it is cleared here; otherwise an earlier refusal could make
    // a later, unrelated failure look like a changed certificate.
    key_check_.refused = false;
    // Read anew for each request, so a key recorded since the last one counts at once. Without
    // known devices nothing is expected and any key is accepted.
    key_check_.expected = known_devices_ ? known_devices_->pinned_key(host_) : std::nullopt;
    http_->check_peer([this](x509_st* certificate) { return key_check_.accept(certificate); });
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (method == "POST") {
        t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
        // Kept in the Transfer because CURLOPT_POSTFIELDS stores the pointer and does not copy the
        // text.
        t.body = body != nullptr ? *body : "";
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    // Set last, when the POST branch has added its Content-Type and the list is complete.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers);
}

// Does not return: it logs libcurl's own detail, then throws a timeout or a network failure with a
// message meant for the user.
void HPDeviceAPI::fail_transport(int code, const std::string& detail) {
    log_with_details(device_logger(), LogLevel::err, tr(CONNECTION_ERROR),
                     "curl error " + std::to_string(code) + ": " +
                         curl_easy_strerror(static_cast<CURLcode>(code)) +
                         (detail.empty() ? "" : " (" + detail + ")"));
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // Connecting and a stalled transfer have the same limit, so one figure says it.
        static_assert(CONNECT_TIMEOUT == STALL_TIMEOUT);
        throw KindedError(FailureKind::timeout,
                          tpl_format(tr("Timed out: the device at {} did not answer for {} "
                                        "seconds."),
                                     host_, STALL_TIMEOUT.count()));
    }
    throw KindedError(FailureKind::network, tr(CONNECTION_ERROR));
}

void HPDeviceAPI::perform(Transfer& t) {
    const auto rc = static_cast<CURLcode>(http_->perform());
    // Tested before the result code, which would only say CURLE_WRITE_ERROR; this way the sink's
    // own exception reaches the caller of download_file.
    if (t.sink_error) {
        std::rethrow_exception(t.sink_error);
    }
    // This code comes from the stop check that prepare set up with stop_on(), so it is told apart
    // from a network failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        throw OperationStopped();
    }
    // The refused handshake reaches libcurl as an ordinary TLS error; without this test it would
    // be reported as a failed connection and the user could not be asked about the new key.
    if (rc != CURLE_OK && key_check_.refused) {
        const std::string message = tpl_format(tr(CERTIFICATE_CHANGED), host_);
        device_logger()->error("{}", message);
        throw CertificateChangedError(message);
    }
    if (rc == CURLE_WRITE_ERROR && t.too_large) {
        device_logger()->error("Error decoding JSON from response: reply larger than {} bytes",
                               MAX_REPLY_BYTES);
        throw UserError(tr(DECODING_ERROR));
    }
    if (rc != CURLE_OK) {
        fail_transport(rc, t.error_buffer);
    }
    // An HTTP error status is not a failure for libcurl, so 404 or 500 gets this far and the
    // callers must look at the status themselves.
    t.response.status = t.status();
    char* content_type = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &content_type);
    // Copied because the pointer belongs to the handle and does not outlast its next use.
    t.response.content_type = content_type != nullptr ? content_type : "";
    // Reached only after a complete exchange, so a key seen in a failed attempt is not recorded.
    remember_key_if_new();
}

void HPDeviceAPI::remember_key_if_new() {
    if (!known_devices_ || key_check_.expected || !key_check_.presented) {
        return;
    }
    // Asked again because the expected key was read before the request; a key recorded for this
    // address since then is not overwritten.
    if (!known_devices_->pinned_key(host_)) {
        known_devices_->remember(host_, *key_check_.presented);
        device_logger()->info("Trusting the certificate of device {} from now on.", host_);
    }
}

Json HPDeviceAPI::_make_request(const std::string& method, const QueryParams& params,
                                Json* json_data) {
    // Held until the reply has been read, so a second call on this object waits; http_ and
    // key_check_ serve one request at a time.
    std::lock_guard lock(mutex_);
    // The client's fields are written into the caller's object, before it is logged and turned
    // into text. An empty id, host name or local address is left out and not sent as an empty
    // text.
    if (method == "POST" && json_data != nullptr) {
        if (!client_id_.empty()) {
            (*json_data)["clientId"] = client_id_;
            device_logger()->debug("Added clientId to JSON data: {}", client_id_);
        }
        if (!client_hostname_.empty()) {
            (*json_data)["clientHostname"] = client_hostname_;
            device_logger()->debug("Added clientHostname to JSON data: {}", client_hostname_);
        }
        if (const std::string ip = _get_local_ip(); !ip.empty()) {
            (*json_data)["clientIpV4"] = ip;
            device_logger()->debug("Added clientIpV4 to JSON data: {}", ip);
        }
    }
    device_logger()->debug("Request: {} {} | Params: {} | Body: {} | Stream: False", method,
                           base_url_, masked_params(params).dump(),
                           json_data != nullptr ? _mask_pin_in_data(*json_data).dump() : "null");

    Transfer t;
    const std::string body = json_data != nullptr ? json_data->dump() : "";
    // A null body and an empty one both go out as an empty text with POST; GET ignores the body.
    prepare(method, params, json_data != nullptr ? &body : nullptr, t);
    perform(t);
    device_logger()->debug("Response Status: {}", t.response.status);
    return _handle_reply(t.response);
}

Json HPDeviceAPI::_handle_reply(const HttpResponse& r) const {
    // Stands outside the try block, so an HTTP error is logged once here and not a second time as
    // an unknown API error.
    if (r.status >= 400) {
        const std::string message = _format_http_error(r);
        device_logger()->error("HTTP Error {}: {}", r.status, r.body);
        throw KindedError(FailureKind::device, message, std::to_string(r.status));
    }
    try {
        if (contains(r.content_type, "application/json")) {
            Json reply;
            try {
                // Checked before parsing because _mask_pin_in_data calls itself for each level,
                // and a deeply nested reply could exhaust the stack. The exception is caught just
                // below and ends as a decoding error like any other unreadable JSON.
                if (!json_nesting_within(r.body)) {
                    throw std::runtime_error("JSON nested deeper than " +
                                             std::to_string(MAX_JSON_DEPTH) + " levels");
                }
                // One name in another encoding must not make the whole listing unreadable.
                reply = Json::parse(escape_undecodable_bytes(r.body));
            } catch (const std::exception& e) {
                device_logger()->error("Error decoding JSON from response: {}. Raw content: {}",
                                       e.what(), utf8_prefix(r.body, 500));
                throw UserError(tr(DECODING_ERROR));
            }
            device_logger()->debug("Response JSON: {}", _mask_pin_in_data(reply).dump());
            return reply;
        }
        device_logger()->debug("Response Text: {}", utf8_prefix(r.body, 500));
        // A blank body with status 200 and no JSON content type counts as done, so a success reply
        // is made up that read_creation_reply accepts. With status 204 the same body is an error.
        if (r.status == 200 && trim(r.body).empty()) {
            Json success = Json::object();
            success["status"] = "success";
            success["message"] = tr("Operation completed successfully.");
            return success;
        }
        throw UserError(tr(NOT_JSON));
    } catch (const UserError& e) {
        log_with_details(device_logger(), LogLevel::err,
                         std::string("Unknown API Error: ") + e.what(),
                         std::string("Reply status ") + std::to_string(r.status) +
                             ", content type '" + r.content_type + "'");
        throw;
    }
}

Json HPDeviceAPI::read_new_docs_in_box(const std::string& box_name, const std::string& pin,
                                       std::optional<int> subscription_port,
                                       const std::string& auth_token) {
    Json body = Json::object();
    body["operation"] = "READ_NEW_DOCS";
    body["boxName"] = std::string(trim(box_name));
    body["pin"] = std::string(trim(pin));
    // An optional holding 0 is true here, so port 0 is sent; the port goes along only together
    // with a token.
    if (subscription_port && !auth_token.empty()) {
        body["subscriptionPort"] = *subscription_port;
        body["authentication"] = auth_token;
    }
    device_logger()->debug("READ_NEW_DOCS request body: {}", _mask_pin_in_data(body).dump());
    // `body` is changed by the call, which adds the client's fields to it.
    return _make_request("POST", {{"action", "box"}}, &body);
}

Json HPDeviceAPI::create_new_box(const std::string& box_name, const std::string& pin) {
    Json body = Json::object();
    body["operation"] = "CREATE";
    body["boxName"] = std::string(trim(box_name));
    body["pin"] = std::string(trim(pin));
    return _make_request("POST", {{"action", "box"}}, &body);
}

Listing HPDeviceAPI::read_new_docs(const std::string& box_name, const std::string& pin,
                                   std::optional<int> subscription_port,
                                   const std::string& auth_token) {
    // The request returns the raw JSON, and read_listing_reply decides between a Listing and a
    // refusal; a device may refuse inside a reply whose HTTP status is a success.
    return read_listing_reply(read_new_docs_in_box(box_name, pin, subscription_port, auth_token));
}

void HPDeviceAPI::create_box(const std::string& box_name, const std::string& pin) {
    read_creation_reply(create_new_box(box_name, pin));
}

std::uint64_t HPDeviceAPI::download_file(const std::string& file_path_on_device,
                                         const std::string& pin, DownloadSink& sink) {
    std::lock_guard lock(mutex_);
    QueryParams params = {{"filePath", file_path_on_device}};
    if (!pin.empty()) {
        params.emplace_back("pin", pin);
    }
    // Logged while the path still has its carried form: dump() throws on text that is not valid
    // UTF-8, which the device's own bytes may not be.
    device_logger()->debug("Request: GET {} | Params: {} | Body: null | Stream: True", base_url_,
                           masked_params(params).dump());
    // The device is asked with the bytes it named the document with.
    params.front().second = device_bytes(file_path_on_device);
    Transfer t;
    t.sink = &sink;
    prepare("GET", params, nullptr, t);
    // Fewer, larger reads from the socket; the sink still gets pieces of at most 8 KiB.
    curl_easy_setopt(t.curl, CURLOPT_BUFFERSIZE, DOWNLOAD_RECEIVE_BUFFER);
    perform(t);
    const HttpResponse& r = t.response;
    device_logger()->debug("Response Status: {}", r.status);
    device_logger()->debug("Response content is streamed. Headers: {}", trim(r.headers));
    // Tested before the begin() call below, so a failed download does not start the sink.
    if (r.status >= 400) {
        const std::string message = _format_http_error(r);
        device_logger()->error("HTTP Error {}: {}", r.status, r.body);
        throw KindedError(FailureKind::device, message, std::to_string(r.status));
    }
    if (!t.begun) {
        sink.begin(std::nullopt);  // an empty document is still a document
    }
    return t.delivered;
}

void HPDeviceAPI::trust_current_certificate() {
    std::lock_guard lock(mutex_);
    // A separate client is used so that the shared one and key_check_ stay as they are. The next
    // prepare reads the new key from known_devices_.
    std::optional<HttpClient> http;
    try {
        http.emplace();
    } catch (const std::exception&) {
        throw UserError(tr(CONNECTION_ERROR));
    }
    KeyCheck check;  // expects nothing: takes whatever key the device presents
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* curl = http->handle();
    curl_easy_setopt(curl, CURLOPT_URL, base_url_.c_str());
    // Stops once the connection and its TLS handshake are done, so no request and no PIN go to a
    // device whose key is just being accepted.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    http->set_time_limits(CONNECT_TIMEOUT, std::chrono::seconds(0));
    http->check_peer([&check](x509_st* certificate) { return check.accept(certificate); });
    http->stop_on();
    const auto rc = static_cast<CURLcode>(http->perform());
    // Closes the connection before the outcome is handled. The error buffer is a local that
    // outlives the client, so its text can still be used.
    http.reset();
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        throw OperationStopped();
    }
    // A finished handshake whose key could not be read is a failure too: rc is then CURLE_OK and
    // fail_transport throws the network error.
    if (rc != CURLE_OK || !check.presented) {
        fail_transport(rc, error_buffer);
    }
    if (known_devices_) {
        // Replaces the recorded key without comparing, so this may be called only once the user
        // has agreed.
        known_devices_->remember(host_, *check.presented);
    }
    device_logger()->warn("The new certificate of device {} is trusted from now on.", host_);
}

std::string HPDeviceAPI::_format_http_error(const HttpResponse& response) const {
    const long code = response.status;
    const std::string content_type = ascii_lower(response.content_type);
    const std::string body(trim(response.body));
    // The content type or the start of the body is enough, since a page put in by a proxy or
    // firewall may have either.
    const bool is_html = contains(content_type, "text/html") || body.starts_with("<!DOCTYPE") ||
                         body.starts_with("<html");
    if (code == 404) {
        return is_html ? tr("Not Found (404): The requested service was not found on the device. "
                            "Please check the IP address or ensure the Pellora service is "
                            "installed.")
                       : tr("Not Found (404): The requested resource could not be located.");
    }
    if (code == 500) {
        std::string message =
            tr("Internal Server Error (500): An error occurred on the device or it was blocked "
               "by a security solution (PC security software, Firewall, or Proxy). Please check "
               "your network settings or contact your administrator.");
        if (is_html) {
            // Only HTML is added, because it may show which product blocked the request; it is cut
            // to 500 characters.
            message += "\n\n" + tpl_format(tr("Details: {}"), "\n" + utf8_prefix(body, 500));
        }
        return message;
    }
    // Looks for the most telling text in the reply: the error object's message, then `message`,
    // then `details`, then the whole JSON. With status 503, {"error":{"message":"busy"}} gives
    // "Server Error (Code 503): busy" and the tip.
    std::string details;
    try {
        if (!json_nesting_within(body)) {
            throw std::runtime_error("too deep");
        }
        const Json parsed = Json::parse(body);
        if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
            const Json& error = parsed["error"];
            details = error.contains("message") ? json_as_text(error["message"]) : error.dump();
        } else if (parsed.is_object()) {
            if (parsed.contains("message")) {
                details = json_as_text(parsed["message"]);
            } else if (parsed.contains("details")) {
                details = json_as_text(parsed["details"]);
            } else {
                details = parsed.dump();
            }
        } else {
            details = json_as_text(parsed);
        }
    } catch (const std::exception&) {
        // A body that is no JSON, is nested too deeply or is not valid UTF-8 is shown as it came,
        // so this function still has a message to return.
        details = body;
    }
    return tpl_format(tr("Server Error (Code {code}): {details}"), fmt::arg("code", code),
                      fmt::arg("details", utf8_prefix(details, 150))) +
           "\n\n" + tr(TROUBLESHOOTING_TIP);
}

// For logging: returns a copy in which secrets are replaced at every depth, so {"a":[{"pin":"1"}]}
// becomes {"a":[{"pin":"****"}]}. Key names must match exactly. Null values stay, which shows in
// the log that none was given.
Json HPDeviceAPI::_mask_pin_in_data(const Json& data) {
    if (data.empty()) {
        return data;
    }
    // The caller's data is left alone, since the same object is sent to the device with its real
    // PIN.
    Json copy = data;
    // A std::function because the lambda calls itself by name, which an `auto` variable does not
    // allow in its own initializer.
    std::function<void(Json&)> mask = [&](Json& node) {
        if (node.is_object()) {
            for (auto& [key, value] : node.items()) {
                if ((key == "pin" || key == "password" || key == "authentication") &&
                    !value.is_null()) {
                    value = "****";
                } else {
                    mask(value);
                }
            }
        } else if (node.is_array()) {
            for (auto& element : node) {
                mask(element);
            }
        }
    };
    mask(copy);
    return copy;
}

// Finds the address this computer uses towards the device: "printer:8443" is split into name and
// port, and 443 is taken when no port is given. On any failure the result is empty, and the
// request goes out without clientIpV4.
std::string HPDeviceAPI::_get_local_ip() const {
    const std::size_t colon = host_.find(':');
    const std::string target = host_.substr(0, colon);
    const std::string port = colon == std::string::npos ? "443" : host_.substr(colon + 1);
    try {
        if (port.empty() ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw std::invalid_argument("port '" + port + "' is not a number");
        }
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::udp::resolver resolver(io);
        // Restricted to IPv4 because the result is sent as clientIpV4.
        const auto endpoints = resolver.resolve(asio::ip::udp::v4(), target, port);
        asio::ip::udp::socket socket(io);
        // Connecting a datagram socket sends nothing; it only makes the system pick a route.
        asio::connect(socket, endpoints);
        return socket.local_endpoint().address().to_string();
    } catch (const std::exception& e) {
        device_logger()->warn("Could not determine local IPv4 for target {}: {}", host_, e.what());
        return {};
    }
}

std::string get_computer_hostname() {
    try {
        return boost::asio::ip::host_name();
    } catch (const std::exception&) {
        // Empty when the system gives no name; passed to the constructor as it is, it leaves
        // clientHostname out of the requests.
        return {};
    }
}

// Cuts by characters, not bytes, so no UTF-8 sequence is split: "é€x" with a limit of 2 gives the
// five bytes of "é€". A text of at most `max_chars` characters comes back whole.
std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The cut is
        // made at the start of the first character beyond the limit, so the last one kept is
        // complete.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) {
                return std::string(text.substr(0, i));
            }
            ++chars;
        }
    }
    return std::string(text);
}

}  // namespace pellora
