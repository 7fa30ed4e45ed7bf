/*
 * Wraps CryptoAPI certificate stores and imports certificates into the current user's system
 * stores. CertStoreWindows holds one store handle, either duplicated from the caller's or taken
 * over, and closes it when destroyed; SystemStoreWindows opens a store by name. An imported
 * certificate is decoded into a context and given private-key provider information. That
 * information is either copied from a certificate with the same public key in the My or Request
 * store, or built from an IPrivateKey. The certificate is then added to this store, and its
 * issuer, if found among the given root texts, goes to Root when self-signed or to CA otherwise.
 */
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Tables.h"
#include "platform/win_error.h"

namespace DuzERA2Lib {

namespace {

constexpr int kStoreError = 217;
constexpr int kNoIssuer = 218;

ByteVector DerOf(win::PCCERT_CONTEXT context)
{
    return ByteVector(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
}

// Opens a current-user system store by name, adding CERT_STORE_READONLY_FLAG when read-only is
// asked. Failure raises 217, so a returned handle is never null.
win::HCERTSTORE OpenSystemStore(const std::wstring& name, bool readOnly)
{
    win::DWORD flags = win::CERT_SYSTEM_STORE_CURRENT_USER;
    if (readOnly)
        flags |= win::CERT_STORE_READONLY_FLAG;
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name.c_str());
    if (!store)
        RaiseDuzERA2ExceptionLogged(kStoreError, L"Store " + name + L" can not be opened", win::GetLastError());
    return store;
}

}  // namespace

// ---- CertStoreWindows ----

CertStoreWindows::CertStoreWindows(win::HCERTSTORE store, IProvider* owner)
    : ICertStore(owner), m_store(store ? win::CertDuplicateStore(store) : nullptr)
{
}

// The TakeOver form adopts the handle without duplicating it, so the destructor's close balances
// the caller's open.
CertStoreWindows::CertStoreWindows(win::HCERTSTORE store, IProvider* owner, TakeOver)
    : ICertStore(owner), m_store(store)
{
}

CertStoreWindows::~CertStoreWindows()
{
    if (m_store)
        win::CertCloseStore(m_store, 0);
}

CertificateList CertStoreWindows::EnumerateCerts()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CertStoreWindows::EnumerateCerts");
    CertificateList out;
    win::PCCERT_CONTEXT context = nullptr;
    // CertEnumCertificatesInStore frees the context passed back in, so the previous one is handed
    // on each turn. A null store gives an empty list.
    while (m_store && (context = win::CertEnumCertificatesInStore(m_store, context)) != nullptr)
        out.push_back(std::make_unique<CertificateWindows>(context, m_owner));
    Log::Info() << "Enumerated " << out.size() << " certificates.";
    return out;
}

void CertStoreWindows::ImportCertificatePkcs7(const std::string& text)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CertStoreWindows::ImportCertificatePkcs7");
    const ByteVector bytes = CertificatesTools::PemOrDerToBytes(text);
    win::HCERTSTORE message =
        win::CryptGetMessageCertificates(win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING, 0, 0, bytes.data(),
                                         static_cast<win::DWORD>(bytes.size()));
    if (!message)
        RaiseDuzERA2ExceptionLogged(kStoreError, L"CryptGetMessageCertificates failed!", win::GetLastError());
    // The base constructor duplicates the message store, so closing the original handle right
    // after leaves the copy open for enumeration.
    SystemStoreWindows certs(message, nullptr);
    win::CertCloseStore(message, 0);
    for (const auto& cert : certs.EnumerateCerts()) {
        try {
            // Each certificate is re-imported as PEM with no roots. One that fails, for example
            // because no matching key is found, is logged and the rest continue.
            ImportCertificate(cert->ExportPEM(), PemList(), false);
        } catch (const DuzERA2Exception& e) {
            Log::Debug() << e.GetFullDescription();
        }
    }
}

std::unique_ptr<ICertificate> CertStoreWindows::SelectCertificateDialog()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::CertStoreWindows::SelectCertificateDialog");
    // The guard frees the chosen context when this method returns. A cancelled dialog gives null
    // and no certificate.
    CertContextPtr chosen(DuzERA2_GUI::SelectCertSysDialog(nullptr, m_store));
    if (!chosen)
        return nullptr;
    return std::make_unique<CertificateWindows>(chosen.get(), m_owner);
}

