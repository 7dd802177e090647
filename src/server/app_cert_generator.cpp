/*
 * Builds an RSA key and a certificate signed with that same key, using OpenSSL objects in memory,
 * and returns both as PEM text. The public function drives the helpers: key, name, serial, dates
 * and alternative name must all be in place before the signature, which covers them. Owning
 * pointers hold the OpenSSL objects, so a throw at a later step frees what was made before it.
 * Failed steps go through one check that turns the thread's OpenSSL error queue into an exception.
 */
#include "server/app_cert_generator.h"

#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellora {

namespace {

constexpr int KEY_BITS = 2048;
constexpr unsigned long PUBLIC_EXPONENT = 65537;
// Passed on as a day offset, not as seconds: 36500 * 86400 = 3153600000 would not fit a 32-bit
// long.
constexpr long VALIDITY_DAYS = 36500;
constexpr int SERIAL_BYTES = 20;
// Serves as both the common name and the DNS alternative name, so the two cannot differ.
constexpr const char* HOST_NAME = "localhost";

// The free function is part of the type, so the deleter holds no state and no pointer needs one
// passed in. unique_ptr skips the call for null.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using Bignum = Owned<BIGNUM, BN_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Certificate = Owned<X509, X509_free>;
using GeneralNames = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Ia5String = Owned<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using GeneralName = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Empties this thread's OpenSSL error queue into the message, with each entry's extra text
// (for instance which algorithm and properties a failed fetch asked for).
[[noreturn]] void throw_openssl_error(const char* step) {
    std::string reason;
    const char* data = nullptr;
    int flags = 0;
    // Takes entries oldest first; a code of 0 means the queue is empty.
    while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        if (!reason.empty()) {
            reason += "; ";
        }
        reason += text.data();
        // The extra data is readable text only when this flag is set.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            reason += " (";
            reason += data;
            reason += ")";
        }
    }
    if (reason.empty()) {
        reason = "no reason given";
    }
    throw std::runtime_error(std::string(step) + ": " + reason);
}

void check(bool ok, const char* step) {
    if (!ok) {
        throw_openssl_error(step);
    }
}

PKey generate_rsa_key() {
    // The two nulls select the default library context and no property query.
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    check(ctx != nullptr, "creating the RSA key context");
    check(EVP_PKEY_keygen_init(ctx.get()) == 1, "starting the RSA key generation");
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), KEY_BITS) == 1, "setting the RSA key size");
    Bignum exponent(BN_new());
    check(exponent != nullptr && BN_set_word(exponent.get(), PUBLIC_EXPONENT) == 1,
          "setting the RSA public exponent");
    // A set1 call leaves ownership with the caller, so exponent is still freed here.
    check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) == 1,
          "setting the RSA public exponent");
    // Must start as null, which makes OpenSSL allocate the key; the caller's PKey then owns it.
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_generate(ctx.get(), &raw) == 1, "generating the RSA key");
    return PKey(raw);
}

Name build_name() {
    // Order matters: the subject is compared as a sequence.
    static constexpr std::array<std::pair<int, const char*>, 5> ATTRIBUTES = {{
        {NID_countryName, "KR"},
        {NID_stateOrProvinceName, "Seoul"},
        {NID_localityName, "Seoul"},
        {NID_organizationName, "My Company"},
        {NID_commonName, HOST_NAME},
    }};
    Name name(X509_NAME_new());
    check(name != nullptr, "creating the certificate name");
    for (const auto& [nid, value] : ATTRIBUTES) {
        // Length -1 means the value is null-terminated; position -1 with set 0 appends each
        // attribute as its own RDN, which keeps the table's order.
        check(X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(value), -1, -1,
                                         0) == 1,
              "adding a name attribute");
    }
    return name;
}

