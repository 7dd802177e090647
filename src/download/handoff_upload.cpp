/*
 * Supplies what the uploads have in common: libcurl callbacks for file bodies and replies, the
 * connection set-up, the wording of transfer errors and the lookup of an action's secret. An
 * upload reads its secret, calls `prepare` on a fresh `Curl`, sets its own options, performs the
 * transfer and passes a failed code to `curl_failure`. Keys trusted on first use are kept through
 * `ctx.known_servers`, and the key is pinned before the transfer starts. `read_handoff_secret`
 * offers the same lookup to callers that have no upload context.
 */
#include "download/handoff_kinds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <curl/curl.h>

#include "config/pin_protection.h"
#include "config/startup.h"
#include "device/device_certificate.h"
#include "device/known_devices.h"
#include "support/platform/credential_store.h"

namespace pellora::handoff_detail {

namespace {

constexpr const char* SECRET_SERVICE = "Pellora";
constexpr long CONNECT_SECONDS = 30;
constexpr long STALL_SECONDS = 60;

// host:port of an https URL, for the key trusted on first use.
std::string host_port(const std::string& url) {
    // The URL must contain "://", which `prepare` ensures by testing for https first. The path is
    // cut before the user part is looked for, so an '@' in the path does not count.
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    if (rest.find('@') != std::string::npos) {
        rest = rest.substr(rest.find('@') + 1);
    }
    // A bracketed IPv6 address has colons of its own, so only one after the ']' marks a port:
    // "[::1]" becomes "[::1]:443", while "[::1]:8443" stays as it is.
    const bool bracketed = !rest.empty() && rest.front() == '[';
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || (bracketed && colon < rest.find(']'))) {
        rest += ":443";
    }
    return rest;
}

}  // namespace

size_t read_file_part(char* buffer, size_t size, size_t n, void* file) {
    return std::fread(buffer, size, n, static_cast<std::FILE*>(file));
}

// Lets libcurl rewind the body when it must send it again, for example after a redirect.
int seek_file_part(void* file, curl_off_t offset, int origin) {
    return std::fseek(static_cast<std::FILE*>(file), static_cast<long>(offset), origin) == 0
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_FAIL;
}

void close_file_part(void* file) {
    std::fclose(static_cast<std::FILE*>(file));
}

size_t keep_body(char* data, size_t size, size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    // The size is tested before a part is added, so the text can pass 64 KiB by up to one part.
    // Later parts are dropped but still reported as taken, since a smaller count would make
    // libcurl abort the transfer.
    if (body->size() < 64 * 1024) {
        body->append(data, size * n);
    }
    return size * n;
}

std::string prepare(Curl& c, const HandoffAction& a, const HandoffContext& ctx) {
    c.http.set_time_limits(std::chrono::seconds(CONNECT_SECONDS),
                           std::chrono::seconds(STALL_SECONDS));
    if (ctx.stop) {
        c.http.stop_on(ctx.stop.get());
    }
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https,http");
    c.http.trust_system_authorities();
    // An empty text means ready. Plain http and actions without first-use trust stop here, with no
    // key pinned.
    if (!a.trust_on_first_use || a.url.rfind("https://", 0) != 0) {
        return "";
    }
    // A server with a certificate no authority signed: its key is recorded the first time and
    // must stay the same, as a device's does.
    try {
        KnownDevices known(ctx.known_servers);
        const std::string address = host_port(a.url);
        std::optional<std::string> pin = known.pinned_key(address);
        if (!pin) {
            const DeviceCertificate cert =
                read_device_certificate(address, std::chrono::seconds(CONNECT_SECONDS));
            known.remember(address, cert.key_pin);
            ctx.logger->warn(
                "{}", tr("Trusting the key of {} on first use: {}", address, cert.fingerprint));
            pin = cert.key_pin;
        }
        c.http.pin_public_key(*pin);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

Said curl_failure(CURLcode code, const char* error_buffer) {
    if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
        return said(
            "the server's key is not the one trusted before; if it was replaced, remove its "
            "line from known_servers");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return said("stopped");
    }
    const std::string detail = error_buffer != nullptr && *error_buffer ? error_buffer : "";
    return as_is(std::string(curl_easy_strerror(code)) + (detail.empty() ? "" : ": " + detail));
}

std::optional<std::string> read_secret(const HandoffAction& a, const HandoffContext& ctx,
                                       Said& problem) {
    const bool password = a.kind == HandoffKind::webdav;
    // The places are tried in a fixed order: secret file, encrypted value, credential store. The
    // first one configured decides, and its failure is final, not a step to the next.
    if (!a.secret_file.empty()) {
        // Read at each upload, so that a file rotated since is used.
        try {
            return read_secret_file(resolve_secret_file(
                a.secret_file, utf8_to_path(choose_config_path()).parent_path()));
        } catch (const std::exception& e) {
            problem = as_is(e.what());
            return std::nullopt;
        }
    }
    if (!a.secret_encrypted.empty()) {
        std::string secret = decrypt(a.secret_encrypted);
        // An empty result counts as a failed decryption.
        if (secret.empty()) {
            problem = password ? said(
                                     "the password in the configuration file cannot be "
                                     "decrypted on this machine (pellora-cli handoff secret)")
                               : said(
                                     "the token in the configuration file cannot be decrypted "
                                     "on this machine (pellora-cli handoff secret)");
            return std::nullopt;
        }
        return secret;
    }
    try {
        // `own` is declared outside the branch so that a store made there lives until after the
        // read; one from the context is only borrowed.
        std::unique_ptr<CredentialStore> own;
        CredentialStore* store = ctx.store;
        if (store == nullptr) {
            own = make_system_credential_store();
            store = own.get();
        }
        auto secret = store->read(SECRET_SERVICE, handoff_secret_account(a));
        if (!secret) {
            problem = password ? said("no password is stored for it (pellora-cli handoff secret)")
                               : said("no token is stored for it (pellora-cli handoff secret)");
        }
        return secret;
    } catch (const std::exception& e) {
        problem = said("the credential store: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace pellora::handoff_detail

namespace pellora {

std::optional<std::string> read_handoff_secret(const HandoffAction& action, CredentialStore* store,
                                               std::string& problem) {
    // `read_secret` uses nothing of the context but the store, so the rest can keep its defaults.
    HandoffContext ctx;
    ctx.store = store;
    handoff_detail::Said said;
    std::optional<std::string> secret = handoff_detail::read_secret(action, ctx, said);
    if (!secret) {
        problem = said.english;
    }
    return secret;
}

}  // namespace pellora
