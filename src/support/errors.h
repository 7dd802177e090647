#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace pellora {

// A failure meant for the user: what() is already translated and fit to show.
class UserError : public std::runtime_error {
  public:
    explicit UserError(const std::string& message);
};

// What went wrong, in words a front end can act on without reading the text.
enum class FailureKind {
    device,               // the device refused (its error code, or the HTTP status)
    network,              // no connection, or it broke off
    timeout,              // the device stopped answering in time
    local_write,          // the file could not be written here (space, permission, read-only)
    certificate_changed,  // the device presented another key than the one trusted before
    stopped,              // the user or the program stopped it
    skipped,              // a rule or the user left it out
    other,
};

// The lower-case name of a kind, as machine-readable results give it ("local_write").
const char* failure_kind_name(FailureKind kind);

// A user-ready failure (what() is translated) that also says its kind and, for a device's
// refusal, the device's code.
class KindedError : public UserError {
  public:
    KindedError(FailureKind kind, const std::string& message, std::string code = "")
        : UserError(message), kind_(kind), code_(std::move(code)) {}
    FailureKind kind() const { return kind_; }
    const std::string& code() const { return code_; }

  private:
    FailureKind kind_;
    std::string code_;
};

// A failure as the front ends receive it.
struct Failure {
    FailureKind kind = FailureKind::other;
    std::string code;  // the device's error code or HTTP status, when it gave one
    std::string text;  // fit to show
};

// The kind and text of a caught exception: a KindedError's own, a stop, a file-system error
// (a local write), else `other` with what() as the text.
Failure failure_of(const std::exception& error);

// A failure's details for the log and standard error: its type and message, then each
// nested cause (std::throw_with_nested) on a line of its own. C++ keeps no stack of the throw
// site, so the chain of causes stands in for a trace.
std::string describe_failure(const std::exception& error);

}  // namespace pellora
