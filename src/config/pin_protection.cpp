#include "config/pin_protection.h"

#include <array>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "config/toml_io.h"
#include "support/encoding.h"
#include "support/platform/machine_id.h"
#include "support/utils.h"

namespace pellora {

namespace {

constexpr std::size_t IV_SIZE = 16;
constexpr std::size_t BLOCK_SIZE = 16;
constexpr const char* STORAGE_IN_CONFIG = "config";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key material is wiped when it goes out of scope.
struct SecretBytes {
    std::vector<unsigned char> bytes;
    ~SecretBytes() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

std::vector<unsigned char> derive_key(const std::string& key_text) {
    std::vector<unsigned char> key(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(key_text.data(), key_text.size(), key.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != 32) {
        return {};
    }
    key.resize(length);
    return key;
}

}  // namespace

std::string _get_encryption_key_text() {
    if (auto guid = read_machine_guid(); guid && !guid->empty()) {
        return *guid;
    }
    return Config::FALLBACK_ENCRYPTION_KEY;
}

std::vector<unsigned char> _get_encryption_key() {
    return derive_key(_get_encryption_key_text());
}

std::string encrypt_with_key_text(const std::string& plaintext, const std::string& key_text) {
    if (plaintext.empty()) {
        return {};
    }
    const SecretBytes key{derive_key(key_text)};
    if (key.bytes.size() != 32) {
        return {};
    }
    std::vector<unsigned char> out(IV_SIZE + plaintext.size() + BLOCK_SIZE);
    if (RAND_bytes(out.data(), static_cast<int>(IV_SIZE)) != 1) {
        return {};
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    int final_written = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), out.data()) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + IV_SIZE, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + IV_SIZE + written, &final_written) != 1) {
        return {};
    }
    out.resize(IV_SIZE + static_cast<std::size_t>(written + final_written));
    return base64_encode(out);
}

std::string decrypt_with_key_text(const std::string& ciphertext, const std::string& key_text) {
    if (ciphertext.empty()) {
        return {};
    }
    const auto data = base64_decode(ciphertext);
    if (!data || data->size() < IV_SIZE + BLOCK_SIZE ||
        (data->size() - IV_SIZE) % BLOCK_SIZE != 0) {
        return {};
    }
    const SecretBytes key{derive_key(key_text)};
    if (key.bytes.size() != 32) {
        return {};
    }
    SecretBytes plain{std::vector<unsigned char>(data->size())};
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    int final_written = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), data->data()) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &written, data->data() + IV_SIZE,
                          static_cast<int>(data->size() - IV_SIZE)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + written, &final_written) != 1) {
        return {};
    }
    std::string result(reinterpret_cast<const char*>(plain.bytes.data()),
                       static_cast<std::size_t>(written + final_written));
    if (!is_valid_utf8(result)) {
        OPENSSL_cleanse(result.data(), result.size());
        return {};
    }
    return result;
}

std::string encrypt(const std::string& plaintext) {
    return encrypt_with_key_text(plaintext, _get_encryption_key_text());
}

std::string decrypt(const std::string& ciphertext) {
    return decrypt_with_key_text(ciphertext, _get_encryption_key_text());
}

std::string pin_account_name(const std::string& address, const std::string& box_name) {
    return address + "-" + box_name;
}

bool is_complete_pin_pair(std::string_view address, std::string_view box_name) {
    return !trim(address).empty() && !trim(box_name).empty();
}

PinStoreAction plan_pin_storage(AppConfiguration& config, const std::string& address_field,
                                const std::string& box_name_field, const std::string& pin_field) {
    const std::string pin(trim(pin_field));
    PinStoreAction action;
    action.account =
        pin_account_name(std::string(trim(address_field)), std::string(trim(box_name_field)));
    const bool has_account = is_complete_pin_pair(address_field, box_name_field);
    if (config.config.pin_storage_method == STORAGE_IN_CONFIG) {
        config.connection.pin = encrypt(pin);
        action.kind = has_account ? PinStoreAction::Kind::remove : PinStoreAction::Kind::none;
        return action;
    }
    config.connection.pin.clear();
    if (has_account) {
        action.kind = pin.empty() ? PinStoreAction::Kind::remove : PinStoreAction::Kind::write;
        action.pin = pin;
    }
    return action;
}

void apply_pin_storage(const PinStoreAction& action, CredentialStore& store, const Logger& logger) {
    switch (action.kind) {
        case PinStoreAction::Kind::none:
            return;
        case PinStoreAction::Kind::remove:
            try {
                store.remove(Config::APP_NAME, action.account);
            } catch (const std::exception&) {
                // A missing or unreachable entry changes nothing for the user.
            }
            return;
        case PinStoreAction::Kind::write:
            try {
                store.write(Config::APP_NAME, action.account, action.pin);
            } catch (const std::exception& e) {
                logger->error("Failed to save PIN to keyring: {}", e.what());
            }
            return;
    }
}

void store_pin(AppConfiguration& config, const std::string& address_field,
               const std::string& box_name_field, const std::string& pin_field,
               CredentialStore& store, const Logger& logger) {
    apply_pin_storage(plan_pin_storage(config, address_field, box_name_field, pin_field), store,
                      logger);
}

PinRestoreResult restore_pin(const AppConfiguration& config, CredentialStore& store,
                             const Logger& logger) {
    if (config.config.pin_storage_method == STORAGE_IN_CONFIG) {
        std::string pin = decrypt(config.connection.pin);
        if (pin.empty() && !config.connection.pin.empty()) {
            // Typed into the file by hand, or encrypted on another machine.
            logger->warn(
                "The PIN in the configuration file cannot be decrypted and is not used; enter it "
                "again in the program or with 'pellora-cli pin set'.");
        }
        return {std::move(pin), std::nullopt};
    }
    if (!config.connection.pin.empty()) {
        logger->warn(
            "The PIN in the configuration file is not used: it is read from the credential store "
            "unless pin_storage_method is 'config'.");
    }
    if (!is_complete_pin_pair(config.connection.last_ip, config.connection.last_box_name)) {
        return {};
    }
    const std::string account =
        pin_account_name(config.connection.last_ip, config.connection.last_box_name);
    try {
        return {store.read(Config::APP_NAME, account).value_or(""), std::nullopt};
    } catch (const std::exception& e) {
        log_with_details(logger, LogLevel::err,
                         std::string("Failed to load PIN from keyring: ") + e.what(),
                         std::string("Credential store: service ") + Config::APP_NAME +
                             ", account " + account + "\nReason: " + e.what());
        return {"", std::string(e.what())};
    }
}

}  // namespace pellora
