#include "certmgrc/Objects.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <new>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Module.h"

namespace JexCertMgrc {

namespace {

constexpr CK_ULONG kVariable = 0;
constexpr CK_ULONG kBool = sizeof(CK_BBOOL);
constexpr CK_ULONG kULong = sizeof(CK_ULONG);
constexpr CK_ULONG kDate = sizeof(CK_DATE);
constexpr bool kSecret = true;

// No token attribute comes near this size; a larger length is a module's
// fault, not a value to allocate memory for.
constexpr CK_ULONG kMaxValueLength = 16 * 1024 * 1024;

}  // namespace

// One attribute of a class's table; fixedSize 0 marks a value of variable
// length, read in two passes (its length, then its value). A secret part of a
// private key cannot be revealed while the key is sensitive or unextractable.
struct TableEntry {
    const AttributeBase* attribute;
    CK_ULONG fixedSize;
    bool secret = false;
};

class AttributeTable {
public:
    // Room for the largest table (an RSA private key: four levels, 32
    // attributes), so building one for each object read does not regrow it.
    AttributeTable()
    {
        m_entries.reserve(32);
        m_levelEnds.reserve(4);
    }
    void Level(std::initializer_list<TableEntry> entries)
    {
        m_entries.insert(m_entries.end(), entries.begin(), entries.end());
        m_levelEnds.push_back(m_entries.size());
    }
    const std::vector<TableEntry>& Entries() const { return m_entries; }
    const std::vector<std::size_t>& LevelEnds() const { return m_levelEnds; }

private:
    std::vector<TableEntry> m_entries;
    std::vector<std::size_t> m_levelEnds;
};

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Results under which a read goes on; the attribute then simply stays unset.
bool IsAcceptedReadResult(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

// Results of a template read that still answer every entry on its own.
bool AnswersEachEntry(CK_RV rv)
{
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

void ThrowUnhandledGetAttributeValue(CK_RV rv, int code)
{
    Exceptions::ThrowForReturnValue(rv, true);
    throw Exceptions::InternalError(L"Unhandled return value of C_GetAttributeValue", code);
}

CK_RV GetMany(Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* entries, std::size_t count)
{
    return session->GetFunctionList()->C_GetAttributeValue(session->GetHandle(), handle, entries,
                                                           static_cast<CK_ULONG>(count));
}

CK_RV GetOne(Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE& entry)
{
    return GetMany(session, handle, &entry, 1);
}

void ThrowIfImplausible(CK_ULONG length)
{
    if (length > kMaxValueLength)
        throw Exceptions::InternalError(L"C_GetAttributeValue gave an implausible value length");
}

// The value is decoded with the length of the answer: never more than the
// buffer the module was given.
void ThrowIfLongerThanBuffer(const CK_ATTRIBUTE& answer, CK_ULONG bufferLength)
{
    if (answer.ulValueLen != CK_UNAVAILABLE_INFORMATION && answer.ulValueLen > bufferLength)
        throw Exceptions::InternalError(L"C_GetAttributeValue gave a value longer than its buffer");
}

// The attributes of a table in read order (within each level the values of
// variable length first, the order single reads take), with their templates.
class TableRead {
public:
    TableRead(const AttributeTable& table, Session* session, CK_OBJECT_HANDLE handle)
        : m_session(session), m_handle(handle)
    {
        m_entries.reserve(table.Entries().size());
        m_levelEnds.reserve(table.LevelEnds().size());
        std::size_t begin = 0;
        for (std::size_t end : table.LevelEnds()) {
            for (bool variable : {true, false})
                for (std::size_t i = begin; i < end; ++i)
                    if ((table.Entries()[i].fixedSize == kVariable) == variable)
                        m_entries.push_back(table.Entries()[i]);
            m_levelEnds.push_back(m_entries.size());
            begin = end;
        }
    }

    // Every attribute in one template for the lengths (and the fixed-size
    // values), one for the variable values. False where the answers do not
    // show what reading each attribute on its own would give; nothing is
    // decoded then.
    bool ReadBatched()
    {
        Reset(0, m_entries.size());
        if (!ReadPass(m_templ, m_entryOf))
            return false;
        std::vector<CK_ATTRIBUTE> values;
        std::vector<std::size_t> entryOf;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            if (!NeedsValue(i))
                continue;
            if (m_templ[i].ulValueLen > kMaxValueLength)
                return false;
            AllocateValue(i);
            values.push_back(m_templ[i]);
            entryOf.push_back(i);
        }
        if (!values.empty() && !ReadPass(values, entryOf))
            return false;
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (m_answered[entryOf[k]])
                ThrowIfLongerThanBuffer(values[k], m_bufferLengths[entryOf[k]]);
            m_templ[entryOf[k]].ulValueLen = values[k].ulValueLen;
        }
        Decode(0, m_entries.size());
        return true;
    }

    // Attribute by attribute, level by level: the read a module whose
    // template answers are not clear gets.
    void ReadSingly()
    {
        std::size_t begin = 0;
        for (std::size_t end : m_levelEnds) {
            ReadLevelSingly(begin, end);
            begin = end;
        }
    }

private:
    void Reset(std::size_t begin, std::size_t end)
    {
        m_templ.resize(m_entries.size());
        m_entryOf.resize(m_entries.size());
        m_fixed.resize(m_entries.size());
        m_buffers.resize(m_entries.size());
        m_bufferLengths.assign(m_entries.size(), 0);
        m_answered.assign(m_entries.size(), false);
        for (std::size_t i = begin; i < end; ++i) {
            const TableEntry& entry = m_entries[i];
            m_templ[i].type = entry.attribute->GetType();
            m_templ[i].pValue = entry.fixedSize == kVariable ? nullptr : m_fixed[i].data();
            m_templ[i].ulValueLen = entry.fixedSize;
            m_entryOf[i] = i;
            m_bufferLengths[i] = entry.fixedSize;
        }
    }

    bool NeedsValue(std::size_t i) const
    {
        const CK_ULONG length = m_templ[i].ulValueLen;
        return m_entries[i].fixedSize == kVariable && m_answered[i] && length != 0 &&
               length != CK_UNAVAILABLE_INFORMATION;
    }

    void AllocateValue(std::size_t i)
    {
        const CK_ULONG length = m_templ[i].ulValueLen;
        m_buffers[i].reset(std::malloc(length));
        if (!m_buffers[i])
            throw std::bad_alloc();
        m_templ[i].pValue = m_buffers[i].get();
        m_bufferLengths[i] = length;
    }

    // One template call; where the module marks entries unavailable under a
    // sensitive / unknown-type answer, each of those is asked on its own for
    // the answer that decides it, unless it is the only one (the template's
    // answer is then its own) or a secret part the same answer shows the key
    // withholding.
    bool ReadPass(std::vector<CK_ATTRIBUTE>& templ, const std::vector<std::size_t>& entryOf)
    {
        const CK_RV rv = GetMany(m_session, m_handle, templ.data(), templ.size());
        if (rv != CKR_OK && !AnswersEachEntry(rv))
            return false;
        const auto open = std::count_if(templ.begin(), templ.end(), [](const CK_ATTRIBUTE& entry) {
            return entry.ulValueLen == CK_UNAVAILABLE_INFORMATION;
        });
        const bool withholding = rv != CKR_OK && open > 1 && WithholdsSecrets(templ);
        for (std::size_t k = 0; k < templ.size(); ++k) {
            bool answered = true;
            if (rv != CKR_OK && templ[k].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                answered = false;
                if (open > 1 && !(withholding && IsWithheldSecret(templ[k], entryOf[k]))) {
                    templ[k].ulValueLen = m_bufferLengths[entryOf[k]];
                    const CK_RV single = GetOne(m_session, m_handle, templ[k]);
                    if (!IsAcceptedReadResult(single))
                        return false;
                    answered = single == CKR_OK;
                }
            }
            m_answered[entryOf[k]] = answered;
        }
        return true;
    }

    // The key's own answers in this template say its secret parts cannot be
    // revealed: sensitive, or not extractable. A module that processed every
    // entry can then only have left such a part open as sensitive or as one
    // the key lacks, both of which leave it unset.
    static bool WithholdsSecrets(const std::vector<CK_ATTRIBUTE>& templ)
    {
        for (const CK_ATTRIBUTE& entry : templ) {
            if (entry.pValue == nullptr || entry.ulValueLen != sizeof(CK_BBOOL))
                continue;
            const CK_BBOOL value = *static_cast<const CK_BBOOL*>(entry.pValue);
            if ((entry.type == CKA_SENSITIVE && value != CK_FALSE) ||
                (entry.type == CKA_EXTRACTABLE && value == CK_FALSE))
                return true;
        }
        return false;
    }

    // Only a length query: an entry given a buffer may also be open because
    // the buffer was too small, which fails the read.
    bool IsWithheldSecret(const CK_ATTRIBUTE& answer, std::size_t entry) const
    {
        return m_entries[entry].secret && answer.pValue == nullptr;
    }

    void ReadLevelSingly(std::size_t begin, std::size_t end)
    {
        Reset(begin, end);
        for (std::size_t i = begin; i < end; ++i) {
            const CK_RV rv = GetOne(m_session, m_handle, m_templ[i]);
            if (!IsAcceptedReadResult(rv))
                ThrowUnhandledGetAttributeValue(rv, 0);
            m_answered[i] = rv == CKR_OK;
        }
        for (std::size_t i = begin; i < end; ++i) {
            if (!NeedsValue(i))
                continue;
            ThrowIfImplausible(m_templ[i].ulValueLen);
            AllocateValue(i);
            const CK_RV rv = GetOne(m_session, m_handle, m_templ[i]);
            if (!IsAcceptedReadResult(rv))
                ThrowUnhandledGetAttributeValue(rv, 0);
            m_answered[i] = rv == CKR_OK;
            if (m_answered[i])
                ThrowIfLongerThanBuffer(m_templ[i], m_bufferLengths[i]);
        }
        Decode(begin, end);
    }

    void Decode(std::size_t begin, std::size_t end)
    {
        // The object reading the table is not const; its table lists its
        // attributes as const only for GetAttributes.
        for (std::size_t i = begin; i < end; ++i)
            if (m_answered[i] && m_templ[i].pValue != nullptr)
                const_cast<AttributeBase*>(m_entries[i].attribute)->Decode(m_templ[i]);
    }

    Session* m_session;
    CK_OBJECT_HANDLE m_handle;
    std::vector<TableEntry> m_entries;
    std::vector<std::size_t> m_levelEnds;
    std::vector<CK_ATTRIBUTE> m_templ;
    std::vector<std::size_t> m_entryOf;
    std::vector<std::array<unsigned char, sizeof(CK_ULONG) + sizeof(CK_DATE)>> m_fixed;
    std::vector<std::unique_ptr<void, FreeDeleter>> m_buffers;
    std::vector<CK_ULONG> m_bufferLengths;
    std::vector<bool> m_answered;
};

void AppendIfSet(std::vector<const AttributeBase*>& out, const AttributeBase* attribute)
{
    if (attribute->IsSet())
        out.push_back(attribute);
}

// A CK_ULONG attribute read on its own, for choosing the class of a handle.
CK_ULONG ReadULong(Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG value = 0;
    CK_ATTRIBUTE entry{type, &value, sizeof(value)};
    const CK_RV rv = GetOne(session, handle, entry);
    if (rv != CKR_OK)
        ThrowUnhandledGetAttributeValue(rv, static_cast<int>(rv));
    return value;
}

}  // namespace

