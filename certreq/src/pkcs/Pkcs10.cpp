/*
 * Builds and signs a PKCS#10 certificate request with OpenSSL. Callers first queue subject items,
 * subjectAltNames, key usages, extended key usages, basic constraints, attributes and document
 * hashes on a Pkcs10 object. CreateRequest then runs a fixed pipeline over a per-call Build:
 * subject, the stored subjectAltName outcomes, ready-DER otherNames, key extensions, public key,
 * the extensionRequest attribute, attributes, digest lookup, the optional before-sign hook,
 * signing, and finally DER output with the key identifier. Each step runs only while the result is
 * still kPkcs10Ok, except the otherName check, and the first failure code is what the call
 * returns.
 */
#include "certreq/src/pkcs/Pkcs10.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "certreq/src/pkcs/CertReqLog.h"
#include "certreq/src/pkcs/CertReqOsslPtr.h"
#include "log/LogText.h"
#include "openssl_ext/src/jex_attr.h"
#include "openssl_ext/src/jex_req.h"
#include "platform/win_crypt32_der.h"
#include "platform/win_error.h"

namespace jexCertReqPKCS10 {

namespace {

using BioPtr = ossl::BioPtr;
using ReqPtr = ossl::X509ReqPtr;
using NamePtr = ossl::X509NamePtr;
using GenNamePtr = ossl::GeneralNamePtr;
using ObjPtr = ossl::Asn1ObjectPtr;
using OctetPtr = ossl::Asn1OctetStringPtr;
using TypePtr = ossl::Asn1TypePtr;
using BitStringPtr = ossl::Asn1BitStringPtr;
using ossl::BasicConstraintsPtr;
using ossl::DocHashesPtr;
using ossl::GeneralNamesPtr;
using ossl::MdCtxPtr;
using ExtensionsPtr = ossl::X509ExtStackPtr;

// Tag numbers passed as the attribute type to X509_REQ_add1_attr_by_txt; attributes of the
// PrintableString type skip the DER check in AddAttributes.
constexpr int kAsn1Sequence = 16;
constexpr int kAsn1PrintableString = 19;
constexpr const char* kDocumentHashesOid = "1.3.6.1.4.1.51871.4.12";

// The order in which AddKeyUsage tests the mask.
constexpr std::uint32_t kKeyUsageBits[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x8000};

// Maps one mask bit to its position in kKeyUsageBits, which BuildKeyExtensions uses as the bit
// number in the keyUsage bit string. For example, 0x20 gives 2 and 0x8000 gives 8. It returns -1
// for a bit not in the table, but every entry AddKeyUsage stores comes from that table.
int KeyUsageBitNumber(std::uint32_t bit)
{
    for (int i = 0; i < 9; ++i) {
        if (kKeyUsageBits[i] == bit)
            return i;
    }
    return -1;
}

// Log lines are wide text, so OIDs, field names and algorithm names are converted as UTF-8 before
// they are formatted with %ls.
std::wstring Wide(const std::string& text)
{
    return JexLogText::ToWide(text.data(), text.size(), "UTF-8");
}

// PKCS#11 return values a key provider reports through our error library.
constexpr int kLibPkcs11 = 128;
// Reason values compared with ERR_GET_REASON when the library code is kLibPkcs11.
constexpr int kCkrFunctionFailed = 0x06;
constexpr int kCkrFunctionCanceled = 0x50;
constexpr int kCkrPinIncorrect = 0xA0;
constexpr int kCkrPinLocked = 0xA4;
// The engine's "failed loading private key": a cancelled PIN dialog.
constexpr int kEngineFailedLoadingPrivateKey = 128;

// Library and reason are compared; OpenSSL 3.0 packs codes differently.
int MapQueuedSignError(unsigned long code)
{
    // No queued error means no provider cause is known; the caller then falls back to the thread's
    // last error, because kPkcs10SignFailed is the value that triggers that fallback.
    if (code == 0)
        return kPkcs10SignFailed;
    const int lib = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    // Worked case: an entry with library 128 and reason 0xA0 maps to kPkcs10WrongPin, while reason
    // 0x06 maps to kPkcs10Cancelled just as 0x50 does.
    if (lib == kLibPkcs11) {
        switch (reason) {
        case kCkrFunctionCanceled:
        case kCkrFunctionFailed:
            return kPkcs10Cancelled;
        case kCkrPinIncorrect:
            return kPkcs10WrongPin;
        case kCkrPinLocked:
            return kPkcs10PinBlocked;
        default:
            return kPkcs10SignFailed;
        }
    }
    // Any other library, or an engine reason other than this one, stays a general sign failure.
    if (lib == ERR_LIB_ENGINE && reason == kEngineFailedLoadingPrivateKey)
        return kPkcs10Cancelled;
    return kPkcs10SignFailed;
}

// The thread's last error as the key providers leave it.
int MapLastSignError(win::DWORD code)
{
    // Only consulted when the queued error gave no specific cause. The codes are grouped into
    // cancelled, wrong PIN and blocked PIN; anything else, including 0, is a general sign failure.
    switch (code) {
    case win::SCARD_W_CANCELLED_BY_USER:
    case win::ERROR_CANCELLED:
        return kPkcs10Cancelled;
    case win::NTE_PERM:
    case win::SCARD_E_INVALID_CHV:
    case win::SCARD_W_WRONG_CHV:
        return kPkcs10WrongPin;
    case win::SCARD_W_CHV_BLOCKED:
        return kPkcs10PinBlocked;
    default:
        return kPkcs10SignFailed;
    }
}

// The ASN.1 types an otherName value built from text may carry: strings
// only, so the value bytes always encode as what the tag says.
bool IsOtherNameStringType(int type)
{
    // MakeSubjectAltName rejects an otherName before building it when the requested type is not in
    // this list, so a caller cannot label raw text as, for example, an INTEGER or SEQUENCE.
    switch (type) {
    case V_ASN1_OCTET_STRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING:
        return true;
    default:
        return false;
    }
}

// DER of an attribute value: whole ASN.1 items that fill the bytes exactly,
// constructed ones made of whole items in turn. Walking the headers checks it
// without printing a dump anywhere.
constexpr int kDerMaxDepth = 128;

// Walks one level of DER items and recurses into constructed ones, up to kDerMaxDepth levels. For
// example, the bytes 30 03 02 01 05 give a constructed header of 2 bytes with 3 content bytes; the
// recursion reads 02 01 05 (header 2, content 1) and ends at length 0, and the outer level ends at
// 5-2-3 = 0, so the walk is true. A trailing byte or a short item leaves length nonzero or sets
// the error flag.
bool WalkDer(const unsigned char* p, long length, int depth)
{
    if (depth > kDerMaxDepth)
        return false;
    while (length > 0) {
        const unsigned char* const start = p;
        long content = 0;
        int tag = 0;
        int cls = 0;
        // ASN1_get_object advances p past the header only. Its return value carries the
        // constructed bit, bit 0 for indefinite length, and 0x80 on a malformed header or a
        // content length running past the remaining bytes.
        const int flags = ASN1_get_object(&p, &content, &tag, &cls, length);
        if (flags & 0x80)
            return false;
        // The header bytes are taken off the remaining length here; the content bytes are taken
        // off after the item is checked.
        length -= p - start;
        if (flags == (V_ASN1_CONSTRUCTED | 1)) {
            // Indefinite length: the decoder finds the end of the item.
            const unsigned char* q = start;
            // The decoder is given the item from its header to the end of the remaining bytes, so
            // it can find the end-of-contents marker itself; q then points past that marker.
            const long whole = length + (p - start);
            ossl::Asn1TypePtr item(d2i_ASN1_TYPE(nullptr, &q, whole));
            if (!item || q <= p)
                return false;
            length -= q - p;
            p = q;
            continue;
        }
        // A definite-length constructed item must itself be a whole sequence of items filling
        // exactly its content bytes.
        if ((flags & V_ASN1_CONSTRUCTED) && !WalkDer(p, content, depth + 1))
            return false;
        p += content;
        length -= content;
    }
    return length == 0;
}

// An empty value is refused outright, because the walk would accept zero bytes as well formed.
bool IsWellFormedDer(const std::vector<unsigned char>& der)
{
    if (der.empty())
        return false;
    const bool ok = WalkDer(der.data(), static_cast<long>(der.size()), 0);
    // ASN1_get_object and d2i leave entries on the error queue when they fail. Clearing them keeps
    // Sign's later ERR_peek_error from seeing them, although Sign also clears the queue itself.
    if (!ok)
        ERR_clear_error();
    return ok;
}

// The address of an IPv4 or IPv6 text into octets; 4 or 16, 0 when the text
// is no address. inet_pton checks every part; a different address than the
// one typed never reaches a request.
int SetIpAddress(const char* text, ASN1_OCTET_STRING* octets)
{
    unsigned char bytes[16] = {};
    int count = 0;
    if (std::strchr(text, ':')) {
        if (inet_pton(AF_INET6, text, bytes) == 1)
            count = 16;
    } else if (inet_pton(AF_INET, text, bytes) == 1) {
        count = 4;
    }
    if (count == 0 || ASN1_OCTET_STRING_set(octets, bytes, count) != 1)
        return 0;
    return count;
}

// Accepts either a digest name or OID such as "SHA256", or a signature algorithm such as
// "sha256WithRSAEncryption", whose digest is found through OBJ_find_sigid_algs. A null, unknown or
// digest-less name gives null, which CreateRequest reports as kPkcs10DigestNotFound.
const EVP_MD* FindDigest(const char* name)
{
    if (!name)
        return nullptr;
    const int nid = OBJ_txt2nid(name);
    if (nid == NID_undef)
        return nullptr;
    if (const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(nid)))
        return md;
    int mdNid = NID_undef;
    if (OBJ_find_sigid_algs(nid, &mdNid, nullptr) && mdNid != NID_undef)
        return EVP_get_digestbyname(OBJ_nid2sn(mdNid));
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ Pkcs10 --

Pkcs10::Pkcs10() : m_log(std::make_unique<LoggerInterfaceHandle>(L"Pkcs10"))
{
    // Loads all ciphers and digests so that the EVP_get_digestbyname lookups in FindDigest and
    // AddDocumentHashesAttribute find them by short name.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

Pkcs10::~Pkcs10()
{
    // Reset frees the queued subjectAltName entries and the directory name, and clears the other
    // queues.
    Reset();
}

// Items are only stored here; OpenSSL sees the field name and string type first in BuildSubject,
// so a bad field surfaces as kPkcs10BadSubject from CreateRequest.
int Pkcs10::AddSubjectItem(const char* field, const char* value, int stringType)
{
    if (!field || !value)
        return kPkcs10BadArgument;
    m_subject.push_back({field, value, stringType});
    return kPkcs10Ok;
}

// The unsigned cast also rejects negative types: -1 becomes a huge value above 8. Types 0 to 8
// pass, and x400Address and ediPartyName then fail inside MakeSubjectAltName, with the failure
// recorded for CreateRequest.
int Pkcs10::AddSubjectAltName(int type, const char* value, bool critical)
{
    if (!value || static_cast<unsigned>(type) > 8u)
        return kPkcs10BadArgument;
    // The entry is built now, but its outcome is only returned by CreateRequest, so this call
    // reports only argument errors.
    AddSubjectAltNameEntry(type, nullptr, value, 0, critical);
    return kPkcs10Ok;
}

int Pkcs10::AddSubjectAltNameOtherName(const char* oid, const char* value, int stringType, bool critical)
{
    if (!oid || !value)
        return kPkcs10BadArgument;
    AddSubjectAltNameEntry(GEN_OTHERNAME, oid, value, stringType, critical);
    return kPkcs10Ok;
}

int Pkcs10::AddSubjectAltNameDirName(const char* field, const char* value, int stringType, bool critical)
{
    if (!field || !value)
        return kPkcs10BadArgument;
    AddSubjectAltNameEntry(GEN_DIRNAME, field, value, stringType, critical);
    return kPkcs10Ok;
}

int Pkcs10::AddExtendedKeyUsage(const char* oid, bool critical)
{
    if (!oid)
        return kPkcs10BadArgument;
    m_extKeyUsage.push_back({oid, critical});
    return kPkcs10Ok;
}

// Each table bit present in the mask becomes one entry with the given criticality; other bits are
// ignored. For example, a mask of 0xA0 stores 0x80 and 0x20, which later set key usage bits 0 and
// 2. A mask of zero adds nothing and still returns kPkcs10Ok.
int Pkcs10::AddKeyUsage(std::uint32_t mask, bool critical)
{
    for (std::uint32_t bit : kKeyUsageBits) {
        if (mask & bit)
            m_keyUsage.push_back({bit, critical});
    }
    return kPkcs10Ok;
}

int Pkcs10::AddAttribute(const char* oid, const std::vector<unsigned char>& der)
{
    if (!oid)
        return kPkcs10BadArgument;
    // Every attribute added here is tagged as a SEQUENCE, so AddAttributes always checks its bytes
    // with the DER walk.
    m_attributes.push_back({oid, der, kAsn1Sequence});
    return kPkcs10Ok;
}

int Pkcs10::AddSubjectAltNameOtherNameDer(const char* oid, const std::vector<unsigned char>& der, bool critical)
{
    if (!oid)
        return kPkcs10BadArgument;
    // The DER is parsed only in AddOtherNamesDer during CreateRequest, so a bad value fails the
    // request rather than this call.
    m_otherNamesDer.push_back({oid, der, critical});
    return kPkcs10Ok;
}

int Pkcs10::AddDocumentHash(const char* hashAlgorithm, const std::vector<unsigned char>& hash, const char* documentInfo)
{
    if (!hashAlgorithm)
        return kPkcs10BadArgument;
    // A null document info is kept as an empty string, and AddDocumentHashesAttribute passes an
    // empty one on as null.
    m_documentHashes.push_back({hashAlgorithm, hash, documentInfo ? documentInfo : ""});
    return kPkcs10Ok;
}

void Pkcs10::SetBasicConstraints(bool ca, int pathLength, bool critical)
{
    // Calling this is what makes basicConstraints appear; Reset omits it again. A negative
    // pathLength leaves out the path length constraint, as seen in BuildKeyExtensions.
    m_omitBasicConstraints = false;
    m_ca = ca;
    m_pathLength = pathLength;
    m_basicConstraintsCritical = critical;
}

void Pkcs10::SetBeforeSignCallback(BeforeSignCallback callback, void* userData)
{
    m_beforeSign = callback;
    m_beforeSignUserData = userData;
}

void Pkcs10::ClearKeyUsage()
{
    m_keyUsage.clear();
}

void Pkcs10::Reset()
{
    // Restores the state of a fresh builder, except for the hook, the log channel, the ready-DER
    // otherNames and the document hashes, which are not touched here.
    m_omitBasicConstraints = true;
    m_ca = false;
    m_pathLength = 0;
    m_basicConstraintsCritical = false;
    m_keyUsage.clear();
    m_extKeyUsage.clear();
    m_subject.clear();
    m_subjectAltNames.clear();
    // The old list and every entry it holds go with the reset; a fresh empty list is needed
    // because AddSubjectAltNameEntry only queues names while m_sans exists.
    m_sans.reset(sk_GENERAL_NAME_new_null());
    m_sanDirName.reset();
    m_attributes.clear();
}

void Pkcs10::InitLog()
{
    // The old channel is released before the new one is opened, so the new one is made with the
    // log record and base name as they stand now.
    m_log.reset();
    m_log = std::make_unique<LoggerInterfaceHandle>(L"Pkcs10");
}

// Takes ownership of request. On success it returns the same pointer, possibly with its contents
// replaced; on any failure the request is freed and null is returned. Without a hook the request
// passes through untouched.
X509_REQ* Pkcs10::OnBeforeReguestSignCallback(X509_REQ* request)
{
    if (!m_beforeSign || !request)
        return request;
    m_log->WriteInfo(L"OnBeforeReguestSignCallback callback function is set.");
    ReqPtr owned(request);

    // The to-be-signed part is what i2d_re_X509_REQ_tbs encodes.
    unsigned char* raw = nullptr;
    // Only the to-be-signed part is encoded, so the hook sees what the signature will cover; the
    // encoding is copied into a vector before the OpenSSL buffer is freed.
    const int length = i2d_re_X509_REQ_tbs(request, &raw);
    ossl::OpensslBytesPtr der(raw);
    if (length <= 0) {
        m_log->WriteError(L"OnBeforeReguestSignCallback:i2d_X509_REQ_INFO failed.");
        return nullptr;
    }
    const std::vector<unsigned char> info(der.get(), der.get() + length);
    der.reset();

    std::vector<unsigned char> replacement;
    bool modified = false;
    bool ok = false;
    try {
        // An exception thrown by the hook is caught here and treated like a false return, so it
        // never crosses into the OpenSSL frames above.
        ok = m_beforeSign(info, replacement, modified, m_beforeSignUserData);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        m_log->WriteError(L"OnBeforeReguestSignCallback call failed.");
        return nullptr;
    }
    if (!modified) {
        m_log->WriteInfo(L"OnBeforeReguestSignCallback successfully called. X509 request is not modified.");
        // The request is handed back unchanged, with ownership returning to the caller.
        return owned.release();
    }
    m_log->WriteInfo(L"OnBeforeReguestSignCallback successfully called. X509 request is modified.");
    // Reporting a change without supplying replacement bytes counts as a failure rather than
    // signing the original.
    if (replacement.empty()) {
        m_log->WriteError(L"OnBeforeReguestSignCallback CertificateRequestInfo is empty.");
        return nullptr;
    }

    // OpenSSL offers no public X509_REQ_INFO codec: the replacement is wrapped
    // as a request with an empty signature and decoded, and its parts are
    // copied over.
    bool copied = false;
    {
        static const unsigned char kAlgAndSig[] = {0x30, 0x03, 0x06, 0x01, 0x00, 0x03, 0x01, 0x00};
        std::vector<unsigned char> wrapped;
        const std::size_t body = replacement.size() + sizeof(kAlgAndSig);
        // The outer SEQUENCE header is sized for the replacement info plus the fixed trailing
        // bytes, so the whole buffer is a single request for d2i_X509_REQ.
        win::der::AppendHeader(wrapped, 0x30, body);
        wrapped.insert(wrapped.end(), replacement.begin(), replacement.end());
        wrapped.insert(wrapped.end(), std::begin(kAlgAndSig), std::end(kAlgAndSig));
        const unsigned char* p = wrapped.data();
        ReqPtr decoded(d2i_X509_REQ(nullptr, &p, static_cast<long>(wrapped.size())));
        // The wrapper must hold exactly one request info and nothing after it.
        if (decoded && p == wrapped.data() + wrapped.size()) {
            // A decoded request without a public key fails the copy. The version, subject and key
            // are copied into the original request, its attributes are all removed and the decoded
            // ones are added; the original's signature fields stay as they were.
            EVP_PKEY* pub = X509_REQ_get0_pubkey(decoded.get());
            copied = X509_REQ_set_version(request, X509_REQ_get_version(decoded.get())) == 1 &&
                     X509_REQ_set_subject_name(request, X509_REQ_get_subject_name(decoded.get())) == 1 && pub &&
                     X509_REQ_set_pubkey(request, pub) == 1;
            // Attributes are deleted from index 0 until none remain; each removed one is freed at
            // once by its owner.
            while (copied && X509_REQ_get_attr_count(request) > 0)
                ossl::X509AttrPtr dropped(X509_REQ_delete_attr(request, 0));
            for (int i = 0; copied && i < X509_REQ_get_attr_count(decoded.get()); ++i)
                copied = X509_REQ_add1_attr(request, X509_REQ_get_attr(decoded.get(), i)) == 1;
        }
    }
    if (!copied) {
        m_log->WriteError(L"OnBeforeReguestSignCallback:d2i_X509_REQ_INFO failed.");
        return nullptr;
    }
    return owned.release();
}

// Builds one attribute from the queued document hashes and appends it to out, which only lives for
// the current CreateRequest call. With no hashes nothing is added. Bad entries are skipped with a
// log line, and the call fails only when none of them could be added.
int Pkcs10::AddDocumentHashesAttribute(std::vector<RequestAttribute>& out)
{
    if (m_documentHashes.empty())
        return kPkcs10Ok;
    DocHashesPtr set(sk_JEX_DOCUMENT_HASH_new_null());
    if (!set) {
        m_log->WriteError(L"Noting was added to JEX_DOCUMENT_HASHES! Check for errors/warnings.");
        return kPkcs10DocumentHashesFailed;
    }
    int added = 0;
    for (const DocumentHash& entry : m_documentHashes) {
        const std::wstring alg = Wide(entry.hashAlgorithm);
        const std::wstring info = Wide(entry.documentInfo);
        // Each hash must match the digest's size. For example, SHA-256 needs 32 bytes, so a
        // 20-byte value under "SHA256" is skipped with a warning.
        const int nid = OBJ_txt2nid(entry.hashAlgorithm.c_str());
        if (nid == NID_undef) {
            m_log->WriteWarnF(L"Can not get NID from hashAlg: %ls", alg.c_str());
            continue;
        }
        const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(nid));
        const int size = md ? EVP_MD_get_size(md) : 0;
        if (!md || static_cast<int>(entry.hash.size()) != size) {
            m_log->WriteWarnF(L"Hash data has wrong size! Size=%d but for %ls it should be=%d",
                              static_cast<int>(entry.hash.size()), alg.c_str(), size);
            continue;
        }
        ossl::DocHashPtr element(JEX_Attr_JexDocHash_Create(
            md, entry.hash.data(), size, entry.documentInfo.empty() ? nullptr : entry.documentInfo.c_str()));
        if (!element) {
            m_log->WriteErrorF(L"JEX_Attr_JexDocHash_Create failed! HashAlg=%ls, DocInfo=%ls", alg.c_str(),
                               info.c_str());
            continue;
        }
        if (sk_JEX_DOCUMENT_HASH_push(set.get(), element.get()) <= 0) {
            m_log->WriteErrorF(L"sk_JEX_DOCUMENT_HASH_push failed! HashAlg=%ls, DocInfo=%ls", alg.c_str(),
                               info.c_str());
            continue;
        }
        // On success the set owns the element; on a failed push the owner still frees it when the
        // loop moves on.
        element.release();  // now held by the set
        ++added;
    }
    if (added == 0) {
        m_log->WriteError(L"Noting was added to JEX_DOCUMENT_HASHES! Check for errors/warnings.");
        return kPkcs10DocumentHashesFailed;
    }
    unsigned char* raw = nullptr;
    const int length = i2d_JEX_DOCUMENT_HASHES(set.get(), &raw);
    ossl::OpensslBytesPtr der(raw);
    if (length <= 0) {
        m_log->WriteError(L"i2d_JEX_DOCUMENT_HASHES failed!");
        return kPkcs10DocumentHashesFailed;
    }
    // The attribute is tagged as a SEQUENCE, so it goes through the same DER check as caller
    // attributes in AddAttributes.
    out.push_back({kDocumentHashesOid, std::vector<unsigned char>(der.get(), der.get() + length), kAsn1Sequence});
    return kPkcs10Ok;
}

// What CreateRequest builds, owned until the request takes it.
struct Pkcs10::Build {
    // Freed with its entries when the Build goes out of scope; CreateRequest refuses to start if
    // this or the other made members failed to allocate.
    GeneralNamesPtr extraSans{sk_GENERAL_NAME_new_null()};  // ready-DER otherNames
    // Holds pointers owned by m_sans, extraSans and m_sanDirName, and frees only its list. It is
    // declared after extraSans, so it is destroyed before the entries it points to.
    ossl::GeneralNamesViewPtr sansView;  // the builder's entries and the extra ones, when there are extra ones
    BioPtr bio{BIO_new(BIO_s_mem())};
    ReqPtr req{X509_REQ_new()};
    ExtensionsPtr exts{sk_X509_EXTENSION_new_null()};
    BasicConstraintsPtr basic;
    BitStringPtr keyUsage;
    ossl::ExtKeyUsagePtr eku;
    bool sanCritical = false;
    bool keyUsageCritical = false;
    bool ekuCritical = false;

