/*
 * Implements the store logic shared by every ICertStore and the in-memory store. Filtering by
 * issuer, filtering by validity and lookup all run over EnumerateCerts(), which each subclass
 * supplies. Importing a certificate finds the provider key that matches it, or falls back to a
 * partner import, and retries once after importing the issuing root when the store reports
 * kNeedsRoot. Key and card work goes through Owner(), so it needs a provider. CertStoreMemory
 * hands out copies, so callers own their results and the store's list stays unchanged.
 */
#include "pki/src/Certificates/ICertStore.h"

#include <ctime>

#include "crypt/src/cms/SignedCms.h"
#include "jexstd/JexException.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

namespace {

// Error number on which ImportCertificate imports the issuer block first and then tries once more.
constexpr int kNeedsRoot = 221;

// PEM texts of the certificates a PKCS#7 / CMS signed message carries, in
// message order.
PemList MessageCertificates(const ByteVector& message)
{
    JexCrypt2Lib::SignedCms cms;
    cms.Decode(message);
    PemList pems;
    for (const JexCrypt2Lib::X509Certificate& cert : cms.GetCertificates())
        pems.push_back(cert.ExportPEM());
    return pems;
}

}  // namespace

// ---- ICertStore ----

IProvider& ICertStore::Owner(const char* operation) const
{
    if (!m_owner)
        RaiseDuzERA2Exception(210, L"The store has no provider for " + ConvertToWString(operation, "UTF-8") + L".");
    return *m_owner;
}

// Each issuer is parsed once, before the scan. A certificate is kept when any issuer issued it,
// and the original order is kept. An empty issuer list gives an empty result.
CertificateList ICertStore::EnumerateCerts(const PemList& issuers)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::EnumerateCerts");
    CertificateList all = EnumerateCerts();
    Log::Debug() << "Starting filter certificates by inputed issuers. Cert count is " << all.size()
                 << " issures count is " << issuers.size() << ".";
    std::vector<JexCrypt2Lib::X509Certificate> parsed;
    for (const std::string& pem : issuers)
        parsed.emplace_back(pem.c_str());
    CertificateList kept;
    for (auto& cert : all) {
        for (const auto& issuer : parsed)
            if (cert->IsIssuedBy(issuer)) {
                kept.push_back(std::move(cert));
                // Without the break, a certificate already moved out would be null and would still
                // be tested against the next issuer.
                break;
            }
    }
    Log::Info() << "By issuers found " << kept.size() << " certificates.";
    return kept;
}

// Goes through the virtual PEM overload, so a subclass that overrides only that overload also
// serves this one.
CertificateList ICertStore::EnumerateCerts(const std::vector<JexCrypt2Lib::X509Certificate>& issuers)
{
    PemList pems;
    for (const auto& issuer : issuers)
        pems.push_back(issuer.ExportPEM());
    return EnumerateCerts(pems);
}

// Invalid certificates are destroyed when certs is replaced by the new list. For example, 5
// certificates with 2 expired leave 3, in their old order.
void ICertStore::FilterValidCerts(CertificateList& certs)
{
    const std::size_t count = certs.size();
    CertificateList valid;
    for (auto& cert : certs)
        if (!cert->IsOutsideValidityNow())
            valid.push_back(std::move(cert));
    Log::Info() << "From " << count << " certs are " << valid.size() << " valid.";
    certs = std::move(valid);
    Log::Debug() << "Successfuly removed invalid certificates.";
}

CertificateList ICertStore::EnumerateValidCerts()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::EnumerateValidCerts");
    CertificateList certs = EnumerateCerts();
    FilterValidCerts(certs);
    return certs;
}

CertificateList ICertStore::EnumerateValidCerts(const PemList& issuers)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::EnumerateValidCerts");
    CertificateList certs = EnumerateCerts(issuers);
    FilterValidCerts(certs);
    return certs;
}

// Linear scan in enumeration order; the first match wins. The serial number is only used in the
// log lines.
std::unique_ptr<ICertificate> ICertStore::FindCertificate(const JexCrypt2Lib::X509Certificate& cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::FindCertificate");
    const std::string serial = cert.GetSerialNumberStringDec();
    for (auto& candidate : EnumerateCerts())
        if (candidate->GetX509Certificate().IsRelatedTo(2, cert)) {
            Log::Debug() << "Certificate (" << serial << ") was found.";
            return std::move(candidate);
        }
    Log::Debug() << "Certificate (" << serial << ") can not be found!";
    return nullptr;
}

