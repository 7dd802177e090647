#pragma once
// Calls bound to the life of their owner: a bound call that runs after its owner has ended does
// nothing. Owners and their bound calls run on one thread (the GUI thread); the flag is atomic
// because workers hold copies of bound calls and may run or drop them on their own threads.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "support/ui_dispatcher.h"

namespace pellora {

class OwnerBound {
  public:
    OwnerBound() = default;
    ~OwnerBound() { end(); }
    OwnerBound(const OwnerBound&) = delete;
    OwnerBound& operator=(const OwnerBound&) = delete;

    // From now on every bound call is dropped, also while the owner itself still exists (a
    // service shut down before it is destroyed).
    void end() { alive_->store(false); }
    bool ended() const { return !alive_->load(); }

    // Whether the owner still lives, for work that outlives it and must only look.
    std::function<bool()> lives() const {
        return [alive = alive_] { return alive->load(); };
    }

    // `call` as a call that runs only while the owner lives.
    template <class Call>
    auto bind(Call call) const {
        return [alive = alive_, call = std::move(call)](auto&&... args) {
            if (alive->load()) {
                call(std::forward<decltype(args)>(args)...);
            }
        };
    }

  private:
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// A dispatcher whose every post is bound to an owner: what workers post after the owner has
// ended is dropped on the GUI thread.
class OwnerBoundDispatcher final : public UiDispatcher {
  public:
    OwnerBoundDispatcher(std::shared_ptr<UiDispatcher> inner, const OwnerBound& owner)
        : inner_(std::move(inner)),
          bind_(owner.bind([](const std::function<void()>& call) { call(); })) {}
    void post(std::function<void()> call) override {
        inner_->post([bound = bind_, call = std::move(call)] { bound(call); });
    }

  private:
    std::shared_ptr<UiDispatcher> inner_;
    std::function<void(const std::function<void()>&)> bind_;
};

}  // namespace pellora