    bool Made() const { return extraSans && bio && req && exts; }
};

// Builds, signs and encodes one request from the queued settings with the given key. padding and
// saltLength are passed on to Sign. der and keyId are written only when every step succeeds. The
// builder's queued state is left as it was, so the same settings can be reused for another key.
int Pkcs10::CreateRequest(EVP_PKEY* key, const char* digestName, std::vector<unsigned char>& der, std::string& keyId,
                          int padding, int saltLength)
{
    Build build;
    if (!build.Made() || !m_sans || !key)
        return kPkcs10GeneralError;
    // Version value 0 is the only version PKCS#10 defines.
    X509_REQ_set_version(build.req.get(), 0);

    int result = BuildSubject(build);
    if (result == kPkcs10Ok)
        result = BuildSubjectAltNames(build);
    // Ready otherNames are checked even after an earlier failure.
    result = AddOtherNamesDer(build, result);
    if (result == kPkcs10Ok)
        result = BuildKeyExtensions(build);
    if (result == kPkcs10Ok)
        result = SetSubjectAndKey(build, key);
    if (result == kPkcs10Ok)
        result = AddExtensions(build);
    if (result == kPkcs10Ok)
        result = AddAttributes(build);
    const EVP_MD* md = nullptr;
    if (result == kPkcs10Ok) {
        md = FindDigest(digestName);
        if (!md)
            result = kPkcs10DigestNotFound;
    }
    if (result == kPkcs10Ok)
        result = RunBeforeSignHook(build);
    if (result == kPkcs10Ok)
        result = Sign(build, key, md, padding, saltLength);
    if (result == kPkcs10Ok)
        result = WriteDer(build, der, keyId);
    return result;
}

// The subject, in the order of the calls, made in the request's own name (a
// name built apart would be encoded and decoded again to be copied in).
int Pkcs10::BuildSubject(Build& build)
{
    // The name belongs to the request, so entries are added in place and the name is not freed
    // here. Entries appear in the order of the AddSubjectItem calls.
    X509_NAME* subject = X509_REQ_get_subject_name(build.req.get());
    if (!subject)
        return kPkcs10GeneralError;
    for (const SubjectItem& item : m_subject) {
        if (X509_NAME_add_entry_by_txt(subject, item.field.c_str(), item.stringType,
                                       reinterpret_cast<const unsigned char*>(item.value.data()),
                                       static_cast<int>(item.value.size()), -1, 0) != 1) {
            m_log->WriteErrorF(L"Subject item rejected: %ls", Wide(item.field).c_str());
            return kPkcs10BadSubject;
        }
    }
    return kPkcs10Ok;
}

// One subjectAltName entry, made when it is added; its outcome waits for
// the request. A directoryName item joins the one directory name instead.
void Pkcs10::AddSubjectAltNameEntry(int type, const char* oid, const char* value, int stringType, bool critical)
{
    // The result starts as a failure so that a missing list, or a type that no branch handles, is
    // still recorded as a bad subjectAltName.
    int result = kPkcs10BadSan;
    if (type == GEN_DIRNAME) {
        // All directoryName items share one GENERAL_NAME holding one X509_NAME. If that cannot be
        // allocated, the item and later ones record kPkcs10BadSanDirName.
        if (!m_sanDirName) {
            m_sanDirName.reset(GENERAL_NAME_new());
            NamePtr name(X509_NAME_new());
            if (m_sanDirName && name)
                GENERAL_NAME_set0_value(m_sanDirName.get(), GEN_DIRNAME, name.release());
            else
                m_sanDirName.reset();
        }
        result =
            m_sanDirName ? MakeSubjectAltName(type, oid, value, stringType, m_sanDirName.get()) : kPkcs10BadSanDirName;
    } else if (m_sans) {
        GenNamePtr gen(GENERAL_NAME_new());
        result = MakeSubjectAltName(type, oid, value, stringType, gen.get());
        if (result == kPkcs10Ok) {
            if (sk_GENERAL_NAME_push(m_sans.get(), gen.get()) > 0)
                gen.release();  // now held by m_sans
            else
                result = kPkcs10BadSan;
        }
    }
    // Every call records exactly one outcome, so BuildSubjectAltNames can report the first failure
    // in call order.
    m_subjectAltNames.push_back({result, critical});
}

// One subjectAltName entry into gen (null when it could not be made); a
// directoryName item is added to the name gen already holds.
int Pkcs10::MakeSubjectAltName(int type, const char* oid, const char* value, int stringType, GENERAL_NAME* gen)
{
    // The value is taken up to its first null byte, and that many bytes go into the name as they
    // stand, without any character conversion.
    const int length = static_cast<int>(std::strlen(value));
    switch (type) {
    case GEN_OTHERNAME: {
        OctetPtr octets(ASN1_OCTET_STRING_new());
        ObjPtr typeId(OBJ_txt2obj(oid, 1));
        TypePtr typed(ASN1_TYPE_new());
        // ASN1_TYPE_set1 copies the octet string, so octets is freed here either way. typeId and
        // typed are freed by their owners unless the otherName now holds them.
        if (!gen || !octets || !typeId || !typed || !IsOtherNameStringType(stringType) ||
            ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(value), length) != 1 ||
            ASN1_TYPE_set1(typed.get(), stringType, octets.get()) != 1 ||
            GENERAL_NAME_set0_othername(gen, typeId.get(), typed.get()) != 1)
            return kPkcs10BadSan;
        typeId.release();  // both now held by gen
        typed.release();
        return kPkcs10Ok;
    }
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI: {
        ossl::Asn1StringPtr text(ASN1_IA5STRING_new());
        if (!gen || !text || ASN1_STRING_set(text.get(), value, length) != 1)
            return kPkcs10BadSan;
        GENERAL_NAME_set0_value(gen, type, text.release());
        return kPkcs10Ok;
    }
    case GEN_DIRNAME:
        if (!gen || !oid || !*oid ||
            X509_NAME_add_entry_by_txt(gen->d.directoryName, oid, stringType,
                                       reinterpret_cast<const unsigned char*>(value), length, -1, 0) != 1)
            return kPkcs10BadSanDirName;
        return kPkcs10Ok;
    // IpAddressToOctets hands out the octet string even when the text is no address, so the owner
    // frees it on both failure paths.
    case GEN_IPADD: {
        ASN1_OCTET_STRING* raw = nullptr;
        const int count = IpAddressToOctets(value, &raw);
        OctetPtr octets(raw);
        if (count == 0)
            return kPkcs10BadSanIp;
        if (!gen)
            return kPkcs10BadSan;
        GENERAL_NAME_set0_value(gen, GEN_IPADD, octets.release());
        return kPkcs10Ok;
    }
    case GEN_RID: {
        // The registeredID must be given in dotted numeric form, because OBJ_txt2obj is called
        // with no_name set to 1.
        ObjPtr rid(OBJ_txt2obj(value, 1));
        if (!gen || !rid)
            return kPkcs10BadSan;
        GENERAL_NAME_set0_value(gen, GEN_RID, rid.release());
        return kPkcs10Ok;
    }
    default:  // x400Address, ediPartyName
        return kPkcs10BadSan;
    }
}

// The outcomes of the subject alternative names, in the order of the calls.
int Pkcs10::BuildSubjectAltNames(Build& build)
{
    // A single critical entry, even a failed one seen before the loop stops, makes the whole
    // subjectAltName extension critical.
    for (const SubjectAltNameState& entry : m_subjectAltNames) {
        if (entry.critical)
            build.sanCritical = true;
        if (entry.result != kPkcs10Ok)
            return entry.result;
    }
    return kPkcs10Ok;
}

// otherNames with ready DER values; result is the outcome so far, kept when
// it is already a failure.
int Pkcs10::AddOtherNamesDer(Build& build, int result)
{
    // Each entry's DER must decode as exactly one ASN.1 value, with no trailing bytes. Failures
    // keep the first recorded result and move on to the next entry, so every entry is checked and
    // logged.
    for (const OtherNameDer& entry : m_otherNamesDer) {
        ObjPtr typeId(OBJ_txt2obj(entry.oid.c_str(), 1));
        const unsigned char* p = entry.der.data();
        TypePtr value(entry.der.empty() ? nullptr : d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(entry.der.size())));
        GenNamePtr gen(GENERAL_NAME_new());
        if (!typeId || !value || !gen || p != entry.der.data() + entry.der.size()) {
            // An entry the caller asked for is never dropped silently.
            m_log->WriteErrorF(L"otherName %ls: OID or DER value not valid", Wide(entry.oid).c_str());
            if (result == kPkcs10Ok)
                result = kPkcs10BadSan;
            continue;
        }
        if (GENERAL_NAME_set0_othername(gen.get(), typeId.get(), value.get()) != 1) {
            if (result == kPkcs10Ok)
                result = kPkcs10BadSan;
            continue;
        }
        typeId.release();  // both now held by gen
        value.release();
        if (sk_GENERAL_NAME_push(build.extraSans.get(), gen.get()) <= 0) {
            if (result == kPkcs10Ok)
                result = kPkcs10BadSan;
            continue;
        }
        gen.release();  // now held by extraSans
        if (entry.critical)
            build.sanCritical = true;
    }
    return result;
}

