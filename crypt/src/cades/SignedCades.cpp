// SignedCades: decoding and encoding with stored-order unsigned attributes,
// the CAdES signer list, adding CAdES signers and verifying every signer.
#include "crypt/src/cades/SignedCades.h"

#include <algorithm>
#include <utility>

#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/cades/CadesStructures.h"
#include "crypt/src/cades/internal/SignerList.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/CryptKey.h"

namespace JexCrypt2Lib {

namespace {

// Deleter for the stack that CMS_get1_certs returns: it frees each certificate of the stack as
// well as the stack itself.
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

}  // namespace

SignedCades::SignedCades() : m_cadesLog(L"SignedCades")
{
}

SignedCades::~SignedCades()
{
    m_cadesLog.Close();
    // The qualified call runs this class's Clear, so the CAdES signers are released before the
    // base clears the message they point into.
    SignedCades::Clear(true);
}

void SignedCades::Decode(const std::vector<unsigned char>& msg)
{
    // Decodes through the CAdES decoder, so every signer's unsigned attributes are read in their
    // stored order. The two texts are the log line for a failed decode and the exception text for
    // an empty message.
    DecodeWith(msg, m_cadesLog, d2i_CADES_ContentInfo, "Decode: d2i_CADES_ContentInfo() failed.",
               L"SignedCades - Crypto message is empty.");
}

void SignedCades::Decode(const unsigned char* pMsg, int nSize)
{
    // Copies the buffer into a vector and decodes it through the overload above.
    Decode(CopyMessage(pMsg, nSize, m_cadesLog));
}

std::vector<unsigned char> SignedCades::Encode()
{
    // Encodes through the CAdES encoder, so the unsigned attributes come out in the order they
    // were stored.
    return EncodeWith(m_cadesLog, i2d_CADES_ContentInfo, "Encode: i2d_CADES_ContentInfo() failed.");
}

unsigned SignedCades::GetSignerCount() const
{
    return signerlist::Count(m_pvCadesSigners);
}

const SignedCades::SignerInfo* SignedCades::GetSigner(unsigned index) const
{
    return signerlist::At(m_pvCadesSigners, index);
}

SignedCades::SignerInfo* SignedCades::GetSigner(unsigned index)
{
    return signerlist::At(m_pvCadesSigners, index);
}

void SignedCades::Clear(bool clearContent)
{
    // The CAdES signers point into the message: they go before it.
    m_pvCadesSigners.reset();
    SignedCms::Clear(clearContent);
}

void SignedCades::ParseCms(CMS_ContentInfo* pCms)
{
    try {
        SignedCms::ParseCms(pCms);
    } catch (...) {
        // The message may already be another one (validation data added
        // through the base): no signer may keep pointing into the old one.
        signerlist::DetachAll(m_pvCadesSigners);
        throw;
    }
    // A message without SignerInfos keeps the CAdES signer list it already had, and
    // BuildCadesSigners is not called.
    if (!CMS_get0_SignerInfos(pCms))
        return;
    BuildCadesSigners(pCms);
}

void SignedCades::BuildCadesSigners(CMS_ContentInfo* pCms)
{
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(pCms);
    if (!infos) {
        m_cadesLog.WriteError(L"ParseCms: pSigners is null");
        // Only reached when BuildCadesSigners is called on a message without SignerInfos, since
        // ParseCms returns before calling it in that case.
        ThrowCryptException(102, L"SignedCades - pSigners=NULL");
    }
    // The guard owns the fetched stack and releases it, with its certificates, when this method
    // returns.
    CertStackPtr certs(CMS_get1_certs(pCms));
    std::vector<SignerInfo> fresh;
    fresh.reserve(static_cast<std::size_t>(sk_CMS_SignerInfo_num(infos)));
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
        if (!si)
            ThrowCryptException(101, L"");
        // Each signer is parsed against this message, with the certificate found by
        // MessageSignerCertificate (possibly null).
        fresh.emplace_back(this, si, MessageSignerCertificate(si, certs.get()));
    }
    // A signer whose message was read anew (validation data added through
    // the base) keeps its place, so that a signer at work on itself
    // survives; otherwise the list is made anew.
    if (!RebindCadesSigners(fresh))
        m_pvCadesSigners = std::make_unique<std::vector<SignerInfo>>(std::move(fresh));
}

