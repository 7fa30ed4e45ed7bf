/*
 * Decodes a subjectAltName extension into separate lists by entry kind. Parse decodes the
 * extension into a GENERAL_NAMES list and sends each entry to a helper for its kind: text strings,
 * directory names, otherName OID plus DER value, IP addresses and registered IDs. Most entries
 * that cannot be read are skipped or logged, but a registered ID whose OID cannot be written
 * throws. Swap backs the move constructor and the by-value assignment.
 */
#include "crypt/src/x509/X509SubjectAlternativeName.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <utility>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "log/JexLog.h"
#include "openssl_ext/src/jex_obj.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

namespace {

// Dotted text of an object; the length OBJ_obj2txt reports (<= 0 on failure).
int DottedOid(const ASN1_OBJECT* obj, std::string& out)
{
    out = win::ObjectIdText(obj);
    // An empty text counts as failure, and then the length OBJ_obj2txt reports for the object is
    // returned; a null object gives 0.
    if (!out.empty())
        return static_cast<int>(out.size());
    // The failure's own value, which the callers log.
    return obj ? OBJ_obj2txt(nullptr, 0, obj, 1) : 0;
}

// Type OIDs of otherName entries are kept only when they fit this buffer
// (terminator included), as stored requests and certificates expect.
constexpr int kOtherNameOidBuffer = 80;
// inet_ntop buffer, in characters.
constexpr int kIpTextBuffer = 65;

}  // namespace

// Swaps member by member, and none of these swaps throw, so the move constructor and copy-and-swap
// assignment can stay noexcept.
void X509SubjectAlternativeName::Swap(X509SubjectAlternativeName& other) noexcept
{
    m_otherNames.swap(other.m_otherNames);
    m_dirNames.swap(other.m_dirNames);
    m_emails.swap(other.m_emails);
    m_dnsNames.swap(other.m_dnsNames);
    m_uris.swap(other.m_uris);
    m_ipAddresses.swap(other.m_ipAddresses);
    m_registeredIds.swap(other.m_registeredIds);
    std::swap(m_critical, other.m_critical);
}

std::string X509SubjectAlternativeName::GetASN1String(const ASN1_STRING* s)
{
    if (!s)
        return {};
    unsigned char* utf8 = nullptr;
    // The UTF-8 buffer is allocated by OpenSSL; owned frees it on every return below.
    const int length = ASN1_STRING_to_UTF8(&utf8, s);
    own::OpensslBytes owned(utf8);
    if (length < 0 || !utf8) {
        // Clearing the error queue keeps this failure from showing up in later OpenSSL error
        // checks.
        ERR_clear_error();
        return {};
    }
    // Building the string can throw bad_alloc, which is logged and turned into an empty result.
    try {
        return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    } catch (...) {
        JexLog::ErrorStream() << "X509SubjectAlternativeName::GetASN1String - Unknown error occured when assigning "
                                 "jexstd::JexString.";
        return {};
    }
}

SanDirName X509SubjectAlternativeName::GetDirName(const X509_NAME* name)
{
    SanDirName result;
    if (!name)
        return result;
    // Entries are read in name order; one whose OID has no text is logged and dropped, so the
    // result can be shorter than count.
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        SanDirNameValue value;
        const int length = DottedOid(X509_NAME_ENTRY_get_object(entry), value.oid);
        if (length <= 0) {
            JexLog::ErrorStream() << "X509SubjectAlternativeName::GetDirName - OBJ_obj2txt returns " << length;
            continue;
        }
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        value.value = GetASN1String(data);
        // A missing value gives stringType 0 and an empty UTF-8 value.
        value.stringType = data ? ASN1_STRING_type(data) : 0;
        result.push_back(std::move(value));
    }
    return result;
}

void X509SubjectAlternativeName::AddOtherName(const OTHERNAME* other)
{
    if (!other)
        return;
    SanOtherName entry;
    const int length = DottedOid(other->type_id, entry.oid);
    // The limit counts the terminator: a 79-character OID fits the 80-byte buffer, but an
    // 80-character one needs 81 bytes and is dropped.
    if (length <= 0 || length + 1 > kOtherNameOidBuffer) {
        JexLog::WarnStream() << "Too long OID encountered when parsing SAN OtherName.";
        return;
    }
    unsigned char* der = nullptr;
    // With *der null, i2d allocates the encoding, and owned releases it.
    const int derLength = i2d_ASN1_TYPE(other->value, &der);
    own::OpensslBytes owned(der);
    if (derLength < 0 || !der) {
        ERR_clear_error();
        JexLog::WarnStream() << "Failed while encoding OtherName data";
        return;
    }
    entry.value.assign(der, der + derLength);
    m_otherNames.push_back(std::move(entry));
}

void X509SubjectAlternativeName::AddIpAddress(const ASN1_OCTET_STRING* ip)
{
    if (!ip)
        return;
    const int length = ASN1_STRING_length(ip);
    int family = 0;
    if (length == 4)
        family = AF_INET;
    else if (length == 16)
        family = AF_INET6;
    else
        return;  // an address with a mask (8 or 32 bytes) has no presentation form here
    // The buffer is larger than the longest IPv6 text; if inet_ntop fails, the address is left
    // out.
    char text[kIpTextBuffer] = {};
    if (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof(text)))
        m_ipAddresses.emplace_back(text);
}

void X509SubjectAlternativeName::AddRegisteredId(const ASN1_OBJECT* rid)
{
    std::string text;
    // Unlike the other kinds, this failure ends the whole Parse with an exception, and entries
    // already appended stay.
    if (DottedOid(rid, text) <= 0)
        ThrowCryptException(109, L"");
    m_registeredIds.push_back(std::move(text));
}

void X509SubjectAlternativeName::Parse(const X509_EXTENSION* ext)
{
    if (!ext)
        return;
    // subjectAltName always decodes to GENERAL_NAMES, whichever record the
    // lookup finds; the list is freed with the item of that record.
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = JEX_X509V3_EXT_d2i(ext, &method);
    if (!value) {
        ERR_clear_error();
        return;
    }
    // Frees the decoded list on every exit, including the exception AddRegisteredId can throw.
    struct Release {
        const X509V3_EXT_METHOD* method;
        void* value;
        ~Release() { JEX_X509V3_EXT_free(method, value); }
    } release{method, value};
    auto* names = static_cast<GENERAL_NAMES*>(value);

    // Each Parse overwrites the flag from the extension it reads, while the lists only grow.
    m_critical = X509_EXTENSION_get_critical(ext) != 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (!name)
            continue;
        switch (name->type) {
        case GEN_OTHERNAME:
            AddOtherName(name->d.otherName);
            break;
        case GEN_EMAIL:
            // A string that fails to convert is still stored, as an empty entry.
            m_emails.push_back(GetASN1String(name->d.rfc822Name));
            break;
        case GEN_DNS:
            m_dnsNames.push_back(GetASN1String(name->d.dNSName));
            break;
        case GEN_URI:
            m_uris.push_back(GetASN1String(name->d.uniformResourceIdentifier));
            break;
        case GEN_DIRNAME:
            m_dirNames.push_back(GetDirName(name->d.directoryName));
            break;
        case GEN_IPADD:
            AddIpAddress(name->d.iPAddress);
            break;
        case GEN_RID:
            AddRegisteredId(name->d.registeredID);
            break;
        // Other name kinds, such as X.400 and EDI party names, are ignored.
        default:
            break;
        }
    }
}

}  // namespace JexCrypt2Lib
