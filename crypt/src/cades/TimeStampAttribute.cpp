/*
 * Wraps a time-stamp attribute of one of the three recognised types and keeps its decoded token in
 * a shared, read-only object. Create attaches the attribute and checks its type by object
 * comparison. It then either reuses a live token decoded from identical bytes, through a
 * process-wide ring of weak references, or decodes a new token and registers it. Copies and moves
 * keep the source attribute and share the token and the log channel, and an empty attribute points
 * at one shared empty token, so m_timeStamp is never null. CreateFromTimeStamp builds a sourceless
 * attribute around token bytes, AddValidationData writes the TSA signer's validation data back
 * into the source, and CompareGenTime orders two attributes by generation time.
 */
#include "crypt/src/cades/TimeStampAttribute.h"

#include <array>
#include <climits>
#include <mutex>

#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/cades/SignedCades.h"

namespace JexCrypt2Lib {

namespace {

// Maps a Kind to its dotted type text. Any value other than 1 or 2, for example 7 or -1, falls to
// the signature time-stamp.
const char* OidOfKind(int kind)
{
    switch (kind) {
    case TimeStampAttribute::kArchiveTimeStampV2:
        return TimeStampAttribute::kOidArchiveTimeStampV2;
    case TimeStampAttribute::kArchiveTimeStampV3:
        return TimeStampAttribute::kOidArchiveTimeStampV3;
    default:
        return TimeStampAttribute::kOidSignatureTimeStamp;
    }
}

// Compared as objects: the attribute's type need not be written as text to
// be recognised.
bool IsTimeStampType(const X509_ATTRIBUTE* attr)
{
    // Built once, on the first call. An entry whose text fails to convert stays null, and the
    // loop's null check means it can never match.
    static const std::array<own::Asn1ObjectPtr, 3> kTypes = {
        own::Asn1ObjectPtr(OBJ_txt2obj(TimeStampAttribute::kOidSignatureTimeStamp, 1)),
        own::Asn1ObjectPtr(OBJ_txt2obj(TimeStampAttribute::kOidArchiveTimeStampV2, 1)),
        own::Asn1ObjectPtr(OBJ_txt2obj(TimeStampAttribute::kOidArchiveTimeStampV3, 1))};
    // A null attribute gives a null type, so the loop returns false without calling OBJ_cmp.
    const ASN1_OBJECT* type = attr ? X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE*>(attr)) : nullptr;
    for (const own::Asn1ObjectPtr& known : kTypes)
        if (type && known && OBJ_cmp(type, known.get()) == 0)
            return true;
    return false;
}

// Each call opens a new channel. Copies and moves take over the existing channel instead of
// calling this again.
std::shared_ptr<LoggerInterfaceHandle> OpenChannel()
{
    return std::make_shared<LoggerInterfaceHandle>(L"TimeStampAttribute");
}

// The token of an empty attribute: one for all, never changed, and kept to
// the end of the process (its log channel must not close after the log's).
const std::shared_ptr<const JexTsp2Lib::TspTimeStamp>& NoToken()
{
    // Allocated with new and never deleted, so it is not destroyed at process exit. Every
    // default-constructed or cleared attribute shares this one pointer.
    static const auto* none =
        new std::shared_ptr<const JexTsp2Lib::TspTimeStamp>(std::make_shared<const JexTsp2Lib::TspTimeStamp>());
    return *none;
}

// Tokens decoded lately. The signer lists of a message each read the same
// attributes, and a token is never changed once decoded: a token decoded
// from the same bytes is shared instead of decoded again. Only live tokens
// are found; the slots keep none alive.
class RecentTokens {
public:
    // Scans all 16 slots under the lock. A slot whose token has expired locks to null and is
    // passed over. A match needs the bytes from GetEncoded to equal der exactly, byte for byte.
    std::shared_ptr<const JexTsp2Lib::TspTimeStamp> Find(const std::vector<unsigned char>& der)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& slot : m_slots) {
            std::shared_ptr<const JexTsp2Lib::TspTimeStamp> token = slot.lock();
            if (token && token->GetToken().GetEncoded() == der)
                return token;
        }
        return nullptr;
    }
    // Overwrites slots in round-robin order: after 16 adds m_next wraps to 0, so the 17th token
    // replaces the first. Duplicates are not checked, so adding the same token twice fills two
    // slots.
    void Add(const std::shared_ptr<const JexTsp2Lib::TspTimeStamp>& token)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_slots[m_next] = token;
        m_next = (m_next + 1) % m_slots.size();
    }