// The subjectAltName list (the builder's entries, the ready otherNames, the
// directory name), basicConstraints, keyUsage and extKeyUsage.
int Pkcs10::BuildKeyExtensions(Build& build)
{
    // The combined view is only needed when there is something beyond m_sans; otherwise
    // AddExtensions uses m_sans directly. The list is duplicated so that extraSans and the
    // directory name are appended without changing m_sans.
    if (sk_GENERAL_NAME_num(build.extraSans.get()) > 0 || m_sanDirName) {
        build.sansView.reset(sk_GENERAL_NAME_dup(m_sans.get()));
        if (!build.sansView)
            return kPkcs10BadSan;
        for (int i = 0; i < sk_GENERAL_NAME_num(build.extraSans.get()); ++i) {
            if (sk_GENERAL_NAME_push(build.sansView.get(), sk_GENERAL_NAME_value(build.extraSans.get(), i)) <= 0)
                return kPkcs10BadSan;
        }
        if (m_sanDirName && sk_GENERAL_NAME_push(build.sansView.get(), m_sanDirName.get()) <= 0)
            return kPkcs10BadSanDirName;
    }
    if (!m_omitBasicConstraints) {
        build.basic.reset(BASIC_CONSTRAINTS_new());
        if (!build.basic)
            return kPkcs10GeneralError;
        // The value is stored as a raw ASN.1 boolean, where 0xFF is true.
        build.basic->ca = m_ca ? 0xFF : 0;
        // For example, SetBasicConstraints(true, 0, false) encodes a path length of 0, while a
        // path length of -1 leaves the field out.
        if (m_pathLength >= 0) {
            build.basic->pathlen = ASN1_INTEGER_new();
            if (!build.basic->pathlen || ASN1_INTEGER_set(build.basic->pathlen, m_pathLength) != 1)
                return kPkcs10GeneralError;
        }
    }
    if (!m_keyUsage.empty()) {
        build.keyUsage.reset(ASN1_BIT_STRING_new());
        if (!build.keyUsage)
            return kPkcs10GeneralError;
        for (int bit = 0; bit < 8; ++bit)
            ASN1_BIT_STRING_set_bit(build.keyUsage.get(), bit, 0);
        int result = kPkcs10Ok;
        // A bit that cannot be set does not stop the loop, so every entry's criticality is still
        // collected before the error is returned.
        for (const KeyUsageEntry& entry : m_keyUsage) {
            const int bit = KeyUsageBitNumber(entry.bit);
            if (bit >= 0 && ASN1_BIT_STRING_set_bit(build.keyUsage.get(), bit, 1) != 1)
                result = kPkcs10GeneralError;
            if (entry.critical)
                build.keyUsageCritical = true;
        }
        if (result != kPkcs10Ok)
            return result;
    }
    if (!m_extKeyUsage.empty()) {
        build.eku.reset(sk_ASN1_OBJECT_new_null());
        if (!build.eku)
            return kPkcs10GeneralError;
        for (const ExtKeyUsageEntry& entry : m_extKeyUsage) {
            // OBJ_txt2obj is called with no_name 0, so both names such as "clientAuth" and dotted
            // OIDs are accepted.
            ObjPtr obj(OBJ_txt2obj(entry.oid.c_str(), 0));
            if (!obj) {
                // A purpose the caller asked for is never left out silently.
                m_log->WriteErrorF(L"Extended key usage not known: %ls", Wide(entry.oid).c_str());
                return kPkcs10GeneralError;
            }
            if (sk_ASN1_OBJECT_push(build.eku.get(), obj.get()) <= 0)
                return kPkcs10GeneralError;
            obj.release();  // now held by eku
            if (entry.critical)
                build.ekuCritical = true;
        }
    }
    return kPkcs10Ok;
}

