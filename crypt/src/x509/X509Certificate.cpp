/*
 * Wraps one OpenSSL X509 certificate, an optional private key and a block of decoded fields for
 * the rest of the library. Every way a certificate comes in, whether from PEM text, DER bytes or
 * an X509 pointer, ends in ParseX509. ParseX509 replaces the decoded block and fills it from the
 * dates, the serial, the signature algorithm, the key length and each extension. Shallow copies
 * share the X509 reference and the decoded block, and a copy made through the public copy
 * constructor also clones the key. Parse errors are raised as CryptException codes, and OpenSSL's
 * error queue is cleared after steps that are allowed to fail.
 */
#include "crypt/src/x509/X509Certificate.h"

#include <cctype>
#include <ctime>
#include <utility>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/CryptKey.h"
#include "jexstd/JexException.h"
#include "log/JexLog.h"
#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_obj.h"
#include "openssl_ext/src/jex_qcstatements.h"
#include "openssl_ext/src/jex_x509ext.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

namespace {

// Two private extension OIDs that ParsePrivateExtensions looks up in every certificate, and the
// statement OID that HasQualifiedQcStatement matches.
constexpr const char* kOidQuorelId = "1.3.6.1.4.1.51871.4.3";
constexpr const char* kOidInterconnection = "1.3.6.1.4.1.51871.4.7";
constexpr const char* kOidQcCompliance = "0.4.0.1862.1.1";

// Writes the message to the error log and then throws, so a caller's code after a Fail call never
// runs.
[[noreturn]] void Fail(const char* log, int code, const wchar_t* detail = L"")
{
    JexLog::ErrorStream() << log;
    ThrowCryptException(code, detail);
}

// A null string gives an empty vector instead of a read through a null pointer.
std::vector<unsigned char> StringBytes(const ASN1_STRING* s)
{
    if (!s)
        return {};
    const unsigned char* data = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(data, data + ASN1_STRING_length(s));
}

std::string ToLowerAscii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsAlnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The object of a private extension's OID; null when OpenSSL cannot make it.
own::Asn1ObjectPtr PrivateObject(const char* oid)
{
    // The second argument 1 means only the dotted numeric form is accepted, so no name lookup
    // takes place.
    own::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
    if (!obj)
        ERR_clear_error();
    return obj;
}

// The extension at the first position of the private object, or null.
const X509_EXTENSION* FindPrivateExtension(X509* cert, const ASN1_OBJECT* obj)
{
    if (!obj)
        return nullptr;
    // Starting from -1 finds the first matching extension; any later duplicates are ignored.
    const int index = X509_get_ext_by_OBJ(cert, obj, -1);
    return index < 0 ? nullptr : X509_get_ext(cert, index);
}

// Key usage bit n (0..8) of the BIT STRING and its CryptoAPI value.
constexpr std::uint32_t kKeyUsageValues[9] = {
    kuDigitalSignature, kuNonRepudiation, kuKeyEncipherment, kuDataEncipherment, kuKeyAgreement,
    kuKeyCertSign,      kuCrlSign,        kuEncipherOnly,    kuDecipherOnly,
};

}  // namespace

X509Certificate::X509Certificate() = default;

// Action 0 parses a private duplicate, 1 takes over the caller's reference, and 2 adds a reference
// of its own. With action 1, a parse failure frees the caller's certificate through Clear.
X509Certificate::X509Certificate(X509* cert, int action)
{
    if (!cert)
        ThrowCryptException(102, L"pCert=NULL");
    switch (action) {
    case 0:
        m_x509 = X509_dup(cert);
        if (!m_x509)
            ThrowCryptException(104, L"");
        break;
    case 1:
        m_x509 = cert;
        break;
    case 2:
        X509_up_ref(cert);
        m_x509 = cert;
        break;
    default:
        ThrowCryptException(102, L"Unexpected action");
    }
    try {
        ParseX509(m_x509);
    } catch (...) {
        Clear();
        throw;
    }
}

