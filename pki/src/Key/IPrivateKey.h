// The PKI library's private key: a key that lives in a provider or on a
// card and signs a precomputed digest on request.
//
// This holds what the provider base, its key cache and the signing bridge
// use: identity, key flags and their matching rules, signing. The rest of the
// key base (CMS signing, export, certificate import) joins it later.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace DuzERA2Lib {

class IProvider;

class IPrivateKey {
public:
    enum Algorithm : int { AlgNone = 0, AlgRSA = 1, AlgECC = 2 };

    IPrivateKey(IProvider* provider, const std::wstring& name, int algorithm)
        : m_provider(provider), m_name(name), m_algorithm(algorithm)
    {
    }
    virtual ~IPrivateKey() = default;
    IPrivateKey(const IPrivateKey&) = delete;
    IPrivateKey& operator=(const IPrivateKey&) = delete;

    // The container part of the key's name.
    virtual const std::wstring& GetName() const { return m_name; }
    IProvider* GetProvider() const { return m_provider; }

    virtual unsigned GetKeyFlags() { return m_keyFlags; }
    // Derived from the key spec (signature or exchange) the provider stored.
    virtual unsigned GetKeySpec() { return GetKeyFlags(); }
    // 0x4 (e-sign) is stored as a signature key (0x1).
    virtual void SetKeyFlags(unsigned flags) { m_keyFlags = (flags & 0x4) ? ((flags & ~0x4u) | 0x1u) : flags; }
    bool MatchesKeyFlags(unsigned asked)
    {
        constexpr unsigned kKinds = 0x1 | 0x2 | 0x4 | 0x8 | 0x10;
        const unsigned flags = GetKeyFlags();
        if ((asked & flags & kKinds) != 0 || asked == flags)
            return true;
        const unsigned spec = GetKeySpec();
        return (asked & spec & kKinds) != 0 || asked == spec;
    }
    virtual bool MatchesNameAndFlags(const std::wstring& name, unsigned flags)
    {
        return name == GetName() && MatchesKeyFlags(flags);
    }

    int GetAlgorithm() const { return m_algorithm; }
    virtual int GetKeySize() = 0;
    virtual bool IsESignKey() = 0;
    // SHA-1 of the public key's subjectPublicKey bits.
    virtual std::vector<unsigned char> GetPublicKeyId() = 0;
    // DER of the certificate beside the key; raises when there is none.
    virtual std::vector<unsigned char> GetCorrespondingCert() = 0;

    // Signs a digest. hashAlg: "Sha1", "Sha256", ... (empty for ECDSA);
    // padding 1 PKCS#1 v1.5, 6 RSASSA-PSS (salt = digest length), -1 ECDSA,
    // whose answer is r || s with halves of equal length.
    virtual void SignData(const std::string& hashAlg, int padding, const std::vector<unsigned char>& digest,
                          std::vector<unsigned char>& signature) = 0;

protected:
    IProvider* m_provider;  // not owned
    std::wstring m_name;
    int m_algorithm;
    unsigned m_keyFlags = 0;
};

using IPrivateKeyPtr = std::shared_ptr<IPrivateKey>;

}  // namespace DuzERA2Lib
