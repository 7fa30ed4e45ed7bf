/*
 * Implements the shared behaviour of all key providers on top of the virtual slots each provider
 * fills in. Fronts first make sure a card is selected (EnsureCard), then answer from the key cache
 * when they can and fill it from the store when they cannot. Key generation and import catch the
 * "card full" error (229), run the old-object clean-up once and retry once, unless the key is an
 * ESign key on an ESign card. The current card is a raw pointer that may point at the card this
 * object owns.
 */
#include "pki/src/Provider/IProvider.h"

#include <algorithm>

#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "jexstd/JexException.h"
#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "pki/src/internal/Owners.h"

namespace DuzERA2Lib {

namespace {

// GetFullDescription writes into the buffer it is given and returns it, so the local serves only
// as that buffer.
std::wstring Describe(const jexstd::JexException& e)
{
    std::wstring text;
    return e.GetFullDescription(text);
}

// The error code that the generate and import fronts answer with a clean-up and one retry.
constexpr int kCardFull = 229;
constexpr int kNotSupported = 210;

}  // namespace

// ---- key cache ----

void IProvider::KeyCache::Add(const IPrivateKeyPtr& key)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::KeyCache::Add");
    // Null keys are ignored, and a key whose name and flags already match a cached key is not
    // added, so the first key cached for a name and flags pair is the one later lookups return.
    if (!key)
        return;
    Log::Debug() << "First look if key is already in cache.";
    const std::wstring name = key->GetName();
    const unsigned flags = key->GetKeyFlags();
    if (!FindKey(name, flags)) {
        Log::Debug() << "Adding key '" << name << "' with keyFlags: " << flags << " to key cache.";
        m_keys.push_back(key);
    }
}

IPrivateKeyPtr IProvider::KeyCache::FindKey(const std::wstring& name, unsigned flags) const
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::KeyCache::FindKey");
    IPrivateKeyPtr found;
    for (const IPrivateKeyPtr& key : m_keys) {
        // A cached key that throws while being matched is logged and skipped, so one broken key
        // does not stop the search for the others.
        try {
            if (key->MatchesNameAndFlags(name, flags)) {
                found = key;
                break;
            }
        } catch (const jexstd::JexException& e) {
            Log::Warning() << "Some problem occured with one of the key in cache." << Describe(e);
        }
    }
    Log::Debug() << "Key: '" << name << "' with flags: " << flags << (found ? " FOUND" : " NOT FOUND") << " in cache.";
    return found;
}

void IProvider::KeyCache::RemoveKey(const IPrivateKey* key)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::KeyCache::RemoveKey");
    if (!key)
        return;
    const auto before = m_keys.size();
    // Keys are matched by object identity, not by name; every entry sharing that object is
    // removed, and an unknown pointer removes nothing.
    m_keys.erase(
        std::remove_if(m_keys.begin(), m_keys.end(), [key](const IPrivateKeyPtr& k) { return k.get() == key; }),
        m_keys.end());
    Log::Debug() << "Deleted " << (before - m_keys.size()) << " keys from cache.";
}

void IProvider::KeyCache::Assign(KeyList keys)
{
    // Null entries are dropped first. An empty list leaves the cache not loaded, so the next
    // LoadKeyCacheIfEmpty queries the store again instead of trusting an empty cache.
    keys.erase(std::remove(keys.begin(), keys.end(), nullptr), keys.end());
    Clear();
    Log::Debug() << "Assigning " << keys.size() << " keys to cache.";
    m_keys = std::move(keys);
    m_loaded = !m_keys.empty();
    Log::Debug() << "After assign key cache has " << m_keys.size() << " keys and is considered "
                 << (m_loaded ? "LOADED!" : "NOT LOADED!");
}

void IProvider::KeyCache::Clear()
{
    if (!m_keys.empty())
        Log::Debug() << "Erasing key cache. Cache is considered NOT LOADED!";
    m_keys.clear();
    m_loaded = false;
}

// ---- identity and card ----

IProvider::IProvider(int typeCode, const std::wstring& name) : m_typeCode(typeCode), m_name(name)
{
}

IProvider::~IProvider() = default;

bool IProvider::IsAlgorithmSupported(const std::string& oid)
{
    // Each call fetches all three lists from the provider anew and compares OID text exactly.
    for (auto list : {GetKeyExchangeAlgorithms(), GetHashAlgorithms(), GetSignatureAlgorithms()})
        for (const AlgorithmRecord& r : list)
            if (r.oid == oid)
                return true;
    return false;
}

void IProvider::SetReaderName(const std::wstring& reader)
{
    try {
        // An empty reader name deselects the card; a reader with no card found leaves the current
        // card unchanged.
        if (reader.empty()) {
            ResetCard();
            return;
        }
        std::unique_ptr<CardIdentifier> card = GetCard(reader);
        if (card) {
            // The raw pointer is set before ownership moves: replacing m_ownedCard destroys the
            // previous card, so the current-card pointer must already point at the new one.
            SetCardRaw(card.get());
            m_ownedCard = std::move(card);
        }
    } catch (const jexstd::JexException& e) {
        Log::Warning() << Describe(e);
    } catch (...) {
        Log::Warning() << "Unspecified error occured in SetReaderName, probably when trying to GetCard!";
    }
}

void IProvider::SetCardRaw(CardIdentifier* card)
{
    if (card)
        m_currentCard = card;
}

void IProvider::ResetCard()
{
    m_ownedCard.reset();
    m_currentCard = nullptr;
}

std::unique_ptr<CardIdentifier> IProvider::GetCard(const std::wstring& readerFilter)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::GetCard");
    CardList cards = GetCards(readerFilter);
    Log::Debug() << "Found cards: " << cards.size();
    if (cards.empty())
        return nullptr;
    if (cards.size() == 1)
        return std::move(cards.front());
    // With several cards inserted the user picks one; cancelling raises 224 rather than returning
    // null, so callers can tell it from an empty reader.
    std::unique_ptr<CardIdentifier> chosen = DuzERA2_GUI::CreateChooseCardDialog(cards);
    if (!chosen)
        RaiseDuzERA2Exception(224, L"SmartCardReader selection canceled.");
    return chosen;
}

void IProvider::SetCard(std::unique_ptr<CardIdentifier> card)
{
    if (!card)
        return;
    SetCardRaw(card.get());
    m_ownedCard = std::move(card);
}

void IProvider::EnsureCard()
{
    // A selected card that is still valid is kept; otherwise any reader is searched. If none holds
    // a card, the previous pointer, possibly null, stays.
    if (m_currentCard && m_currentCard->IsValid())
        return;
    std::unique_ptr<CardIdentifier> card = GetCard(std::wstring());
    if (card) {
        SetCardRaw(card.get());
        m_ownedCard = std::move(card);
    }
}

std::wstring IProvider::GetCurrentReaderName() const
{
    return m_currentCard ? m_currentCard->GetReaderName() : std::wstring();
}

std::wstring IProvider::GetCardNumber(const std::wstring& reader)
{
    if (!reader.empty())
        return GetCardNumberImpl(reader);
    EnsureCard();
    return GetCardNumberImpl(GetCurrentReaderName());
}

// ---- base behaviours of the virtual slots ----

IPrivateKeyPtr IProvider::GenerateKeyRSA(unsigned, int, const std::wstring&, unsigned, ParentWindow)
{
    // Base slots raise 101; a provider that can generate keys overrides them.
    RaiseDuzERA2Exception(101, L"Calling wrong of GenerateKeyRSA.");
}

IPrivateKeyPtr IProvider::GenerateKeyECC(unsigned, const std::string&, const std::wstring&, unsigned, ParentWindow)
{
    RaiseDuzERA2Exception(101, L"Calling wrong of GenerateKeyECC.");
}

