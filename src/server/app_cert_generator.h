#pragma once

#include <string>
#include <utility>

namespace pellora {

// A new RSA key (2048 bits, exponent 65537) and a self-signed X.509 v3 certificate for
// "localhost", valid from now for 36500 days, signed with SHA-256. Returns (key PEM in the
// PKCS#1 form, unencrypted; certificate PEM). Touches no file; every call makes a new pair.
// Throws std::runtime_error with the cryptographic layer's reason when a step fails.
std::pair<std::string, std::string> generate_self_signed_cert_in_memory();

}  // namespace pellora
