/*
 * Keeps the box PIN and the after-download secrets either as AES text in the configuration or as
 * entries in the credential store, as pin_storage_method says. Encryption and decryption derive
 * the key anew at each call and report every failure as empty text, which the callers above them
 * turn into a warning, a reason or an exception. Storing a PIN is split into a planning step that
 * changes the configuration and an applying step that touches only the store. A change of method
 * moves the secrets in the same spirit: store entries that went into the configuration are deleted
 * in a separate last call, made after the file is saved.
 */
#include "config/pin_protection.h"

#include <array>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "config/toml_io.h"
#include "support/encoding.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/platform/machine_id.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace pellora {

namespace {

// The IV is the first 16 bytes of the encrypted data, ahead of the cipher text.
constexpr std::size_t IV_SIZE = 16;
constexpr std::size_t BLOCK_SIZE = 16;
// The one value that is compared; any other method text means the credential store.
constexpr const char* STORAGE_IN_CONFIG = "config";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key material is wiped when it goes out of scope.
struct SecretBytes {
    std::vector<unsigned char> bytes;
    // The vector must not grow while it holds a secret: a reallocation would free the old buffer
    // without wiping it.
    ~SecretBytes() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

// Hashes into a buffer large enough for any digest, then cuts it to the 32 bytes AES-256 needs. An
// empty vector stands for failure, so callers check the size before using the key.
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

// Read at each call and not cached. If the identity differs between encrypting and decrypting, the
// keys differ too and the stored text cannot be recovered; an empty identity counts as a missing
// one.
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
    // Padding adds 1 to 16 bytes, so one spare block is enough. A 4-character PIN gets 16 + 4 + 16
    // = 36 bytes, of which the IV and one cipher block, 32 bytes, are used.
    std::vector<unsigned char> out(IV_SIZE + plaintext.size() + BLOCK_SIZE);
    // The random IV is written straight to the front of the output, where decryption finds it. It
    // makes the same PIN encrypt to different text each time, so cipher texts cannot be compared
    // to see whether a PIN changed.
    if (RAND_bytes(out.data(), static_cast<int>(IV_SIZE)) != 1) {
        return {};
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    int final_written = 0;
    // The order matters: each step runs only if the one before succeeded, and the final block goes
    // after what the update wrote. For 20 bytes of input the update writes 16 and the final step
    // 16 more.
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
    // Even the shortest padded text fills one block, so less than 32 bytes cannot be valid. 40
    // decoded bytes are refused as well: 24 remain after the IV, which is not a multiple of 16.
    if (!data || data->size() < IV_SIZE + BLOCK_SIZE ||
        (data->size() - IV_SIZE) % BLOCK_SIZE != 0) {
        return {};
    }
    const SecretBytes key{derive_key(key_text)};
    if (key.bytes.size() != 32) {
        return {};
    }
    // As large as IV and cipher text together, which leaves the one block of room beyond the input
    // that the OpenSSL update call may need.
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
    // A wrong key usually fails at the padding, but now and then the padding fits by chance. The
    // UTF-8 check turns many of those cases into a failure instead of handing out garbage.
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

// Joins the parts as given, "host" and "box1" to "host-box1". Nothing is trimmed here, so writing
// and reading must pass the same spelling to reach the same entry.
std::string pin_account_name(const std::string& address, const std::string& box_name) {
    return address + "-" + box_name;
}

bool is_complete_pin_pair(std::string_view address, std::string_view box_name) {
    return !trim(address).empty() && !trim(box_name).empty();
}

// Changes only the configuration and returns what is left to do in the store. The account is
// filled in even when the action is none.
PinStoreAction plan_pin_storage(AppConfiguration& config, const std::string& address_field,
                                const std::string& box_name_field, const std::string& pin_field) {
    const std::string pin(trim(pin_field));
    PinStoreAction action;
    action.account =
        pin_account_name(std::string(trim(address_field)), std::string(trim(box_name_field)));
    const bool has_account = is_complete_pin_pair(address_field, box_name_field);
    if (config.config.pin_storage_method == STORAGE_IN_CONFIG) {
        // An empty PIN encrypts to empty text, so clearing the field needs no case of its own.
        config.connection.pin = encrypt(pin);
        action.kind = has_account ? PinStoreAction::Kind::remove : PinStoreAction::Kind::none;
        return action;
    }
    // Done before the pair is checked: cipher text from the "config" method goes even while the
    // pair is incomplete.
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
                // Only the account's failure text is logged, not the PIN; the caller gets no sign
                // of the failed write.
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
        // Decryption gives empty text both for no PIN and for failure; the stored text tells the
        // two apart.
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
    // A missing entry gives an empty PIN without an error; store_error is set only when the store
    // throws.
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

bool store_handoff_secret(AppConfiguration& config, HandoffAction& action,
                          const std::string& secret, CredentialStore& store) {
    const std::string account = handoff_secret_account(action);
    if (config.config.pin_storage_method != STORAGE_IN_CONFIG) {
        // Written before the table is touched: if the store throws, the action keeps its encrypted
        // text and the edited flag stays as it was.
        store.write(Config::APP_NAME, account, secret);
        const bool had_text = !action.secret_encrypted.empty();
        action.secret_encrypted.clear();
        config.after_download_secrets_edited = config.after_download_secrets_edited || had_text;
        return had_text;
    }
    action.secret_encrypted = encrypt(secret);
    if (action.secret_encrypted.empty()) {
        throw std::runtime_error("it could not be encrypted");
    }
    config.after_download_secrets_edited = true;
    // Reached only once the table holds the new cipher text, so a failed encryption leaves the
    // store's entry in place.
    try {
        store.remove(Config::APP_NAME, account);
    } catch (const std::exception&) {
        // Not used while the table holds the secret.
    }
    return true;
}

std::filesystem::path resolve_secret_file(const std::string& configured,
                                          const std::filesystem::path& config_folder) {
    const std::filesystem::path given = utf8_to_path(configured);
    if (given.is_absolute()) {
        return given;
    }
    // An empty variable counts as unset. Whether the file exists is not checked, so there is no
    // second try in config_folder when it is missing from the credentials folder.
    if (const auto credentials = get_env("CREDENTIALS_DIRECTORY");
        credentials && !credentials->empty()) {
        return utf8_to_path(*credentials) / given;
    }
    return config_folder / given;
}

std::string read_secret_file(const std::filesystem::path& file) {
    const std::string name = path_to_utf8(file);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        throw SecretFileError("the secret file " + name + " does not exist");
    }
    std::string text;
    try {
        text = read_file_bytes(file);
    } catch (const std::exception& e) {
        // The file's name and the system's reason, never a word of what it holds.
        throw SecretFileError(std::string("the secret file: ") + e.what());
    }
    // Just one line ending goes: "1234\r\n" becomes "1234", while "1234\n\n" keeps one "\n". Other
    // white space stays part of the secret.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    // Checked after the newline is removed, so a file holding only a line break counts as empty.
    if (text.empty()) {
        throw SecretFileError("the secret file " + name + " is empty");
    }
    return text;
}

namespace {

struct StoredSecret {
    std::string account;     // the store's account; empty: none can be made
    // Points into the AppConfiguration being changed, so its action list must not grow or shrink
    // while these entries are in use.
    std::string* encrypted;  // where the file keeps it
};

}  // namespace

SecretStorageChange change_secret_storage(AppConfiguration& config, const std::string& method,
                                          CredentialStore& store) {
    SecretStorageChange change;
    const bool was_in_file = config.config.pin_storage_method == STORAGE_IN_CONFIG;
    const bool in_file = method == STORAGE_IN_CONFIG;
    config.config.pin_storage_method = method;
    // Compares where secrets live, not the method names. Two different names that both mean the
    // store update the setting but move nothing.
    if (was_in_file == in_file) {
        return change;
    }
    change.method_changed = true;
    std::vector<std::pair<SecretMove, StoredSecret>> secrets;
    {
        SecretMove pin;
        pin.label = "box '" + config.connection.last_box_name + "' on " + config.connection.last_ip;
        const bool pair =
            is_complete_pin_pair(config.connection.last_ip, config.connection.last_box_name);
        secrets.push_back(
            {pin,
             {pair ? pin_account_name(config.connection.last_ip, config.connection.last_box_name)
                   : "",
              &config.connection.pin}});
    }
    for (std::size_t i = 0; i < config.after_download.size(); ++i) {
        HandoffAction& a = config.after_download[i];
        if (const std::string account = handoff_secret_account(a); !account.empty()) {
            SecretMove move;
            move.kind = SecretMove::Kind::action;
            move.action = i + 1;
            move.label = handoff_label(a);
            secrets.push_back({move, {account, &a.secret_encrypted}});
        }
    }
    for (auto& [move, place] : secrets) {
        std::string secret;
        if (was_in_file) {
            if (place.encrypted->empty()) {
                continue;
            }
            secret = decrypt(*place.encrypted);
            // Cleared before the outcome is known, so the file keeps no secret under the new
            // method, even one that fails to move.
            place.encrypted->clear();
            if (move.kind == SecretMove::Kind::action) {
                config.after_download_secrets_edited = true;
            }
            if (secret.empty()) {
                move.reason = "it cannot be decrypted on this machine";
            } else if (place.account.empty()) {
                move.reason = "no device and box are set to store it for";
            } else {
                try {
                    store.write(Config::APP_NAME, place.account, secret);
                    move.moved = true;
                } catch (const std::exception& e) {
                    move.reason = std::string("the credential store: ") + e.what();
                }
            }
        } else {
            if (place.account.empty()) {
                continue;
            }
            try {
                const std::optional<std::string> stored =
                    store.read(Config::APP_NAME, place.account);
                // Nothing was stored here, so the secret is left out of the result instead of
                // being listed as failed.
                if (!stored || stored->empty()) {
                    continue;
                }
                secret = *stored;
                *place.encrypted = encrypt(secret);
                if (move.kind == SecretMove::Kind::action) {
                    config.after_download_secrets_edited = true;
                }
                move.moved = !place.encrypted->empty();
                if (move.moved) {
                    // Only noted here: until the file is saved, the store's entry is the only
                    // lasting copy.
                    change.moved_out_of_store.push_back(place.account);
                } else {
                    move.reason = "it could not be encrypted";
                }
            } catch (const std::exception& e) {
                move.reason = std::string("the credential store: ") + e.what();
            }
        }
        // The paths that skip this line leave while the plain text is still empty.
        OPENSSL_cleanse(secret.data(), secret.size());
        change.secrets.push_back(std::move(move));
    }
    return change;
}

// Call only after the configuration is saved. Each entry is tried on its own, so one failing
// deletion does not stop the rest.
void finish_secret_storage_change(const SecretStorageChange& change, CredentialStore& store) {
    for (const std::string& account : change.moved_out_of_store) {
        try {
            store.remove(Config::APP_NAME, account);
        } catch (const std::exception&) {
            // The file holds the secret now; an entry left behind is not used.
        }
    }
}

}  // namespace pellora
