#pragma once
// The key a device presents, read on its own: for a person to compare and trust, and as a
// short probe of whether the device answers.
#include <chrono>
#include <optional>
#include <string>

#include "device/known_devices.h"

namespace pellora {

struct DeviceCertificate {
    // "sha256//{base64}" of the public key: the form known_devices records and checks.
    std::string key_pin;
    // SHA-256 of the whole certificate, upper-case hex pairs joined by ':', as printers' own
    // web pages and browsers show it.
    std::string fingerprint;
    std::string subject;
};

// Connects to the device at `address` ("host" or "host:port"; HTTPS) and reads its
// certificate in the TLS handshake, accepting any key; sends nothing else. Gives up after
// `timeout`. Throws KindedError: `timeout` when the device did not answer in time, `network`
// for any other failure, each with a one-line message naming the address.
DeviceCertificate read_device_certificate(const std::string& address,
                                          std::chrono::milliseconds timeout);

// How a presented key stands to the one recorded for the address.
enum class DeviceKeyStanding { not_recorded, same, changed };

// Throws std::runtime_error when the file of known devices cannot be read.
DeviceKeyStanding device_key_standing(const KnownDevices& known, const std::string& address,
                                      const std::string& key_pin);

}  // namespace pellora