private:
    std::mutex m_lock;
    // Weak references, so a token lives only as long as some attribute or record holds it through
    // a shared_ptr.
    std::array<std::weak_ptr<const JexTsp2Lib::TspTimeStamp>, 16> m_slots;
    // Index of the next slot to overwrite; the modulo in Add keeps it in 0 to 15.
    std::size_t m_next = 0;
};

RecentTokens& Recent()
{
    // Kept to the end of the process, as NoToken.
    static auto* recent = new RecentTokens;
    return *recent;
}

}  // namespace

TimeStampAttribute::TimeStampAttribute() : m_log(OpenChannel()), m_timeStamp(NoToken())
{
}

// The channel and the empty token are set before Create runs, so m_timeStamp is valid even while
// Create throws out of the constructor.
TimeStampAttribute::TimeStampAttribute(X509_ATTRIBUTE* attr) : m_log(OpenChannel()), m_timeStamp(NoToken())
{
    Create(attr);
}

// The base copy is followed by SetSource, so the copy refers to the same signer attribute as
// other.
TimeStampAttribute::TimeStampAttribute(const TimeStampAttribute& other)
    : X509Attribute(other), m_log(other.m_log), m_timeStamp(other.m_timeStamp)
{
    SetSource(other.GetSource());
}

TimeStampAttribute& TimeStampAttribute::operator=(const TimeStampAttribute& other)
{
    if (this != &other) {
        X509Attribute::operator=(other);
        SetSource(other.GetSource());
        m_log = other.m_log;
        m_timeStamp = other.m_timeStamp;
    }
    return *this;
}

// m_log and m_timeStamp are copy-constructed from other, not moved, so other keeps its token and
// channel.
TimeStampAttribute::TimeStampAttribute(TimeStampAttribute&& other) noexcept
    : X509Attribute(std::move(other)), m_log(other.m_log), m_timeStamp(other.m_timeStamp)
{
    SetSource(other.GetSource());
}

TimeStampAttribute& TimeStampAttribute::operator=(TimeStampAttribute&& other) noexcept
{
    if (this != &other) {
        // The source is read from other before the base move and set on this afterwards.
        X509_ATTRIBUTE* source = other.GetSource();
        X509Attribute::operator=(std::move(other));
        SetSource(source);
        m_log = other.m_log;
        m_timeStamp = other.m_timeStamp;
    }
    return *this;
}

TimeStampAttribute::~TimeStampAttribute() = default;

void TimeStampAttribute::Clear()
{
    Free();
    // Resetting to NoToken keeps m_timeStamp non-null after Free.
    m_timeStamp = NoToken();
}

void TimeStampAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"TimeStampAttribude - pAttr is null");
    // The old state is cleared and the new attribute held before the type check. A wrong type
    // therefore throws 109 with the new attribute already attached and the empty token in place.
    Clear();
    AttachAndHold(attr);
    if (!IsTimeStampType(GetX509Attr()))
        ThrowCryptException(109, L"");
    // The cache key is the whole attribute value: two attributes with byte-identical values share
    // one token object.
    const std::vector<unsigned char> value = GetValue();
    if (auto shared = Recent().Find(value)) {
        m_timeStamp = std::move(shared);
        return;
    }
    // A token that fails to decode stays as the decoder left it, as the
    // attribute's token.
    const auto token = std::make_shared<JexTsp2Lib::TspTimeStamp>();
    m_timeStamp = token;
    token->Decode(value);
    // Reached only when Decode returns normally. A token whose Decode throws is kept by this
    // attribute but never enters the cache.
    Recent().Add(token);
}

void TimeStampAttribute::Decode(const std::vector<unsigned char>& der)
{
    // Hands each parsed attribute to Create, so Create's type check and token sharing apply to
    // decoded bytes as well.
    DecodeWith(der, L"TimeStampAttribude", [this](X509_ATTRIBUTE* attr) { Create(attr); });
}

TimeStampAttribute TimeStampAttribute::CreateFromTimeStamp(int kind, const JexTsp2Lib::TspTimeStamp& token)
{
    // An empty token is refused before export, and an export that writes no bytes is refused after
    // it. Both cases throw 102.
    if (token.GetToken().IsEmpty())
        ThrowCryptException(102, L"token is empty");
    std::vector<unsigned char> der;
    token.Export(der, false);
    if (der.empty())
        ThrowCryptException(102, L"token is empty");
    return CreateFromTimeStamp(kind, der);
}

TimeStampAttribute TimeStampAttribute::CreateFromTimeStamp(int kind, const std::vector<unsigned char>& token)
{
    // The size is narrowed to 32 bits here. The pointer overload then refuses any size above
    // INT_MAX.
    return CreateFromTimeStamp(kind, token.data(), static_cast<std::uint32_t>(token.size()));
}

