#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace pellora {

// A failure meant for the user: what() is already translated and fit to show.
class UserError : public std::runtime_error {
  public:
    explicit UserError(const std::string& message);
};

// A failure's details for the log and standard error: its type and message, then each
// nested cause (std::throw_with_nested) on a line of its own. C++ keeps no stack of the throw
// site, so the chain of causes stands in for a trace.
std::string describe_failure(const std::exception& error);

}  // namespace pellora
