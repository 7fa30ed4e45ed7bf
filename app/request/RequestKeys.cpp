// Request creation's and storing's view of the PKI library's providers,
// keys and request builder.

#include "app/request/RequestKeys.h"

#include "app/request/KeyProviderGlue.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/RequestPkcs10.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "platform/win_error.h"

namespace {

// The library's exception leaves as the seam's own; its system error becomes
// the thread's last error, which the error boxes show.
template <class Fn>
auto Call(Fn&& fn) -> decltype(fn())
{
    // Every library call in this file runs through here. Callers therefore see the library's
    // failures only as KeyProviderError; any other exception type passes through unchanged.
    try {
        return fn();
    } catch (const DuzERA2Lib::DuzERA2Exception& e) {
        // A system error of zero means the library gave none, and the thread's last error is then
        // left as it was.
        if (e.GetSystemError() != 0)
            win::SetLastError(e.GetSystemError());
        // The number and the full description carry over unchanged, so a caller can still test for
        // 224, a declined action, on the seam's exception.
        throw KeyProviderError(e.GetErrorNumber(), e.GetFullDescription());
    }
}

// Owns the library's key pointer. LibraryBuilder::Create gets it back through Key() after a
// dynamic_cast, so only keys made by Wrap can sign a request.
class LibraryKey final : public IRequestKey {
public:
    explicit LibraryKey(DuzERA2Lib::IPrivateKeyPtr key) : m_key(std::move(key)) { }

    std::wstring GetName() override
    {
        return Call([&] { return m_key->GetName(); });
    }
    void GetAttributeSmartCardInfo(std::string& oid, std::vector<unsigned char>& der) override
    {
        Call([&] { m_key->GetAttributeSmartCardInfo(oid, der); });
    }
    void GetAttribute_eOPCardKOVData(std::string& oid, std::vector<unsigned char>& der) override
    {
        Call([&] { m_key->GetAttribute_eOPCardKOVData(oid, der); });
    }
    void DeleteKey() override
    {
        // A key whose provider is null is deleted without touching any cache.
        Call([&] {
            // The provider's cache must not hand the deleted key out again.
            if (DuzERA2Lib::IProvider* provider = m_key->GetProvider())
                provider->RemoveKeyFromCache(m_key.get());
            m_key->DeleteKey();
        });
    }
    void ImportRequest(const std::string& request) override
    {
        Call([&] { m_key->ImportRequest(request); });
    }

