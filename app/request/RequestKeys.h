#pragma once
// The key provider, its keys and the PKCS#10 builder as request creation and
// storing use them: the provider of the request's CSP with its card, new and
// existing keys, the request attributes a card key proves itself with, the
// signed request, the pending request handed to the key, and the deletion of
// a key made for a request that failed. One seam, so the workflow runs
// against fakes with injected faults in tests and against the PKI library's
// providers in the program. Every failure of the library leaves as
// KeyProviderError (number and full text), with the thread's last error set
// to the library's system error when it gave one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/request/KeyProviderAccess.h"

class IRequestKey {
public:
    virtual ~IRequestKey() = default;
    // The container name as the key reports it.
    virtual std::wstring GetName() = 0;
    // The card's proof of where the key was made, as a request attribute.
    virtual void GetAttributeSmartCardInfo(std::string& oid, std::vector<unsigned char>& der) = 0;
    // The Czech eID card's key data, as a request attribute.
    virtual void GetAttribute_eOPCardKOVData(std::string& oid, std::vector<unsigned char>& der) = 0;
    virtual void DeleteKey() = 0;
    // Keeps the request text (ANSI bytes) with the key as its pending request.
    virtual void ImportRequest(const std::string& request) = 0;
};
using RequestKeyPtr = std::shared_ptr<IRequestKey>;

// One PKCS#10 request being filled (the library's RequestPkcs10).
class IRequestBuilder {
public:
    virtual ~IRequestBuilder() = default;
    // bits: the first byte of the keyUsage bit string.
    virtual void SetKeyUsage(std::uint32_t bits, int critical) = 0;
    virtual void AddExtKeyUsage(const std::string& oid, int critical) = 0;
    // tag: the ASN.1 string tag of the value.
    virtual void AddSubjectItem(const std::string& oid, const std::wstring& value, int tag) = 0;
    // type: the GeneralName choice.
    virtual void AddSubjectAltName(int type, const std::wstring& value, int critical) = 0;
    virtual void AddSubjectAltNameOtherName(const std::string& oid, const std::wstring& value, int tag,
                                            int critical) = 0;
    virtual void AddAttribute(const std::string& oid, const std::vector<unsigned char>& der) = 0;
    // The DER request signed with the key, hashOid the digest's OID text;
    // keyId gets the subject key identifier. For keys of a Windows provider
    // the library also records the request in the user's "REQUEST" store.
    virtual std::vector<unsigned char> Create(const RequestKeyPtr& key, const std::string& hashOid,
                                              std::string& keyId, int padding) = 0;
    virtual void Reset() = 0;
};

class IRequestKeyProviders {
public:
    virtual ~IRequestKeyProviders() = default;

    // The current provider (the frame's m_pProvider): kept when it already
    // is the provider of that name, else fetched by name; false (and none
    // kept) when there is none.
    virtual bool UseProvider(const std::wstring& cspName) = 0;
    virtual bool HasProvider() const = 0;
    // The operations below work on the current provider.
    // 0 CryptoAPI PROV_RSA_FULL, 1 CryptoAPI PROV_RSA_AES, 2 CNG; -1 without one.
    virtual int ProviderTypeCode() = 0;
    virtual void InvalidateCache() = 0;
    virtual bool HasCurrentCard() = 0;
    // The card chooser over the readers the filter names; the chosen card
    // becomes the current one (224 when the user cancelled).
    virtual void ChooseCard(const std::wstring& readerFilter) = 0;
    // The number of the card in the reader (empty: the current card's).
    virtual std::wstring GetCardNumber(const std::wstring& reader) = 0;
    // The current card's type name; empty without a card.
    virtual std::wstring GetCurrentCardName() = 0;
    // Null when the provider has no such key.
    virtual RequestKeyPtr OpenKey(const std::wstring& name, unsigned libraryFlags) = 0;
    virtual RequestKeyPtr GenerateKeyRSA(int bits, const std::wstring& name, unsigned libraryFlags) = 0;
    virtual std::unique_ptr<IRequestBuilder> NewRequestBuilder() = 0;

    // The card question of the key-provider glue (SelectProviderCard).
    virtual bool SelectProviderCard(const std::wstring& cspName, const std::wstring& readerFilter, int* cancelled,
                                    bool useChooser) = 0;
};

// The PKI library's providers.
std::unique_ptr<IRequestKeyProviders> MakeRequestKeyProviders();
