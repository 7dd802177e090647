#include "support/platform/machine_id.h"

namespace pellora {

// Only Windows offers the identity the PIN key is defined over; elsewhere the build's fallback
// key text serves.
std::optional<std::string> read_machine_guid() {
    return std::nullopt;
}

}  // namespace pellora
