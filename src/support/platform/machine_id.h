#pragma once

#include <optional>
#include <string>

namespace pellora {

// The machine's identity for the PIN key: on Windows the "MachineGuid" value of
// HKLM\SOFTWARE\Microsoft\Cryptography read through the 64-bit registry view, exactly as
// stored. Nothing elsewhere, or when it cannot be read.
std::optional<std::string> read_machine_guid();

}  // namespace pellora