void IProvider::SetAsDefaultContainer(const std::wstring&)
{
    RaiseDuzERA2Exception(kNotSupported, L"Set key container as default is not supported for this provider!");
}

std::wstring IProvider::GetDefaultContainer()
{
    RaiseDuzERA2Exception(kNotSupported, L"Get default key container is not supported for this provider!");
}

void IProvider::MinidriverSetReaderIntegratedPinCache(bool)
{
    RaiseDuzERA2Exception(kNotSupported,
                          L"Set reader integrated pin is not supported for provider: '" + m_name + L"'!");
}

std::unique_ptr<ICertStore> IProvider::GetUserCertStore()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::GetUserCertStore");
    // Reads the store directly, bypassing the key cache; each certificate carries its own clone of
    // the key, partner certificates carry no key.
    KeyList keys = GetAllKeysImpl();
    auto store = std::make_unique<CertStoreMemory>(this);
    for (const IPrivateKeyPtr& key : keys) {
        if (!key)
            continue;
        // A key without a certificate (a pending request) has no place here;
        // it must not hide the certificates of the other keys.
        if (!key->HasCorrespondingCert()) {
            Log::Debug() << "Key '" << key->GetName() << "' has no certificate; skipped.";
            continue;
        }
        const std::vector<unsigned char> der = key->GetCorrespondingCert();
        store->Add(std::make_unique<CertificateMemory>(
            JexCrypt2Lib::X509Certificate(der.data(), static_cast<int>(der.size())), key->Clone()));
    }
    for (const auto& partner : GetPartnerCertificates())
        if (partner)
            store->Add(std::make_unique<CertificateMemory>(partner->GetX509Certificate(), nullptr));
    return store;
}

bool IProvider::IsCzechEID()
{
    // An exact, case-sensitive match of the provider name.
    return m_name == L"Czech eID v2.1 PKCS#11 library";
}

bool IProvider::IsCzechEIDWithCard()
{
    return IsCzechEID() && m_currentCard && m_currentCard->IsEOP();
}

// ---- key cache fronts ----

void IProvider::LoadKeyCacheIfEmpty()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::LoadKeyCacheIfEmpty");
    if (m_cache.IsLoaded()) {
        Log::Debug() << "Returning keys from cache.";
        return;
    }
    Log::Debug() << "Key cache is empty, loading keys from provider.";
    // Assign marks the cache loaded only if the store returned at least one key.
    m_cache.Assign(GetAllKeysImpl());
}

void IProvider::InvalidateCache()
{
    m_cache.Clear();
    // Also drops the provider's own card data, so the next front reads the card again.
    InvalidateCardData();
}

void IProvider::RemoveKeyFromCache(const IPrivateKey* key)
{
    m_cache.RemoveKey(key);
}

KeyList IProvider::GetKeys()
{
    EnsureCard();
    LoadKeyCacheIfEmpty();
    // The caller receives a copy of the list; later cache changes do not alter it.
    return m_cache.Keys();
}

IPrivateKeyPtr IProvider::OpenKey(const std::wstring& name, unsigned flags)
{
    EnsureCard();
    Log::Debug() << "Opening key: '" << name << "' with keyFlags: " << flags;
    // A cache hit returns without asking the provider; only a miss calls the provider's GetKey
    // with the flags converted to a key spec.
    if (IPrivateKeyPtr cached = m_cache.FindKey(name, flags))
        return cached;
    Log::Debug() << "Key not found in cache, now trying to find in provider.";
    IPrivateKeyPtr key = GetKey(name, ConvertKeyFlagsToKeySpec(flags));
    if (!key)
        return nullptr;
    // The flags the caller asked with are stored on the key before caching, so a later FindKey
    // with the same name and flags finds it.
    key->SetKeyFlags(flags);
    key->GetKeyFlags();
    m_cache.Add(key);
    return key;
}