TimeStampAttribute TimeStampAttribute::CreateFromTimeStamp(int kind, const unsigned char* token, std::uint32_t size)
{
    // With no_name set to 1, OBJ_txt2obj accepts only dotted numeric text, which is what OidOfKind
    // returns.
    own::Asn1ObjectPtr oid(OBJ_txt2obj(OidOfKind(kind), 1));
    if (!oid)
        ThrowCryptException(101, L"CreateFromTimeStamp - pAsn1Obj = NULL");
    own::Asn1StringPtr value(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    // A null token is allowed only with size 0. ASN1_STRING_set takes an int length, so larger
    // sizes are refused first.
    if (!value || (size > 0 && !token) || size > INT_MAX ||
        !ASN1_STRING_set(value.get(), token, static_cast<int>(size)))
        ThrowCryptException(108, L"");
    X509AttributePtr attr(X509_ATTRIBUTE_create_by_OBJ(nullptr, oid.get(), V_ASN1_SEQUENCE, value.get(), -1));
    if (!attr)
        ThrowCryptException(108, L"");
    TimeStampAttribute temp;
    // Passing the attribute through Create runs the same type check and token decoding as for a
    // parsed attribute. A CryptException is rethrown with the same code and message.
    try {
        temp.Create(attr.get());
    } catch (const CryptException& e) {
        throw CryptException(e.GetCode(), e.GetMessage().c_str());
    }
    // The created attribute dies here: the result must not point at it.
    TimeStampAttribute result(temp);
    // result shares temp's token and log channel but carries no source.
    result.SetSource(nullptr);
    return result;
}

void TimeStampAttribute::AddValidationData(const X509ChainPolicy* chainPolicy, const std::int64_t* verifyTime,
                                           bool refsOnly)
{
    m_log->WriteDebugF(L"AddValidationData(RefsOnly=%ls)", refsOnly ? L"true" : L"false");
    // The attribute value is decoded as a signed CMS, and exactly one signer is required: none
    // throws 139, two or more throw 114.
    const std::vector<unsigned char> value = GetValue();
    if (value.empty()) {
        m_log->WriteError(L"AddValidationData: Invalid operation - attribute is empty");
        ThrowCryptException(152, L"TimeStampAttribute - GetValue().IsEmpty()");
    }
    SignedCades token;
    token.Decode(value);
    if (token.GetSignerCount() == 0) {
        m_log->WriteError(L"AddValidationData: TsaSigners is empty");
        ThrowCryptException(139, L"TsaSigners is empty");
    }
    if (token.GetSignerCount() > 1) {
        m_log->WriteError(L"AddValidationData: Multiple TSA signers found.");
        ThrowCryptException(114, L"Tsa Signers count > 1");
    }
    SignedCms& asCms = token;
    // GetSigner is called through the SignedCms base. If that signer is not a
    // SignedCades::SignerInfo, the dynamic_cast gives null and 102 is thrown.
    auto* tsaSigner = dynamic_cast<SignedCades::SignerInfo*>(asCms.GetSigner(0));
    if (!tsaSigner) {
        m_log->WriteError(L"AddValidationData: SignerInfo 0 is not a SignedCades. Bad usage ?");
        ThrowCryptException(102, L"SignerInfo 0 is not a SignedCades");
    }
    // With both values attributes present, nothing is added and the source is not rewritten. Any
    // other combination goes on to AddMissingValidationData.
    if (tsaSigner->HasUnsignedAttribute(CertificateValuesAttribute::kOid) &&
        tsaSigner->HasUnsignedAttribute(RevocationValuesAttribute::kOid))
        return;
    tsaSigner->AddMissingValidationData(chainPolicy, verifyTime, refsOnly);
    // The re-encoded token replaces the source attribute's value. m_timeStamp still holds the
    // token that was decoded before this change.
    UpdateSourceValue(token.Encode());
}

int TimeStampAttribute::CompareGenTime(const TimeStampAttribute* a, const TimeStampAttribute* b)
{
    if (!a)
        ThrowCryptException(102, L"pAttr1 is null");
    if (!b)
        ThrowCryptException(102, L"pAttr2 is null");
    const std::int64_t ta = a->m_timeStamp->GetGenTime();
    const std::int64_t tb = b->m_timeStamp->GetGenTime();
    // Example: generation times 100 and 250 give -1, 250 and 100 give 1, and equal times give 0.
    return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

}  // namespace JexCrypt2Lib