Object::Object() = default;
Object::~Object() = default;

void Object::AddAttribute(std::unique_ptr<AttributeBase> attribute)
{
    m_further.push_back(std::move(attribute));
}

void Object::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    m_handle = handle;
    m_session = session;
    CK_ULONG value = 0;
    CK_ATTRIBUTE entry{CKA_CLASS, &value, sizeof(value)};
    const CK_RV rv = GetOne(session, handle, entry);
    if (rv != CKR_OK)
        ThrowUnhandledGetAttributeValue(rv, 0);
    m_class.Decode(entry);
    ReadTable(handle, session);
}

void Object::ReadTable(CK_OBJECT_HANDLE handle, Session* session)
{
    m_handle = handle;
    m_session = session;
    AttributeTable table;
    Describe(table);
    if (table.Entries().empty())
        return;
    TableRead read(table, session, handle);
    if (!read.ReadBatched())
        read.ReadSingly();
}

void Object::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    AppendIfSet(out, &m_class);
    for (const auto& attribute : m_further)
        AppendIfSet(out, attribute.get());
    AttributeTable table;
    Describe(table);
    for (const TableEntry& entry : table.Entries())
        AppendIfSet(out, entry.attribute);
}

// The class itself is read before the table: it decides which table.
void Object::Describe(AttributeTable&) const
{
}

