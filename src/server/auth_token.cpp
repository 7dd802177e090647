/*
 * Creates the random notification token, stores it in the configuration when none is set, and
 * compares secrets.
 */
#include "server/auth_token.h"

#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "config/pin_protection.h"
#include "support/encoding.h"

namespace pellora {

std::string generate_auth_token() {
    std::vector<unsigned char> bytes(Config::HTTP_AUTH_TOKEN_LENGTH);
    // On failure the buffer may still hold its initial zeros, so no token may be made from it.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the secure random source failed");
    }
    std::string token = base64_encode(bytes);
    // Unlike a plain memset, this wipe is not optimised away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    for (char& c : token) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    // For example, 32 bytes encode to 44 characters with one '=', leaving 43.
    while (!token.empty() && token.back() == '=') {
        token.pop_back();
    }
    return token;
}

std::string ensure_auth_token_exists(AppConfiguration& config, AppConfigManager& manager,
                                     const Logger& logger) {
    // A reference, so it would also show the value assigned below.
    const std::string& token = config.settings.http_auth_token;
    if (!token.empty() && token != Config::DEFAULT_HTTP_AUTH_TOKEN) {
        return token;
    }
    logger->debug("http_auth_token is empty or default. Generating a new one...");
    config.settings.http_auth_token = generate_auth_token();
    // If saving throws, config already holds the new token.
    manager.save_config(config);
    logger->debug("New http_auth_token generated and saved.");
    return config.settings.http_auth_token;
}

bool constant_time_equals(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads a.size() bytes from both, so the sizes must match first; two empty
    // strings compare equal.
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellora
