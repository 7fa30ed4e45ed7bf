// SignedCms: the object, signing for one signer, encoding, decoding and the
// plain lists read from the held message.
#include "crypt/src/cms/SignedCms.h"

#include <cstring>
#include <ctime>
#include <utility>

#include <openssl/err.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/cms/internal/CmsAsn1.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/ChainSeam.h"
#include "crypt/src/x509/CryptKey.h"
#include "jexstd/JexException.h"
#include "ocsp/src/OcspException.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_error.h"

namespace JexCrypt2Lib {

namespace {

// The two content types ParseCms accepts as the encapsulated content; any other type is refused
// with 114.
constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidTstInfo = "1.2.840.113549.1.9.16.1.4";
// ParseOcspResponses reads only the "other" revocation entries whose format equals this OID and
// whose value is a SEQUENCE.
constexpr const char* kOidOcspResponse = "1.3.6.1.5.5.7.16.2";

// Deleter for the X509 stacks that CMS_get1_certs returns or that are built here: each element's
// reference is released, then the stack itself.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;

// Codes of the key layer's last error after a failed signature.
constexpr std::uint32_t kNteBadAlgid = 0x80090008;
constexpr std::uint32_t kCryptEUnknownAlgo = 0x80091002;
constexpr std::uint32_t kNtePerm = 0x80090010;
constexpr std::uint32_t kScardEInvalidChv = 0x8010002A;
constexpr std::uint32_t kScardWChvBlocked = 0x8010006C;
constexpr std::uint32_t kScardWCancelledByUser = 0x8010006E;

// Linear scan with X509_cmp, so an equal certificate held in another X509 object also counts as
// present; a null stack counts none, because sk_X509_num returns -1 for it.
bool ContainsCert(const STACK_OF(X509) * stack, const X509* cert)
{
    for (int i = 0; i < sk_X509_num(stack); ++i)
        if (X509_cmp(sk_X509_value(stack, i), cert) == 0)
            return true;
    return false;
}

// Pushes the certificate with a reference of the stack's own unless an equal
// certificate is already there (OpenSSL refuses a duplicate in the message's
// certificate set).
void PushUnique(STACK_OF(X509) * stack, X509* cert, const wchar_t* dupFailLine, const wchar_t* dupFailDetail,
                const LoggerInterfaceHandle& log)
{
    if (ContainsCert(stack, cert))
        return;
    // The stack takes its own reference instead of a copy; X509_up_ref returns 1 on success, and a
    // null cert is handled the same way as a failed up-ref.
    X509* dup = cert && X509_up_ref(cert) == 1 ? cert : nullptr;
    if (!dup) {
        log.WriteError(dupFailLine);
        ThrowCryptException(101, dupFailDetail);
    }
    // When the push fails, the reference taken above is released, so a failed push keeps no
    // certificate alive.
    if (!sk_X509_push(stack, dup)) {
        X509_free(dup);
        ThrowCryptException(104, L"");
    }
}

}  // namespace

// ---- object ------------------------------------------------------------------

SignedCms::SignedCms() : m_log(L"SignedCms")
{
}

// Only the content is stored; nothing is signed or parsed until Sign or Decode is called.
SignedCms::SignedCms(const std::vector<unsigned char>& content) : m_aContent(content), m_log(L"SignedCms")
{
}

SignedCms::~SignedCms()
{
    // The log is closed first, then everything is dropped, the content included.
    m_log.Close();
    Clear(true);
}

unsigned SignedCms::GetSignerCount() const
{
    ReadSigned();
    // A list that was never built, as before any Sign or Decode, counts as zero signers.
    return m_pvSigners ? static_cast<unsigned>(m_pvSigners->size()) : 0;
}

const SignedCms::SignerInfo* SignedCms::GetSigner(unsigned index) const
{
    ReadSigned();
    // The bound check goes through GetSignerCount, so an index at or past the count, or any index
    // with no list, yields null.
    return index < GetSignerCount() ? &(*m_pvSigners)[index] : nullptr;
}

SignedCms::SignerInfo* SignedCms::GetSigner(unsigned index)
{
    ReadSigned();
    return index < GetSignerCount() ? &(*m_pvSigners)[index] : nullptr;
}

void SignedCms::Clear(bool clearContent)
{
    // Signers point into the message: they go first.
    m_pvSigners.reset();
    // Reset here because the message is freed just below, and a read that was still pending would
    // otherwise run ParseCms on a null message.
    m_signedUnread = false;
    if (m_pCms) {
        CMS_ContentInfo_free(m_pCms);
        m_pCms = nullptr;
    }
    // The parsed values go back to their defaults, so an object cleared by a failed Decode reads
    // as holding no message.
    m_version = 0;
    m_detached = false;
    if (clearContent)
        m_aContent.clear();
    m_contentType.clear();
    m_certificates.clear();
    m_crls.clear();
    m_attributeCertificates.clear();
    m_ocspResponses.clear();
    m_signerVersions.clear();
    m_decodedUnsignedAttributes.clear();
}

// ---- signing -----------------------------------------------------------------

void SignedCms::Sign(const SignerCms& signer, int level, bool detached)
{
    // A code left from an earlier operation must not pass as this signature's cause.
    win::SetLastError(0);
    // The certificate is also read before the empty-content check, so the info line is written
    // even when the call then fails with 121.
    const X509Certificate& cert = signer.GetCertificate();
    if (m_log.IsInfoEnabled()) {
        m_log.WriteInfoF(L"Sign(Signer:%ls CertSN:%ls CertIssuer:%ls Detached:%ls)",
                         cert.GetSubjectNameString(X509Certificate::kIssuerPrintFlags).c_str(),
                         ToWideString(cert.GetSerialNumberStringDec(), "char").c_str(),
                         cert.GetIssuerNameString(X509Certificate::kIssuerPrintFlags).c_str(),
                         detached ? L"true" : L"false");
    }
    // Signing needs content: with none, 121 is raised before the held message is cleared.
    if (m_aContent.empty()) {
        m_log.WriteError(L"Sign: Signed content not set - m_aContent is empty");
        ThrowCryptException(121, L"");
    }
    // A message held from before is replaced; the content stays.
    Clear(false);

    // The BIO reads m_aContent in place, so the content must not change while the BIO lives; it is
    // released before the lazy read below.
    ossl::BioPtr content(BIO_new_mem_buf(m_aContent.data(), static_cast<int>(m_aContent.size())));
    if (!content) {
        m_log.WriteError(L"Sign: pBioContent=NULL");
        ThrowCryptException(104, L"");
    }
    // skipSigner is true here because CMS_add1_signer adds the signer's own certificate later
    // unless CMS_NOCERTS is set.
    X509StackPtr certs(EnumSignerCertificates(signer, true));

    // Without signed attributes, CMS_NOATTR makes the signature cover the content digest directly,
    // not a set of attributes.
    unsigned flags =
        signer.GetSignedAttributes() ? (CMS_BINARY | CMS_NOSMIMECAP) : (CMS_BINARY | CMS_NOSMIMECAP | CMS_NOATTR);
    if (signer.GetCertificateOption() == SignerCms::cptCertNone)
        flags |= CMS_NOCERTS;
    // CMS_KEY_PARAM is requested only for an RSA private key, and only when the signer asks for
    // key parameters.
    if (signer.GetKeyParam() && cert.CheckPrivateKey() && cert.GetPrivateKey() &&
        EVP_PKEY_get_base_id(cert.GetPrivateKey()->GetEvpPkey()) == EVP_PKEY_RSA)
        flags |= CMS_KEY_PARAM;
    if (detached)
        flags |= CMS_DETACHED;

    // With no signer certificate or key and CMS_PARTIAL, CMS_sign builds only the SignedData frame
    // with the embedded certificates; the single signer is added and finalised below.
    m_pCms = CMS_sign(nullptr, nullptr, certs.get(), content.get(), flags | CMS_PARTIAL);
    if (!m_pCms) {
        m_log.LogOpenSslErrors("Sign: CMS_sign() failed.");
        ThrowCryptException(108, L"");
    }
    // The content travels in the message unless it is detached.
    if (!detached) {
        // When the content is to be embedded but CMS_sign left no content octet string,
        // CMS_set_detached(…, 0) creates one, so finalisation writes the content into the message.
        ASN1_OCTET_STRING** pos = CMS_get0_content(m_pCms);
        if (pos && !*pos)
            CMS_set_detached(m_pCms, 0);
    }

    // The signer is added without signing (CMS_PARTIAL); FinalizeSigner then digests the content
    // BIO and signs only this SignerInfo.
    CMS_SignerInfo* si = AddSignerCms(m_pCms, signer, flags | CMS_PARTIAL);
    if (!FinalizeSigner(m_pCms, si, content.get(), signer.GetSigningTime(), flags)) {
        // The last error is taken before logging, since the logging calls could overwrite the key
        // layer's code that ThrowSignError maps.
        const std::uint32_t lastError = win::GetLastError();
        m_log.LogOpenSslErrors("Sign: FinalizeSigner() failed.");
        ThrowSignError(signer, lastError);
    }
    // Both are released before any read, so the content buffer is no longer borrowed by a BIO once
    // ParseCms may replace it.
    certs.reset();
    content.reset();

    // Below level 2 and when the class allows it, parsing is left to the first getter; level 2
    // must parse now, because the upgrade works on the parsed first signer.
    if (level != 2 && ReadsSignedOnDemand()) {
        m_signedUnread = true;
        return;
    }
    ParseCms(m_pCms);
    // Level 2 time-stamps signer 0, the one just added, and raises OutOfBounds if parsing found no
    // signer.
    if (level == 2) {
        if (GetSignerCount() == 0)
            throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
        (*m_pvSigners)[0].Upgrade(2, signer.GetTspClient());
    }
}

void SignedCms::ThrowSignError(const SignerCms& signer, std::uint32_t lastError)
{
    // Key-layer codes map to distinct exceptions: an unknown algorithm gives 113, a denied key or
    // a wrong PIN gives 130, a blocked PIN gives 129, and a cancel by the user gives 128.
    switch (lastError) {
    case kNteBadAlgid:
    case kCryptEUnknownAlgo:
        ThrowCryptException(113, L"");
    case kNtePerm:
    case kScardEInvalidChv:
        ThrowCryptException(130, L"");
    case kScardWChvBlocked:
        ThrowCryptException(129, L"");
    case kScardWCancelledByUser:
        ThrowCryptException(128, L"");
    default:
        break;
    }
    // For a PKCS#11 key, an exception the key kept from the failed operation is raised in place of
    // the generic 125.
    if (const auto* pkcs11 = dynamic_cast<const Pkcs11Key*>(signer.GetCertificate().GetPrivateKey())) {
        if (pkcs11->HasHeldException())
            pkcs11->RaiseHeldException();
    }
    ThrowCryptException(125, L"");
}

STACK_OF(X509) * SignedCms::EnumSignerCertificates(const SignerCms& signer, bool skipSigner)
{
    // The stack is owned by the smart pointer until the final release, so any exception raised in
    // between frees the stack and every reference pushed so far.
    X509StackPtr stack(sk_X509_new_null());
    if (!stack)
        ThrowCryptException(104, L"");
    const int option = signer.GetCertificateOption();
    X509* signerCert = signer.GetCertificate().GetX509();
    // A missing signer certificate is an error only when some certificate is to be embedded; with
    // cptCertNone a null certificate passes.
    if (option != SignerCms::cptCertNone && !signerCert) {
        m_log.WriteError(L"EnumSignerCertificates: Signer certificate is null.");
        ThrowCryptException(105, L"");
    }
    if (option == SignerCms::cptCertSigner && !skipSigner)
        PushUnique(stack.get(), signerCert, L"EnumSignerCertificates: X509_dup() failed - pSignerCert=NULL",
                   L"pSignerCert==NULL", m_log);
    // Both chain options require a trust store (102 without one) and build the signer's chain from
    // it and the extra store.
    if (option == SignerCms::cptCertChainNoRoot || option == SignerCms::cptCertChainWhole) {
        if (!signer.GetTrustStore()) {
            m_log.WriteError(L"EnumSignerCertificates: Trust store not set - signer.GetTrustStore()=NULL");
            ThrowCryptException(102, L"signer.GetTrustStore()==NULL");
        }
        const std::vector<X509Certificate> chain =
            chainseam::BuildSignerChain(signer.GetCertificate(), signer.GetTrustStore(), signer.GetExtraStore());
        // Example: a three-element chain with skipSigner and cptCertChainNoRoot gives first=1 and
        // end=2, so only chain[1] is pushed; an empty chain gives first=0 and end=0 and pushes
        // nothing.
        std::size_t first = (skipSigner && !chain.empty()) ? 1 : 0;
        std::size_t end = chain.size();
        if (option == SignerCms::cptCertChainNoRoot && end > 0)
            --end;
        for (std::size_t i = first; i < end; ++i) {
            if (!chain[i].GetX509()) {
                m_log.WriteError(L"EnumSignerCertificates: element.GetCertificate().GetX509()=NULL");
                ThrowCryptException(101, L"");
            }
            PushUnique(stack.get(), chain[i].GetX509(),
                       L"EnumSignerCertificates: X509_dup() failed - pElementCert=NULL", L"pCert==NULL", m_log);
        }
    }
    // The signer's extra certificates are added under every option, cptCertNone included;
    // PushUnique skips any already on the stack.
    for (const X509Certificate& extra : signer.GetCertificates()) {
        if (!extra.GetX509()) {
            m_log.WriteError(L"EnumSignerCertificates: cert.GetX509()=NULL");
            ThrowCryptException(102, L"signer.GetCertificates().GetX509()==NULL");
        }
        // CMS_add1_signer adds the signer's own certificate unless nothing is
        // embedded; a second copy would make OpenSSL refuse the set.
        if (option != SignerCms::cptCertNone && signerCert && X509_cmp(extra.GetX509(), signerCert) == 0)
            continue;
        PushUnique(stack.get(), extra.GetX509(), L"EnumSignerCertificates: X509_dup() failed - pCert=NULL",
                   L"pCert==NULL", m_log);
    }
    // Ownership passes to the caller, who frees the stack as the header states.
    return stack.release();
}

CMS_SignerInfo* SignedCms::AddSignerCms(CMS_ContentInfo* pCms, const SignerCms& signer, unsigned flags)
{
    if (!pCms) {
        m_log.WriteError(L"AddSignerCms: Bad parameter - pCms is null");
        ThrowCryptException(102, L"SignedCms - pCms=NULL");
    }
    const X509Certificate& cert = signer.GetCertificate();
    if (!cert.GetX509()) {
        m_log.WriteError(L"AddSignerCms: Signer certificate is null.");
        ThrowCryptException(105, L"");
    }
    // A certificate without a usable private key is refused with 106 before any verification or
    // signing.
    if (!cert.CheckPrivateKey() || !cert.GetPrivateKey()) {
        m_log.WriteError(L"AddSignerCms: Signer private key is not set.");
        ThrowCryptException(106, L"");
    }
    // The certificate is checked at the current wall-clock time under the signer's verify option;
    // any failure is raised from Verify itself.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    cert.Verify(signer.GetVerifyOption(), &now, nullptr, nullptr, nullptr, nullptr);

    // A non-zero hash algorithm chosen by the signer wins; otherwise the hash named by the
    // certificate's own signature algorithm is used, and a hash that cannot be resolved gives 113.
    const EVP_MD* md = signer.GetHashAlgorithm() != 0 ? CryptHash::GetEvpMd(signer.GetHashAlgorithm())
                                                      : CryptHash::GetEvpMdByName(cert.GetSignatureHashName().c_str());
    if (!md) {
        m_log.WriteError(L"AddSignerCms: pDigest is null");
        ThrowCryptException(113, L"");
    }
    // A signer certificate already in the set is not added again (a decoded
    // message signed once more by the same signer).
    if (!(flags & CMS_NOCERTS)) {
        // Setting CMS_NOCERTS only stops this call from adding the certificate; the copy already
        // in the message's set stays.
        X509StackPtr present(CMS_get1_certs(pCms));
        if (present && ContainsCert(present.get(), cert.GetX509()))
            flags |= CMS_NOCERTS;
    }
    CMS_SignerInfo* si = CMS_add1_signer(pCms, cert.GetX509(), cert.GetPrivateKey()->GetEvpPkey(), md, flags);
    if (!si) {
        m_log.LogOpenSslErrors("AddSignerCms: CMS_add1_signer() failed.");
        ThrowCryptException(120, L"");
    }
    return si;
}

std::vector<unsigned char> SignedCms::Encode()
{
    // Encode and the subclass encoders share EncodeWith and differ only in the log and the DER
    // function passed.
    return EncodeWith(m_log, i2d_CMS_ContentInfo, "Encode: i2d_CMS_ContentInfo() failed.");
}

std::vector<unsigned char> SignedCms::EncodeWith(const LoggerInterfaceHandle& log, EncodeDerFn i2d,
                                                 const char* i2dFailLine)
{
    log.WriteDebug(L"Encoding...");
    // With no message held, the result is an empty vector, not an error.
    if (!m_pCms)
        return {};
    // Two passes: a null output pointer makes the DER function return only the length, and the
    // second call writes into the sized buffer and must give the same length.
    const int length = i2d(m_pCms, nullptr);
    if (length <= 0) {
        log.LogOpenSslErrors(i2dFailLine);
        ThrowCryptException(108, L"");
    }
    std::vector<unsigned char> out(static_cast<std::size_t>(length));
    // i2d advances p past what it writes, so a copy of the pointer is passed and out keeps its
    // start.
    unsigned char* p = out.data();
    if (i2d(m_pCms, &p) != length) {
        log.LogOpenSslErrors(i2dFailLine);
        ThrowCryptException(108, L"");
    }
    return out;
}

// ---- decoding and contents ---------------------------------------------------------

void SignedCms::Decode(const std::vector<unsigned char>& msg)
{
    DecodeWith(msg, m_log, d2i_CMS_ContentInfo, "Decode: d2i_CMS_ContentInfo() failed.",
               L"SignedCms - Crypto message is empty.");
}

void SignedCms::DecodeWith(const std::vector<unsigned char>& msg, const LoggerInterfaceHandle& log, DecodeDerFn d2i,
                           const char* d2iFailLine, const wchar_t* emptyDetail)
{
    log.WriteDebug(L"Decoding...");
    // An empty message is refused before Clear, so the held message survives this error.
    if (msg.empty()) {
        log.WriteError(L"Decode: Bad parameter - msg is empty.");
        ThrowCryptException(102, emptyDetail);
    }
    // From here on, the old message is gone even if decoding fails; the content is kept, and is
    // replaced only if the new message embeds content.
    Clear(false);
    const unsigned char* p = msg.data();
    // On success d2i advances p; the object it returns is owned by this object once ReadDecoded
    // stores it in m_pCms.
    CMS_ContentInfo* cms = d2i(nullptr, &p, static_cast<long>(msg.size()));
    if (!cms) {
        log.LogOpenSslErrors(d2iFailLine);
        ThrowCryptException(114, L"");
    }
    ReadDecoded(msg, cms);
}

void SignedCms::ReadDecoded(const std::vector<unsigned char>& msg, CMS_ContentInfo* cms)
{
    m_pCms = cms;
    // Read once from the bytes: the parse takes the versions and lists from
    // them where they read as the re-encoded message would.
    cmsasn1::SignedDataView decoded = cmsasn1::ReadSignedData(msg.data(), static_cast<long>(msg.size()));
    m_decodedView = decoded.ok ? &decoded : nullptr;
    try {
        ParseCms(m_pCms);
    } catch (...) {
        m_decodedView = nullptr;
        throw;
    }
    m_decodedView = nullptr;
    // OpenSSL encodes an attribute's values in DER order again: what an
    // archive time-stamp's index hashed is read from the bytes themselves.
    m_decodedUnsignedAttributes = std::move(decoded.unsignedAttributes);
}

void SignedCms::Decode(const unsigned char* pMsg, int nSize)
{
    // The raw buffer is copied first, so the rest of the path is the vector Decode's.
    Decode(CopyMessage(pMsg, nSize, m_log));
}

std::vector<unsigned char> SignedCms::CopyMessage(const unsigned char* pMsg, int nSize,
                                                  const LoggerInterfaceHandle& log)
{
    if (!pMsg) {
        log.WriteError(L"Decode: pMsg is NULL");
        ThrowCryptException(102, L"pMsg=NULL");
    }
    // nSize is an int: zero and negative sizes are refused with 102 before any copy.
    if (nSize <= 0) {
        log.WriteError(L"Decode: Invalid nSize");
        ThrowCryptException(102, L"nSize<=0");
    }
    return std::vector<unsigned char>(pMsg, pMsg + nSize);
}

void SignedCms::ReadSignedParts() const
{
    // Sign, which leaves the message unread, is not const: the object is no
    // const one, and the read only fills in what its message already says.
    const_cast<SignedCms*>(this)->ParseCms(m_pCms);
}

void SignedCms::ParseCms(CMS_ContentInfo* pCms)
{
    // Whatever message this reads, it replaces the parts of the one Sign left.
    m_signedUnread = false;
    m_log.WriteDebug(L"Parsing...");
    if (!pCms) {
        m_log.WriteError(L"ParseCms: Bad parameter - pCms is null");
        ThrowCryptException(102, L"SignedCms - pCms=NULL");
    }
    // Only SignedData messages are accepted; any other outer type gives 114.
    if (OBJ_obj2nid(CMS_get0_type(pCms)) != NID_pkcs7_signed) {
        m_log.WriteError(L"ParseCms: Unsupported message content type.");
        ThrowCryptException(114, L"");
    }
    // Versions, attribute certificates and "other" revocation entries are
    // private to OpenSSL 3.0: they are read from the message's DER (the
    // decoded bytes' view, when Decode handed one in that reads the same).
    const cmsasn1::SignedDataView* decoded = std::exchange(m_decodedView, nullptr);
    // The decoded bytes' view is used only when it reads like a re-encoding of the message;
    // otherwise the versions and lists are read from pCms as OpenSSL would encode it.
    const bool asEncoded = decoded && cmsasn1::ReadsAsReencoded(*decoded);
    cmsasn1::SignedDataView encoded;
    if (!asEncoded)
        encoded = cmsasn1::ReadSignedData(pCms);
    const cmsasn1::SignedDataView& view = asEncoded ? *decoded : encoded;
    if (!view.ok || !CMS_get0_SignerInfos(pCms)) {
        m_log.WriteError(L"ParseCms: pSignedData=NULL");
        ThrowCryptException(114, L"");
    }
    m_version = static_cast<int>(view.version);
    // CMS_is_detached reports whether the content octet string is absent from the message.
    m_detached = CMS_is_detached(pCms) != 0;

    ASN1_OCTET_STRING** pos = CMS_get0_content(pCms);
    if (!pos) {
        m_log.WriteError(L"ParseCms: pContentPos=NULL");
        ThrowCryptException(101, L"");
    }
    // With detached content, m_aContent is left as it stood, so a Sign or a content set before
    // Decode still supplies the content.
    if (*pos) {
        const ASN1_OCTET_STRING* c = *pos;
        if (c->length > 0)
            m_aContent.assign(c->data, c->data + c->length);
        else
            m_aContent.clear();
    }

    const ASN1_OBJECT* type = CMS_get0_eContentType(pCms);
    if (!type) {
        m_log.WriteError(L"ParseCms: pContentType=NULL");
        ThrowCryptException(109, L"");
    }
    m_contentType = win::ObjectIdText(type);
    if (m_contentType.empty())
        ThrowCryptException(109, L"");
    // A content type that is neither data nor TSTInfo is refused with 114 after being read, and
    // the lists below are then left as Clear left them.
    if (m_contentType != kOidData && m_contentType != kOidTstInfo) {
        m_log.WriteError(L"ParseCms: Unsupported content type.");
        ThrowCryptException(114, L"");
    }

    ParseCertificates(pCms);
    ParseCrls(pCms);
    ParseOcspResponses(view);
    // The attribute certificates are replaced only when the message has a certificates field;
    // otherwise the list stays as Clear left it.
    if (view.hasCertificates)
        m_attributeCertificates = view.attributeCertificates;
    // The signers of decoded bytes stand in the bytes' order, which the
    // encoder's may not be (DER sorts a SET OF).
    m_signerVersions = decoded ? decoded->signerInfoVersions : view.signerInfoVersions;
    ParseSigners(pCms);
}

void SignedCms::ParseOcspResponses(const cmsasn1::SignedDataView& view)
{
    // Without a revocation field the list is left as it was; after Clear that means empty.
    if (!view.hasRevocationInfo)
        return;
    std::vector<JexOcsp2Lib::OcspResponse> list;
    for (const auto& other : view.otherRevocationInfo) {
        if (other.format != kOidOcspResponse || !other.isSequence)
            continue;
        JexOcsp2Lib::OcspResponse response;
        try {
            response.Decode(other.otherRevInfo);
        } catch (const JexOcsp2Lib::OcspException&) {
            // A response that fails to decode is logged on the library channel when one exists,
            // and the response object is appended all the same.
            if (LoggerInterfaceHandle* root = LibraryChannel())
                root->WriteWarn(L"Parsing OCSP response failed, ignoring...");
        }
        list.push_back(std::move(response));
    }
    m_ocspResponses = std::move(list);
}

void SignedCms::ParseCertificates(CMS_ContentInfo* pCms)
{
    // CMS_get1_certs returns a new stack holding its own references, which the smart pointer
    // releases after the loop.
    X509StackPtr certs(CMS_get1_certs(pCms));
    if (!certs)
        return;
    std::vector<X509Certificate> list;
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        X509* c = sk_X509_value(certs.get(), i);
        if (!c)
            ThrowCryptException(101, L"");
        // A reference, not a duplicate: OpenSSL 3.0 decodes the key of every
        // duplicate again, which costs as much as half a signature.
        list.emplace_back(c, 2);
    }
    // The list is assigned only after every element succeeded, so a 101 midway leaves the previous
    // list in place.
    m_certificates = std::move(list);
}

