// Test keys for the signing bridge and the provider base: an IPrivateKey
// whose "provider" is a real OpenSSL key made in the test.
#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "pki/src/internal/Owners.h"

namespace PkiTest {

using DuzERA2Lib::ossl::EvpPkeyPtr;

// EVP_RSA_gen makes a new key on each call, and the pointer owns the one reference it returns; the
// default of 2048 bits is passed through unchanged.
inline EvpPkeyPtr MakeRsaKey(int bits = 2048)
{
    return EvpPkeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

// EVP_EC_gen makes a new key on the named curve, and the returned pointer owns it; P-256 is the
// default.
inline EvpPkeyPtr MakeEcKey(const char* curve = "P-256")
{
    return EvpPkeyPtr(EVP_EC_gen(curve));
}

// The public half only, as a provider hands it out.
inline EvpPkeyPtr PublicOnly(EVP_PKEY* key)
{
    // The key goes out as SubjectPublicKeyInfo DER and is parsed back, which drops the private
    // part, so the result can verify but not sign; i2d allocates der because it starts out null,
    // and it is freed once parsed.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it works on a copy and
    // der stays the address that OPENSSL_free needs.
    const unsigned char* p = der;
    EvpPkeyPtr out(d2i_PUBKEY(nullptr, &p, n));
    OPENSSL_free(der);
    return out;
}

// Names are matched exactly and by case ("Sha256" but "md5"); any other name, the empty one too,
// gives nullptr.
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

// What a store keeps beside a key; shared by a key and its clones.
struct SoftKeyStore {
    std::vector<unsigned char> certificate;
    std::string request;
    // A fresh store starts with this empty.
    std::vector<unsigned char> proof;  // key-origin proof for the smart-card-info attribute
    // Used front first: each entry makes one ImportCertificateImpl call fail with that code.
    std::vector<int> importErrors;     // raised by certificate imports, one per call
    // Counts every ImportCertificateImpl call, the refused ones included.
    int importCalls = 0;
    // When true, GetPrivateEVP_PKEY raises 224 instead of handing out the key.
    bool exportRefused = false;
    // When false, ExportPublicKeyBlob answers false and leaves the blob untouched.
    bool publicBlob = true;
    // Only DeleteKey sets this; nothing here reads it.
    bool deleted = false;
};

// A provider key over a software key: signs with OpenSSL, keeps its
// certificate and request in a SoftKeyStore.
class SoftKey : public DuzERA2Lib::IPrivateKey {
public:
    // An RSA key gives AlgRSA and any other key type gives AlgECC; without a store argument the
    // key gets a store of its own.
    SoftKey(EVP_PKEY* key, const std::wstring& name = L"soft", DuzERA2Lib::IProvider* provider = nullptr,
            std::shared_ptr<SoftKeyStore> store = nullptr)
        : IPrivateKey(provider, name, EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? AlgRSA : AlgECC),
          m_key(key),
          m_store(store ? std::move(store) : std::make_shared<SoftKeyStore>())
    {
        // The key's reference goes to m_key, so the caller keeps its own reference and may free
        // it.
        EVP_PKEY_up_ref(key);
    }

    void DeleteKey() override { m_store->deleted = true; }
    // The clone takes a new reference to the same EVP_PKEY and the same store, so a certificate
    // imported through either key is seen by both; the provider fields are copied by hand because
    // the constructor sets only the provider, the name and the algorithm, and the counters and
    // switches start fresh in the clone.
    std::unique_ptr<DuzERA2Lib::IPrivateKey> Clone() override
    {
        auto copy = std::make_unique<SoftKey>(m_key.get(), m_fullName, m_provider, m_store);
        copy->m_keyFlags = m_keyFlags;
        copy->m_providerName = m_providerName;
        copy->m_providerTypeCode = m_providerTypeCode;
        copy->m_readerName = m_readerName;
        return copy;
    }
    int GetKeySize() override { return EVP_PKEY_get_bits(m_key.get()); }
    bool IsESignKey() override { return eSign; }
    Bytes Encrypt(const unsigned char*, std::size_t, int, const std::string&) override
    {
        DuzERA2Lib::RaiseDuzERA2Exception(210, L"not supported");
    }
    Bytes Decrypt(const unsigned char*, std::size_t, int, const std::string&) override
    {
        DuzERA2Lib::RaiseDuzERA2Exception(210, L"not supported");
    }
    DuzERA2Lib::ossl::EvpPkeyPtr GetPublicEVP_PKEY() override { return PublicOnly(m_key.get()); }
    // Hands out the key itself under one more reference, private half included; it is not a copy.
    DuzERA2Lib::ossl::EvpPkeyPtr GetPrivateEVP_PKEY() override
    {
        if (m_store->exportRefused)
            DuzERA2Lib::RaiseDuzERA2Exception(224, L"The user refused the export.");
        EVP_PKEY_up_ref(m_key.get());
        return DuzERA2Lib::ossl::EvpPkeyPtr(m_key.get());
    }
    void GetAttributeSmartCardInfo(std::string& oid, Bytes& value) override
    {
        MakeSmartCardInfoAttribute(m_store->proof, oid, value);
    }
    Bytes GetCorrespondingCert() override
    {
        // An empty certificate buffer counts as no certificate and raises 220.
        if (m_store->certificate.empty())
            DuzERA2Lib::RaiseDuzERA2Exception(220, L"The key has no certificate.");
        return m_store->certificate;
    }
    void DeleteCorrespondingCert() override { m_store->certificate.clear(); }
    void ImportRequest(const std::string& request) override { m_store->request = request; }
    bool ExportPublicKeyBlob(Bytes& blob) override
    {
        if (!m_store->publicBlob)
            return false;
        // The blob is DER SubjectPublicKeyInfo, the same encoding PublicOnly parses.
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(m_key.get(), &der);
        blob.assign(der, der + n);
        OPENSSL_free(der);
        return true;
    }
    void ImportCertificateImpl(const Bytes& certDer) override
    {
        ++m_store->importCalls;
        // With importErrors {221}, the first call counts, drops the 221 and raises it, leaving the
        // certificate unchanged; the second call stores certDer.
        if (!m_store->importErrors.empty()) {
            const int code = m_store->importErrors.front();
            m_store->importErrors.erase(m_store->importErrors.begin());
            DuzERA2Lib::RaiseDuzERA2Exception(code, L"import refused");
        }
        m_store->certificate = certDer;
    }

    // The digest is signed as given, with no hashing, and the hash name and padding are recorded
    // before signing so they can be checked afterwards.
    void SignData(const std::string& hashAlg, int padding, const std::vector<unsigned char>& digest,
                  std::vector<unsigned char>& signature) override
    {
        ++calls;
        lastHash = hashAlg;
        lastPadding = padding;
        DuzERA2Lib::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
        EVP_PKEY_sign_init(ctx.get());
        // In OpenSSL, 1 is PKCS#1 v1.5 and 6 is PSS; only these set a digest, and any other value
        // keeps the key's defaults, which for an EC key is plain ECDSA over the digest.
        if (padding == 1 || padding == 6) {
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
            EVP_PKEY_CTX_set_signature_md(ctx.get(), MdByName(hashAlg));
            // In OpenSSL a salt length of -1 means a salt as long as the digest.
            if (padding == 6)
                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), -1);
        }
        size_t length = 0;
        // A null buffer asks only for the largest signature length.
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size());
        std::vector<unsigned char> der(length);
        if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1)
            throw std::runtime_error("soft sign failed");
        // The real length can be shorter than the maximum, as with a DER ECDSA signature.
        der.resize(length);
        if (padding == -1) {
            // DER ECDSA-Sig-Value to r || s of the field size.
            const unsigned char* p = der.data();
            DuzERA2Lib::ossl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
            // For P-256, (256 + 7) / 8 = 32, so raw holds 64 bytes; BN_bn2binpad pads r and s on
            // the left with zeros up to 32 bytes each.
            const int half = (EVP_PKEY_get_bits(m_key.get()) + 7) / 8;
            std::vector<unsigned char> raw(static_cast<size_t>(2 * half));
            BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), half);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, half);
            der = raw;
        }
        // Gives a signature one byte short of what OpenSSL made.
        if (dropLastByte && !der.empty())
            der.pop_back();
        signature = der;
    }

    EVP_PKEY* Key() const { return m_key.get(); }
    SoftKeyStore& Store() const { return *m_store; }
    // Hands out the shared pointer so another SoftKey can be built over the same store.
    const std::shared_ptr<SoftKeyStore>& SharedStore() const { return m_store; }
    // What a concrete provider key fills in.
    void SetProviderTypeCode(int code) { m_providerTypeCode = static_cast<std::int16_t>(code); }
    void SetAlgorithm(int algorithm) { m_algorithm = algorithm; }
    void SetReaderName(const std::wstring& reader) { m_readerName = reader; }

    // IsESignKey answers this.
    bool eSign = false;
    bool dropLastByte = false;
    // Counts SignData calls.
    int calls = 0;
    std::string lastHash;
    int lastPadding = 0;

private:
    EvpPkeyPtr m_key;
    std::shared_ptr<SoftKeyStore> m_store;
};

}  // namespace PkiTest
