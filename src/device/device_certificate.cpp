/*
 * Fetches a device's certificate by making only the TLS connection, and compares a key with the
 * recorded one. The peer check runs inside perform() and leaves what it saw in a local, which is
 * read once the connection has ended. Nothing is recorded here: the caller gets the key and its
 * standing and decides.
 */
#include "device/device_certificate.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "device/known_devices.h"
#include "net/http_client.h"
#include "support/errors.h"

namespace pellora {

namespace {

// Each digest byte becomes two hex digits with ':' between pairs, so bytes 0A FF give "0A:FF". A
// digest that cannot be computed gives an empty text, and the certificate is still reported.
std::string certificate_fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) {
        return "";
    }
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
    }
    return out;
}

// A subject longer than the buffer is cut to 511 characters and the closing zero.
std::string certificate_subject(X509* cert) {
    char buffer[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
    return buffer;
}

}  // namespace

DeviceCertificate read_device_certificate(const std::string& address,
                                          std::chrono::milliseconds timeout) {
    if (address.empty()) {
        throw KindedError(FailureKind::other, "no device address");
    }
    std::optional<HttpClient> http;
    try {
        // Built inside an optional so that a failed setup can be reported as a KindedError like
        // the other failures, and so that the client can be closed early below.
        http.emplace();
    } catch (const std::exception& e) {
        throw KindedError(FailureKind::other, e.what());
    }
    std::optional<DeviceCertificate> presented;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url = "https://" + address + "/";
    CURL* curl = http->handle();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    http->set_time_limits(timeout, std::chrono::seconds(0), timeout);
    // Printers serve self-signed certificates: the key is what is compared, by a person here.
    // Whatever the device presents is accepted (nothing is sent but the handshake) and noted.
    http->check_peer([&presented](x509_st* cert) {
        // A certificate whose key cannot be read leaves `presented` empty; the handshake still
        // goes on and the case is reported after the result code is checked.
        if (const auto pin = public_key_pin(cert)) {
            presented =
                DeviceCertificate{*pin, certificate_fingerprint(cert), certificate_subject(cert)};
        }
        return true;
    });
    const auto rc = static_cast<CURLcode>(http->perform());
    http.reset();
    // The limit is shown in seconds with three significant digits: 2500 ms reads "2.5 s".
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        throw KindedError(FailureKind::timeout,
                          fmt::format("Timed out: the device at {} did not answer within {:.3g} s.",
                                      address, static_cast<double>(timeout.count()) / 1000.0));
    }
    if (rc != CURLE_OK) {
        // libcurl does not fill the buffer for every error, so its general text for the code
        // stands in when the buffer is blank.
        const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        throw KindedError(FailureKind::network,
                          "Could not connect to the device at " + address + ": " + detail);
    }
    if (!presented) {
        throw KindedError(FailureKind::network,
                          "The device at " + address + " presented no usable certificate.");
    }
    return *presented;
}

DeviceKeyStanding device_key_standing(const KnownDevices& known, const std::string& address,
                                      const std::string& key_pin) {
    const std::optional<std::string> recorded = known.pinned_key(address);
    if (!recorded) {
        return DeviceKeyStanding::not_recorded;
    }
    return *recorded == key_pin ? DeviceKeyStanding::same : DeviceKeyStanding::changed;
}

}  // namespace pellora
