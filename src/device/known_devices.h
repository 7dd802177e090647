#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

struct x509_st;

namespace pellora {

// Trust on first use for devices' TLS keys, as SSH's known hosts: the first successful
// connection to an address records the SHA-256 of the device's public key; later connections
// to that address accept only that key. One line per address as the user typed it:
// "{address} sha256//{base64 digest}". The file is readable by its owner only.
class KnownDevices {
  public:
    explicit KnownDevices(std::filesystem::path file);

    // "known_devices" in the per-user data folder.
    static std::filesystem::path default_path();

    // The recorded key ("sha256//..."), or nothing for an address seen for the first time.
    // Throws std::runtime_error when the file exists but cannot be read.
    std::optional<std::string> pinned_key(const std::string& address) const;

    // Records (or replaces) the key of an address. Throws std::runtime_error when the file
    // cannot be written.
    void remember(const std::string& address, const std::string& key);

    void forget(const std::string& address);

    const std::filesystem::path& file() const { return file_; }

  private:
    std::map<std::string, std::string> load() const;
    void save(const std::map<std::string, std::string>& entries) const;

    std::filesystem::path file_;
};

// "sha256//{base64}" of a certificate's DER SubjectPublicKeyInfo (the form libcurl's
// CURLOPT_PINNEDPUBLICKEY uses); nothing when it cannot be computed.
std::optional<std::string> public_key_pin(x509_st* certificate);

}  // namespace pellora
