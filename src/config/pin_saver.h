#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/pin_protection.h"
#include "support/background_threads.h"
#include "support/logging_config.h"
#include "support/platform/credential_store.h"

namespace pellora {

// Keeps the stored PIN in line with the fields without blocking the GUI thread: the model is
// updated at once, the credential store is written from a worker, in order, and only when the
// account or the PIN changed (a keyring that prompts would otherwise freeze the window at
// every focus change).
//
// The window saves at every change of a field, so a pair passes through the half-typed ones on
// its way ("127.0.0.1:8443" and an empty box, then "s", "sc" ...). The store is written only for
// a complete pair, and only once the fields have stood still for `settle` — the time the
// configuration's debounced save waits before it writes the pair to the file — or when the
// saver is flushed (wait_idle) or ends: a later change replaces a write not yet made, so the
// pairs in between never reach the store.
class PinSaver {
  public:
    PinSaver(std::shared_ptr<CredentialStore> store, Logger logger,
             BackgroundThreads* threads = nullptr,
             std::chrono::milliseconds settle =
                 std::chrono::milliseconds(Config::CONFIG_SAVE_DEBOUNCE_MS));
    // Makes a write still waiting at once (the program's exit waits for background threads).
    ~PinSaver();
    PinSaver(const PinSaver&) = delete;
    PinSaver& operator=(const PinSaver&) = delete;

    // GUI thread: stores `pin` for the address and box by the configured method.
    void save(AppConfiguration& config, const std::string& address, const std::string& box_name,
              const std::string& pin);

    // The store holds this PIN already (it was just restored from there): nothing to write
    // until it changes.
    void assume_stored(const AppConfiguration& config, const std::string& address,
                       const std::string& box_name, const std::string& pin);

    // GUI thread: makes a waiting write at once, without waiting for it (a check or the
    // configuration's save uses the pair now).
    void flush();
    // Makes a waiting write at once and waits until every write has been made; false when
    // `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout);

    struct Queue;

  private:
    std::shared_ptr<Queue> queue_;
    BackgroundThreads& threads_;
};

}  // namespace pellora
