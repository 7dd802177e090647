#include "support/platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace pellora {

void watch_stop_signals(std::function<void(int)> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Blocked in sigwait for the rest of the process; the exit does not wait for it.
    std::thread([set, on_signal = std::move(on_signal)] {
        for (;;) {
            int number = 0;
            if (sigwait(&set, &number) == 0) {
                on_signal(number);
            }
        }
    }).detach();
}

}  // namespace pellora