// The key lookup and the issuer search run before the first attempt, so the retry reuses them.
// Owner() raises 210 even on the partner path when the store has no provider.
void ICertStore::ImportCertificate(const std::string& pem, const PemList& roots, bool alsoToSystemStore)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::ImportCertificate");
    const ByteVector der = CertificatesTools::PemToDer(pem);
    IPrivateKeyPtr key = Owner("ImportCertificate").FindKeyByCertificate(der);
    const CertificatesTools::CertBlock issuer = CertificatesTools::FindCertBlock(der, roots);
    auto importOnce = [&] {
        if (key)
            key->ImportCertificate(der);
        else
            ImportPartnerCertificate(pem);
    };
    try {
        importOnce();
    } catch (const DuzERA2Exception& e) {
        // Any other error, and any failure of the retry, propagates unchanged.
        if (e.GetErrorNumber() != kNeedsRoot)
            throw;
        // The store wants the issuing root first.
        ImportRootCertificate(issuer);
        importOnce();
    }
    // Partner certificates, which have no key, never go to the "MY" store. That store is opened
    // writable.
    if (alsoToSystemStore && key) {
        SystemStoreWindows my(kStoreMy, false);
        my.ImportCertificate(pem, roots, *key);
    }
}

// The base version ignores roots.
void ICertStore::ImportCertificate(const std::string& pem, const PemList&, IPrivateKey& key)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::ImportCertificate");
    key.ImportCertificate(CertificatesTools::PemToDer(pem));
}

// Accepts PEM or bare Base64. Each certificate is imported without roots and without the system
// store. The first one that throws stops the rest.
void ICertStore::ImportCertificatePkcs7(const std::string& text)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::ImportCertificatePkcs7");
    for (const std::string& pem : MessageCertificates(CertificatesTools::PemOrDerToBytes(text)))
        ImportCertificate(pem, PemList(), false);
}

void ICertStore::ImportPartnerCertificate(const std::string& pem)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::ImportPartnerCertificate");
    Owner("ImportPartnerCertificate").ImportPartnerCertificate(pem);
}

// Each parsed block goes to the subclass's ImportRootCertificate, one at a time.
void ICertStore::ImportRootCertificates(const PemList& texts)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::ImportRootCertificates");
    for (const CertificatesTools::CertBlock& block : CertificatesTools::ParseCertBlocks(texts))
        ImportRootCertificate(block);
}

void ICertStore::ImportRequest(const std::string& requestPem)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::ImportRequest");
    const ByteVector keyId = CertificatesTools::GetRequestKeyId(requestPem);
    IPrivateKeyPtr key = Owner("ImportRequest").FindKeyByPublicKey(keyId);
    if (!key)
        RaiseDuzERA2Exception(101, L"No corresponding key was found to the request.");
    key->ImportRequest(requestPem);
}

// A certificate the store does not hold is ignored without an error.
void ICertStore::DeleteCertificate(const std::string& pem)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::DeleteCertificate");
    const JexCrypt2Lib::X509Certificate cert(pem.c_str());
    if (std::unique_ptr<ICertificate> found = FindCertificate(cert))
        found->DeleteCertificate();
}

void ICertStore::DeleteRootCertificate(const std::string& text)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::DeleteRootCertificate");
    Owner("DeleteRootCertificate").DeleteRootCertificate(text);
}

// A negative index means cancel. An index past the list raises StdLibException 100.
std::unique_ptr<ICertificate> ICertStore::SelectCertificateDialog()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::ICertStore::SelectCertificateDialog");
    CertificateList all = EnumerateCerts();
    const int index = DuzERA2_GUI::SelectCertSysDialog(all);
    if (index < 0)
        return nullptr;
    if (static_cast<std::size_t>(index) >= all.size())
        throw jexstd::StdLibException(100);
    return std::move(all[static_cast<std::size_t>(index)]);
}

// ---- CertStoreMemory ----

CertificateList CertStoreMemory::EnumerateCerts()
{
    // Copy construction clones each held key, so the returned objects are independent of the
    // store.
    CertificateList out;
    for (const auto& cert : m_certs)
        out.push_back(std::make_unique<CertificateMemory>(*cert));
    return out;
}

void CertStoreMemory::ImportCertificate(const std::string& pem, const PemList&, bool)
{
    // Roots and the system-store flag are ignored. No key is attached, and a repeated import adds
    // a duplicate.
    m_certs.push_back(std::make_unique<CertificateMemory>(JexCrypt2Lib::X509Certificate(pem.c_str()), nullptr));
}

void CertStoreMemory::ImportRootCertificate(const CertificatesTools::CertBlock& block)
{
    // Only the block's PEM text is used.
    ImportCertificate(block.pem, PemList(), false);
}

}  // namespace DuzERA2Lib
