#pragma once

#include <map>
#include <mutex>

#include "support/platform/credential_store.h"

namespace pellora::test {

// An in-memory credential store for tests of the window, which should not need a keyring.
class MemoryCredentialStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service,
                                    const std::string& account) override {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find({service, account});
        return it == entries_.end() ? std::nullopt : std::optional(it->second);
    }
    void write(const std::string& service, const std::string& account,
               const std::string& secret) override {
        std::lock_guard lock(mutex_);
        entries_[{service, account}] = secret;
    }
    void remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        entries_.erase({service, account});
    }

    std::vector<std::string> accounts(const std::string& service) override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& [key, secret] : entries_) {
            if (key.first == service) {
                names.push_back(key.second);
            }
        }
        return names;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace pellora::test