X509* SignedCades::MessageSignerCertificate(CMS_SignerInfo* si, STACK_OF(X509) * certs)
{
    // Takes the certificate already attached to the SignerInfo. The loop below runs only while
    // none is found, and it stops at the first certificate in certs whose identifier comparison
    // returns 0.
    X509* signerCert = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, &signerCert, nullptr, nullptr);
    for (int j = 0; !signerCert && certs && j < sk_X509_num(certs); ++j) {
        X509* c = sk_X509_value(certs, j);
        if (!c)
            ThrowCryptException(101, L"");
        if (CompareSignerIdentifier(si, c) == 0)
            signerCert = c;
    }
    return signerCert;
}

bool SignedCades::RebindCadesSigners(const std::vector<SignerInfo>& fresh)
{
    // Rebinding needs an existing list with exactly as many signers as the fresh parse; anything
    // else rebuilds the list.
    if (!m_pvCadesSigners || m_pvCadesSigners->size() != fresh.size())
        return false;
    // match[i] is the fresh signer paired with the i-th held signer. A fresh signer already in
    // match is skipped, so two held signers with equal signature values take two different fresh
    // ones.
    std::vector<const SignerInfo*> match;
    for (const SignerInfo& old : *m_pvCadesSigners) {
        const SignerInfo* found = nullptr;
        for (const SignerInfo& f : fresh)
            if (f.GetSignature() == old.GetSignature() && std::find(match.begin(), match.end(), &f) == match.end()) {
                found = &f;
                break;
            }
        // One held signer with no partner aborts before any assignment, leaving the held list
        // untouched.
        if (!found)
            return false;
        match.push_back(found);
    }
    // Assigning into the existing elements keeps their addresses and their order. For example,
    // held [A, B] and fresh [B', A'] give match [A', B'], so slot 0 becomes A' and slot 1 becomes
    // B'.
    for (std::size_t i = 0; i < match.size(); ++i)
        (*m_pvCadesSigners)[i] = *match[i];
    return true;
}

void SignedCades::RequireSignersToVerify(const wchar_t* noCmsLine, const wchar_t* noSignerLine) const
{
    if (!m_pCms) {
        m_cadesLog.WriteError(noCmsLine);
        ThrowCryptException(115, L"");
    }
    if (GetSignerCount() == 0) {
        m_cadesLog.WriteError(noSignerLine);
        ThrowCryptException(138, L"");
    }
}

void SignedCades::Verify(const VerifierCades& verifier, int level)
{
    if (m_cadesLog.IsInfoEnabled())
        m_cadesLog.WriteInfoF(L"Verify(VerifyOption:%d)", verifier.verifyOption);
    RequireSignersToVerify(L"Verify: CMS not present - m_pCms is null", L"Verify: Signer is not present.");
    // Signers are verified in list order, and the first one that throws stops the loop for the
    // rest.
    for (SignerInfo& signer : *m_pvCadesSigners)
        signer.Verify(verifier, level);
}

void SignedCades::VerifyDigest(const VerifierCades& verifier, const std::vector<unsigned char>& digest, int level)
{
    if (m_cadesLog.IsInfoEnabled())
        m_cadesLog.WriteInfoF(L"VerifyDigest(VerifyOption:%d)", verifier.verifyOption);
    RequireSignersToVerify(L"VerifyDigest: CMS not present - m_pCms is null", L"VerifyDigest: Signer is not present.");
    for (SignerInfo& signer : *m_pvCadesSigners)
        signer.VerifyDigest(verifier, digest, level);
}

