/*
 * Cuts the name to 15 bytes, since pthread_setname_np rejects a longer one instead of shortening
 * it.
 */
#include "support/platform/threads.h"

#include <pthread.h>

#include <string>

namespace pellora {

void name_this_thread(const char* name) {
    const std::string shortened = std::string(name).substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace pellora
