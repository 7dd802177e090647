#include "support/errors.h"

namespace pellora {

UserError::UserError(const std::string& message) : std::runtime_error(message) {}

}  // namespace pellora