IPrivateKeyPtr IProvider::GetKey(const std::wstring& name)
{
    // Flags 0x2 are tried before 0x1; a null from the first attempt falls through, but an
    // exception does not.
    if (IPrivateKeyPtr key = OpenKey(name, 0x2))
        return key;
    return OpenKey(name, 0x1);
}

KeyList IProvider::GetKeysByName(const std::wstring& name)
{
    EnsureCard();
    KeyList result;
    for (unsigned flags : {0x1u, 0x2u}) {
        try {
            // Both flag values are tried; an exception from one is logged so the other is still
            // attempted.
            IPrivateKeyPtr key = OpenKey(name, flags);
            if (!key)
                continue;
            // Duplicates are judged by the flags the opened key reports, not the flags it was
            // asked for, so the same key returned by both attempts appears once.
            const unsigned found = key->GetKeyFlags();
            const bool known = std::any_of(result.begin(), result.end(), [&](const IPrivateKeyPtr& k) {
                return k->MatchesNameAndFlags(name, found);
            });
            if (!known)
                result.push_back(key);
        } catch (const jexstd::JexException& e) {
            Log::Warning() << Describe(e);
        } catch (...) {
            Log::Warning() << "Unspecified exception occures during GetKeys for keyName: " << name
                           << " , keySpec: " << flags;
        }
    }
    return result;
}

IPrivateKeyPtr IProvider::FindKeyByCertificate(const std::vector<unsigned char>& certDer)
{
    const unsigned char* p = certDer.data();
    // d2i_X509 advances p; a certificate that does not parse gives null instead of an error.
    std::unique_ptr<X509, ossl::Free<X509_free>> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!cert)
        return nullptr;
    return FindKeyByPublicKey(GetKeyIdentifier(X509_get_X509_PUBKEY(cert.get())));
}

IPrivateKeyPtr IProvider::FindKeyByPublicKey(const std::vector<unsigned char>& keyId)
{
    EnsureCard();
    // GetKeys fills the cache if needed; the first key whose public key identifier equals keyId
    // byte for byte wins.
    for (const IPrivateKeyPtr& key : GetKeys())
        if (key->GetPublicKeyId() == keyId)
            return key;
    return nullptr;
}

// ---- generation and import ----

IPrivateKeyPtr IProvider::GenerateOnce(int bits, const std::wstring& name, unsigned flags, ParentWindow parent)
{
    // The provider's extended PIN cache mode is switched on before each attempt, the retry
    // included.
    SorvatSetExtendedPinCacheMode(true);
    const unsigned spec = ConvertKeyFlagsToKeySpec(flags);
    IPrivateKeyPtr key = GenerateKeyRSA(spec, bits, name, flags, parent);
    if (key)
        key->SetKeyFlags(flags);
    return key;
}

IPrivateKeyPtr IProvider::GenerateKeyRSA(int bits, const std::wstring& name, unsigned flags, ParentWindow parent)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::GenerateKeyRSA");
    EnsureCard();
    bool preDeleted = false;
    IPrivateKeyPtr key;
    try {
        Log::Debug() << "Generating RSA key with name: " << name << ", size: " << bits << ", keyFlags: " << flags;
        // A pre-generation clean-up counts as the one clean-up allowed, so a card-full error after
        // it is reported rather than cleaned up again.
        preDeleted = AutoDeleteBeforeGenerate(IPrivateKey::AlgRSA, bits, flags, parent);
        key = GenerateOnce(bits, name, flags, parent);
    } catch (const DuzERA2Exception& e) {
        // Only error 229 is handled; it is rethrown after a pre-clean-up and for ESign keys on an
        // ESign card, whose objects are not cleaned up here.
        if (e.GetCode() != kCardFull || preDeleted || IsESignKeyOnESignCard(flags))
            throw;
        // One clean-up and one more attempt; a second "card full" is reported.
        IPrivateKeyPtr retried;
        // The retry runs inside the clean-up and only when something was deleted; its own
        // exception, such as a second 229, propagates to the caller.
        const int deleted = AutoDeleteOldObjects(parent, [&] { retried = GenerateOnce(bits, name, flags, parent); });
        if (deleted <= 0)
            throw;
        key = retried;
    }
    // Add ignores a null key, so a provider returning null leaves the cache as it was.
    m_cache.Add(key);
    Log::Info() << "RSA key with name: " << name << ", size: " << bits << ", keyFlags: " << flags
                << " was generated successfuly.";
    return key;
}

