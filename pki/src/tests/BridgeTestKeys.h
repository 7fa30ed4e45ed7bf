// Test keys for the signing bridge and the provider base: an IPrivateKey
// whose "provider" is a real OpenSSL key made in the test.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "pki/src/internal/Owners.h"

namespace PkiTest {

using DuzERA2Lib::ossl::EvpPkeyPtr;

inline EvpPkeyPtr MakeRsaKey(int bits = 2048)
{
    return EvpPkeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

inline EvpPkeyPtr MakeEcKey(const char* curve = "P-256")
{
    return EvpPkeyPtr(EVP_EC_gen(curve));
}

// The public half only, as a provider hands it out.
inline EvpPkeyPtr PublicOnly(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    const unsigned char* p = der;
    EvpPkeyPtr out(d2i_PUBKEY(nullptr, &p, n));
    OPENSSL_free(der);
    return out;
}

inline const EVP_MD* MdByName(const std::string& name)
{
    if (name == "Sha1")
        return EVP_sha1();
    if (name == "Sha256")
        return EVP_sha256();
    if (name == "Sha384")
        return EVP_sha384();
    if (name == "Sha512")
        return EVP_sha512();
    if (name == "md5")
        return EVP_md5();
    return nullptr;
}

class SoftKey : public DuzERA2Lib::IPrivateKey {
public:
    SoftKey(EVP_PKEY* key, const std::wstring& name = L"soft", DuzERA2Lib::IProvider* provider = nullptr)
        : IPrivateKey(provider, name, EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? AlgRSA : AlgECC), m_key(key)
    {
        EVP_PKEY_up_ref(key);
    }

    int GetKeySize() override { return EVP_PKEY_get_bits(m_key.get()); }
    bool IsESignKey() override { return eSign; }
    std::vector<unsigned char> GetPublicKeyId() override { return DuzERA2Lib::GetKeyIdentifier(m_key.get()); }
    std::vector<unsigned char> GetCorrespondingCert() override { return {}; }

    void SignData(const std::string& hashAlg, int padding, const std::vector<unsigned char>& digest,
                  std::vector<unsigned char>& signature) override
    {
        ++calls;
        lastHash = hashAlg;
        lastPadding = padding;
        DuzERA2Lib::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        EVP_PKEY_sign_init(ctx.get());
        if (padding == 1 || padding == 6) {
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
            EVP_PKEY_CTX_set_signature_md(ctx.get(), MdByName(hashAlg));
            if (padding == 6)
                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), -1);
        }
        size_t length = 0;
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size());
        std::vector<unsigned char> der(length);
        if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1)
            throw std::runtime_error("soft sign failed");
        der.resize(length);
        if (padding == -1) {
            // DER ECDSA-Sig-Value to r || s of the field size.
            const unsigned char* p = der.data();
            DuzERA2Lib::ossl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
            const int half = (EVP_PKEY_get_bits(m_key.get()) + 7) / 8;
            std::vector<unsigned char> raw(static_cast<size_t>(2 * half));
            BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), half);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, half);
            der = raw;
        }
        if (dropLastByte && !der.empty())
            der.pop_back();
        signature = der;
    }

    EVP_PKEY* Key() const { return m_key.get(); }

    bool eSign = false;
    bool dropLastByte = false;
    int calls = 0;
    std::string lastHash;
    int lastPadding = 0;

private:
    EvpPkeyPtr m_key;
};

}  // namespace PkiTest