X509Certificate::X509Certificate(const X509* cert)
{
    if (!cert)
        ThrowCryptException(102, L"pCert=NULL");
    m_x509 = X509_dup(const_cast<X509*>(cert));
    if (!m_x509)
        ThrowCryptException(104, L"");
    try {
        ParseX509(m_x509);
    } catch (...) {
        Clear();
        throw;
    }
}

X509Certificate::X509Certificate(const char* pem)
{
    ImportPEM(pem);
}

X509Certificate::X509Certificate(const unsigned char* der, int size)
{
    Import(der, size);
}

// Delegates to the key-less constructor, which shares the decoded fields, and then gives the copy
// its own clone of the key.
X509Certificate::X509Certificate(const X509Certificate& other, bool deep) : X509Certificate(other, deep, nullptr)
{
    // Constructed already: the destructor cleans up should the clone throw.
    if (other.m_key && other.m_key->GetEvpPkey())
        m_key = other.m_key->Clone();
}

// Returns a shallow copy that shares the certificate and the decoded fields but holds no key. The
// static NoKey only selects the constructor overload.
X509Certificate X509Certificate::WithoutKey() const
{
    static const NoKey noKey;
    return X509Certificate(*this, false, &noKey);
}

// A shallow copy adds one reference to the same X509, and a deep copy duplicates it. Both copies
// share other's decoded block.
X509Certificate::X509Certificate(const X509Certificate& other, bool deep, const NoKey*) : m_decoded(other.m_decoded)
{
    if (!other.m_x509)
        return;
    if (deep) {
        m_x509 = X509_dup(other.m_x509);
        if (!m_x509) {
            m_decoded.reset();
            ThrowCryptException(104, L"");
        }
    } else {
        X509_up_ref(other.m_x509);
        m_x509 = other.m_x509;
    }
}

X509Certificate::X509Certificate(X509Certificate&& other) noexcept
{
    Swap(other);
}

// The argument is taken by value, so it is a copy or a moved-in object. Swapping hands the old
// state to the parameter, whose destructor then frees it.
X509Certificate& X509Certificate::operator=(X509Certificate other) noexcept
{
    Swap(other);
    return *this;
}

X509Certificate::~X509Certificate()
{
    X509_free(m_x509);
    delete m_key;
}

// Frees the serial that ParseX509 creates with ASN1_INTEGER_to_BN.
X509Certificate::Decoded::~Decoded()
{
    BN_free(serial);
}

const X509Certificate::Decoded& X509Certificate::EmptyFields()
{
    // Never destroyed: empty objects may be read during static destruction.
    static const Decoded* const empty = new Decoded;
    return *empty;
}

// Only this object's pointer is replaced. Copies that shared the previous block keep it unchanged.
X509Certificate::Decoded& X509Certificate::NewFields()
{
    m_decoded = std::make_shared<Decoded>();
    return *m_decoded;
}

void X509Certificate::Swap(X509Certificate& other) noexcept
{
    std::swap(m_x509, other.m_x509);
    std::swap(m_key, other.m_key);
    m_decoded.swap(other.m_decoded);
}

void X509Certificate::DropKey()
{
    delete m_key;
    m_key = nullptr;
}

void X509Certificate::Clear()
{
    X509_free(m_x509);
    m_x509 = nullptr;
    DropKey();
    m_decoded.reset();
}

// Clear runs before decoding, so a DER that fails to decode leaves the object empty and without a
// key. m_x509 is set before ParseX509, so if parsing throws, the X509 is freed later by Clear or
// by the destructor.
void X509Certificate::Import(const unsigned char* der, int size)
{
    auto scope = JexLog::OpenFuncScope(__FILE__, __LINE__, "JexCrypt2Lib::X509Certificate::Import", JexLog::LevelDebug);
    if (!der)
        Fail("Import: pCert is NULL", 102, L"pCert=NULL");
    if (size < 1)
        Fail("Import: Invalid nSize", 102, L"nSize<=0");
    Clear();
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, size);
    if (!cert) {
        ERR_clear_error();
        Fail("Import: d2i_X509() failed.", 109);
    }
    m_x509 = cert;
    ParseX509(m_x509);
}

