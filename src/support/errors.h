#pragma once

#include <stdexcept>
#include <string>

namespace pellora {

// A failure meant for the user: what() is already translated and fit to show.
class UserError : public std::runtime_error {
  public:
    explicit UserError(const std::string& message);
};

}  // namespace pellora
