// The PKI library's private key: a key that lives in a provider or on a
// card. The key never leaves its store; everything that needs a signature
// goes through SignData of the concrete class.
//
// The base carries what is the same for every store: identity and key flags,
// the key object through which OpenSSL signs with this key (CreateCryptKey),
// the CMS signature of a document, the request attributes that prove where
// the key was made, private-key export, and the certificate import that
// cleans a full card up and tries once more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "pki/src/internal/Owners.h"

namespace JexCrypt2Lib {
class CryptKey;
class X509Certificate;
}  // namespace JexCrypt2Lib

namespace DuzERA2Lib {

class IProvider;

class IPrivateKey {
public:
    using Bytes = std::vector<unsigned char>;
    enum Algorithm : int { AlgNone = 0, AlgRSA = 1, AlgECC = 2 };

    // fullName: "\\.\" + reader + "\" + container, or the container alone.
    // The provider's name and type code are taken from the provider when one
    // is given; a concrete class may set them itself.
    explicit IPrivateKey(const std::wstring& fullName);
    IPrivateKey(IProvider* provider, const std::wstring& fullName, int algorithm);
    virtual ~IPrivateKey();
    IPrivateKey(const IPrivateKey&) = delete;
    IPrivateKey& operator=(const IPrivateKey&) = delete;

    // ---- virtual operations, in slot order ----
    virtual void DeleteKey() = 0;
    // An independent key object for the same store key.
    virtual std::unique_ptr<IPrivateKey> Clone() = 0;
    // The container part of the full name.
    virtual std::wstring GetName();
    virtual std::wstring GetNameCopy();
    virtual unsigned GetKeyFlags();
    // Key flags derived from the key spec the store keeps.
    virtual unsigned GetKeySpec();
    // 0x4 (e-sign) is stored as a signature key (0x1).
    virtual void SetKeyFlags(unsigned flags);
    virtual bool IsSignature();
    virtual bool IsESignKey() = 0;
    virtual bool IsKeyExchange();
    virtual int GetKeySize() = 0;
    virtual int GetAlgorithm();
    // Signs a digest. hashAlg: "Sha1", "Sha256", ... (empty for ECDSA);
    // padding 1 PKCS#1 v1.5, 6 RSASSA-PSS (salt = digest length), -1 ECDSA,
    // whose answer is r || s with halves of equal length.
    virtual void SignData(const std::string& hashAlg, int padding, const Bytes& digest, Bytes& signature) = 0;
    // DER of a CMS SignedData over content (embedded, signer certificate
    // only, no signed attributes); padding 6 asks for RSASSA-PSS.
    virtual Bytes CmsSign(const JexCrypt2Lib::X509Certificate& signer, const Bytes& content, int padding);
    virtual Bytes Encrypt(const Bytes& data, int padding, const std::string& hashAlg);
    virtual Bytes Encrypt(const std::string& text, int padding, const std::string& hashAlg);
    virtual Bytes Encrypt(const unsigned char* data, std::size_t length, int padding, const std::string& hashAlg) = 0;
    virtual Bytes Decrypt(const Bytes& data, int padding, const std::string& hashAlg);
    virtual Bytes Decrypt(const unsigned char* data, std::size_t length, int padding, const std::string& hashAlg) = 0;
    virtual ossl::EvpPkeyPtr GetPublicEVP_PKEY() = 0;
    // The concrete classes ask the user first (224 when refused).
    virtual ossl::EvpPkeyPtr GetPrivateEVP_PKEY() = 0;
    // DER RSAPrivateKey or ECPrivateKey.
    virtual Bytes ExportPrivateKeyDER();
    // PEM of ExportPrivateKeyDER; empty for a key of no known algorithm.
    virtual std::string ExportPrivateKeyPEM();
    // SHA-1 of the public key's subjectPublicKey bits; empty without one.
    virtual Bytes GetPublicKeyId();
    // A crypto-library key that signs through this key (the signing bridge).
    // Clones of one kept key, built again when GetPublicEVP_PKEY answers
    // another public half (the store's key was replaced).
    virtual std::unique_ptr<JexCrypt2Lib::CryptKey> CreateCryptKey();
    // False when the store's key is no longer the one whose public half
    // `pub` is (GetPublicEVP_PKEY's answer before a signature): a signature
    // made meanwhile may be the new key's. True where the store never tells.
    virtual bool StillSignsAs(const EVP_PKEY* pub);
    virtual void GetAttributeSmartCardInfo(std::string& oid, Bytes& value) = 0;
    virtual void GetAttribute_eOPCardKOVData(std::string& oid, Bytes& value);
    // DER of the certificate beside the key (220 when there is none).
    virtual Bytes GetCorrespondingCert() = 0;
    virtual bool HasCorrespondingCert();
    virtual void ImportCertificate(const Bytes& certDer);
    virtual void DeleteCorrespondingCert() = 0;
    virtual void ImportRequest(const std::string& request) = 0;
    virtual std::string ExportRequest();
    virtual void DeleteRequest();
    virtual std::wstring GetProviderName();
    virtual int GetProviderTypeCode();
    virtual void SetAsDefaultContainer();
    virtual bool ExportPublicKeyBlob(Bytes& blob);
    virtual void ImportCertificateImpl(const Bytes& certDer) = 0;

    // ---- plain operations ----
    bool MatchesNameAndFlags(const std::wstring& name, unsigned flags);
    bool MatchesKeyFlags(unsigned asked);
    // The smart-card-info request attribute from the card's key-origin proof
    // (212 on any failure).
    static void MakeSmartCardInfoAttribute(const Bytes& proof, std::string& oid, Bytes& value);
    // Writes ExportPrivateKeyPEM to a file only the user can read (0600,
    // written aside and renamed into place). The key text is never logged.
    void ExportPrivateKeyPEMToFile(const std::string& path);

    const std::wstring& GetFullName() const { return m_fullName; }
    const std::wstring& GetReaderName() const { return m_readerName; }
    IProvider* GetProvider() const { return m_provider; }

    // The Czech eID card's module and its export.
    static constexpr const char* kEopModuleName = "md_eop2v1_cze.dll";
    static constexpr const char* kEopKovExport = "CardGetKOVData";

protected:
    IProvider* m_provider = nullptr;  // not owned; may be null
    unsigned m_keyFlags = 0;
    int m_keySize = 0;
    std::wstring m_fullName;
    std::wstring m_providerName;
    std::int16_t m_providerTypeCode = 0;
    int m_algorithm = AlgNone;
    int m_hasCertificate = -1;  // -1 not yet asked, 0 no, 1 yes
    Bytes m_certificate;
    std::wstring m_readerName;

private:
    // A clone of the kept bridge key, built again for another public half.
    std::unique_ptr<JexCrypt2Lib::CryptKey> BridgeKey(ossl::EvpPkeyPtr pkey);

    // The kept bridge key and the public half it was built from (its
    // reference keeps the address from being reused).
    std::mutex m_bridgeMutex;
    std::unique_ptr<JexCrypt2Lib::CryptKey> m_bridge;
    ossl::EvpPkeyPtr m_bridgeSource;
};

using IPrivateKeyPtr = std::shared_ptr<IPrivateKey>;

// The signature of the Czech eID module's export: public key blob in, the
// value out (asked first with no buffer for its length); 0 on success.
using CardGetKOVDataFn = std::uint32_t (*)(const unsigned char* blob, std::uint32_t blobLength, unsigned char* out,
                                           std::uint32_t outLength, std::uint32_t* written, std::uint32_t flags);

}  // namespace DuzERA2Lib
