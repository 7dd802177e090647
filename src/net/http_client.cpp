/*
 * Configures one curl easy handle and runs blocking transfers on it. The setters leave options on
 * the handle that hold for each perform() until reset(). The stop token and peer check sit in a
 * separate Callbacks object whose address is given to curl, so it must live as long as the handle.
 */
#include "net/http_client.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/platform/system.h"
#include "support/stop_token.h"

namespace pellora {

void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Callbacks {
    const StopToken* stop = nullptr;  // null: the calling thread's stop
    PeerCheck peer;

    // curl calls this at least once a second, also while a transfer stalls.
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        const auto* c = static_cast<const Callbacks*>(self);
        const bool stopped =
            c->stop != nullptr ? c->stop->stop_requested() : stop_requested_on_this_thread();
        // Nonzero makes curl abort the transfer, and perform() then returns
        // CURLE_ABORTED_BY_CALLBACK.
        return stopped ? 1 : 0;
    }

    static int on_certificate(int /*preverify_ok*/, X509_STORE_CTX* store) {
        if (X509_STORE_CTX_get_error_depth(store) != 0) {
            return 1;  // the chain above the peer's own certificate does not matter
        }
        // OpenSSL passes no user pointer here; the way back to the Callbacks leads from the store
        // to the connection to its context, where on_ssl_ctx left it.
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* c = static_cast<Callbacks*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        return c->peer(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
    }

    static CURLcode on_ssl_ctx(CURL* /*curl*/, void* ssl_ctx, void* self) {
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        SSL_CTX_set_app_data(ctx, self);
        // curl runs this after its own TLS setup, so SSL_VERIFY_PEER replaces the mode that
        // VERIFYPEER 0 chose, and a 0 from on_certificate ends the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &on_certificate);
        return CURLE_OK;
    }
};

HttpClient::HttpClient() {
    ensure_curl_global_init();
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
        throw std::runtime_error("cannot create an HTTP client");
    }
    callbacks_ = new Callbacks;
}

HttpClient::~HttpClient() {
    // Cleanup comes first because curl may still call the progress function during it.
    curl_easy_cleanup(curl_);
    delete callbacks_;
}

void HttpClient::reset() {
    curl_easy_reset(curl_);
    *callbacks_ = Callbacks{};
}

void HttpClient::set_time_limits(std::chrono::milliseconds connect, std::chrono::seconds stall,
                                 std::chrono::milliseconds total) {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    // A zero stall or total leaves its option untouched, so an earlier limit stays until reset().
    // With a stall of 30, a speed under 1 byte per second for 30 seconds ends the transfer.
    if (stall.count() > 0) {
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
    }
    if (total.count() > 0) {
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    }
}

void HttpClient::stop_on(const StopToken* stop) {
    callbacks_->stop = stop;
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Callbacks::on_progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, callbacks_);
    // curl calls the progress function only when this is 0.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
}

void HttpClient::check_peer(PeerCheck accept) {
    callbacks_->peer = std::move(accept);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &Callbacks::on_ssl_ctx);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, callbacks_);
    // Resuming a cached TLS session can skip the certificate exchange, and on_certificate would
    // then not be asked.
    curl_easy_setopt(curl_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

void HttpClient::trust_system_authorities() {
    if (is_windows()) {
        curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
}

void HttpClient::pin_public_key(const std::string& pin) {
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    // curl compares the pin even with both checks above off, and copies the string.
    curl_easy_setopt(curl_, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
}

int HttpClient::perform() {
    return curl_easy_perform(curl_);
}

}  // namespace pellora