bool IProvider::AutoDeleteBeforeGenerate(int algorithm, int bits, unsigned flags, ParentWindow parent)
{
    // Only minidriver and Sorvat providers, ESign flags (0x4 or 0x8) on an ESign card, and no free
    // slot of the needed kind trigger the clean-up; it runs with no retry action.
    if (!(IsMinidriverProvider() || IsSorvatProvider()))
        return false;
    if ((flags & (0x4 | 0x8)) == 0 || !m_currentCard || !m_currentCard->IsESign())
        return false;
    if (!NoFreeESignSlot(algorithm, bits))
        return false;
    Log::Debug() << "No space for ESign key, starting automatic delete before GenerateKey.";
    AutoDeleteOldObjects(parent, nullptr);
    return true;
}

bool IProvider::NoFreeESignSlot(int algorithm, int bits)
{
    int sizeClass = 0;
    // Size class: RSA 4096 gives 1, any other RSA size 0, ECC 2.
    if (algorithm == IPrivateKey::AlgRSA)
        sizeClass = bits == 4096 ? 1 : 0;
    else if (algorithm == IPrivateKey::AlgECC)
        sizeClass = 2;
    int freeSlots = -1;
    int totalSlots = -1;
    GetFreeESignSlots(sizeClass, bits, freeSlots, totalSlots);
    // A provider that reports a free count decides directly; otherwise the ESign keys of the same
    // kind are counted against the card's total.
    if (freeSlots != -1)
        return freeSlots == 0;
    int count = 0;
    for (const IPrivateKeyPtr& key : GetAllKeysImpl()) {
        if (!key || !key->IsESignKey() || key->GetAlgorithm() != algorithm)
            continue;
        if (sizeClass == 2) {
            ++count;
        } else if (algorithm == IPrivateKey::AlgRSA) {
            const int size = key->GetKeySize();
            // Above 2048 bits every larger RSA key counts; at or below, every key of at most that
            // size does. For 2048 bits with keys of 1024, 2048 and 4096 bits the count is 2.
            if (bits > 2048 ? size > 2048 : size <= bits)
                ++count;
        }
    }
    // An unknown or zero total gives false, so no pre-generation clean-up happens.
    return totalSlots > 0 && count >= totalSlots;
}

void IProvider::GetFreeESignSlots(int sizeClass, int bits, int& freeSlots, int& totalSlots)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProvider::GetFreeESignSlots");
    try {
        GetFreeESignSlotsImpl(sizeClass, freeSlots, totalSlots);
    } catch (const DuzERA2Exception& e) {
        // Only "not supported" (210) falls back to the card's own slot totals; other errors
        // propagate, and no selected card raises 207.
        if (e.GetCode() != kNotSupported)
            throw;
        if (!m_currentCard)
            RaiseDuzERA2ExceptionLogged(207, L"Card is not set!");
        if (sizeClass == 0 || sizeClass == 1)
            totalSlots = m_currentCard->GetESignSlotsForRSA(bits);
        else if (sizeClass == 2)
            totalSlots = m_currentCard->GetESignSlotsForECC();
        // The card gives only a total, so the free count is marked unknown.
        freeSlots = -1;
    }
}

bool IProvider::IsESignKeyOnESignCard(unsigned flags)
{
    return (flags & (0x4 | 0x8)) != 0 && m_currentCard && m_currentCard->IsESign();
}