// Only the public key is set here; the subject was already written in place by BuildSubject.
int Pkcs10::SetSubjectAndKey(Build& build, EVP_PKEY* key)
{
    if (X509_REQ_set_pubkey(build.req.get(), key) != 1)
        return kPkcs10GeneralError;
    return kPkcs10Ok;
}

// The extensions, as the extensionRequest attribute.
int Pkcs10::AddExtensions(Build& build)
{
    // m_sans was checked to be non-null at the start of CreateRequest, so the count below is
    // always taken on a real list.
    GENERAL_NAMES* sans = build.sansView ? build.sansView.get() : m_sans.get();
    const struct {
        int nid;
        bool critical;
        void* value;
    } parts[] = {
        {NID_subject_alt_name, build.sanCritical, sk_GENERAL_NAME_num(sans) > 0 ? sans : nullptr},
        {NID_basic_constraints, m_basicConstraintsCritical, build.basic.get()},
        {NID_key_usage, build.keyUsageCritical, build.keyUsage.get()},
        {NID_ext_key_usage, build.ekuCritical, build.eku.get()},
    };
    // An absent part is skipped, so a request with no SANs, no basic constraints and no usages
    // carries no extensionRequest attribute at all. Otherwise each extension is encoded from its
    // internal structure with its own criticality.
    for (const auto& part : parts) {
        if (!part.value)
            continue;
        ossl::X509ExtPtr ext(X509V3_EXT_i2d(part.nid, part.critical ? 1 : 0, part.value));
        if (!ext || sk_X509_EXTENSION_push(build.exts.get(), ext.get()) <= 0)
            return kPkcs10GeneralError;
        ext.release();  // now held by exts
    }
    if (sk_X509_EXTENSION_num(build.exts.get()) > 0 && X509_REQ_add_extensions(build.req.get(), build.exts.get()) != 1)
        return kPkcs10GeneralError;
    return kPkcs10Ok;
}