void StorageObject::Describe(AttributeTable& table) const
{
    Object::Describe(table);
    table.Level({{&m_token, kBool}, {&m_private, kBool}, {&m_modifiable, kBool}, {&m_label, kVariable}});
}

Certificate::Certificate()
{
    m_class.Set(ObjectClass::Certificate);
}

void Certificate::Describe(AttributeTable& table) const
{
    StorageObject::Describe(table);
    table.Level({{&m_certificateType, kULong},
                 {&m_trusted, kBool},
                 {&m_certificateCategory, kULong},
                 {&m_checkValue, kVariable},
                 {&m_startDate, kDate},
                 {&m_endDate, kDate}});
}

X509Certificate::X509Certificate()
{
    m_certificateType.Set(CertificateType::X509);
}

void X509Certificate::Describe(AttributeTable& table) const
{
    Certificate::Describe(table);
    table.Level({{&m_subject, kVariable},
                 {&m_id, kVariable},
                 {&m_issuer, kVariable},
                 {&m_serialNumber, kVariable},
                 {&m_value, kVariable},
                 {&m_url, kVariable},
                 {&m_hashOfSubjectPublicKey, kVariable},
                 {&m_hashOfIssuerPublicKey, kVariable}});
}

void KeyObject::Describe(AttributeTable& table) const
{
    StorageObject::Describe(table);
    table.Level({{&m_keyType, kULong},
                 {&m_id, kVariable},
                 {&m_startDate, kDate},
                 {&m_endDate, kDate},
                 {&m_derive, kBool},
                 {&m_local, kBool},
                 {&m_keyGenMechanism, kULong},
                 {&m_allowedMechanisms, kVariable}});
}

