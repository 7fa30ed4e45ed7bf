// SignedCades2: the signer list of the archive-time-stamp-aware CAdES
// signed data, adding and replacing its signers.
#include "crypt/src/cades/SignedCades2.h"

#include <utility>

#include "crypt/src/CryptException.h"
#include "crypt/src/cades/CadesStructures.h"
#include "crypt/src/cades/internal/SignerList.h"
#include "crypt/src/cms/internal/CmsAsn1.h"

namespace JexCrypt2Lib {

namespace {

// Frees the stack CMS_get1_certs returns together with each certificate in it, so the references
// taken in ParseCms are released on every path, including a throw from a signer constructor.
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

}  // namespace

SignedCades2::SignedCades2() : m_cades2Log(L"SignedCades2")
{
}

SignedCades2::~SignedCades2()
{
    m_cades2Log.Close();
    // Clear drops the signer list before the base releases the message, the order the signers'
    // pointers into the message need.
    SignedCades2::Clear(true);
}

unsigned SignedCades2::GetSignerCount() const
{
    return signerlist::Count(m_pvSigners2);
}

const SignedCades2::SignerInfo* SignedCades2::GetSigner(unsigned index) const
{
    return signerlist::At(m_pvSigners2, index);
}

SignedCades2::SignerInfo* SignedCades2::GetSigner(unsigned index)
{
    return signerlist::At(m_pvSigners2, index);
}

void SignedCades2::Clear(bool clearContent)
{
    // The signers point into the message: they go before it.
    m_pvSigners2.reset();
    // DecodeRead passes false here, so the content survives while the old message and signers are
    // dropped.
    SignedCades::Clear(clearContent);
}

void SignedCades2::ParseCms(CMS_ContentInfo* pCms)
{
    // If the base parse fails, the old list object is kept, but its signers are detached before
    // the exception goes on.
    try {
        SignedCades::ParseCms(pCms);
    } catch (...) {
        // The message may already be another one: no signer may keep
        // pointing into the old one.
        signerlist::DetachAll(m_pvSigners2);
        throw;
    }
    STACK_OF(CMS_SignerInfo)* infos = pCms ? CMS_get0_SignerInfos(pCms) : nullptr;
    // A null message, or one without a signer stack, returns here before the list is replaced.
    if (!infos)
        return;
    // The old list goes before the new one is built: if a signer below throws, the message is left
    // with no list rather than one whose signers point into the old message.
    m_pvSigners2.reset();
    CertStackPtr certs(CMS_get1_certs(pCms));
    auto fresh = std::make_unique<std::vector<SignerInfo>>();
    fresh->reserve(static_cast<std::size_t>(sk_CMS_SignerInfo_num(infos)));
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
        // A null entry throws 101; the partly built list in fresh is then freed, and m_pvSigners2
        // stays reset.
        if (!si)
            ThrowCryptException(101, L"");
        // A base signer parsed for this very message is copied, sharing its parse and decoded
        // time-stamps; otherwise the signer is parsed anew with the certificate
        // MessageSignerCertificate picks from the message's certificates.
        if (const SignedCades::SignerInfo* parsed = ParsedCadesSigner(si))
            fresh->emplace_back(*parsed);
        else
            fresh->emplace_back(this, si, MessageSignerCertificate(si, certs.get()));
    }
    m_pvSigners2 = std::move(fresh);
}

const SignedCades::SignerInfo* SignedCades2::ParsedCadesSigner(const CMS_SignerInfo* si) const
{
    // The qualified calls reach the base list, not this class's override. The first signer with
    // the same CMS_SignerInfo and this message as owner wins; one parsed for another message never
    // matches.
    for (unsigned i = 0; i < SignedCades::GetSignerCount(); ++i) {
        const SignedCades::SignerInfo* parsed = SignedCades::GetSigner(i);
        if (parsed && parsed->GetCmsSignerInfo() == si && parsed->GetOwner() == this)
            return parsed;
    }
    return nullptr;
}

void SignedCades2::DecodeRead(const std::vector<unsigned char>& der, CMS_ContentInfo* cms)
{
    // Owned at once, so cms is freed if logging or Clear throws; ownership passes on only to
    // ReadDecoded.
    cades::CmsPtr owned(cms);
    // The line and the steps of Decode, on its channel.
    LoggerInterfaceHandle(L"SignedCades").WriteDebug(L"Decoding...");
    Clear(false);
    ReadDecoded(der, owned.release());
}

CMS_SignerInfo* SignedCades2::AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, int /*form*/,
                                             unsigned flags)
{
    // Neither BES nor EPES: no policy is demanded, and one the signer
    // carries is added.
    return SignedCades::AddSignerCades(cms, signer, cptCadesNone, flags);
}

SignedCades2::SignerInfo& SignedCades2::UpdateSignerCades(const SignerInfo& signer)
{
    if (!m_pvSigners2 || m_pvSigners2->empty()) {
        m_cades2Log.WriteError(L"UpdateSignerCades: Signer is not present.");
        ThrowCryptException(101, L"SignedCades2 - m_pvSigners=NULL");
    }
    for (SignerInfo& stored : *m_pvSigners2) {
        // Matches by parent and CMS_SignerInfo pointer. The first match is overwritten through
        // SignerInfo::operator=, which deep-copies the archive verification records; the returned
        // reference stays valid until ParseCms or Clear replaces the list.
        if (stored.GetParent() == signer.GetParent() && stored.GetCmsSignerInfo() == signer.GetCmsSignerInfo()) {
            // A reference to the stored element itself, as GetSigner returns, comes back
            // unchanged.
            if (&stored != &signer)
                stored = signer;
            return stored;
        }
    }
    m_cades2Log.WriteError(L"UpdateSignerCades: Bad parameter - signer not found");
    ThrowCryptException(102, L"SignedCades2 - signer not found");
}

}  // namespace JexCrypt2Lib