void SignedCms::ParseCrls(CMS_ContentInfo* pCms)
{
    CrlStackPtr crls(CMS_get1_crls(pCms));
    if (!crls)
        return;
    std::vector<X509Crl> list;
    for (int i = 0; i < sk_X509_CRL_num(crls.get()); ++i)
        list.emplace_back(sk_X509_CRL_value(crls.get(), i), 2);
    m_crls = std::move(list);
}

void SignedCms::ParseSigners(CMS_ContentInfo* pCms)
{
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(pCms);
    if (!infos)
        return;
    // Used only to find a signer certificate that OpenSSL has not yet attached to the SignerInfo.
    X509StackPtr certs(CMS_get1_certs(pCms));
    auto signers = std::make_unique<std::vector<SignerInfo>>();
    // reserve keeps the vector from reallocating while the SignerInfo objects, each pointing at
    // this parent, are added.
    signers->reserve(static_cast<std::size_t>(sk_CMS_SignerInfo_num(infos)));
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
        if (!si)
            ThrowCryptException(101, L"");
        X509* signerCert = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, &signerCert, nullptr, nullptr);
        if (!signerCert && certs) {
            for (int j = 0; j < sk_X509_num(certs.get()); ++j) {
                X509* c = sk_X509_value(certs.get(), j);
                if (!c)
                    ThrowCryptException(101, L"");
                // The first certificate in the set whose issuer and serial, or whose subject key
                // id, matches the identifier is taken.
                if (CompareSignerIdentifier(si, c) == 0) {
                    // Attached so that the signature checks find the public key.
                    CMS_SignerInfo_set1_signer_cert(si, c);
                    signerCert = c;
                    break;
                }
            }
        }
        signers->emplace_back(this, si, signerCert);
    }
    // The new list replaces the old one only after every signer was built.
    m_pvSigners = std::move(signers);
}