void X509Certificate::ImportPEM(const char* pem)
{
    auto scope =
        JexLog::OpenFuncScope(__FILE__, __LINE__, "JexCrypt2Lib::X509Certificate::ImportPEM", JexLog::LevelDebug);
    if (!pem)
        Fail("ImportPEM: pCert is NULL", 102, L"pszCert=NULL");
    if (!*pem)
        Fail("ImportPEM: Invalid pszCert", 102, L"nCertSize=0");
    unsigned char* rawDer = nullptr;
    long derLength = 0;
    // The DER buffer is owned by der from this point, so it is freed on every path, including when
    // Import throws.
    const int rc = JEX_X509Cer_PEM2DER(pem, &rawDer, &derLength, nullptr);
    own::CBytes der(rawDer);
    if (rc != 0 || !der) {
        ERR_clear_error();
        Fail("ImportPEM: JEX_X509Cer_PEM2DER() failed.", 111);
    }
    try {
        Import(der.get(), static_cast<int>(derLength));
    } catch (const CryptException& e) {
        // Raised again as the library's own class with the same code and detail.
        throw CryptException(e.GetCode(), e.GetMessage().c_str());
    }
}

// Returns an empty vector when no certificate is held. i2d_X509 allocates the buffer because *der
// starts as null, and owned frees it after the copy.
std::vector<unsigned char> X509Certificate::Export() const
{
    auto scope = JexLog::OpenFuncScope(__FILE__, __LINE__, "JexCrypt2Lib::X509Certificate::Export", JexLog::LevelDebug);
    if (!m_x509)
        return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(m_x509, &der);
    own::OpensslBytes owned(der);
    if (length < 1 || !der) {
        ERR_clear_error();
        Fail("Export: i2d_X509() failed.", 108);
    }
    return std::vector<unsigned char>(der, der + length);
}

std::string X509Certificate::ExportPEM() const
{
    auto scope =
        JexLog::OpenFuncScope(__FILE__, __LINE__, "JexCrypt2Lib::X509Certificate::ExportPEM", JexLog::LevelDebug);
    if (!m_x509)
        return {};
    char* rawPem = nullptr;
    const int rc = JEX_X509Cer_Int2PEM(m_x509, &rawPem);
    own::CText pem(rawPem);
    if (rc != 0 || !pem) {
        ERR_clear_error();
        Fail("ExportPEM: JEX_X509Cer_Int2PEM() failed.", 110);
    }
    return std::string(pem.get());
}

// Runs in this order: version, dates, serial, signature NID, key length, private extensions, and
// then each extension in the order it appears. Any of these steps may throw and leave the new
// block partly filled.
void X509Certificate::ParseX509(X509* cert)
{
    if (!cert)
        Fail("ParseX509: pCert is NULL.", 102, L"pCert=NULL");
    Decoded& d = NewFields();
    d.version = static_cast<int>(X509_get_version(cert));
    ParseDates(d, cert);
    d.serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    if (!d.serial)
        Fail("ParseX509: Parsing serial number failed.", 109);
    d.signatureNid = X509_get_signature_nid(cert);
    if (d.signatureNid == 0)
        Fail("ParseX509: Parsing signature algorithm failed.", 113);
    d.keyLength = 0;
    // A certificate without a readable public key keeps keyLength 0. A key that can be read but
    // reports 0 bits is an error.
    if (own::PkeyPtr key{X509_get_pubkey(cert)}) {
        d.keyLength = EVP_PKEY_bits(key.get());
        if (d.keyLength == 0)
            Fail("ParseX509: Parsing key length failed.", 109);
    }
    ClearOpenSslErrors();  // an unreadable public key is not an error here
    ParsePrivateExtensions(d, cert);
    const int count = X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i)
        ParseExtension(d, X509_get_ext(cert, i));
}