PublicKey::PublicKey()
{
    m_class.Set(ObjectClass::PublicKey);
}

void PublicKey::Describe(AttributeTable& table) const
{
    KeyObject::Describe(table);
    table.Level({{&m_subject, kVariable},
                 {&m_encrypt, kBool},
                 {&m_verify, kBool},
                 {&m_verifyRecover, kBool},
                 {&m_wrap, kBool},
                 {&m_trusted, kBool},
                 {&m_wrapTemplate, kVariable}});
}

RSAPublicKey::RSAPublicKey()
{
    m_keyType.Set(KeyType::RSA);
}

void RSAPublicKey::Describe(AttributeTable& table) const
{
    PublicKey::Describe(table);
    table.Level({{&m_modulus, kVariable}, {&m_modulusBits, kULong}, {&m_publicExponent, kVariable}});
}

ECPublicKey::ECPublicKey()
{
    m_keyType.Set(KeyType::EC);
}

void ECPublicKey::Describe(AttributeTable& table) const
{
    PublicKey::Describe(table);
    table.Level({{&m_ecParams, kVariable}, {&m_ecPoint, kVariable}});
}

PrivateKey::PrivateKey()
{
    m_class.Set(ObjectClass::PrivateKey);
}

void PrivateKey::Describe(AttributeTable& table) const
{
    KeyObject::Describe(table);
    table.Level({{&m_subject, kVariable},
                 {&m_sensitive, kBool},
                 {&m_decrypt, kBool},
                 {&m_sign, kBool},
                 {&m_signRecover, kBool},
                 {&m_unwrap, kBool},
                 {&m_extractable, kBool},
                 {&m_alwaysSensitive, kBool},
                 {&m_neverExtractable, kBool},
                 {&m_wrapWithTrusted, kBool},
                 {&m_unwrapTemplate, kVariable},
                 {&m_alwaysAuthenticate, kBool}});
}

RSAPrivateKey::RSAPrivateKey()
{
    m_keyType.Set(KeyType::RSA);
}

void RSAPrivateKey::Describe(AttributeTable& table) const
{
    PrivateKey::Describe(table);
    table.Level({{&m_modulus, kVariable},
                 {&m_publicExponent, kVariable},
                 {&m_privateExponent, kVariable, kSecret},
                 {&m_prime1, kVariable, kSecret},
                 {&m_prime2, kVariable, kSecret},
                 {&m_exponent1, kVariable, kSecret},
                 {&m_exponent2, kVariable, kSecret},
                 {&m_coefficient, kVariable, kSecret}});
}

ECPrivateKey::ECPrivateKey()
{
    m_keyType.Set(KeyType::EC);
}

void ECPrivateKey::Describe(AttributeTable& table) const
{
    PrivateKey::Describe(table);
    table.Level({{&m_ecParams, kVariable}, {&m_value, kVariable, kSecret}});
}

DataObject::DataObject()
{
    m_class.Set(ObjectClass::Data);
}

void DataObject::Describe(AttributeTable& table) const
{
    StorageObject::Describe(table);
    table.Level({{&m_application, kVariable}, {&m_objectId, kVariable}, {&m_value, kVariable}});
}

namespace {

std::unique_ptr<Object> ReadObject(std::unique_ptr<Object> object, CK_OBJECT_HANDLE handle, Session* session)
{
    object->ReadFromCard(handle, session);
    return object;
}

// The class of a handle with its certificate and key type, asked in one
// template; an answer that leaves a needed one open is asked again on its
// own, as it always was.
struct Kind {
    CK_ULONG objectClass = 0;
    CK_ULONG certificateType = 0;
    CK_ULONG keyType = 0;
    CK_ATTRIBUTE classAnswer{CKA_CLASS, nullptr, 0};

