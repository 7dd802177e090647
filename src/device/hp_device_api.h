#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <mutex>

#include "device/document_source.h"
#include "device/known_devices.h"
#include "net/http_client.h"
#include "support/errors.h"

namespace pellora {

using Json = nlohmann::ordered_json;
using TranslateFunc = std::function<std::string(std::string_view)>;
// Query parameters in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// A device address as the client uses it: surrounding blanks, an "https://" or "http://" in
// front and slashes at the end left out, and a bare IPv6 address put in brackets ("::1" becomes
// "[::1]", so a port can follow). "host", "host:port", "[v6]" and "[v6]:port" stay as they are.
std::string normalize_device_address(std::string_view address);

// The host part of such an address, without its port: "[::1]:8443" gives "[::1]".
std::string address_host(std::string_view address);

struct HttpResponse {
    long status = 0;
    std::string content_type;
    std::string body;
    std::string headers;  // the raw header block, for the log
};

// Client of the scan-box web service on a device, over HTTPS with one persistent connection.
// Every call blocks; calls from several threads take turns on the one connection.
class HPDeviceAPI : public DocumentSource {
  public:
    static constexpr const char* SERVICE_PATH =
        "/hp/device/webservices/ext/svcmgt/com.korvan.ovl.qtascanbox/webservicetask";

    // Throws std::invalid_argument("Host cannot be empty", translated) for an empty host.
    // `known_devices` pins the device's key (trust on first use); null switches pinning and
    // recording off, for probes that send no secret.
    HPDeviceAPI(std::string host, std::string client_id, std::string client_hostname,
                TranslateFunc translate = {},
                std::shared_ptr<KnownDevices> known_devices = default_known_devices());
    ~HPDeviceAPI() override;
    HPDeviceAPI(const HPDeviceAPI&) = delete;
    HPDeviceAPI& operator=(const HPDeviceAPI&) = delete;

    const std::string& host() const { return host_; }
    const std::string& base_url() const { return base_url_; }

    Listing read_new_docs(const std::string& box_name, const std::string& pin,
                          std::optional<int> subscription_port,
                          const std::string& auth_token) override;
    void create_box(const std::string& box_name, const std::string& pin) override;
    // An error status becomes the failure's message.
    std::uint64_t download_file(const std::string& file_path_on_device, const std::string& pin,
                                DownloadSink& sink) override;

    // The device's replies as they came, for probes and the client's own tests.
    Json read_new_docs_in_box(const std::string& box_name, const std::string& pin,
                              std::optional<int> subscription_port = std::nullopt,
                              const std::string& auth_token = "");
    Json create_new_box(const std::string& box_name, const std::string& pin);

    // Records the key the device presents now in place of the one first trusted (the user
    // accepted a changed certificate). Sends nothing but the TLS handshake.
    void trust_current_certificate() override;

    // The one request path. Returns the parsed JSON reply.
    Json _make_request(const std::string& method, const QueryParams& params, Json* json_data);

    // Turns a received reply into the JSON object, or the failure with its user message.
    Json _handle_reply(const HttpResponse& response) const;
    std::string _format_http_error(const HttpResponse& response) const;
    static Json _mask_pin_in_data(const Json& data);
    std::string _get_local_ip() const;

    static std::shared_ptr<KnownDevices> default_known_devices();

  private:
    struct Transfer;
    void prepare(const std::string& method, const QueryParams& params, const std::string* body,
                 Transfer& transfer);
    void perform(Transfer& transfer);
    void remember_key_if_new();
    [[noreturn]] void fail_transport(int code, const std::string& detail);
    std::string tr(std::string_view text) const;

    std::string host_;
    std::string host_header_name_;
    std::string base_url_;
    std::string client_id_;
    std::string client_hostname_;
    TranslateFunc translate_;
    std::shared_ptr<KnownDevices> known_devices_;
    // Kept for the life of the client so connections are reused.
    std::unique_ptr<HttpClient> http_;

    // The device key check, run inside each TLS handshake with options that stay the same for
    // every call of a client (so its connection can be reused): the key expected (none for a
    // device seen for the first time), the key the last handshake presented, and whether it
    // was refused.
    struct KeyCheck {
        std::optional<std::string> expected;
        std::optional<std::string> presented;
        bool refused = false;
        bool accept(x509_st* certificate);
    };
    KeyCheck key_check_;
    // One curl handle serves every call: a registration clicked twice shares the client.
    std::recursive_mutex mutex_;
};

// The computer's network host name, or empty.
std::string get_computer_hostname();

// The first `max_chars` characters of UTF-8 text (a character is never cut in half).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace pellora