void X509Certificate::ParseDates(Decoded& d, X509* cert)
{
    if (!Asn1TimeToSeconds(X509_get0_notBefore(cert), d.notBefore))
        Fail("ParseX509: Parsing notBefore failed.", 109);
    if (!Asn1TimeToSeconds(X509_get0_notAfter(cert), d.notAfter))
        Fail("ParseX509: Parsing notAfter failed.", 109);
}

// Function statics are created once and are thread-safe in C++11. If an OID object cannot be made,
// the extension is treated as absent.
void X509Certificate::ParsePrivateExtensions(Decoded& d, X509* cert)
{
    // Made once: every certificate read looks for both.
    static const own::Asn1ObjectPtr quorelId = PrivateObject(kOidQuorelId);
    static const own::Asn1ObjectPtr interconnection = PrivateObject(kOidInterconnection);
    if (const X509_EXTENSION* ext = FindPrivateExtension(cert, quorelId.get())) {
        own::CText text(JEX_X509Ext_JEXQuorelId_GetData(ext));
        if (text) {
            const std::string value(text.get());
            d.quorelId.assign(value.begin(), value.end());
        }
    }
    if (const X509_EXTENSION* ext = FindPrivateExtension(cert, interconnection.get())) {
        char* rawId = nullptr;
        char* rawProduct = nullptr;
        long count = 0;
        int master = 0;
        const int rc = JEX_X509Ext_JexCertInterconnection_GetData(ext, &rawId, &count, &master, &rawProduct);
        own::CText id(rawId);
        own::CText product(rawProduct);
        // Fields are set only when decoding succeeds. A missing id or product name becomes an
        // empty string.
        if (rc == 0) {
            d.interconnection.id = id ? id.get() : "";
            d.interconnection.certCount = static_cast<int>(count);
            d.interconnection.masterCert = master;
            d.interconnection.productName = product ? product.get() : "";
        }
    }
    ClearOpenSslErrors();
}

// Extensions of the same kind that appear more than once combine differently. The comment, subject
// key id and OCSP URL take the last value, key usage bits are ORed, and policies, purposes and
// statements are appended.
void X509Certificate::ParseExtension(Decoded& d, const X509_EXTENSION* ext)
{
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
    switch (nid) {
    case NID_netscape_comment: {
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
        const unsigned char* p = ASN1_STRING_get0_data(data);
        // The extension value is itself a DER IA5String. If it cannot be decoded, the comment is
        // left as it was.
        own::Asn1Ia5StringPtr text(d2i_ASN1_IA5STRING(nullptr, &p, ASN1_STRING_length(data)));
        if (text) {
            const auto bytes = StringBytes(text.get());
            d.comment.assign(bytes.begin(), bytes.end());
        }
        break;
    }
    case NID_subject_key_identifier: {
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
        if (!data)
            ThrowCryptException(109, L"");
        const unsigned char* p = ASN1_STRING_get0_data(data);
        // The value is an OCTET STRING wrapped in the extension's OCTET STRING, so it is decoded
        // once more to get the key id bytes.
        own::Asn1OctetStringPtr keyId(d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(data)));
        if (keyId)
            d.subjectKeyId = StringBytes(keyId.get());
        break;
    }
    case NID_key_usage:
        ParseKeyUsage(d, ext);
        break;
    case NID_subject_alt_name:
        d.san.Parse(ext);
        break;
    case NID_certificate_policies:
        ParsePolicies(d, ext);
        break;
    case NID_authority_key_identifier:
        ParseAuthorityKeyId(d, ext);
        break;
    case NID_ext_key_usage:
        ParseExtKeyUsage(d, ext);
        break;
    case NID_info_access:
        ParseInfoAccess(d, ext);
        break;
    case NID_qcStatements:
        ParseQcStatements(d, ext);
        break;
    default:
        break;
    }
    ClearOpenSslErrors();
}

