#include "server/app_cert_generator.h"

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellora {
namespace {

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Bignum = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, FreeWith<GENERAL_NAMES_free>>;
using PKey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using Time = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME_free>>;
struct FreeSequence {
    void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, FreeSequence>;

Bio read_bio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Certificate parse_certificate(const std::string& pem) {
    return Certificate(PEM_read_bio_X509(read_bio(pem).get(), nullptr, nullptr, nullptr));
}

PKey parse_key(const std::string& pem) {
    return PKey(PEM_read_bio_PrivateKey(read_bio(pem).get(), nullptr, nullptr, nullptr));
}

std::string text_of(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

long long seconds_between(const ASN1_TIME* from, const ASN1_TIME* to) {
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, from, to) != 1) {
        ADD_FAILURE() << "ASN1_TIME_diff failed";
    }
    return static_cast<long long>(days) * 86400 + seconds;
}

Bignum rsa_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    return Bignum(value);
}

struct Generated {
    std::string key_pem;
    std::string cert_pem;
    Certificate cert;
    PKey key;
};

Generated generate() {
    auto [key_pem, cert_pem] = generate_self_signed_cert_in_memory();
    Generated g{key_pem, cert_pem, parse_certificate(cert_pem), parse_key(key_pem)};
    EXPECT_NE(g.cert, nullptr) << cert_pem;
    EXPECT_NE(g.key, nullptr);
    return g;
}

// The serial is drawn at random, so every generated certificate is checked: without the shift
// a serial would reach 160 bits half of the time.
void expect_serial_in_range(const X509* cert) {
    const Bignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    ASSERT_NE(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_FALSE(BN_is_zero(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 159);
}

// Key generation is the slow part, so the checks of one pair share it.
class AppCertGenerator : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        before_ = std::time(nullptr);
        pair_ = new Generated(generate());
        after_ = std::time(nullptr);
    }
    static void TearDownTestSuite() {
        delete pair_;
        pair_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pair_ && pair_->cert && pair_->key); }

    static inline Generated* pair_ = nullptr;
    static inline std::time_t before_ = 0;
    static inline std::time_t after_ = 0;
};

TEST_F(AppCertGenerator, CertificateIsASelfSignedV3ForLocalhost) {
    X509* cert = pair_->cert.get();
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
    expect_serial_in_range(cert);

    const X509_NAME* subject = X509_get_subject_name(cert);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
    const std::vector<std::pair<int, std::string>> attributes = {
        {NID_countryName, "KR"},       {NID_stateOrProvinceName, "Seoul"},
        {NID_localityName, "Seoul"},   {NID_organizationName, "My Company"},
        {NID_commonName, "localhost"},
    };
    ASSERT_EQ(X509_NAME_entry_count(subject), static_cast<int>(attributes.size()));
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), attributes[i].first) << i;
        EXPECT_EQ(text_of(X509_NAME_ENTRY_get_data(entry)), attributes[i].second) << i;
    }

    // A single extension, so no basicConstraints, keyUsage or key identifiers either.
    ASSERT_EQ(X509_get_ext_count(cert), 1);
    X509_EXTENSION* extension = X509_get_ext(cert, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
    const GeneralNames names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
    int type = -1;
    const auto* dns = static_cast<const ASN1_STRING*>(
        GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(text_of(dns), "localhost");
}

TEST_F(AppCertGenerator, ValidityStartsNowAndLasts36500DaysInRfc5280Encoding) {
    const ASN1_TIME* not_before = X509_get0_notBefore(pair_->cert.get());
    const ASN1_TIME* not_after = X509_get0_notAfter(pair_->cert.get());
    EXPECT_NEAR(static_cast<double>(seconds_between(not_before, not_after)), 36500.0 * 86400, 1.0);

    const Time before(ASN1_TIME_set(nullptr, before_));
    const Time after(ASN1_TIME_set(nullptr, after_));
    EXPECT_GE(seconds_between(before.get(), not_before), 0);
    EXPECT_GE(seconds_between(not_before, after.get()), 0);

    // UTCTime (YYMMDDHHMMSSZ) through 2049, GeneralizedTime (YYYYMMDDHHMMSSZ) from 2050, both
    // in whole seconds; the end, a century ahead, is always the latter.
    for (const ASN1_TIME* t : {not_before, not_after}) {
        std::tm tm{};
        ASSERT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
        const bool utc = tm.tm_year + 1900 <= 2049;
        EXPECT_EQ(ASN1_STRING_type(t), utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME) << text_of(t);
        EXPECT_EQ(text_of(t).size(), utc ? 13u : 15u) << text_of(t);
        EXPECT_EQ(text_of(t).back(), 'Z') << text_of(t);
    }
    EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
}

TEST_F(AppCertGenerator, KeyIsAnUnencryptedPkcs1Rsa2048KeyOfTheCertificate) {
    const std::string& pem = pair_->key_pem;
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem;

    // PKCS#1 (RFC 8017): SEQUENCE of nine INTEGERs, version 0, modulus, public exponent, ...
    // PKCS#8 would be INTEGER, AlgorithmIdentifier, OCTET STRING; OpenSSL's decoders accept
    // either under this label, so the structure is read here. No Proc-Type/DEK-Info headers:
    // the key is not encrypted.
    char* label = nullptr;
    char* headers = nullptr;
    unsigned char* der = nullptr;
    long der_length = 0;
    ASSERT_EQ(PEM_read_bio(read_bio(pem).get(), &label, &headers, &der, &der_length), 1);
    const std::string label_text = label;
    const std::string headers_text = headers;
    const unsigned char* cursor = der;
    const Sequence fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, der_length));
    const bool consumed = cursor == der + der_length;
    OPENSSL_free(label);
    OPENSSL_free(headers);
    OPENSSL_free(der);
    EXPECT_EQ(label_text, "RSA PRIVATE KEY");
    EXPECT_EQ(headers_text, "");
    ASSERT_NE(fields, nullptr);
    EXPECT_TRUE(consumed);
    ASSERT_EQ(sk_ASN1_TYPE_num(fields.get()), 9);
    std::vector<Bignum> integers;
    for (int i = 0; i < 9; ++i) {
        const ASN1_TYPE* field = sk_ASN1_TYPE_value(fields.get(), i);
        ASSERT_EQ(ASN1_TYPE_get(field), V_ASN1_INTEGER) << i;
        integers.emplace_back(ASN1_INTEGER_to_BN(field->value.integer, nullptr));
    }
    EXPECT_TRUE(BN_is_zero(integers[0].get()));

    const EVP_PKEY* key = pair_->key.get();
    const Bignum modulus = rsa_param(key, OSSL_PKEY_PARAM_RSA_N);
    const Bignum exponent = rsa_param(key, OSSL_PKEY_PARAM_RSA_E);
    EXPECT_EQ(BN_cmp(integers[1].get(), modulus.get()), 0);
    EXPECT_EQ(BN_cmp(integers[2].get(), exponent.get()), 0);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
    EXPECT_EQ(BN_num_bits(modulus.get()), 2048);
    EXPECT_EQ(BN_get_word(exponent.get()), 65537u);
    EXPECT_EQ(X509_check_private_key(pair_->cert.get(), key), 1);
}

