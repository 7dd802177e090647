/*
 * Turns caught exceptions into what other code can use: failure_of gives a kind, code and text to
 * act on, and describe_failure gives a detailed text with the chain of causes. Both work from the
 * exception's dynamic type, so they must be given a reference to the object as caught; a copy made
 * as std::exception would lose its type, code and causes.
 */
#include "support/errors.h"

#include <filesystem>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "support/stop_token.h"

namespace pellora {

UserError::UserError(const std::string& message) : std::runtime_error(message) {}

const char* failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::device:
            return "device";
        case FailureKind::network:
            return "network";
        case FailureKind::timeout:
            return "timeout";
        case FailureKind::local_write:
            return "local_write";
        case FailureKind::certificate_changed:
            return "certificate_changed";
        case FailureKind::stopped:
            return "stopped";
        case FailureKind::skipped:
            return "skipped";
        case FailureKind::other:
            // Leaves the switch for the shared return, which also covers a value that is no
            // enumerator.
            break;
    }
    return "other";
}

Failure failure_of(const std::exception& error) {
    // A KindedError is asked first because it carries its own kind and code; the tests after it
    // can only infer a kind from the type and leave the code empty.
    if (const auto* kinded = dynamic_cast<const KindedError*>(&error)) {
        return {kinded->kind(), kinded->code(), kinded->what()};
    }
    if (dynamic_cast<const OperationStopped*>(&error) != nullptr) {
        return {FailureKind::stopped, "", error.what()};
    }
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr) {
        return {FailureKind::local_write, "", error.what()};
    }
    return {FailureKind::other, "", error.what()};
}

namespace {

std::string type_name(const std::exception& error) {
    const char* raw = typeid(error).name();
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter. If it fails, the
    // raw name is returned below.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) {
        return demangled.get();
    }
#endif
    return raw;
}

// std::throw_with_nested wraps the thrown type in a library template; show the type thrown.
std::string unwrap_nested(std::string name) {
    const std::string marker = "Nested_exception<";
    const std::size_t at = name.find(marker);
    if (at != std::string::npos && name.ends_with(">")) {
        // Keeps what lies between the marker and the final ">":
        // "std::_Nested_exception<pellora::UserError>" becomes "pellora::UserError".
        name = name.substr(at + marker.size(), name.size() - at - marker.size() - 1);
    }
    return name;
}

// Appends this error, then calls itself for the nested cause, which it gets by rethrowing and
// catching it. An error without a nested cause makes rethrow_if_nested do nothing, which ends the
// chain.
void describe_into(const std::exception& error, std::string& out, int depth) {
    if (depth > 0) {
        out += "\nCaused by: ";
    }
    out += unwrap_nested(type_name(error)) + ": " + error.what();
    // Bounds the recursion: depths 0 to 32 are written, so at most 33 errors appear.
    if (depth >= 32) {
        return;
    }
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        describe_into(cause, out, depth + 1);
    } catch (...) {
        // The cause was thrown as something not derived from std::exception, so it has no message
        // to show.
        out += "\nCaused by: an unknown error";
    }
}

}  // namespace

std::string describe_failure(const std::exception& error) {
    std::string out;
    describe_into(error, out, 0);
    return out;
}

}  // namespace pellora