// The critical flag is recorded even when the bits cannot be decoded. Bits past the end of the
// string read as 0. For example, bits 0 and 5 set give kuDigitalSignature | kuKeyCertSign.
void X509Certificate::ParseKeyUsage(Decoded& d, const X509_EXTENSION* ext)
{
    d.keyUsageCritical = X509_EXTENSION_get_critical(ext) != 0;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    own::Asn1BitStringPtr bits(d2i_ASN1_BIT_STRING(nullptr, &p, ASN1_STRING_length(data)));
    if (!bits)
        return;
    for (int bit = 0; bit < 9; ++bit)
        if (ASN1_BIT_STRING_get_bit(bits.get(), bit))
            d.keyUsage |= kKeyUsageValues[bit];
}

// A policy without an OID text throws 109, after the policies before it have already been stored.
void X509Certificate::ParsePolicies(Decoded& d, const X509_EXTENSION* ext)
{
    own::PoliciesPtr policies(static_cast<CERTIFICATEPOLICIES*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext))));
    if (!policies)
        return;
    for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies.get(), i);
        std::string oid = win::ObjectIdText(info ? info->policyid : nullptr);
        if (oid.empty())
            ThrowCryptException(109, L"");
        d.policies.push_back(std::move(oid));
    }
}

void X509Certificate::ParseAuthorityKeyId(Decoded& d, const X509_EXTENSION* ext)
{
    own::AuthorityKeyIdPtr akid(static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext))));
    if (akid && akid->keyid)
        d.authorityKeyId = StringBytes(akid->keyid);
}

// For example, purposes A, B and C in the certificate are stored as C, B, A. A purpose whose OID
// cannot be written as text throws 109.
void X509Certificate::ParseExtKeyUsage(Decoded& d, const X509_EXTENSION* ext)
{
    d.extKeyUsageCritical = X509_EXTENSION_get_critical(ext) != 0;
    own::ExtKeyUsagePtr usages(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext))));
    if (!usages)
        return;
    // Emptied from its end: the texts come last purpose first, as stored
    // lists and their readers expect.
    for (int i = sk_ASN1_OBJECT_num(usages.get()) - 1; i >= 0; --i) {
        std::string oid = win::ObjectIdText(sk_ASN1_OBJECT_value(usages.get(), i));
        if (oid.empty())
            ThrowCryptException(109, L"");
        d.extKeyUsage.push_back(std::move(oid));
    }
}

// Only OCSP entries whose location is a URI are used. With two such entries, the second URL
// overwrites the first.
void X509Certificate::ParseInfoAccess(Decoded& d, const X509_EXTENSION* ext)
{
    own::InfoAccessPtr access(static_cast<AUTHORITY_INFO_ACCESS*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext))));
    if (!access)
        return;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (ad && OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location && ad->location->type == GEN_URI) {
            const auto bytes = StringBytes(ad->location->d.uniformResourceIdentifier);
            d.ocspUrl.assign(bytes.begin(), bytes.end());
        }
    }
}

void X509Certificate::ParseQcStatements(Decoded& d, const X509_EXTENSION* ext)
{
    // Two qcStatements records are registered; the value is always freed with
    // the item of the record that decoded it.
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = JEX_X509V3_EXT_d2i(ext, &method);
    if (!value)
        return;
    // The guard frees the decoded value when the scope ends, including when emplace_back throws.
    struct Release {
        const X509V3_EXT_METHOD* method;
        void* value;
        ~Release() { JEX_X509V3_EXT_free(method, value); }
    } release{method, value};
    auto* statements = static_cast<QC_STATEMENTS*>(value);
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i)
        d.qcStatements.emplace_back(sk_QC_STATEMENT_value(statements, i));
}