// What the notification server does with the pair.
TEST_F(AppCertGenerator, PairLoadsIntoATlsServerContext) {
    const SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    ASSERT_NE(ctx, nullptr);
    const Certificate cert = parse_certificate(pair_->cert_pem);
    const PKey key = parse_key(pair_->key_pem);
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
}

TEST_F(AppCertGenerator, EveryCallMakesANewKeyAndCertificate) {
    const Generated second = generate();
    const Generated third = generate();
    ASSERT_TRUE(second.cert && second.key && third.cert && third.key);
    const std::vector<const Generated*> all = {pair_, &second, &third};
    for (std::size_t i = 0; i < all.size(); ++i) {
        expect_serial_in_range(all[i]->cert.get());
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            const Generated& a = *all[i];
            const Generated& b = *all[j];
            EXPECT_NE(a.key_pem, b.key_pem) << i << " " << j;
            EXPECT_NE(a.cert_pem, b.cert_pem) << i << " " << j;
            EXPECT_NE(EVP_PKEY_eq(a.key.get(), b.key.get()), 1) << i << " " << j;
            EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.cert.get()),
                                       X509_get0_serialNumber(b.cert.get())),
                      0)
                << i << " " << j;
            EXPECT_EQ(X509_check_private_key(a.cert.get(), b.key.get()), 0) << i << " " << j;
        }
    }
    ERR_clear_error();  // the mismatching key checks above leave their reasons queued
}

// Makes every algorithm fetch of the default library context fail until the scope ends.
struct NoProviderMatches {
    NoProviderMatches() {
        EXPECT_EQ(EVP_set_default_properties(nullptr, "provider=pellora-none"), 1);
    }
    ~NoProviderMatches() { EXPECT_EQ(EVP_set_default_properties(nullptr, ""), 1); }
};

TEST(AppCertGeneratorFailure, ThrowsWithOpensslsReasonAndRecovers) {
    {
        const NoProviderMatches guard;
        try {
            generate_self_signed_cert_in_memory();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            // OpenSSL's own words: the library that failed and the algorithm it could not fetch.
            const std::string library = ERR_lib_error_string(ERR_PACK(ERR_LIB_EVP, 0, 0));
            EXPECT_NE(message.find(library), std::string::npos) << message;
            EXPECT_NE(message.find("rsaEncryption"), std::string::npos) << message;
        }
    }
    const auto [key_pem, cert_pem] = generate_self_signed_cert_in_memory();
    EXPECT_EQ(X509_check_private_key(parse_certificate(cert_pem).get(), parse_key(key_pem).get()),
              1);
}

}  // namespace
}  // namespace pellora
