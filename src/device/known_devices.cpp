/*
 * Keeps a text file that maps device addresses to public key pins, and computes such a pin from a
 * certificate. Lookups and changes read the file afresh under one process-wide lock, so nothing is
 * cached between calls. A change loads the whole map, alters it and writes the whole file back.
 */
#include "device/known_devices.h"

#include <mutex>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/encoding.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/program_name.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// Check workers and registrations may record at the same time.
std::mutex g_file_mutex;

}  // namespace

KnownDevices::KnownDevices(fs::path file) : file_(std::move(file)) {}

fs::path KnownDevices::default_path() {
    return utf8_to_path(get_programdata_path(PROGRAM_NAME, "known_devices"));
}

std::map<std::string, std::string> KnownDevices::load() const {
    std::map<std::string, std::string> entries;
    // Only a file that is not there means "no device known yet"; any other failure to look
    // (a link loop, no access) throws, since an empty list would trust the next key offered.
    std::error_code ec;
    const fs::file_status status = fs::status(file_, ec);
    // Tested before the error code, because a missing file may set that as well and would then
    // throw on first use.
    if (status.type() == fs::file_type::not_found) {
        return entries;
    }
    if (ec) {
        throw std::runtime_error("cannot read '" + path_to_utf8(file_) + "': " + ec.message());
    }
    std::istringstream in(read_file_bytes(file_));
    for (std::string line; std::getline(in, line);) {
        const std::string_view text = trim(line);
        // Splits at the last blank, since a base64 key holds none while a typed address might: "my
        // host sha256//AbC=" gives "my host" and "sha256//AbC=".
        const std::size_t space = text.rfind(' ');
        if (text.empty() || text.front() == '#' || space == std::string_view::npos) {
            continue;
        }
        entries[std::string(text.substr(0, space))] = std::string(text.substr(space + 1));
    }
    return entries;
}

// Writes only what load() kept, sorted by address, so "#" lines and lines without a blank vanish
// at the next save.
void KnownDevices::save(const std::map<std::string, std::string>& entries) const {
    std::string content;
    for (const auto& [address, key] : entries) {
        content += address + " " + key + "\n";
    }
    write_file_atomic(file_, content, true);
}

std::optional<std::string> KnownDevices::pinned_key(const std::string& address) const {
    std::lock_guard lock(g_file_mutex);
    // An unreadable file throws: treating a known device as new would turn pinning off.
    const auto entries = load();
    if (const auto it = entries.find(address); it != entries.end()) {
        return it->second;
    }
    return std::nullopt;
}

void KnownDevices::remember(const std::string& address, const std::string& key) {
    // Held from load to save, or two threads recording at once could each drop the other's entry.
    // The helpers don't lock, as this mutex is not recursive.
    std::lock_guard lock(g_file_mutex);
    auto entries = load();
    entries[address] = key;
    save(entries);
}

void KnownDevices::forget(const std::string& address) {
    std::lock_guard lock(g_file_mutex);
    auto entries = load();
    if (entries.erase(address) > 0) {
        save(entries);
    }
}

std::optional<std::string> public_key_pin(X509* cert) {
    if (cert == nullptr) {
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, which must be released with
    // OPENSSL_free.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length <= 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int digest_length = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digest_length,
                               EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) {
        return std::nullopt;
    }
    // Cuts the 64-byte buffer to the 32 bytes of SHA-256, which become 44 base64 characters.
    digest.resize(digest_length);
    return "sha256//" + base64_encode(digest);
}

}  // namespace pellora