    const DuzERA2Lib::IPrivateKeyPtr& Key() const { return m_key; }

private:
    DuzERA2Lib::IPrivateKeyPtr m_key;
};

class LibraryBuilder final : public IRequestBuilder {
public:
    void SetKeyUsage(std::uint32_t bits, int critical) override
    {
        Call([&] { m_request.SetKeyUsage(bits, critical); });
    }
    void AddExtKeyUsage(const std::string& oid, int critical) override
    {
        Call([&] { m_request.AddExtKeyUsage(oid, critical); });
    }
    void AddSubjectItem(const std::string& oid, const std::wstring& value, int tag) override
    {
        Call([&] { m_request.AddSubjectItem(oid, value, tag); });
    }
    void AddSubjectAltName(int type, const std::wstring& value, int critical) override
    {
        Call([&] { m_request.AddSubjectAltName(type, value, critical); });
    }
    void AddSubjectAltNameOtherName(const std::string& oid, const std::wstring& value, int tag, int critical) override
    {
        Call([&] { m_request.AddSubjectAltNameOtherName(oid, value, tag, critical); });
    }
    void AddAttribute(const std::string& oid, const std::vector<unsigned char>& der) override
    {
        Call([&] { m_request.AddAttribute(oid, der); });
    }
    std::vector<unsigned char> Create(const RequestKeyPtr& key, const std::string& hashOid, std::string& keyId,
                                      int padding) override
    {
        // The seam's key type is opaque to callers. Any IRequestKey not made by Wrap, such as a
        // test fake, stops here with error 102 before it reaches the library.
        auto* libraryKey = dynamic_cast<LibraryKey*>(key.get());
        if (!libraryKey)
            throw KeyProviderError(102, L"The key is not one of the library's.");
        // keyId goes in by address, so the library writes the subject key identifier straight into
        // the caller's string.
        return Call([&] { return m_request.Create(libraryKey->Key(), hashOid, &keyId, padding); });
    }
    void Reset() override
    {
        Call([&] { m_request.Reset(); });
    }

private:
    // One library request per builder, reused after Reset.
    DuzERA2Lib::RequestPkcs10 m_request;
};

// A null library pointer stays null, so OpenKey and GenerateKeyRSA return null for a missing key
// rather than an empty wrapper.
RequestKeyPtr Wrap(DuzERA2Lib::IPrivateKeyPtr key)
{
    return key ? std::make_shared<LibraryKey>(std::move(key)) : nullptr;
}

class LibraryRequestKeyProviders final : public IRequestKeyProviders {
public:
    bool UseProvider(const std::wstring& cspName) override
    {
        // With the same name, the held provider is kept as it is, together with its current card,
        // and no lookup happens.
        if (m_provider && m_provider->GetProviderName() == cspName)
            return true;
        // A lookup that finds nothing replaces the previous provider with null. If the library
        // throws instead, the assignment never runs and the old provider stays held.
        m_provider = Call([&] { return DuzERA2Lib::ProviderManager::Instance().GetProvider(cspName); });
        return m_provider != nullptr;
    }
    bool HasProvider() const override { return m_provider != nullptr; }
    // -1 when no provider is held; otherwise the library's code (0, 1 or 2, as the interface lists
    // them).
    int ProviderTypeCode() override { return m_provider ? m_provider->GetProviderTypeCode() : -1; }
    void InvalidateCache() override
    {
        if (m_provider)
            Call([&] { m_provider->InvalidateCache(); });
    }
    bool HasCurrentCard() override { return m_provider && m_provider->GetCurrentCard() != nullptr; }
    void ChooseCard(const std::wstring& readerFilter) override
    {
        // GetCard runs the chooser, and its result becomes the current card in the same call. A
        // cancel leaves through Call as KeyProviderError 224.
        if (m_provider)
            Call([&] { m_provider->SetCard(m_provider->GetCard(readerFilter)); });
    }
    std::wstring GetCardNumber(const std::wstring& reader) override
    {
        // Without a provider the result is empty text, the same as for a card that reports no
        // number.
        return m_provider ? Call([&] { return m_provider->GetCardNumber(reader); }) : std::wstring();
    }
    std::wstring GetCurrentCardName() override
    {
        const DuzERA2Lib::CardIdentifier* card = m_provider ? m_provider->GetCurrentCard() : nullptr;
        return card ? card->GetCardName() : std::wstring();
    }
    RequestKeyPtr OpenKey(const std::wstring& name, unsigned libraryFlags) override
    {
        if (!m_provider)
            return nullptr;
        // Call converts the library's failures, and Wrap turns a missing key into null.
        return Wrap(Call([&] { return m_provider->OpenKey(name, libraryFlags); }));
    }
    RequestKeyPtr GenerateKeyRSA(int bits, const std::wstring& name, unsigned libraryFlags) override
    {
        if (!m_provider)
            return nullptr;
        return Wrap(Call([&] { return m_provider->GenerateKeyRSA(bits, name, libraryFlags, nullptr); }));
    }
    std::unique_ptr<IRequestBuilder> NewRequestBuilder() override
    {
        // Even the construction of RequestPkcs10 runs inside Call, so an exception from its
        // constructor also becomes KeyProviderError.
        return Call([] { return std::make_unique<LibraryBuilder>(); });
    }
    bool SelectProviderCard(const std::wstring& cspName, const std::wstring& readerFilter, int* cancelled,
                            bool useChooser) override
    {
        // The global qualifier reaches the glue's free function; without it the call would recurse
        // into this member.
        return ::SelectProviderCard(cspName, readerFilter, cancelled, useChooser);
    }

private:
    // Not owned: it comes from the ProviderManager singleton and is never deleted here.
    DuzERA2Lib::IProvider* m_provider = nullptr;
};

}  // namespace

// Each call gives a fresh holder with no provider. Until UseProvider succeeds, the provider-bound
// operations return only their empty defaults.
std::unique_ptr<IRequestKeyProviders> MakeRequestKeyProviders()
{
    return std::make_unique<LibraryRequestKeyProviders>();
}