void CertStoreWindows::ImportRootCertificate(const CertificatesTools::CertBlock& block)
{
    // Hands the block to the object Owner returns, passing the operation name.
    Owner("ImportRootCertificate").ImportRootCertificate(block);
}

// ---- SystemStoreWindows ----

SystemStoreWindows::SystemStoreWindows(const std::wstring& name, bool readOnly)
    : CertStoreWindows(OpenSystemStore(name, readOnly), nullptr, TakeOver{}), m_name(name), m_readOnly(readOnly)
{
}

SystemStoreWindows::SystemStoreWindows(win::HCERTSTORE store, IProvider* owner) : CertStoreWindows(store, owner)
{
}

void SystemStoreWindows::ImportCertificate(const std::string& pem, const PemList& roots, bool)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::ImportCertificate");
    const ByteVector der = CertificatesTools::PemToDer(pem);
    CertContextPtr context(CreateCertContext(der));
    // The key ID is the SHA-1 of the public key bits. A certificate with the same ID in My, then
    // Request, lends its key provider information.
    const ByteVector keyId = CertificatesTools::GetCertificateKeyId(der);
    for (const wchar_t* name : {kStoreMy, kStoreRequest}) {
        CertContextPtr hit;
        try {
            // Opened read-only, since these stores are only searched here.
            SystemStoreWindows store(name, true);
            hit = store.FindCertContextByPublicKey(keyId);
        } catch (const DuzERA2Exception& e) {
            // A store that was never written to does not exist here yet.
            Log::Debug() << e.GetFullDescription();
            continue;
        }
        // The first store with a match wins, so My takes precedence over Request.
        if (hit) {
            InsertKeyInfoToCertContext(context.get(), hit.get());
            AddCertAndIssuer(context.get(), roots);
            return;
        }
    }
    // No searched store held a certificate with the same public key, so nothing is added.
    RaiseDuzERA2Exception(kStoreError, L"Can not find public key to this cert!");
}

void SystemStoreWindows::ImportCertificate(const std::string& pem, const PemList& roots, IPrivateKey& key)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::ImportCertificate");
    CertContextPtr context(CreateCertContext(CertificatesTools::PemToDer(pem)));
    SetKeyProvInfoFromKey(context.get(), key);
    AddCertAndIssuer(context.get(), roots);
}

