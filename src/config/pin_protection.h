#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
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

// Keeps an action's password or token by the configured method: encrypted in its table
// ("config"; an entry an earlier method left in the store is deleted) or in the credential
// store. True when the table changed, so the file must be saved. Throws CredentialStoreError
// when the store refuses it, std::runtime_error when it cannot be encrypted.
bool store_handoff_secret(AppConfiguration& config, HandoffAction& action,
                          const std::string& secret, CredentialStore& store);

// --- secrets given in files ---------------------------------------------------------------

// A secret file that cannot be used; what() names the file and why, never its content.
class SecretFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where a secret file named in the configuration ([connection] pin_file, an action's
// password_file / token_file) lies: a full path as it is; a relative one in
// $CREDENTIALS_DIRECTORY when that is set (systemd's LoadCredential=), else in
// `config_folder`. Read at each call, so a unit's credentials are found wherever it starts.
std::filesystem::path resolve_secret_file(const std::string& configured,
                                          const std::filesystem::path& config_folder);

// The file's content with one trailing newline ("\n" or "\r\n") taken off. Throws
// SecretFileError when it cannot be read or holds nothing.
std::string read_secret_file(const std::filesystem::path& file);

// --- a change of pin_storage_method -----------------------------------------------------------

// One stored secret and what a change of the storage method did with it.
struct SecretMove {
    enum class Kind { pin, action };
    Kind kind = Kind::pin;
    std::size_t action = 0;  // for an action's secret: its number, from 1
    std::string label;       // the box and device, or the action's label
    bool moved = false;      // false: it must be entered again
    std::string reason;      // why it could not be moved (the store's words)
};

struct SecretStorageChange {
    bool method_changed = false;
    std::vector<SecretMove> secrets;  // those there were to move, in the file's order
    // Credential store entries to delete once the file holding their secrets is saved.
    std::vector<std::string> moved_out_of_store;
};

// Sets [config] pin_storage_method to `method` ("keyring" or "config") and carries the PIN of
// [connection]'s pair and the WebDAV passwords and paperless tokens along: into the file
// encrypted (read from the store) or into the store (decrypted from the file). A secret that
// cannot be read or written is never kept by the old method; it is listed to be entered again.
// The change itself is always made. Store entries moved into the file are deleted only by
// finish_secret_storage_change, after the file is saved.
SecretStorageChange change_secret_storage(AppConfiguration& config, const std::string& method,
                                          CredentialStore& store);
void finish_secret_storage_change(const SecretStorageChange& change, CredentialStore& store);

}  // namespace pellora