// 20 random bytes shifted right by one bit: positive and at most 159 bits, so the DER
// INTEGER needs no leading zero octet and stays within RFC 5280's 20 octets.
void set_random_serial(X509* cert) {
    std::array<unsigned char, SERIAL_BYTES> bytes{};
    check(RAND_bytes(bytes.data(), SERIAL_BYTES) == 1, "drawing the serial number");
    Bignum serial(BN_bin2bn(bytes.data(), SERIAL_BYTES, nullptr));
    // For example, a leading byte of 0xFF becomes 0x7F, so the sign bit of the encoded integer
    // stays clear.
    check(serial != nullptr && BN_rshift1(serial.get(), serial.get()) == 1,
          "making the serial number");
    // Writes into the serial object the certificate already owns, so there is nothing to free.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr,
          "setting the serial number");
}

void add_localhost_alt_name(X509* cert) {
    Ia5String dns(ASN1_IA5STRING_new());
    check(dns != nullptr && ASN1_STRING_set(dns.get(), HOST_NAME, -1) == 1,
          "making the subjectAltName");
    GeneralName entry(GENERAL_NAME_new());
    check(entry != nullptr, "making the subjectAltName");
    // A set0 call takes ownership, hence the release: from here entry frees the string.
    GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns.release());
    GeneralNames names(sk_GENERAL_NAME_new_null());
    // The push returns the new element count, or 0 on failure; entry keeps ownership until it has
    // succeeded, so a failed push leaks nothing.
    check(names != nullptr && sk_GENERAL_NAME_push(names.get(), entry.get()) > 0,
          "making the subjectAltName");
    entry.release();  // now owned by names
    // Encodes the names into a new non-critical extension, so the local list is still freed on
    // return. The default mode fails if the extension is already present.
    check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "adding the subjectAltName");
}

// Copies the text, because the buffer belongs to the BIO and goes with it. An empty buffer counts
// as a failure.
std::string to_string(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    check(length > 0 && data != nullptr, "reading the PEM text");
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::pair<std::string, std::string> generate_self_signed_cert_in_memory() {
    // Stale entries from earlier work on this thread would otherwise end up in our message.
    ERR_clear_error();

    const PKey key = generate_rsa_key();
    const Name name = build_name();

    Certificate cert(X509_new());
    check(cert != nullptr, "creating the certificate");
    // Extensions such as subjectAltName exist only in version 3.
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the certificate version");
    set_random_serial(cert.get());
    check(X509_set_subject_name(cert.get(), name.get()) == 1, "setting the subject");
    // The same name as the subject makes the certificate self-issued; both calls copy it.
    check(X509_set_issuer_name(cert.get(), name.get()) == 1, "setting the issuer");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "setting the public key");

    // One clock reading for both ends, so the span is exactly the validity. ASN1_TIME_adj picks
    // UTCTime up to 2049 and GeneralizedTime from 2050 on, as RFC 5280 asks.
    const std::time_t now = std::time(nullptr);
    check(ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, 0) != nullptr,
          "setting the start of validity");
    check(ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, VALIDITY_DAYS, 0) != nullptr,
          "setting the end of validity");

    // Has to precede signing, since a later change would not be covered by the signature.
    add_localhost_alt_name(cert.get());
    // Returns the signature's length in bytes, so success is above 0 rather than equal to 1.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the certificate");

    Bio key_pem(BIO_new(BIO_s_mem()));
    check(key_pem != nullptr, "creating a memory buffer");
    // The traditional form is PKCS#1 ("RSA PRIVATE KEY"), not PKCS#8.
    check(PEM_write_bio_PrivateKey_traditional(key_pem.get(), key.get(), nullptr, nullptr, 0,
                                               nullptr, nullptr) == 1,
          "writing the private key");
    Bio cert_pem(BIO_new(BIO_s_mem()));
    check(cert_pem != nullptr, "creating a memory buffer");
    check(PEM_write_bio_X509(cert_pem.get(), cert.get()) == 1, "writing the certificate");

    // Key first, certificate second: both are plain strings, so a swapped order would still
    // compile in the caller.
    return {to_string(key_pem.get()), to_string(cert_pem.get())};
}

}  // namespace pellora
