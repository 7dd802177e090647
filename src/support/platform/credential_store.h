#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellora {

// A failure of the credential store itself (no store reachable, access refused); the message is
// the store's own. A missing entry is not a failure.
class CredentialStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The operating system's store of secrets, addressed by service and account name.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The secret, or nothing when there is no such entry.
    virtual std::optional<std::string> read(const std::string& service,
                                            const std::string& account) = 0;
    // Creates the entry or replaces its secret.
    virtual void write(const std::string& service, const std::string& account,
                       const std::string& secret) = 0;
    // Deletes the entry; a missing entry is not an error.
    virtual void remove(const std::string& service, const std::string& account) = 0;
    // The account names of every entry under `service`, each once, sorted. A store that cannot
    // list its entries throws CredentialStoreError.
    virtual std::vector<std::string> accounts(const std::string& service) {
        throw CredentialStoreError("this credential store cannot list the entries of " + service);
    }
};

// The system's store: the Secret Service (libsecret) on Linux, the Credential Manager on
// Windows. Calls that get no answer within a few seconds fail with CredentialStoreError.
std::unique_ptr<CredentialStore> make_system_credential_store();

}  // namespace pellora