// The attributes in order, the document-hashes attribute (for this call
// only) last.
int Pkcs10::AddAttributes(Build& build)
{
    // The document-hashes attribute is appended to a copy, so it never enters m_attributes and is
    // rebuilt on each call.
    std::vector<RequestAttribute> attributes = m_attributes;
    const int result = AddDocumentHashesAttribute(attributes);
    if (result != kPkcs10Ok)
        return result;
    for (const RequestAttribute& attr : attributes) {
        if (attr.asn1Type != kAsn1PrintableString && !IsWellFormedDer(attr.der)) {
            m_log->WriteErrorF(L"Attribute %ls is not valid DER", Wide(attr.oid).c_str());
            return kPkcs10BadAttribute;
        }
        if (X509_REQ_add1_attr_by_txt(build.req.get(), attr.oid.c_str(), attr.asn1Type, attr.der.data(),
                                      static_cast<int>(attr.der.size())) != 1) {
            m_log->WriteErrorF(L"Attribute %ls could not be added", Wide(attr.oid).c_str());
            return kPkcs10BadAttribute;
        }
    }
    return kPkcs10Ok;
}

int Pkcs10::RunBeforeSignHook(Build& build)
{
    // The hook takes the request and hands it back, or frees it on failure.
    build.req.reset(OnBeforeReguestSignCallback(build.req.release()));
    return build.req ? kPkcs10Ok : kPkcs10BeforeSignFailed;
}

