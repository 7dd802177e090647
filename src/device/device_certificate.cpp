/*
 * Reads a device's certificate from a TLS handshake alone and compares a key with the recorded
 * one. read_device_certificate runs a connect-only curl transfer; curl's SSL context hook installs
 * a verify callback, which writes what it sees into a PresentedCertificate on the reader's stack.
 * The result is looked at only after the transfer has ended well. device_key_standing does no
 * network work of its own and just compares pins.
 */
#include "device/device_certificate.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "device/hp_device_api.h"
#include "support/errors.h"

namespace pellora {

namespace {

// What the handshake showed of the device's own certificate.
struct PresentedCertificate {
    // Stays empty when the handshake did not reach the device's own certificate or no pin could be
    // made from its key; the reader reports that as a network failure.
    std::optional<DeviceCertificate> seen;
};

// Digest bytes 0x0A 0xFF become "0A:FF"; a failed digest gives an empty string, which does not
// stop the certificate from being noted.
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

// A subject longer than the buffer is cut to fit, with its terminating zero kept.
std::string certificate_subject(X509* cert) {
    char buffer[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
    return buffer;
}

// Accepts whatever the device presents (nothing is sent but the handshake) and notes it.
int note_presented_certificate(int /*preverify_ok*/, X509_STORE_CTX* store) {
    // Depth 0 is the device's own certificate; issuers above it are passed over.
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return 1;
    }
    // OpenSSL hands the callback no user pointer, so the record is reached through the connection
    // and its context, where install_certificate_note stored it.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* presented =
        static_cast<PresentedCertificate*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (const auto pin = public_key_pin(cert)) {
        presented->seen =
            DeviceCertificate{*pin, certificate_fingerprint(cert), certificate_subject(cert)};
    }
    return 1;
}

// curl calls this after applying its own TLS options, so the verify mode and callback set here
// replace the ones that follow from SSL_VERIFYPEER being off.
CURLcode install_certificate_note(CURL* /*curl*/, void* ssl_ctx, void* presented) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_app_data(ctx, presented);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &note_presented_certificate);
    return CURLE_OK;
}

}  // namespace

DeviceCertificate read_device_certificate(const std::string& address,
                                          std::chrono::milliseconds timeout) {
    if (address.empty()) {
        throw KindedError(FailureKind::other, "no device address");
    }
    ensure_curl_global_init();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        throw KindedError(FailureKind::other, "cannot create an HTTP client");
    }
    PresentedCertificate presented;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url = "https://" + address + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Stops once the connection and handshake are done, so no HTTP request goes out.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // Printers serve self-signed certificates: the key is what is compared, by a person here.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &install_certificate_note);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &presented);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Checked before the general failure so that it gets its own kind; a limit of 1500 ms reads
    // "1.5 s".
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        throw KindedError(FailureKind::timeout,
                          fmt::format("Timed out: the device at {} did not answer within {:.3g} s.",
                                      address, static_cast<double>(timeout.count()) / 1000.0));
    }
    if (rc != CURLE_OK) {
        const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        throw KindedError(FailureKind::network,
                          "Could not connect to the device at " + address + ": " + detail);
    }
    if (!presented.seen) {
        throw KindedError(FailureKind::network,
                          "The device at " + address + " presented no usable certificate.");
    }
    return *presented.seen;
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
