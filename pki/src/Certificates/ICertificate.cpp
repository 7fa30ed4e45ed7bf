/*
 * Implements the certificate objects that stores hand out. The base class answers export, display,
 * issuer and validity questions from the parsed m_cert. CertificateMemory owns an optional key and
 * hands out clones of it. CertificateWindows keeps a duplicated CryptoAPI context beside the
 * parsed copy. It reads the key from the context's key-provider property and falls back to the
 * provider's search by certificate. Deleting routes CA certificates to root deletion and other
 * certificates to their key or to partner deletion.
 */
#include "pki/src/Certificates/ICertificate.h"

#include <ctime>

#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "platform/win_error.h"

namespace DuzERA2Lib {

// ---- ICertificate ----

std::string ICertificate::ExportPEM() const
{
    return m_cert.ExportPEM();
}

std::vector<unsigned char> ICertificate::Export() const
{
    return m_cert.Export();
}

bool ICertificate::Show()
{
    return DuzERA2_GUI::ShowCertSysDialog(Export());
}

// The issuer text is parsed anew on every call.
bool ICertificate::IsIssuedBy(const std::string& issuerPem)
{
    const JexCrypt2Lib::X509Certificate issuer(issuerPem.c_str());
    return IsIssuedBy(issuer);
}

bool ICertificate::IsIssuedBy(const JexCrypt2Lib::X509Certificate& issuer)
{
    return IsCertIssuedBy(m_cert, issuer);
}

// Both bounds are inclusive: a time equal to notBefore or notAfter counts as inside.
bool ICertificate::IsOutsideValidityNow() const
{
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    return now < m_cert.GetNotBefore() || now > m_cert.GetNotAfter();
}

// ---- CertificateMemory ----

CertificateMemory::CertificateMemory(const JexCrypt2Lib::X509Certificate& cert, std::unique_ptr<IPrivateKey> key)
    : ICertificate(cert), m_key(std::move(key))
{
}

// Each copy owns its own clone of the key; a null key stays null.
CertificateMemory::CertificateMemory(const CertificateMemory& other)
    : ICertificate(other), m_key(other.m_key ? other.m_key->Clone() : nullptr)
{
}

CertificateMemory::~CertificateMemory() = default;

// Without a key the info keeps its defaults: hasKey false, empty names, flags 0 and provider type
// -1.
PrivateKeyInfo CertificateMemory::GetPrivateKeyInfo()
{
    PrivateKeyInfo info;
    if (!m_key)
        return info;
    info.hasKey = true;
    info.containerName = m_key->GetName();
    info.keyFlags = m_key->GetKeyFlags();
    return info;
}

std::unique_ptr<IPrivateKey> CertificateMemory::GetPrivateKey()
{
    return m_key ? m_key->Clone() : nullptr;
}

// The key is dropped before the import, so even a failing import leaves the certificate without a
// key.
void CertificateMemory::ImportDER(const std::vector<unsigned char>& der)
{
    m_key.reset();
    m_cert.Import(der.data(), static_cast<int>(der.size()));
}

void CertificateMemory::ImportPEM(const std::string& pem)
{
    m_key.reset();
    m_cert.ImportPEM(pem.c_str());
}

// ---- CertificateWindows ----

CertificateWindows::CertificateWindows(const std::vector<unsigned char>& der, IProvider* owner) : m_owner(owner)
{
    ImportDER(der);
}

// The caller keeps ownership of its context; this object holds a duplicate.
CertificateWindows::CertificateWindows(win::PCCERT_CONTEXT context, IProvider* owner) : m_owner(owner)
{
    if (!context)
        RaiseDuzERA2Exception(219, L"CertificateWindows::GetPrivateKey():: certificate context not created!");
    m_context.reset(win::CertDuplicateCertificateContext(context));
    m_cert.Import(context->pbCertEncoded, static_cast<int>(context->cbCertEncoded));
}

CertificateWindows::~CertificateWindows() = default;

// The context is built first and assigned last, so if either step throws, the old context and
// certificate stay as they were.
void CertificateWindows::ImportDER(const std::vector<unsigned char>& der)
{
    CertContextPtr context(CreateCertContext(der));
    m_cert.Import(der.data(), static_cast<int>(der.size()));
    m_context = std::move(context);
}

// Two-call pattern: the first call only yields the size, and the second call fills the buffer.
void CertificateWindows::ImportPEM(const std::string& pem)
{
    win::DWORD size = 0;
    if (!win::CryptStringToBinaryA(pem.c_str(), 0, win::CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        RaiseDuzERA2Exception(106, L"CryptStringToBinaryA failed!", win::GetLastError());
    std::vector<unsigned char> der(size);
    if (!win::CryptStringToBinaryA(pem.c_str(), 0, win::CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                   nullptr))
        return;
    // The second call can write fewer bytes than the first call reported.
    der.resize(size);
    ImportDER(der);
}

PrivateKeyInfo CertificateWindows::GetPrivateKeyInfo()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CertificateWindows::GetPrivateKeyInfo");
    PrivateKeyInfo info;
    if (!m_context)
        RaiseDuzERA2Exception(219, L"CertificateWindows::GetPrivateKey():: certificate context not created!",
                              win::GetLastError());
    win::DWORD size = 0;
    // A missing key-provider property means a certificate without a key, not an error. Other
    // failures raise 219.
    if (!win::CertGetCertificateContextProperty(m_context.get(), win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        const win::DWORD error = win::GetLastError();
        if (error == win::CRYPT_E_NOT_FOUND)
            return info;
        RaiseDuzERA2Exception(219, L"CertGetCertificateContextProperty failed!", error);
    }
    // Aligned storage: the structure's text pointers point into the buffer.
    std::vector<std::max_align_t> buffer((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1);
    // For example, a size of 100 with 16-byte units gives (100 + 15) / 16 + 1 = 8 units, which is
    // 128 bytes.
    auto* prov = reinterpret_cast<win::CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!win::CertGetCertificateContextProperty(m_context.get(), win::CERT_KEY_PROV_INFO_PROP_ID, prov, &size))
        return info;
    info.hasKey = true;
    // Null strings in the property become empty strings.
    info.containerName = prov->pwszContainerName ? prov->pwszContainerName : L"";
    info.keyFlags = ConvertKeySpecToKeyFlags(prov->dwKeySpec);
    info.providerName = prov->pwszProvName ? prov->pwszProvName : L"";
    info.providerTypeCode = ConvertProvTypeToProviderType(prov->dwProvType);
    return info;
}

// Without an owner, this reads the key information again and looks up ProviderManager by that
// provider name. An empty name is passed as it is.
IProvider* CertificateWindows::GetOwningProvider()
{
    if (m_owner)
        return m_owner;
    return ProviderManager::Instance().GetProvider(GetPrivateKeyInfo().providerName);
}

// First opens the key by container name and flags from the key information, then falls back to the
// provider's search by the certificate's DER. The caller gets a clone of the key. Without a
// provider the result is null.
std::unique_ptr<IPrivateKey> CertificateWindows::GetPrivateKey()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CertificateWindows::GetPrivateKey");
    const PrivateKeyInfo info = GetPrivateKeyInfo();
    Log::Info() << "PrivateKeyInfo was " << (info.hasKey ? "" : "NOT") << " found";
    IProvider* provider = GetOwningProvider();
    if (info.hasKey && provider) {
        Log::Debug() << "Trying Provider::GetKey method.";
        IPrivateKeyPtr key = provider->OpenKey(info.containerName, info.keyFlags);
        Log::Debug() << "Key " << (key ? "" : "NOT") << " found";
        if (key)
            return key->Clone();
    }
    Log::Debug() << "Lets try to find key directly by cert.";
    if (provider)
        if (IPrivateKeyPtr key = provider->FindKeyByCertificate(Export()))
            return key->Clone();
    return nullptr;
}

std::wstring CertificateWindows::GetProviderName()
{
    return m_owner ? m_owner->GetProviderName() : std::wstring();
}

// A CA certificate is removed as a root. Any other certificate goes through its key's
// DeleteCorrespondingCert or, without a key, through partner deletion. Nothing happens when no
// provider is found.
void CertificateWindows::DeleteCertificate()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CertificateWindows::DeleteCertificate");
    IProvider* provider = GetOwningProvider();
    if (m_cert.IsCA()) {
        if (provider)
            provider->DeleteRootCertificate(ExportPEM());
        return;
    }
    if (std::unique_ptr<IPrivateKey> key = GetPrivateKey())
        key->DeleteCorrespondingCert();
    else if (provider)
        provider->DeletePartnerCertificate(ExportPEM());
}

// Shows the context rather than bare DER, so the dialog also sees the context's properties.
bool CertificateWindows::Show()
{
    return DuzERA2_GUI::ShowCertSysDialog(m_context.get());
}

}  // namespace DuzERA2Lib