// Signs the request. Stale entries must not be taken for the signature's
// cause.
int Pkcs10::Sign(Build& build, EVP_PKEY* key, const EVP_MD* md, int padding, int saltLength)
{
    // Both error sources are cleared first, so a failure read afterwards comes from this signing
    // attempt.
    ERR_clear_error();
    win::SetLastError(0);
    bool signed_ = false;
    // Padding -1 or 1 takes plain X509_REQ_sign with the key's default settings. Any other value
    // needs a digest-sign context so that the RSA padding, and for PSS the salt length, can be
    // set.
    if (padding == -1 || padding == 1) {
        signed_ = X509_REQ_sign(build.req.get(), key, md) > 0;
    } else {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        int defaultNid = NID_undef;
        const EVP_MD* signMd = md;
        // A key that reports a mandatory default digest of none is given no digest, while every
        // other key signs with the digest from FindDigest.
        if (EVP_PKEY_get_default_digest_nid(key, &defaultNid) == 2 && defaultNid == NID_undef)
            signMd = nullptr;
        if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, signMd, nullptr, key) != 1) {
            ERR_clear_error();
            return kPkcs10DigestSignInitFailed;
        }
        // Both controls act on RSA keys only. A digest-sign context of
        // OpenSSL 3.0 runs as "sign context", which the plain sign and
        // verify mask does not cover: the whole signature mask is used.
        const int base = EVP_PKEY_get_base_id(key);
        // For non-RSA keys no controls are sent, and the padding value is not used.
        if ((base == EVP_PKEY_RSA || base == EVP_PKEY_RSA_PSS) &&
            (EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_RSA_PADDING, padding, nullptr) <= 0 ||
             (padding == RSA_PKCS1_PSS_PADDING &&
              EVP_PKEY_CTX_ctrl(pctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, saltLength, nullptr) <=
                  0))) {
            // Signing with other parameters than asked is no success.
            ERR_clear_error();
            return kPkcs10DigestSignInitFailed;
        }
        signed_ = X509_REQ_sign_ctx(build.req.get(), ctx.get()) > 0;
    }
    if (signed_)
        return kPkcs10Ok;
    // The provider's cause: our own queue entry first, then the thread's last
    // error.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    int result = MapQueuedSignError(code);
    if (result == kPkcs10SignFailed)
        result = MapLastSignError(win::GetLastError());
    m_log->WriteErrorF(L"Signing the request failed (result %d).", result);
    return result;
}

