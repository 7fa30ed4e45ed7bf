// The library's private key over an open CNG key handle: cached name,
// length and algorithm, key flags from the key's usage, signatures
// (PKCS#1, PSS, ECDSA), encryption, public and private export through CNG
// blobs, the certificate beside the key on the card, deletion and clones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/src/Provider/Windows/PrivateKeyWin.h"
#include "platform/win_ncrypt.h"

namespace DuzERA2Lib {

class PrivateKeyCNG : public PrivateKeyWin {
public:
    // Takes the handle over; no provider yet, algorithm unknown.
    PrivateKeyCNG(win::NCRYPT_KEY_HANDLE key, const std::wstring& name);
    ~PrivateKeyCNG() override;

    void SetParentWindow(win::HWND window) { m_parentWindow = window; }
    win::NCRYPT_KEY_HANDLE GetHandle() const { return m_key; }

    void DeleteKey() override;
    std::unique_ptr<IPrivateKey> Clone() override;
    std::wstring GetName() override;
    unsigned GetKeyFlags() override;
    unsigned GetKeySpec() override;
    bool IsESignKey() override;
    int GetKeySize() override;
    int GetAlgorithm() override;
    void SignData(const std::string& hashAlg, int padding, const Bytes& digest, Bytes& signature) override;
    using IPrivateKey::Decrypt;
    using IPrivateKey::Encrypt;
    Bytes Encrypt(const unsigned char* data, std::size_t length, int padding, const std::string& hashAlg) override;
    Bytes Decrypt(const unsigned char* data, std::size_t length, int padding, const std::string& hashAlg) override;
    ossl::EvpPkeyPtr GetPublicEVP_PKEY() override;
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

    // A public key blob can be exported (the card KSP's validity test).
    bool CheckKeyIsValid();
    // Parts of a "RSA1"/"RSA3" blob in the order n, e, d, p, q, dp, dq, qi
    // (the private ones empty for "RSA1"); 215 for another magic or a blob
    // shorter than its header announces.
    static std::vector<Bytes> ParseKeyBlobStructure(const Bytes& blob);
    // The CNG hash identifier ("SHA256") of a library hash name ("Sha256");
    // 101 for any name outside SHA1, SHA256, SHA384, SHA512, MD4, MD5.
    static std::wstring HashAlgorithmName(const std::string& hashName);
    // Library key flags of an NCRYPT_ALLOW_* usage mask.
    static unsigned KeyFlagsFromUsage(win::DWORD usage);

private:
    void GetProperty(const std::wstring& name, win::BYTE* buffer, win::DWORD* count, win::DWORD flags);
    std::wstring GetStringProperty(const std::wstring& name, win::DWORD flags);
    win::DWORD GetDwordProperty(const std::wstring& name, win::DWORD flags);
    bool ExportKey(Bytes& out, const std::wstring& blobType);
    ossl::EvpPkeyPtr GetPublicRSAKey(const Bytes& blob);
    ossl::EvpPkeyPtr GetPublicECCKey(const Bytes& blob);
    ossl::EvpPkeyPtr GetPrivateRSAKey();
    ossl::EvpPkeyPtr GetPrivateECCKey();
    IProviderWin& Owner();
    using CryptCall = decltype(&win::NCryptEncrypt);
    Bytes RsaCrypt(CryptCall call, const unsigned char* data, std::size_t length, int padding,
                   const std::string& hashAlg, const wchar_t* failure);

    win::NCRYPT_KEY_HANDLE m_key = 0;
    win::HWND m_parentWindow = nullptr;
};

}  // namespace DuzERA2Lib