const X509Name& X509Certificate::GetSubjectName() const
{
    // The lambda makes the value through ReadName, and the field's Get decides when to call it.
    return Fields().subjectName.Get([this] { return ReadName(true); });
}

const X509Name& X509Certificate::GetIssuerName() const
{
    return Fields().issuerName.Get([this] { return ReadName(false); });
}

const std::vector<unsigned char>& X509Certificate::GetSubjectRawData() const
{
    return Fields().subjectRaw.Get([this] { return ReadRawName(true); });
}

const std::vector<unsigned char>& X509Certificate::GetIssuerRawData() const
{
    return Fields().issuerRaw.Get([this] { return ReadRawName(false); });
}

// With no certificate, an empty X509Name is returned rather than an error.
X509Name X509Certificate::ReadName(bool subject) const
{
    if (!m_x509)
        return X509Name();
    const X509_NAME* name = subject ? X509_get_subject_name(m_x509) : X509_get_issuer_name(m_x509);
    if (!name)
        Fail(subject ? "ParseX509: Parsing subject DN failed." : "ParseX509: Parsing issuer DN failed.", 109);
    return X509Name(name);
}

// Returns the DER encoding of the name, or an empty vector when no certificate is held. A name
// that cannot be encoded throws 109.
std::vector<unsigned char> X509Certificate::ReadRawName(bool subject) const
{
    if (!m_x509)
        return {};
    const X509_NAME* name = subject ? X509_get_subject_name(m_x509) : X509_get_issuer_name(m_x509);
    unsigned char* der = nullptr;
    const int length = name ? i2d_X509_NAME(name, &der) : 0;
    own::OpensslBytes owned(der);
    if (length <= 0 || !der) {
        ERR_clear_error();
        Fail(subject ? "ParseX509: Parsing subject raw data failed." : "ParseX509: Parsing issuer raw data failed.",
             109);
    }
    return std::vector<unsigned char>(der, der + length);
}

// The caller receives its own reference and must release it with X509_free.
X509* X509Certificate::GetX509Ref() const
{
    if (!m_x509)
        return nullptr;
    X509_up_ref(m_x509);
    return m_x509;
}

// A null key simply removes the current key. Otherwise the object holds a clone, so the caller
// keeps ownership of key.
void X509Certificate::SetPrivateKey(const CryptKey* key)
{
    DropKey();
    if (key)
        m_key = key->Clone();
}

// Returns the serial in decimal, or an empty string when no serial is held. The text from
// BN_bn2dec is freed by owned after it is copied.
std::string X509Certificate::GetSerialNumberStringDec() const
{
    const BIGNUM* serial = GetSerialNumber();
    if (!serial)
        return {};
    char* text = BN_bn2dec(serial);
    own::OpensslBytes owned(reinterpret_cast<unsigned char*>(text));
    if (!text)
        Fail("GetSerialNumberStringDec: BN_bn2dec() failed.", 109);
    return std::string(text);
}

std::string X509Certificate::GetSignatureAlgorithmOid() const
{
    const int signatureNid = GetSignatureNid();
    if (signatureNid == 0)
        return {};
    const ASN1_OBJECT* obj = OBJ_nid2obj(signatureNid);
    return obj ? win::ObjectIdText(obj) : std::string();
}

