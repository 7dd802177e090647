/*
 * Only warns, since systems other than Windows have no Run key to change.
 */
#include "support/platform/startup_key.h"

namespace pellora {

void set_startup_key(const std::string&, const std::string&, bool, const Logger& logger) {
    if (logger) {
        logger->warn("Startup key modification is only supported on Windows.");
    }
}

}  // namespace pellora