    Kind(CK_OBJECT_HANDLE handle, Session* session)
    {
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof(CK_ULONG)},
                                {CKA_CERTIFICATE_TYPE, &certificateType, sizeof(CK_ULONG)},
                                {CKA_KEY_TYPE, &keyType, sizeof(CK_ULONG)}};
        const CK_RV rv = GetMany(session, handle, templ, std::size(templ));
        const bool clear = rv == CKR_OK || AnswersEachEntry(rv);
        if (!clear || templ[0].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            templ[0].ulValueLen = sizeof(CK_ULONG);
            const CK_RV single = GetOne(session, handle, templ[0]);
            if (single != CKR_OK)
                ThrowUnhandledGetAttributeValue(single, static_cast<int>(single));
        }
        classAnswer = templ[0];
        if (objectClass == CKO_CERTIFICATE)
            certificateType = Subtype(templ[1], clear, handle, session);
        else if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)
            keyType = Subtype(templ[2], clear, handle, session);
    }

    static CK_ULONG Subtype(const CK_ATTRIBUTE& answer, bool clear, CK_OBJECT_HANDLE handle, Session* session)
    {
        if (clear && answer.ulValueLen != CK_UNAVAILABLE_INFORMATION)
            return *static_cast<const CK_ULONG*>(answer.pValue);
        return ReadULong(session, handle, answer.type);
    }
};

std::unique_ptr<Object> MakeObject(const Kind& kind)
{
    switch (kind.objectClass) {
    case CKO_DATA:
        return std::make_unique<DataObject>();
    case CKO_CERTIFICATE:
        if (kind.certificateType == CKC_X_509)
            return std::make_unique<X509Certificate>();
        return std::make_unique<Certificate>();
    case CKO_PUBLIC_KEY:
        if (kind.keyType == CKK_RSA)
            return std::make_unique<RSAPublicKey>();
        if (kind.keyType == CKK_EC)
            return std::make_unique<ECPublicKey>();
        return std::make_unique<PublicKey>();
    case CKO_PRIVATE_KEY:
        if (kind.keyType == CKK_RSA)
            return std::make_unique<RSAPrivateKey>();
        if (kind.keyType == CKK_EC)
            return std::make_unique<ECPrivateKey>();
        return std::make_unique<PrivateKey>();
    default:
        return std::make_unique<Object>();
    }
}

}  // namespace

std::unique_ptr<Object> ObjectLoader::Load(CK_OBJECT_HANDLE handle, Session* session)
{
    const Kind kind(handle, session);
    if (kind.objectClass == CKO_SECRET_KEY)
        return LoadSecretKey(handle, session);
    std::unique_ptr<Object> object = MakeObject(kind);
    // The class read to choose the object is the object's class: not asked twice.
    object->m_class.Decode(kind.classAnswer);
    object->ReadTable(handle, session);
    return object;
}

std::unique_ptr<Object> ObjectLoader::LoadCertificate(CK_OBJECT_HANDLE handle, Session* session)
{
    if (ReadULong(session, handle, CKA_CERTIFICATE_TYPE) == CKC_X_509)
        return ReadObject(std::make_unique<X509Certificate>(), handle, session);
    return ReadObject(std::make_unique<Certificate>(), handle, session);
}

std::unique_ptr<Object> ObjectLoader::LoadPublicKey(CK_OBJECT_HANDLE handle, Session* session)
{
    switch (ReadULong(session, handle, CKA_KEY_TYPE)) {
    case CKK_RSA:
        return ReadObject(std::make_unique<RSAPublicKey>(), handle, session);
    case CKK_EC:
        return ReadObject(std::make_unique<ECPublicKey>(), handle, session);
    default:
        return ReadObject(std::make_unique<PublicKey>(), handle, session);
    }
}

std::unique_ptr<Object> ObjectLoader::LoadPrivateKey(CK_OBJECT_HANDLE handle, Session* session)
{
    switch (ReadULong(session, handle, CKA_KEY_TYPE)) {
    case CKK_RSA:
        return ReadObject(std::make_unique<RSAPrivateKey>(), handle, session);
    case CKK_EC:
        return ReadObject(std::make_unique<ECPrivateKey>(), handle, session);
    default:
        return ReadObject(std::make_unique<PrivateKey>(), handle, session);
    }
}

std::unique_ptr<Object> ObjectLoader::LoadSecretKey(CK_OBJECT_HANDLE, Session*)
{
    throw Exceptions::NotImplemented(L"ObjectLoader::LoadSecretKey");
}

}  // namespace JexCertMgrc