// Takes the hash from the lowercased long name. For a name such as sha256withrsaencryption, "with"
// at 6 comes before the key word at 10 and name[5] is alphanumeric, so the result is sha256. For
// ecdsa-with-sha256, "with" comes after the key word at 0, giving -sha256, and the dash is dropped
// to leave sha256.
std::string X509Certificate::GetSignatureHashName() const
{
    const int signatureNid = GetSignatureNid();
    const char* longName = signatureNid ? OBJ_nid2ln(signatureNid) : nullptr;
    if (!longName)
        return {};
    const std::string name = ToLowerAscii(longName);
    std::size_t keyPos = name.find("rsaencryption");
    if (keyPos == std::string::npos)
        keyPos = name.find("ecdsa");
    // Neither key word appears. RSASSA-PSS keeps its hash in the algorithm parameters, so the
    // OpenSSL short name of that hash is returned unchanged.
    if (keyPos == std::string::npos) {
        if (signatureNid != NID_rsassaPss || !m_x509)
            return {};
        const X509_ALGOR* alg = nullptr;
        X509_get0_signature(nullptr, &alg, m_x509);
        const ASN1_TYPE* param = alg ? alg->parameter : nullptr;
        if (!param || param->type != V_ASN1_SEQUENCE)
            return {};
        own::RsaPssParamsPtr pss(
            static_cast<RSA_PSS_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), param)));
        ERR_clear_error();
        if (!pss || !pss->hashAlgorithm)
            return {};
        const char* shortName = OBJ_nid2sn(OBJ_obj2nid(pss->hashAlgorithm->algorithm));
        return shortName ? shortName : std::string();
    }
    const std::size_t withPos = name.find("with");
    if (withPos == std::string::npos)
        return {};
    // A separator such as the dash in sha256-with... is dropped by stepping the end back one
    // character.
    if (withPos < keyPos && withPos != 0) {
        std::size_t end = withPos;
        if (!IsAlnum(name[withPos - 1]))
            --end;
        return name.substr(0, end);
    }
    // A name that ends at "with" leaves no hash text, so an empty string is returned.
    if (withPos + 4 >= name.size())
        return {};
    std::string after = name.substr(withPos + 4);
    if (!after.empty() && !IsAlnum(after.front()))
        after.erase(0, 1);
    return after;
}

std::wstring X509Certificate::GetSubjectNameString(unsigned long flags) const
{
    // The raw name is empty only when no certificate is held, so this check also keeps Print from
    // receiving a null name.
    if (GetSubjectRawData().empty())
        return {};
    return Print(X509_get_subject_name(m_x509), flags);
}

std::wstring X509Certificate::GetIssuerNameString(unsigned long flags) const
{
    if (GetIssuerRawData().empty())
        return {};
    return Print(X509_get_issuer_name(m_x509), flags);
}

std::vector<unsigned char> X509Certificate::GetThumbprint() const
{
    // The digest is SHA-1 over the DER encoding that Export produces.
    CryptHash hash(cptHashSha1);
    hash.Update(Export());
    std::vector<unsigned char> digest;
    hash.Final(digest);
    return digest;
}

// Writes two lowercase hex digits per byte, so 0x3A becomes "3a" and a 20-byte digest gives 40
// characters.
std::string X509Certificate::GetThumbprintString() const
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : GetThumbprint()) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

// Becomes negative once notAfter has passed. For example, notAfter 1000 seconds ahead returns
// 1000.
std::int64_t X509Certificate::GetRemainingValiditySeconds() const
{
    return GetNotAfter() - static_cast<std::int64_t>(std::time(nullptr));
}

// X509_check_ca returns a positive value for each kind of CA certificate it recognises, and 0
// otherwise.
bool X509Certificate::IsCA() const
{
    return m_x509 && X509_check_ca(m_x509) > 0;
}

bool X509Certificate::IsSelfIssued() const
{
    if (!m_x509)
        return false;
    // Checks whether the certificate would pass as its own issuer. The error queue is cleared
    // because a failed check may leave entries in it.
    const bool selfIssued = X509_check_issued(m_x509, m_x509) == X509_V_OK;
    ERR_clear_error();
    return selfIssued;
}

bool X509Certificate::CheckPrivateKey() const
{
    if (!m_x509 || !m_key || !m_key->GetEvpPkey())
        return false;
    const bool match = X509_check_private_key(m_x509, m_key->GetEvpPkey()) > 0;
    ERR_clear_error();
    return match;
}