int SignedCms::SignerInfoVersion(const CMS_SignerInfo* si) const
{
    // The version is looked up by the SignerInfo's position in the message and the version read at
    // that same position.
    STACK_OF(CMS_SignerInfo)* infos = m_pCms ? CMS_get0_SignerInfos(m_pCms) : nullptr;
    for (int i = 0; infos && i < sk_CMS_SignerInfo_num(infos); ++i)
        if (sk_CMS_SignerInfo_value(infos, i) == si && static_cast<std::size_t>(i) < m_signerVersions.size())
            return static_cast<int>(m_signerVersions[static_cast<std::size_t>(i)]);
    // Not yet encoded: the version the identifier's kind gives.
    ASN1_OCTET_STRING* keyid = nullptr;
    CMS_SignerInfo_get0_signer_id(const_cast<CMS_SignerInfo*>(si), &keyid, nullptr, nullptr);
    // Per RFC 5652, a subjectKeyIdentifier identifier means version 3 and issuerAndSerialNumber
    // means version 1.
    return keyid ? 3 : 1;
}

int SignedCms::CompareSignerIdentifier(CMS_SignerInfo* sid, X509* cert)
{
    if (!sid)
        ThrowCryptException(102, L"pSignerId==NULL");
    if (!cert)
        ThrowCryptException(102, L"pCert==NULL");
    ASN1_OCTET_STRING* keyid = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // -1 when OpenSSL cannot read the identifier; only 0 means a match, so any failure counts as a
    // non-match.
    if (!CMS_SignerInfo_get0_signer_id(sid, &keyid, &issuer, &serial))
        return -1;
    // Issuer and serial: the names are compared first and their result returned when they differ;
    // the serials decide only when the issuers are equal.
    if (issuer) {
        const int r = X509_NAME_cmp(issuer, X509_get_issuer_name(cert));
        if (r != 0)
            return r;
        return ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert));
    }
    if (keyid) {
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
        // A certificate without a subject key id cannot match a key-id identifier and gives -1.
        if (!ski)
            return -1;
        return ASN1_OCTET_STRING_cmp(keyid, ski);
    }
    return -1;
}

SignedCms::SignerInfo& SignedCms::UpdateSignerCms(const SignerInfo& info)
{
    ReadSigned();
    if (!m_pvSigners || m_pvSigners->empty()) {
        m_log.WriteError(L"UpdateSignerCms: Signer is not present.");
        ThrowCryptException(101, L"SignedCms - m_pvSigners=NULL");
    }
    for (SignerInfo& s : *m_pvSigners) {
        // A signer is the same when both the parent and the OpenSSL SignerInfo pointer are equal;
        // the parsed fields themselves are not compared.
        if (s.GetParent() == info.GetParent() && s.GetCmsSignerInfo() == info.GetCmsSignerInfo()) {
            // When info is already this element, copying is skipped, since assigning it to itself
            // would gain nothing.
            if (&s != &info)
                s = info;
            return s;
        }
    }
    // Reached when info belongs to another message or to a SignerInfo no longer in the parsed
    // list; 102 is raised.
    m_log.WriteError(L"UpdateSignerCms: Bad parameter - signer not found");
    ThrowCryptException(102, L"SignedCms - signer not found");
}

}  // namespace JexCrypt2Lib