CMS_SignerInfo* SignedCades::AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, int form, unsigned flags)
{
    if (!cms) {
        m_cadesLog.WriteError(L"AddSignerCades: Bad parameter - pCms is null");
        ThrowCryptException(102, L"SignedCades - pCms=NULL");
    }
    const X509Certificate& cert = signer.GetCertificate();
    if (!cert.GetX509()) {
        m_cadesLog.WriteError(L"AddSignerCades: Signer certificate is null.");
        ThrowCryptException(105, L"");
    }
    // The certificate must hold a private key that passes CheckPrivateKey; otherwise 106 is thrown
    // before anything is added to the message.
    if (!cert.CheckPrivateKey() || !cert.GetPrivateKey()) {
        m_cadesLog.WriteError(L"AddSignerCades: Signer private key is not set.");
        ThrowCryptException(106, L"");
    }
    // EPES (form 2) requires a policy and fails with 153 without one. The other forms may go
    // without a policy.
    if (form == cptCadesEpes && !signer.GetSignaturePolicy()) {
        m_cadesLog.WriteError(L"AddSignerCades: Signer signature policy is null.");
        ThrowCryptException(153, L"");
    }
    const std::int64_t now = 0;
    cert.Verify(signer.GetVerifyOption(), &now, nullptr, nullptr, nullptr);

    // An explicit hash wins; cptHashNone falls back to the hash named in the certificate's own
    // signature algorithm.
    const EVP_MD* md = signer.GetHashAlgorithm() != cptHashNone
                           ? CryptHash::GetEvpMd(signer.GetHashAlgorithm())
                           : CryptHash::GetEvpMdByName(cert.GetSignatureHashName().c_str());
    if (!md) {
        m_cadesLog.WriteError(L"AddSignerCades: pDigest is null");
        ThrowCryptException(113, L"");
    }
    CMS_SignerInfo* si = CMS_add1_signer(cms, cert.GetX509(), cert.GetPrivateKey()->GetEvpPkey(), md, flags);
    if (!si) {
        m_cadesLog.LogOpenSslErrors("AddSignerCades: CMS_add1_signer() failed.");
        ThrowCryptException(120, L"");
    }

    // The attribute's hash is derived from the digest actually used, so it matches the signer's
    // digest even when cptHashNone made the choice. For example, SHA-256 resolves to version 2
    // without the hashAlgorithm field, while SHA-1 resolves to version 1.
    const SigningCertificateAttribute signingCert(cert, CryptHash::FromName(OBJ_nid2sn(EVP_MD_get_type(md))));
    if (!signingCert.GetX509Attr()) {
        m_cadesLog.WriteError(L"AddSignerCades: Cannot create signing certificate attribute - GetX509Attr()=NULL");
        ThrowCryptException(108, L"");
    }
    if (!CMS_signed_add1_attr(si, signingCert.GetX509Attr())) {
        m_cadesLog.LogOpenSslErrors(
            "AddSignerCades: Cannot add signing certificate attribute - CMS_signed_add1_attr() failed.");
        ThrowCryptException(108, L"");
    }

    // The policy attribute is added for every form except BES whenever the signer carries a
    // policy. EPES has already been checked to carry one.
    if (form != cptCadesBes && signer.GetSignaturePolicy()) {
        const SignaturePolicyAttribute policy(*signer.GetSignaturePolicy());
        if (!policy.GetX509Attr()) {
            m_cadesLog.WriteError(L"AddSignerCades: Cannot create signature policy attribute - GetX509Attr()=NULL");
            ThrowCryptException(108, L"");
        }
        if (!CMS_signed_add1_attr(si, policy.GetX509Attr())) {
            m_cadesLog.LogOpenSslErrors(
                "AddSignerCades: Cannot add signature policy attribute - CMS_signed_add1_attr() failed.");
            ThrowCryptException(108, L"");
        }
    }

    // The mime-type attribute is added only for a non-empty mime type, so the constructor's
    // empty-text error never arises here.
    if (!signer.GetMimeType().empty()) {
        const MimeTypeAttribute mime(signer.GetMimeType().c_str());
        if (!mime.GetX509Attr()) {
            m_cadesLog.WriteError(L"AddSignerCades: Cannot create mime type attribute - GetX509Attr()=NULL");
            ThrowCryptException(108, L"");
        }
        if (!CMS_signed_add1_attr(si, mime.GetX509Attr())) {
            m_cadesLog.LogOpenSslErrors(
                "AddSignerCades: Cannot add mime type attribute - CMS_signed_add1_attr() failed.");
            ThrowCryptException(108, L"");
        }
    }
    return si;
}

SignedCades::SignerInfo& SignedCades::UpdateSignerCades(const SignerInfo& signer)
{
    // A missing or empty list fails with 101 before the search begins.
    if (!m_pvCadesSigners || m_pvCadesSigners->empty()) {
        m_cadesLog.WriteError(L"UpdateSignerCades: Signer is not present.");
        ThrowCryptException(101, L"SignedCades - m_pvSigners=NULL");
    }
    for (SignerInfo& stored : *m_pvCadesSigners) {
        // The stored signer is matched by owner message and by the OpenSSL SignerInfo pointer, not
        // by content.
        if (stored.GetOwner() == signer.GetOwner() && stored.GetCmsSignerInfo() == signer.GetCmsSignerInfo()) {
            // When the caller passed the stored element itself, the self-assignment is skipped and
            // that element is returned as it is.
            if (&stored != &signer)
                stored = signer;
            return stored;
        }
    }
    m_cadesLog.WriteError(L"UpdateSignerCades: Bad parameter - signer not found");
    // No stored signer shares the owner and the SignerInfo, so 102 is thrown.
    ThrowCryptException(102, L"SignedCades - signer not found");
}

}  // namespace JexCrypt2Lib