// True when any QC statement's OID text equals kOidQcCompliance exactly.
bool X509Certificate::HasQualifiedQcStatement() const
{
    if (!m_x509) {
        JexLog::DebugStream() << "HasQualifiedQcStatement - m_pX509 == NULL.";
        return false;
    }
    for (const QcStatement& statement : GetQcStatements())
        if (statement.GetOid() == kOidQcCompliance)
            return true;
    return false;
}

bool X509Certificate::HasQuorelId() const
{
    return m_x509 && !GetQuorelId().empty();
}

// The substring test is case-sensitive and matches anywhere in the printed issuer.
bool IsIssuerJex(const std::wstring& issuerText)
{
    return issuerText.find(L"Jex") != std::wstring::npos;
}

bool IsIssuerJexStandardCa(const std::wstring& issuerText)
{
    return IsIssuerJex(issuerText) &&
           (issuerText.find(L"tandard") != std::wstring::npos || issuerText.find(L"Public") != std::wstring::npos);
}

bool X509Certificate::IsIssuedByJex() const
{
    return m_x509 && IsIssuerJex(GetIssuerNameString(kIssuerPrintFlags));
}

bool X509Certificate::IsIssuedByJexStandardCa() const
{
    return m_x509 && IsIssuerJexStandardCa(GetIssuerNameString(kIssuerPrintFlags));
}

// An empty object equals nothing, not even another empty object or itself.
bool X509Certificate::operator==(const X509Certificate& other) const
{
    return m_x509 && other.m_x509 && X509_cmp(m_x509, other.m_x509) == 0;
}

// Both certificates are sorted into one group: QC and Quorel id, QC only, Quorel id only, issued
// by the Jex standard CA, or none of these. The QC-only case does not check whether the other
// certificate has a Quorel id.
bool X509Certificate::IsSameKind(const X509Certificate& other) const
{
    const bool qc = HasQualifiedQcStatement();
    const bool quorel = HasQuorelId();
    const bool otherQc = other.HasQualifiedQcStatement();
    const bool otherQuorel = other.HasQuorelId();
    if (qc && quorel)
        return otherQc && otherQuorel;
    if (qc)
        return otherQc;
    if (quorel)
        return otherQuorel && !otherQc;
    if (IsIssuedByJexStandardCa())
        return other.IsIssuedByJexStandardCa();
    return !otherQuorel && !otherQc;
}

// Mode 0 compares subjects, 1 compares issuers, 2 compares issuer and serial, 3 uses IsSameKind,
// and 4 compares Quorel ids, which both certificates must have. Any other mode gives false.
bool X509Certificate::IsRelatedTo(int mode, const X509Certificate& other) const
{
    if (!m_x509 || !other.m_x509)
        return false;
    switch (mode) {
    case 0:
        return X509_subject_name_cmp(m_x509, other.m_x509) == 0;
    case 1:
        return X509_issuer_name_cmp(m_x509, other.m_x509) == 0;
    case 2:
        return X509_issuer_and_serial_cmp(m_x509, other.m_x509) == 0;
    case 3:
        return IsSameKind(other);
    case 4:
        return HasQuorelId() && other.HasQuorelId() && GetQuorelId() == other.GetQuorelId();
    default:
        return false;
    }
}

// index is counted from start. For example, start 2 and a match at position 5 give index 3. An
// empty list returns false before start is checked, and a non-zero start past the end throws
// OutOfBounds.
bool Find(const std::vector<X509Certificate>& list, const X509Certificate& cert, unsigned& index, unsigned start)
{
    if (list.empty())
        return false;
    if (start != 0 && start >= list.size())
        throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
    for (std::size_t i = start; i < list.size(); ++i) {
        if (list[i] == cert) {
            index = static_cast<unsigned>(i - start);
            return true;
        }
    }
    return false;
}

}  // namespace JexCrypt2Lib