// The DER of the signed request and its key identifier.
int Pkcs10::WriteDer(Build& build, std::vector<unsigned char>& der, std::string& keyId)
{
    char* data = nullptr;
    long length = 0;
    // The request is encoded into the Build's memory BIO. data points into that BIO, so the bytes
    // are copied into der before the Build is destroyed.
    if (i2d_X509_REQ_bio(build.bio.get(), build.req.get()) != 1 ||
        (length = BIO_get_mem_data(build.bio.get(), &data)) <= 0)
        return kPkcs10GeneralError;
    der.assign(reinterpret_cast<unsigned char*>(data), reinterpret_cast<unsigned char*>(data) + length);
    char* raw = nullptr;
    // A zero return with a non-null text means an identifier was found. The text is freed by the
    // owner even when found is false.
    const bool found = JEX_X509Req_GetSKID(build.req.get(), &raw) == 0 && raw;
    // The identifier is the library's text, freed with free().
    ossl::MallocTextPtr skid(raw);
    if (!found)
        return kPkcs10GeneralError;
    keyId = skid.get();
    return kPkcs10Ok;
}

// -------------------------------------------------------------- IP address --

int IpAddressToOctets(const char* text, ASN1_OCTET_STRING** out)
{
    // Text is parsed only when the octet string could be allocated, and a null text gives 0.
    OctetPtr octets(ASN1_OCTET_STRING_new());
    const int count = octets && text ? SetIpAddress(text, octets.get()) : 0;
    // The string is the caller's whenever one is asked for, after a failure too.
    if (out)
        *out = octets.release();
    // The count is 4 or 16 for an address, and 0 otherwise.
    return count;
}

}  // namespace jexCertReqPKCS10
