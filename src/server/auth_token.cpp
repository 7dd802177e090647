#include "server/auth_token.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "config/pin_protection.h"
#include "support/encoding.h"
#include "support/fs_util.h"
#include "support/platform/files.h"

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

namespace {

bool usable_token(const std::string& token) {
    return !token.empty() && token != Config::DEFAULT_HTTP_AUTH_TOKEN;
}

}  // namespace

std::string ensure_auth_token_exists(AppConfiguration& config, AppConfigManager& manager,
                                     const Logger& logger) {
    if (usable_token(config.settings.http_auth_token)) {
        return config.settings.http_auth_token;
    }
    // Two first starts at once would each make a token, and the device would notify with the
    // later one only: the token is made under the file's lock, after reading the file again, so
    // that the second start takes the first one's.
    std::optional<FileLock> lock;
    try {
        lock.emplace(utf8_to_path(manager.config_path() + ".lock"));
    } catch (const std::exception& e) {
        logger->warn(
            "The configuration file's lock cannot be taken ({}); the token is made "
            "without it.",
            e.what());
    }
    AppConfiguration stored = manager.load_config();
    if (usable_token(stored.settings.http_auth_token)) {
        logger->debug("http_auth_token was made by another start meanwhile; using it.");
        config.settings.http_auth_token = stored.settings.http_auth_token;
        return config.settings.http_auth_token;
    }
    logger->debug("http_auth_token is empty or default. Generating a new one...");
    config.settings.http_auth_token = generate_auth_token();
    // Only the token changes in the file: what the caller changed in its model is its own to
    // save.
    stored.settings.http_auth_token = config.settings.http_auth_token;
    manager.save_config(stored);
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
