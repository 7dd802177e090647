// Secret Service back end. Entries carry the attributes "service" and "username", so
// `secret-tool lookup service Pellora username 192.168.0.10-scan01` finds what Pellora stored.
#include <algorithm>
#include <chrono>
#include <future>

#include <libsecret/secret.h>

#include "support/platform/credential_store.h"

namespace pellora {

namespace {

constexpr auto STORE_TIMEOUT = std::chrono::seconds(5);

const SecretSchema* schema() {
    // DONT_MATCH_NAME: entries made by other tools with the same attributes are found too.
    static const SecretSchema s = {"org.pellora.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Runs one blocking libsecret call on its own thread so that a store that never answers (a
// locked keyring waiting for a prompt, a bus that does not reply) cannot hang the caller: after
// the time limit the call is cancelled and reported as a failure.
template <class Call>
auto run_with_timeout(Call call) {
    GCancellable* cancellable = g_cancellable_new();
    auto task = std::async(std::launch::async, [call, cancellable] {
        GError* error = nullptr;
        auto result = call(cancellable, &error);
        std::string message;
        if (error != nullptr) {
            message = error->message != nullptr ? error->message : "unknown error";
            g_error_free(error);
        }
        return std::make_pair(std::move(result), message);
    });
    if (task.wait_for(STORE_TIMEOUT) != std::future_status::ready) {
        g_cancellable_cancel(cancellable);
    }
    auto outcome = task.get();
    const bool timed_out = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    if (timed_out) {
        throw CredentialStoreError("the credential store did not answer in time");
    }
    if (!outcome.second.empty()) {
        throw CredentialStoreError(outcome.second);
    }
    return std::move(outcome.first);
}

// The store's answer when an entry a search found went away before it was read: gnome-keyring
// then answers a call on the item's object as an unknown method ("No such secret item at path").
bool removed_meanwhile(const GError* error) {
    return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

class SecretServiceStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service,
                                    const std::string& account) override {
        return run_with_timeout([&](GCancellable* c, GError** e) -> std::optional<std::string> {
            gchar* secret = secret_password_lookup_sync(schema(), c, e, "service", service.c_str(),
                                                        "username", account.c_str(), nullptr);
            if (secret == nullptr) {
                return std::nullopt;
            }
            std::string value(secret);
            secret_password_free(secret);
            return value;
        });
    }

    void write(const std::string& service, const std::string& account,
               const std::string& secret) override {
        const std::string label = service + " " + account;
        run_with_timeout([&](GCancellable* c, GError** e) {
            return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                              secret.c_str(), c, e, "service", service.c_str(),
                                              "username", account.c_str(), nullptr);
        });
    }

    void remove(const std::string& service, const std::string& account) override {
        run_with_timeout([&](GCancellable* c, GError** e) {
            return secret_password_clear_sync(schema(), c, e, "service", service.c_str(),
                                              "username", account.c_str(), nullptr);
        });
    }

    std::vector<std::string> accounts(const std::string& service) override {
        std::vector<std::string> names =
            run_with_timeout([&](GCancellable* c, GError** e) -> std::vector<std::string> {
                // The attributes only: no secret is read, so a locked keyring asks for nothing.
                // An entry removed while the search reads it (another process's, or another
                // Pellora's) ends the search with "no such object": it is searched again.
                GList* items = nullptr;
                for (int attempt = 0; attempt < 5; ++attempt) {
                    items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, c, e,
                                                        "service", service.c_str(), nullptr);
                    if (*e == nullptr || !removed_meanwhile(*e)) {
                        break;
                    }
                    g_clear_error(e);
                }
                std::vector<std::string> found;
                for (GList* i = items; i != nullptr; i = i->next) {
                    GHashTable* attributes =
                        secret_retrievable_get_attributes(SECRET_RETRIEVABLE(i->data));
                    const auto* user =
                        static_cast<const char*>(g_hash_table_lookup(attributes, "username"));
                    if (user != nullptr) {
                        found.emplace_back(user);
                    }
                    g_hash_table_unref(attributes);
                }
                g_list_free_full(items, g_object_unref);
                return found;
            });
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace pellora
