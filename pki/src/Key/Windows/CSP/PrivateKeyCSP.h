// A key held by a CryptoAPI CSP: signs finished digests (PKCS#1 v1.5 only),
// encrypts and decrypts with RSA, exports its public key and, after the
// user's consent, its private key, and keeps the certificate and the
// pending request beside the key. On the maker's CSP the request and the
// key-origin proof are key parameters; elsewhere the owning provider serves
// them (through the store card's minidriver, or not at all).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pki/src/Provider/Windows/PrivateKeyWin.h"
#include "platform/win_advapi32.h"

namespace DuzERA2Lib {

class CryptContext;

class PrivateKeyCSP : public PrivateKeyWin {
public:
    // The RSA numbers of a CryptoAPI key blob, big-endian.
    struct KeyBlob {
        Bytes n, e, d, p, q, dmp1, dmq1, iqmp;
        bool hasPrivate = false;
    };

    PrivateKeyCSP(win::HCRYPTKEY key, const std::wstring& name, win::DWORD keySpec);
    ~PrivateKeyCSP() override;

    void DeleteKey() override;
    std::unique_ptr<IPrivateKey> Clone() override;
    std::wstring GetName() override;
    unsigned GetKeySpec() override;
    bool IsESignKey() override;
    int GetKeySize() override;
    void SignData(const std::string& hashAlg, int padding, const Bytes& digest, Bytes& signature) override;
    using IPrivateKey::Decrypt;
    using IPrivateKey::Encrypt;
    Bytes Encrypt(const unsigned char* data, std::size_t length, int padding, const std::string& hashAlg) override;
    Bytes Decrypt(const unsigned char* data, std::size_t length, int padding, const std::string& hashAlg) override;
    ossl::EvpPkeyPtr GetPublicEVP_PKEY() override;
    bool StillSignsAs(const EVP_PKEY* pub) override;
    ossl::EvpPkeyPtr GetPrivateEVP_PKEY() override;
    void GetAttributeSmartCardInfo(std::string& oid, Bytes& value) override;
    Bytes GetCorrespondingCert() override;
    bool HasCorrespondingCert() override;
    void DeleteCorrespondingCert() override;
    void ImportRequest(const std::string& request) override;
    std::string ExportRequest() override;
    void DeleteRequest() override;
    void SetAsDefaultContainer() override;
    bool ExportPublicKeyBlob(Bytes& blob) override;
    void ImportCertificateImpl(const Bytes& certDer) override;

    // The context the key was made in; shared with clones, released with
    // the last of them.
    void SetContext(std::shared_ptr<CryptContext> context) { m_context = std::move(context); }
    void SetWindowsProvType(win::DWORD type) { m_winProvType = type; }
    win::DWORD GetWindowsProvType() const { return m_winProvType; }
    // The extra value given to the provider's generation (its parent window).
    void SetExtra(void* extra) { m_extra = extra; }
    void* GetExtra() const { return m_extra; }
    win::DWORD GetWindowsKeySpec() const { return m_keySpec; }
    win::HCRYPTKEY GetKeyHandle() const { return m_key; }

    // Padding to use for encryption on this provider (210 when refused).
    int CheckPadding(int padding, const std::string& hashAlg);
    bool ExportKey(Bytes& blob, win::DWORD blobType);
    // Every announced length is checked against the blob (215).
    static KeyBlob ParseKeyBlobStructure(const Bytes& blob);

private:
    class HashObject;
    std::unique_ptr<HashObject> CreateHashObject(const std::string& hashAlg, const Bytes& digest);
    win::HCRYPTPROV ContextHandle() const;
    bool IsMakerCsp() const;
    // A KP_SIGNING_* parameter of the key handle; false where the provider
    // does not answer it or SignData signs with another key spec.
    bool ReadSigningKey(win::DWORD param, Bytes& out) const;

    win::DWORD m_keySpec;
    win::HCRYPTKEY m_key;
    std::shared_ptr<CryptContext> m_context;
    void* m_extra = nullptr;
    win::DWORD m_winProvType = 0;
    // The public half of the key that signs, with the provider's serial of
    // that key (0 where the provider does not tell); guarded by the mutex.
    std::mutex m_publicMutex;
    ossl::EvpPkeyPtr m_publicKey;
    std::uint64_t m_publicSerial = 0;
};

}  // namespace DuzERA2Lib
