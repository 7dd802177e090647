#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "support/logging_config.h"
#include "support/platform/credential_store.h"

namespace pellora {

// The key text the PIN key is derived from: the machine's identity, else the build's
// FALLBACK_ENCRYPTION_KEY.
std::string _get_encryption_key_text();

// 32 bytes: SHA-256 of the key text.
std::vector<unsigned char> _get_encryption_key();

// AES-256-CBC with a fresh IV and PKCS#7 padding; IV || cipher text in standard Base64 without
// line breaks. Empty input, or any failure, gives empty text. Never logs.
std::string encrypt(const std::string& plaintext);
std::string encrypt_with_key_text(const std::string& plaintext, const std::string& key_text);

// The inverse: empty text for empty input and for every failure (not Base64, too short, length
// not a multiple of the block, bad padding, not UTF-8). Never logs.
std::string decrypt(const std::string& ciphertext);
std::string decrypt_with_key_text(const std::string& ciphertext, const std::string& key_text);

// "{address}-{box name}"; "-" stands for no account.
std::string pin_account_name(const std::string& address, const std::string& box_name);

// Whether both the address and the box name are there (not empty after trimming): the PIN is
// written, read and deleted only for such a pair, never for one typed halfway.
bool is_complete_pin_pair(std::string_view address, std::string_view box_name);

// Stores the PIN by the configured method ([config] pin_storage_method): "config" puts the
// cipher text into [connection] pin and deletes the store's entry for the pair; any other
// method writes (or, for an empty PIN, deletes) the store's entry and empties [connection] pin.
// A pair that is not complete has no entry: the store is not touched.
// A failing write is logged as "Failed to save PIN to keyring: {e}"; deletions never report.
void store_pin(AppConfiguration& config, const std::string& address, const std::string& box_name,
               const std::string& pin, CredentialStore& store, const Logger& logger);

// What the credential store must do for a PIN change.
struct PinStoreAction {
    enum class Kind { none, write, remove };
    Kind kind = Kind::none;
    std::string account;
    std::string pin;  // for a write
    bool operator==(const PinStoreAction&) const = default;
};

// store_pin in two steps: the model's part, at once, and the store's part, which may block for
// seconds (a keyring that prompts) and so may run on another thread.
PinStoreAction plan_pin_storage(AppConfiguration& config, const std::string& address,
                                const std::string& box_name, const std::string& pin);
void apply_pin_storage(const PinStoreAction& action, CredentialStore& store, const Logger& logger);

struct PinRestoreResult {
    std::string pin;                         // what the PIN field shows
    std::optional<std::string> store_error;  // the store's failure, for the "Keyring Error" box
};

// The PIN for the address and box held in [connection], by the configured method. A store
// failure is logged as "Failed to load PIN from keyring: {e}" and handed back to the caller.
PinRestoreResult restore_pin(const AppConfiguration& config, CredentialStore& store,
                             const Logger& logger);

}  // namespace pellora
