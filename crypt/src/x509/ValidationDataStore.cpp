/*
 * Keeps validation data in one list per kind: certificates, CRLs, OCSP responses, signature and
 * archive time-stamp tokens, and raw data, each with a POE time. Add looks for an equal item using
 * a comparison that depends on the kind. If it finds one, it keeps the earlier POE; otherwise it
 * appends a new item that holds its own copy of the object through a shared_ptr. Find reports the
 * POE of the first equal item. Items are returned by value, and such copies share the held object.
 */
#include "crypt/src/x509/ValidationDataStore.h"

#include "crypt/src/x509/X509Store.h"
#include "jexstd/JexException.h"

namespace JexCrypt2Lib {

namespace {

// Tokens compare by their DER without attribute certificates.
std::vector<unsigned char> TokenDer(const JexTsp2Lib::TspTimeStamp& token)
{
    std::vector<unsigned char> der;
    // A token with nothing encoded is not exported, so its key stays empty and all such tokens
    // compare equal by key.
    if (!token.GetToken().IsEmpty())
        token.Export(der, true);
    return der;
}

// Decides whether a new POE replaces the held one, e.g. held 500 and given 400 replaces, while
// given 600 or 0 does not; a held 0 takes any nonzero given.
bool IsEarlierPoe(std::int64_t given, std::int64_t held)
{
    // 0 means "no POE": it never replaces a known time.
    return given != 0 && (held == 0 || given < held);
}

}  // namespace

// ---- ValidationDataPOEItem -------------------------------------------------

template <typename T>
const T* ValidationDataPOEItem::Held() const
{
    // get_if yields null when the variant holds another alternative, such as monostate after
    // ReleaseObject, instead of throwing.
    const auto* held = std::get_if<std::shared_ptr<const T>>(&m_object);
    return held ? held->get() : nullptr;
}

const std::vector<unsigned char>& ValidationDataPOEItem::HeldToken::Key() const
{
    // Key is const yet fills key, so key and keyMade must be mutable; call_once builds the export
    // at most once even when several threads share the held token.
    std::call_once(keyMade, [this] { key = TokenDer(token); });
    return key;
}

const std::vector<unsigned char>& ValidationDataPOEItem::TokenQuery::Key()
{
    // A query lives only for one Add or Find call, so a plain flag is enough; the key is built
    // only when some held token differs in its bytes.
    if (!keyMade) {
        key = TokenDer(token);
        keyMade = true;
    }
    return key;
}

bool ValidationDataPOEItem::HoldsToken(TokenQuery& query) const
{
    // GetTimeStamp is non-null only for the two time-stamp kinds, so the Held<HeldToken> below is
    // non-null.
    if (!GetTimeStamp())
        return false;
    const HeldToken& held = *Held<HeldToken>();
    // The same bytes give the same comparison form: only tokens that differ
    // in their bytes are decoded again to be compared.
    if (held.token.GetToken().GetEncoded() == query.token.GetToken().GetEncoded())
        return true;
    // Different encodings can still be the same token, so the comparison falls back to the cached
    // exports, each of which is built at most once.
    return held.Key() == query.Key();
}

const X509Certificate* ValidationDataPOEItem::GetCertificate() const
{
    // The kind is checked first, so an item whose kind does not match the accessor yields null.
    return m_kind == kCertificate ? Held<X509Certificate>() : nullptr;
}

const X509Crl* ValidationDataPOEItem::GetCrl() const
{
    return m_kind == kCrl ? Held<X509Crl>() : nullptr;
}

const JexOcsp2Lib::OcspResponse* ValidationDataPOEItem::GetOcsp() const
{
    return m_kind == kOcspResponse ? Held<JexOcsp2Lib::OcspResponse>() : nullptr;
}

const JexTsp2Lib::TspTimeStamp* ValidationDataPOEItem::GetTimeStamp() const
{
    // Both time-stamp kinds hold a HeldToken; callers get the inner token, not the wrapper.
    const HeldToken* held = m_kind == kSignatureTimeStamp || m_kind == kArchiveTimeStamp ? Held<HeldToken>() : nullptr;
    return held ? &held->token : nullptr;
}

const std::vector<unsigned char>* ValidationDataPOEItem::GetData() const
{
    return m_kind == kData ? Held<std::vector<unsigned char>>() : nullptr;
}

void ValidationDataPOEItem::ReleaseObject()
{
    // Dropping the variant releases only this item's share; copies handed out earlier keep the
    // object alive.
    m_object = std::monostate{};
    m_kind = kEmpty;
}

void ValidationDataPOEItem::SetObject(std::int32_t kind, const X509Certificate& object)
{
    // Releasing first means a kind that does not fit this overload leaves the item empty (kEmpty)
    // rather than keeping its old content.
    ReleaseObject();
    if (kind == kCertificate) {
        m_object = std::make_shared<const X509Certificate>(object);
        m_kind = kind;
    }
}

void ValidationDataPOEItem::SetObject(std::int32_t kind, const X509Crl& object)
{
    ReleaseObject();
    if (kind == kCrl) {
        m_object = std::make_shared<const X509Crl>(object);
        m_kind = kind;
    }
}

void ValidationDataPOEItem::SetObject(std::int32_t kind, const JexOcsp2Lib::OcspResponse& object)
{
    ReleaseObject();
    if (kind == kOcspResponse) {
        m_object = std::make_shared<const JexOcsp2Lib::OcspResponse>(object);
        m_kind = kind;
    }
}

void ValidationDataPOEItem::SetObject(std::int32_t kind, const JexTsp2Lib::TspTimeStamp& object)
{
    ReleaseObject();
    if (kind == kSignatureTimeStamp || kind == kArchiveTimeStamp) {
        // The token is wrapped so that its comparison key can be cached beside it.
        m_object = std::make_shared<const HeldToken>(object);
        m_kind = kind;
    }
}

void ValidationDataPOEItem::SetObject(std::int32_t kind, const std::vector<unsigned char>& object)
{
    ReleaseObject();
    if (kind == kData) {
        m_object = std::make_shared<const std::vector<unsigned char>>(object);
        m_kind = kind;
    }
}

// ---- ValidationDataStore ---------------------------------------------------

ValidationDataStore::~ValidationDataStore()
{
    // Each item's share is released here; items copied out to callers still hold their objects.
    for (auto& list : m_items)
        for (ValidationDataPOEItem& item : list)
            item.ReleaseObject();
}

template <typename T, typename Equal>
ValidationDataPOEItem ValidationDataStore::Add(std::int32_t kind, const T& object, std::int64_t poe, Equal equal)
{
    // Each kind constant is the index of its own list.
    std::vector<ValidationDataPOEItem>& list = m_items[static_cast<size_t>(kind)];
    for (ValidationDataPOEItem& item : list) {
        // Add appends only when no equal item exists, so the first match is the only one.
        if (equal(item)) {
            if (IsEarlierPoe(poe, item.GetPOETime()))
                item.SetPOETime(poe);
            // The copy is taken after the POE update, e.g. held 500 with poe 400 returns 400, and
            // poe 0 keeps 500.
            return item;
        }
    }
    // A new item stores poe as given, including 0 for no known POE.
    ValidationDataPOEItem item;
    item.SetObject(kind, object);
    item.SetPOETime(poe);
    list.push_back(item);
    return item;
}

template <typename Equal>
bool ValidationDataStore::Find(std::int32_t kind, std::int64_t& poe, Equal equal) const
{
    for (const ValidationDataPOEItem& item : m_items[static_cast<size_t>(kind)]) {
        if (equal(item)) {
            // poe is written only on a match; on false the caller's value is left unchanged.
            poe = item.GetPOETime();
            return true;
        }
    }
    return false;
}

namespace {

bool SameCert(const ValidationDataPOEItem& item, const X509* cert)
{
    const X509Certificate* held = item.GetCertificate();
    // A null X509 on either side never matches; otherwise X509_cmp decides.
    return held && held->GetX509() && cert && X509_cmp(held->GetX509(), cert) == 0;
}

bool SameCrl(const ValidationDataPOEItem& item, const X509_CRL* crl)
{
    const X509Crl* held = item.GetCrl();
    return held && CrlsMatch(held->GetX509Crl(), crl);
}

bool SameOcsp(const ValidationDataPOEItem& item, const std::vector<unsigned char>& der)
{
    const JexOcsp2Lib::OcspResponse* held = item.GetOcsp();
    // OCSP responses match only when their DER encodings are byte-identical.
    return held && held->GetEncoded() == der;
}

bool SameData(const ValidationDataPOEItem& item, const std::vector<unsigned char>& data)
{
    const std::vector<unsigned char>* held = item.GetData();
    return held && *held == data;
}

}  // namespace

ValidationDataPOEItem ValidationDataStore::AddCertificate(const X509Certificate& cert, std::int64_t poe)
{
    return Add(ValidationDataPOEItem::kCertificate, cert, poe,
               [&](const ValidationDataPOEItem& item) { return SameCert(item, cert.GetX509()); });
}

ValidationDataPOEItem ValidationDataStore::AddCrl(const X509Crl& crl, std::int64_t poe)
{
    return Add(ValidationDataPOEItem::kCrl, crl, poe,
               [&](const ValidationDataPOEItem& item) { return SameCrl(item, crl.GetX509Crl()); });
}

ValidationDataPOEItem ValidationDataStore::AddOcspResponse(const JexOcsp2Lib::OcspResponse& response, std::int64_t poe)
{
    // The DER is encoded once per call rather than once per held item compared.
    const std::vector<unsigned char> der = response.GetEncoded();
    return Add(ValidationDataPOEItem::kOcspResponse, response, poe,
               [&](const ValidationDataPOEItem& item) { return SameOcsp(item, der); });
}

ValidationDataPOEItem ValidationDataStore::AddTimeStampKind3(const JexTsp2Lib::TspTimeStamp& token, std::int64_t poe)
{
    // One query per call keeps the new token's key cached across every comparison in the loop.
    ValidationDataPOEItem::TokenQuery query(token);
    // The signature and archive lists are separate, so the same token can be held in both with
    // independent POE times.
    return Add(ValidationDataPOEItem::kSignatureTimeStamp, token, poe,
               [&](const ValidationDataPOEItem& item) { return item.HoldsToken(query); });
}

ValidationDataPOEItem ValidationDataStore::AddTimeStampKind4(const JexTsp2Lib::TspTimeStamp& token, std::int64_t poe)
{
    ValidationDataPOEItem::TokenQuery query(token);
    return Add(ValidationDataPOEItem::kArchiveTimeStamp, token, poe,
               [&](const ValidationDataPOEItem& item) { return item.HoldsToken(query); });
}

ValidationDataPOEItem ValidationDataStore::AddData(const std::vector<unsigned char>& data, std::int64_t poe)
{
    return Add(ValidationDataPOEItem::kData, data, poe,
               [&](const ValidationDataPOEItem& item) { return SameData(item, data); });
}

bool ValidationDataStore::FindCertificate(const X509Certificate& cert, std::int64_t& poe) const
{
    return FindCertificateByX509(cert.GetX509(), poe);
}

bool ValidationDataStore::FindCertificateByX509(const X509* cert, std::int64_t& poe) const
{
    return Find(ValidationDataPOEItem::kCertificate, poe,
                [&](const ValidationDataPOEItem& item) { return SameCert(item, cert); });
}

bool ValidationDataStore::FindCrl(const X509_CRL* crl, std::int64_t& poe) const
{
    return Find(ValidationDataPOEItem::kCrl, poe,
                [&](const ValidationDataPOEItem& item) { return SameCrl(item, crl); });
}

bool ValidationDataStore::FindOcspResponse(const JexOcsp2Lib::OcspResponse& response, std::int64_t& poe) const
{
    const std::vector<unsigned char> der = response.GetEncoded();
    return Find(ValidationDataPOEItem::kOcspResponse, poe,
                [&](const ValidationDataPOEItem& item) { return SameOcsp(item, der); });
}

bool ValidationDataStore::FindTimeStampKind3(const JexTsp2Lib::TspTimeStamp& token, std::int64_t& poe) const
{
    ValidationDataPOEItem::TokenQuery query(token);
    return Find(ValidationDataPOEItem::kSignatureTimeStamp, poe,
                [&](const ValidationDataPOEItem& item) { return item.HoldsToken(query); });
}

bool ValidationDataStore::FindTimeStampKind4(const JexTsp2Lib::TspTimeStamp& token, std::int64_t& poe) const
{
    ValidationDataPOEItem::TokenQuery query(token);
    return Find(ValidationDataPOEItem::kArchiveTimeStamp, poe,
                [&](const ValidationDataPOEItem& item) { return item.HoldsToken(query); });
}

bool ValidationDataStore::FindData(const std::vector<unsigned char>& data, std::int64_t& poe) const
{
    return Find(ValidationDataPOEItem::kData, poe,
                [&](const ValidationDataPOEItem& item) { return SameData(item, data); });
}

const std::vector<ValidationDataPOEItem>& ValidationDataStore::GetItems(std::int32_t kind) const
{
    // A kind of -1, or any value not below the number of lists, throws StdLibException
    // OutOfBounds.
    if (kind < 0 || kind >= static_cast<std::int32_t>(m_items.size()))
        throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
    return m_items[static_cast<size_t>(kind)];
}

}  // namespace JexCrypt2Lib
