// Reading private keys: a wrong password is told apart from an unreadable key.
#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_pkey.h"

namespace {

jexossl::PkeyPtr MakeEcKey()
{
    return jexossl::PkeyPtr(EVP_EC_gen("P-256"));
}

std::string EncryptedPem(EVP_PKEY* key, bool pkcs8)
{
    jexossl::BioPtr bio(BIO_new(BIO_s_mem()));
    const char pass[] = "secret";
    const int ok = pkcs8 ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr)
                         : PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_128_cbc(),
                                                                reinterpret_cast<const unsigned char*>(pass), 6,
                                                                nullptr, nullptr);
    EXPECT_EQ(ok, 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

int Read(const std::string& pem, const char* password)
{
    jexossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = nullptr;
    const int rc = JEX_PKey_ReadPem(bio.get(), password, &key);
    EVP_PKEY_free(key);
    return rc;
}

// A wrong key leaves valid CBC padding about once in 256 tries; the failure
// then shows up as a decoding error, which must still read as a wrong password.
TEST(PKeyReadPem, EveryWrongPasswordIsReportedAsSuch)
{
    auto key = MakeEcKey();
    ASSERT_TRUE(key);
    for (const bool pkcs8 : {true, false}) {
        const std::string pem = EncryptedPem(key.get(), pkcs8);
        ASSERT_EQ(Read(pem, "secret"), JEX_PKEY_OK);
        for (int i = 0; i < 1200; ++i) {
            const std::string wrong = "wrong-" + std::to_string(i);
            ASSERT_EQ(Read(pem, wrong.c_str()), JEX_PKEY_WRONG_PASSWORD) << (pkcs8 ? "PKCS#8 " : "traditional ")
                                                                         << wrong;
        }
    }
}

TEST(PKeyReadPem, MissingPasswordAndGarbage)
{
    auto key = MakeEcKey();
    ASSERT_TRUE(key);
    // No password for an encrypted key: refused, never asked on the terminal.
    EXPECT_EQ(Read(EncryptedPem(key.get(), true), nullptr), JEX_PKEY_WRONG_PASSWORD);
    EXPECT_EQ(Read("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "x"), JEX_PKEY_UNREADABLE);
    EXPECT_EQ(Read("not a key", nullptr), JEX_PKEY_UNREADABLE);
}

}  // namespace