int IProvider::DeleteOldObjects(int mode, ParentWindow parent, bool noRetry)
{
    // Passes the profile number, provider name, current reader, mode and interface language index
    // to the clean-up library.
    return JexDeleteOldCertLibNS::DeleteCert::Delete(GlobalOpts::Instance().profileNumber, m_name,
                                                     GetCurrentReaderName(), mode,
                                                     GlobalOpts::Instance().texts.GetLanguageIndex(), parent, noRetry);
}

int IProvider::AutoDeleteOldObjects(ParentWindow parent, const std::function<void()>& retry)
{
    // noRetry is true exactly when no retry action is given.
    const int deleted = DeleteOldObjects(1, parent, !retry);
    Log::Debug() << "Deleted " << deleted << " objects from card";
    if (deleted > 0 && retry) {
        Log::Debug() << "Calling key generation again.";
        retry();
    }
    return deleted;
}

IPrivateKeyPtr IProvider::ImportOnce(EVP_PKEY* key, const std::wstring& name, unsigned flags, unsigned keySpec)
{
    // A null key maps to EVP_PKEY_NONE and ends in the default branch; keys failing their
    // consistency check and other key types give null, which ImportKey logs.
    switch (key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA: {
        ossl::RsaPtr rsa(EVP_PKEY_get1_RSA(key));
        if (rsa && RSA_check_key(rsa.get()) == 1)
            return ImportRSAKey(rsa.get(), keySpec, name, flags);
        break;
    }
    case EVP_PKEY_EC: {
        ossl::EcKeyPtr ec(EVP_PKEY_get1_EC_KEY(key));
        if (ec && EC_KEY_check_key(ec.get()) == 1)
            return ImportECCKey(ec.get(), keySpec, name, flags);
        break;
    }
    default:
        break;
    }
    return nullptr;
}

IPrivateKeyPtr IProvider::ImportKey(EVP_PKEY* key, const std::wstring& name, unsigned flags)
{
    const unsigned spec = ConvertKeyFlagsToKeySpec(flags);
    IPrivateKeyPtr result;
    EnsureCard();
    try {
        result = ImportOnce(key, name, flags, spec);
    } catch (const DuzERA2Exception& e) {
        // Unlike generation there is no pre-clean-up; import uses clean-up mode 2 with no parent
        // window, and the second attempt sits outside the try, so its failure propagates.
        if (e.GetCode() != kCardFull || IsESignKeyOnESignCard(flags))
            throw;
        const int deleted = DeleteOldObjects(2, nullptr, false);
        Log::Debug() << "Deleted " << deleted << " objects from card";
        if (deleted <= 0)
            throw;
        Log::Debug() << "Calling key generation again.";
        result = ImportOnce(key, name, flags, spec);
    }
    // A key of wrong type or failing its check is logged and returned as null rather than thrown.
    if (!result) {
        Log::Error() << "Imported key has wrong type or is not valid!";
        return nullptr;
    }
    result->SetKeyFlags(flags);
    m_cache.Add(result);
    return result;
}

// ---- thin fronts ----

std::vector<std::unique_ptr<ICertificate>> IProvider::GetPartnerCertificates()
{
    EnsureCard();
    return GetPartnerCertificatesImpl();
}

std::unique_ptr<ICertStore> IProvider::GetRootCertStore()
{
    EnsureCard();
    return GetRootCertStoreImpl();
}

void IProvider::ImportPartnerCertificate(const std::string& cert)
{
    EnsureCard();
    ImportPartnerCertificateImpl(cert);
}

void IProvider::DeletePartnerCertificate(const std::string& cert)
{
    EnsureCard();
    // The extended PIN cache mode is switched off before partner and root certificates are
    // deleted.
    SorvatSetExtendedPinCacheMode(false);
    DeletePartnerCertificateImpl(cert);
}

void IProvider::DeleteRootCertificate(const std::string& cert)
{
    EnsureCard();
    SorvatSetExtendedPinCacheMode(false);
    DeleteRootCertificateImpl(cert);
}

}  // namespace DuzERA2Lib