void SystemStoreWindows::SetKeyProvInfoFromKey(win::PCCERT_CONTEXT context, IPrivateKey& key)
{
    std::wstring container = key.GetName();
    std::wstring provider = key.GetProviderName();
    win::CRYPT_KEY_PROV_INFO info{};
    // info points into container and provider, which must outlive the set call below.
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = ConvertProviderTypeToProvType(key.GetProviderTypeCode());
    // Only RSA keys get a key spec derived from the key flags; other algorithms use 0.
    info.dwKeySpec = key.GetAlgorithm() == IPrivateKey::AlgRSA ? ConvertKeyFlagsToDefaultWindowsKeySpec(key.GetKeyFlags())
                                                                : 0;
    if (!win::CertSetCertificateContextProperty(context, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        RaiseDuzERA2ExceptionLogged(kStoreError, L"CertSetCertificateContextProperty failed!", win::GetLastError());
}

void SystemStoreWindows::InsertKeyInfoToCertContext(win::PCCERT_CONTEXT context, win::PCCERT_CONTEXT source)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::InsertKeyInfoToCertContext");
    win::DWORD size = 0;
    // A source without key provider information leaves the context unchanged, with no error.
    if (!win::CertGetCertificateContextProperty(source, win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0)
        return;
    // The property is a CRYPT_KEY_PROV_INFO followed by its strings, so it is read into
    // max_align_t slots to keep the structure aligned. Example: size 100 with 16-byte slots gives
    // (100 + 15) / 16 + 1 = 8 slots, or 128 bytes.
    std::vector<std::max_align_t> buffer((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1);
    if (!win::CertGetCertificateContextProperty(source, win::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return;
    if (!win::CertSetCertificateContextProperty(context, win::CERT_KEY_PROV_INFO_PROP_ID, 0, buffer.data()))
        RaiseDuzERA2ExceptionLogged(kStoreError, L"CertSetCertificateContextProperty failed!", win::GetLastError());
}

void SystemStoreWindows::AddCertAndIssuer(win::PCCERT_CONTEXT context, const PemList& roots)
{
    // The certificate is added before the issuer, so a failing issuer import leaves it in the
    // store.
    AddCert(context);
    if (roots.empty())
        return;
    Log::Debug() << "Array of root certificates is not empty, importing root certificates!";
    // FindCertBlock gives an empty block when no root text issued the certificate, and
    // ImportRootCertificate reports that as 218.
    const CertificatesTools::CertBlock block = CertificatesTools::FindCertBlock(DerOf(context), roots);
    try {
        ImportRootCertificate(block);
    } catch (const DuzERA2Exception& e) {
        // Only the missing-issuer error is swallowed; store failures still propagate.
        if (e.GetErrorNumber() != kNoIssuer)
            throw;
    }
}

void SystemStoreWindows::AddCert(win::PCCERT_CONTEXT context)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::AddCert");
    // CERT_STORE_ADD_REPLACE_EXISTING replaces an equal certificate already in the store instead
    // of failing.
    if (!win::CertAddCertificateContextToStore(m_store, context, win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        RaiseDuzERA2Exception(kStoreError, L"CertAddCertificateContextToStore failed!", win::GetLastError());
}

void SystemStoreWindows::AddCert(const ByteVector& der)
{
    CertContextPtr context(CreateCertContext(der));
    AddCert(context.get());
}

CertContextPtr SystemStoreWindows::FindCertContextByPublicKey(const ByteVector& keyId)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::FindCertContextByPublicKey");
    win::PCCERT_CONTEXT context = nullptr;
    // Every certificate is decoded to compute its key ID, so the search is linear in the size of
    // the store.
    while ((context = win::CertEnumCertificatesInStore(m_store, context)) != nullptr) {
        if (CertificatesTools::GetCertContextKeyId(context) == keyId) {
            Log::Debug() << "Found cert with pubkey hash: 0x" << BytesToHex(keyId.data(), keyId.size(), 0, nullptr)
                         << " in store '" << m_name << "'";
            // The context is returned without being passed back to the enumeration, so it stays
            // referenced until the caller's guard frees it.
            return CertContextPtr(context);
        }
    }
    return nullptr;
}

void SystemStoreWindows::ImportPartnerCertificate(const std::string& pem)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::ImportPartnerCertificate");
    // Any other store opens the address book store for writing and imports there, so the
    // certificate always lands in the address book store.
    if (m_name != kStoreAddressBook) {
        SystemStoreWindows addressBook(kStoreAddressBook, false);
        addressBook.ImportPartnerCertificate(pem);
        return;
    }
    CertContextPtr context(CreateCertContextFromPem(pem));
    AddCert(context.get());
}

void SystemStoreWindows::ImportRootCertificate(const CertificatesTools::CertBlock& block)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::ImportRootCertificate");
    // An empty block, as FindCertBlock gives when no issuer is found, raises 218 so that
    // AddCertAndIssuer can skip it.
    if (block.pem.empty())
        RaiseDuzERA2ExceptionLogged(kNoIssuer, L"Importing root cert is empty!");
    CertContextPtr context(CreateCertContext(block.der));
    // A self-signed issuer goes to the Root store and any other to the CA store; both are opened
    // writable.
    SystemStoreWindows store(IsSelfSignedCertContext(context.get()) ? kStoreRoot : kStoreCA, false);
    store.ImportRootCert(context.get());
}

void SystemStoreWindows::ImportRootCert(win::PCCERT_CONTEXT context)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::SystemStoreWindows::ImportRootCert");
    // Refuses every store except Root and CA.
    if (m_name != kStoreRoot && m_name != kStoreCA)
        RaiseDuzERA2ExceptionLogged(kStoreError, L"Can not import root cert to '" + m_name + L"' store!",
                                    win::GetLastError());
    // Adding to "Root" asks the user first (the platform's confirmation).
    if (!win::CertAddCertificateContextToStore(m_store, context,
                                               win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr))
        RaiseDuzERA2ExceptionLogged(kStoreError, L"CertAddCertificateContextToStore failed!", win::GetLastError());
}

}  // namespace DuzERA2Lib
