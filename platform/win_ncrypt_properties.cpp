// The CNG properties of providers and keys: names, versions, the card's
// reader, number and certificate stores, and a key's length, usage,
// policies and certificate.
#include "platform/win_ncrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/Owners.h"
#include "platform/internal/ncrypt_shared.h"
#include "platform/internal/storecard.h"
#include "platform/win_advapi32.h"
#include "platform/win_bcrypt.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win {

using namespace ncrypt;

namespace {

using X509Ptr = std::unique_ptr<X509, internal::Free<X509_free>>;

// --- Certificate stores of the card ---------------------------------------------

HCERTSTORE CardStore(const std::string& store, bool roots)
{
    // A fresh memory store is filled from the card on every call, so it shows the card as it is
    // now; the caller owns the returned handle. A null return makes GetProviderProperty report the
    // last error.
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!h)
        return nullptr;
    ContainerStore cards(store);
    std::vector<Bytes> certs;
    // With roots, the certificates come from the store card's own certificate slots. Otherwise
    // each key of each container gives the certificate kept in its metadata, and keys without one
    // are skipped.
    if (roots) {
        for (DWORD id : storecard::CertIds(store, true)) {
            Bytes der;
            // A certificate that cannot be read is skipped, and the store is still built from the
            // rest.
            if (storecard::ReadCert(store, true, id, der))
                certs.push_back(std::move(der));
        }
    } else {
        for (const auto& name : cards.List())
            for (DWORD spec : cards.KeySpecs(name)) {
                KeyMeta m;
                if (cards.LoadMeta(name, spec, m) && !m.certificate.empty())
                    certs.push_back(m.certificate);
            }
    }
    // Add results are not checked, so a certificate crypt32 rejects is simply absent from the
    // store; CERT_STORE_ADD_ALWAYS keeps duplicates.
    for (const auto& der : certs)
        CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    return h;
}

// The store card's own number comes first. If it has none, the provider's configured card number
// is used, and if that is empty too, the reader name is returned.
std::wstring CardNumber(const ProvObj& p, const std::wstring& reader)
{
    std::wstring number = storecard::CardNumber(CardStoreForReader(reader));
    if (!number.empty())
        return number;
    return p.prov.cardNumber.empty() ? reader : p.prov.cardNumber;
}

// --- Properties ---------------------------------------------------------------

SECURITY_STATUS GetProviderProperty(ProvObj& p, const std::wstring& name, PBYTE out, DWORD cbOut, DWORD* pcb)
{
    // Name and version are answered for every provider; every other property needs a card-backed
    // provider and gets NTE_NOT_SUPPORTED otherwise.
    if (EqualsNoCase(name, NCRYPT_NAME_PROPERTY))
        return PutText(p.prov.name, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_VERSION_PROPERTY))
        return PutDword(p.prov.version, out, cbOut, pcb);
    if (!p.prov.cardBacked)
        return Status(NTE_NOT_SUPPORTED);
    if (EqualsNoCase(name, NCRYPT_READER_PROPERTY)) {
        // An empty reader gives NTE_NOT_FOUND rather than an empty string.
        if (p.reader.empty())
            return Status(NTE_NOT_FOUND);
        return PutText(p.reader, out, cbOut, pcb);
    }
    bool roots = EqualsNoCase(name, NCRYPT_ROOT_CERTSTORE_PROPERTY);
    bool guid = EqualsNoCase(name, NCRYPT_SMARTCARD_GUID_PROPERTY);
    // Apart from the reader, only the two certificate stores and the GUID are known here.
    if (!roots && !guid && !EqualsNoCase(name, NCRYPT_USER_CERTSTORE_PROPERTY))
        return Status(NTE_NOT_SUPPORTED);
    std::wstring reader;
    // A nonzero status from FindCard is returned unchanged; on success, reader names the reader
    // whose card is used below.
    if (SECURITY_STATUS s = FindCard(p.reader, reader))
        return s;
    if (guid) {
        // The card number as text, so that it reads as one in the callers.
        std::string number = WideToUtf8(CardNumber(p, reader));
        // number.size() leaves out the terminating NUL, so the bytes written carry none.
        return Put(number.data(), number.size(), out, cbOut, pcb);
    }
    // The handle is pointer-sized here; the caller closes the store.
    if (!pcb)
        return Status(NTE_INVALID_PARAMETER);
    // A null output is a size query: only the handle size is reported and no store is opened.
    if (!out) {
        *pcb = sizeof(HCERTSTORE);
        return 0;
    }
    // A buffer that is too small still reports the size needed, so the caller can retry.
    if (cbOut < sizeof(HCERTSTORE)) {
        *pcb = sizeof(HCERTSTORE);
        return Status(NTE_BUFFER_TOO_SMALL);
    }
    // The store is opened only after every size check has passed, so each path that opens one
    // hands it to the caller.
    HCERTSTORE h = CardStore(CardStoreForReader(reader), roots);
    if (!h)
        return LastStatus();
    // Copied bytewise because out need not be aligned for a pointer.
    std::memcpy(out, &h, sizeof h);
    *pcb = sizeof(HCERTSTORE);
    return 0;
}

SECURITY_STATUS SetProviderProperty(ProvObj& p, const std::wstring& name, const BYTE* in, DWORD cb)
{
    // Only card-backed providers accept a property, and the only one is the reader.
    if (!p.prov.cardBacked || !EqualsNoCase(name, NCRYPT_READER_PROPERTY))
        return Status(NTE_NOT_SUPPORTED);
    // The input must be a whole number of wide characters, at least one: cb 7 is rejected, cb 8
    // gives four characters.
    if (!in || cb < sizeof(wchar_t) || cb % sizeof(wchar_t))
        return Status(NTE_INVALID_PARAMETER);
    std::wstring reader(reinterpret_cast<const wchar_t*>(in), cb / sizeof(wchar_t));
    // Cuts at the first NUL, so terminated and padded names store only the text; a single NUL
    // clears the reader.
    reader.resize(std::wcslen(reader.c_str()));
    p.reader = reader;
    return 0;
}

DWORD ExportPolicyOf(const KeyMeta& m)
{
    // Turns the two stored booleans back into CNG export-policy bits; other policy bits are never
    // stored, so they never come back.
    return (m.exportable ? NCRYPT_ALLOW_EXPORT_FLAG : 0) | (m.plaintextExport ? NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG : 0);
}

DWORD UiFlagsOf(const KeyMeta& m)
{
    // High protection reports both flags, matching SetKeyProperty, which reads FORCE_HIGH as high
    // whether or not PROTECT_KEY is set. User protection reports PROTECT_KEY alone; anything else
    // reports 0.
    if (m.protection == keys::KEY_PROTECTION_HIGH)
        return NCRYPT_UI_PROTECT_KEY_FLAG | NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG;
    return m.protection == keys::KEY_PROTECTION_USER ? NCRYPT_UI_PROTECT_KEY_FLAG : 0;
}

SECURITY_STATUS GetKeyProperty(KeyObj& k, const std::wstring& name, PBYTE out, DWORD cbOut, DWORD* pcb, DWORD flags)
{
    if (EqualsNoCase(name, NCRYPT_NAME_PROPERTY))
        return PutText(k.container, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_ALGORITHM_PROPERTY))
        return PutText(k.alg->name, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_ALGORITHM_GROUP_PROPERTY))
        return PutText(k.alg->group, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_LENGTH_PROPERTY)) {
        // Before finalization the length is the one set, or a default: 2048 for RSA, otherwise the
        // curve size in bits. curveBytes 32 gives 256, but 66 bytes means 521 bits rather than
        // 528.
        if (!k.finalized)
            return PutDword(k.length ? k.length
                                     : (IsRsaAlg(*k.alg)          ? 2048
                                        : k.alg->curveBytes == 66 ? 521
                                                                  : 8 * k.alg->curveBytes),
                            out, cbOut, pcb);
        // A finalized key reports the bit length of its real public key, not k.length.
        EVP_PKEY* pub = PublicOf(k);
        if (!pub)
            return LastStatus();
        return PutDword(keys::KeyBits(pub), out, cbOut, pcb);
    }
    if (EqualsNoCase(name, NCRYPT_KEY_USAGE_PROPERTY))
        return PutDword(UsageOfMeta(k.meta), out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_EXPORT_POLICY_PROPERTY))
        return PutDword(ExportPolicyOf(k.meta), out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY)) {
        // Version 1 carrying only the flags; the string members are null because none are kept.
        NCRYPT_UI_POLICY policy{1, UiFlagsOf(k.meta), nullptr, nullptr, nullptr};
        return Put(&policy, sizeof policy, out, cbOut, pcb);
    }
    if (EqualsNoCase(name, NCRYPT_WINDOW_HANDLE_PROPERTY))
        return Put(&k.window, sizeof k.window, out, cbOut, pcb);
    if (EqualsNoCase(name, NCRYPT_CERTIFICATE_PROPERTY)) {
        // Read from the card each time: another handle may have changed it.
        KeyMeta now;
        // Only a finalized key has metadata on the card to reread. The cached copy is refreshed
        // when the load succeeds and kept as it is otherwise.
        if (k.finalized && ContainerStore(k.store).LoadMeta(k.container, k.spec, now))
            k.meta.certificate = now.certificate;
        if (k.meta.certificate.empty())
            return Status(NTE_NOT_FOUND);
        return Put(k.meta.certificate.data(), k.meta.certificate.size(), out, cbOut, pcb);
    }
    if (EqualsNoCase(name, NCRYPT_PROVIDER_HANDLE_PROPERTY)) {
        // A new provider handle, bound to the key's reader; the caller frees it.
        if (!pcb)
            return Status(NTE_INVALID_PARAMETER);
        // A null output is a size query, and no provider object is made.
        if (!out) {
            *pcb = sizeof(NCRYPT_PROV_HANDLE);
            return 0;
        }
        if (cbOut < sizeof(NCRYPT_PROV_HANDLE)) {
            *pcb = sizeof(NCRYPT_PROV_HANDLE);
            return Status(NTE_BUFFER_TOO_SMALL);
        }
        // The new provider copies the key's provider description and reader, so card properties
        // read through it resolve to the same card.
        auto p = std::make_shared<ProvObj>();
        p->prov = k.prov;
        p->reader = k.reader;
        // The returned handle is released later through NCryptFreeObject.
        NCRYPT_PROV_HANDLE h = AddObject(p);
        std::memcpy(out, &h, sizeof h);
        *pcb = sizeof h;
        return 0;
    }
    (void)flags;
    // flags are not used by any property.
    return Status(NTE_NOT_SUPPORTED);
}

SECURITY_STATUS SetCertificate(KeyObj& k, const BYTE* in, DWORD cb)
{
    ContainerStore store(k.store);
    // The lock spans the reread, the checks and the save, so two writers cannot interleave; if it
    // cannot be taken, the last error is returned.
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return LastStatus();
    // The key's metadata as the card holds it now: another provider may have
    // written it since this handle read it.
    KeyMeta now;
    // When the card holds no metadata for this key, the handle's own copy is what gets saved.
    if (store.LoadMeta(k.container, k.spec, now))
        k.meta = now;
    // Null or empty input removes the certificate.
    if (!in || cb == 0) {
        k.meta.certificate.clear();
        return store.SaveMeta(k.container, k.meta) ? 0 : LastStatus();
    }
    const unsigned char* q = in;
    // d2i_X509 advances q; requiring it to end exactly at in + cb rejects bytes trailing the
    // certificate.
    X509Ptr cert(d2i_X509(nullptr, &q, static_cast<long>(cb)));
    if (!cert || q != in + cb)
        return Status(NTE_BAD_DATA);
    // The key's public key, compared next with the certificate's.
    EVP_PKEY* pub = PublicOf(k);
    if (!pub)
        return LastStatus();
    // A certificate of another key would make the card lie about its key.
    if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub) != 1)
        return Status(NTE_BAD_PUBLIC_KEY);
    Bytes der(in, in + cb);
    // Setting the same certificate again returns NTE_EXISTS and writes nothing.
    if (der == k.meta.certificate)
        return Status(NTE_EXISTS);
    // The store card: the certificate's root must be on the card, and room.
    if (DWORD status = storecard::AdmitCertificate(k.store, cert.get(), der.size(), k.meta.certificate.size()))
        return Status(status == ERROR_NOT_FOUND ? NTE_NOT_FOUND : NTE_NO_MEMORY);
    // The certificate is replaced and saved only after every check has passed.
    k.meta.certificate = std::move(der);
    return store.SaveMeta(k.container, k.meta) ? 0 : LastStatus();
}

SECURITY_STATUS SetKeyProperty(KeyObj& k, const std::wstring& name, const BYTE* in, DWORD cb)
{
    if (EqualsNoCase(name, NCRYPT_WINDOW_HANDLE_PROPERTY)) {
        // Pointer-sized here; the layer shows no window, it only keeps it.
        if (!in || cb != sizeof(HWND))
            return Status(NTE_INVALID_PARAMETER);
        // Copied bytewise because in need not be aligned.
        std::memcpy(&k.window, in, sizeof(HWND));
        return 0;
    }
    if (EqualsNoCase(name, NCRYPT_CERTIFICATE_PROPERTY)) {
        // A certificate is checked against the stored key, so before finalization the call fails
        // with NTE_BAD_KEY_STATE.
        if (!k.finalized)
            return Status(NTE_BAD_KEY_STATE);
        return SetCertificate(k, in, cb);
    }
    // The PIN id is accepted and ignored.
    if (EqualsNoCase(name, NCRYPT_SCARD_PIN_ID))
        return 0;
    // The rest describes a key that is being made.
    bool known = EqualsNoCase(name, NCRYPT_LENGTH_PROPERTY) || EqualsNoCase(name, NCRYPT_KEY_USAGE_PROPERTY) ||
                 EqualsNoCase(name, NCRYPT_EXPORT_POLICY_PROPERTY) || EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY) ||
                 EqualsNoCase(name, BCRYPT_RSAFULLPRIVATE_BLOB) || EqualsNoCase(name, BCRYPT_ECCPRIVATE_BLOB);
    if (!known)
        return Status(NTE_NOT_SUPPORTED);
    // Once a key is finalized, these properties are fixed.
    if (k.finalized)
        return Status(NTE_BAD_KEY_STATE);
    DWORD v = 0;
    if (EqualsNoCase(name, NCRYPT_LENGTH_PROPERTY)) {
        if (!GetDword(in, cb, v))
            return Status(NTE_INVALID_PARAMETER);
        // Stored without a range check; 0 makes GetKeyProperty report the default length.
        k.length = v;
    } else if (EqualsNoCase(name, NCRYPT_KEY_USAGE_PROPERTY)) {
        // Zero is refused. Any other value must be NCRYPT_ALLOW_ALL_USAGES or fit in the low three
        // bits: 0x3 passes, 0x8 fails.
        if (!GetDword(in, cb, v) || v == 0 || (v != NCRYPT_ALLOW_ALL_USAGES && (v & ~0x7u)))
            return Status(NTE_INVALID_PARAMETER);
        k.meta.cngUsage = v;
        // Records that the caller chose a usage explicitly.
        k.usageSet = true;
    } else if (EqualsNoCase(name, NCRYPT_EXPORT_POLICY_PROPERTY)) {
        // Only the low four bits are accepted. Of these, only the export and plaintext-export bits
        // are kept, so the others pass but are dropped.
        if (!GetDword(in, cb, v) || (v & ~0xFu))
            return Status(NTE_INVALID_PARAMETER);
        k.meta.exportable = v & NCRYPT_ALLOW_EXPORT_FLAG;
        k.meta.plaintextExport = v & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    } else if (EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY)) {
        if (!in || cb != sizeof(NCRYPT_UI_POLICY))
            return Status(NTE_INVALID_PARAMETER);
        NCRYPT_UI_POLICY policy;
        std::memcpy(&policy, in, sizeof policy);
        // Only version 1 with the two protection flags is accepted; the policy's strings are not
        // kept.
        if (policy.dwVersion != 1 ||
            (policy.dwFlags & ~(NCRYPT_UI_PROTECT_KEY_FLAG | NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG)))
            return Status(NTE_INVALID_PARAMETER);
        // FORCE_HIGH takes precedence over PROTECT_KEY, and no flags means no protection.
        k.meta.protection = (policy.dwFlags & NCRYPT_UI_FORCE_HIGH_PROTECTION_FLAG) ? keys::KEY_PROTECTION_HIGH
                            : (policy.dwFlags & NCRYPT_UI_PROTECT_KEY_FLAG)         ? keys::KEY_PROTECTION_USER
                                                                                    : keys::KEY_PROTECTION_NONE;
    } else {
        if (!in || cb == 0)
            return Status(NTE_INVALID_PARAMETER);
        // The blob kind must match the key: an RSA blob for an RSA algorithm, an ECC blob for
        // anything else.
        bool rsaBlob = EqualsNoCase(name, BCRYPT_RSAFULLPRIVATE_BLOB);
        if (rsaBlob != IsRsaAlg(*k.alg))
            return Status(NTE_INVALID_PARAMETER);
        k.blobType = name;
        // The blob is copied and kept on the handle with its type name.
        k.blob.assign(in, in + cb);
    }
    return 0;
}

DWORD PropertyValue(const std::wstring& name, const BYTE* in, DWORD cb)
{
    DWORD v = 0;
    // Gives the test hooks a single number: the UI policy's flags, or the DWORD when the input is
    // exactly four bytes, otherwise 0.
    if (EqualsNoCase(name, NCRYPT_UI_POLICY_PROPERTY) && in && cb == sizeof(NCRYPT_UI_POLICY)) {
        NCRYPT_UI_POLICY policy;
        std::memcpy(&policy, in, sizeof policy);
        return policy.dwFlags;
    }
    if (in && cb == sizeof(DWORD))
        std::memcpy(&v, in, sizeof v);
    return v;
}

}  // namespace

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, const BYTE* pbInput, DWORD cbInput,
                                  DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    // A null name becomes empty; it matches no property and ends as NTE_NOT_SUPPORTED.
    std::wstring name = pszProperty ? pszProperty : L"";
    // A provider handle is tried first, then a key handle; any other handle gives
    // NTE_INVALID_HANDLE. Each set is recorded and may take an injected fault before it is carried
    // out.
    if (auto p = Find<ProvObj>(hObject)) {
        testhooks::Record("NCryptSetProperty", p->prov.name, L"", dwFlags, PropertyValue(name, pbInput, cbInput), name);
        if (DWORD fault = testhooks::TakeFault("NCryptSetProperty", p->prov.name))
            return Status(fault);
        return SetProviderProperty(*p, name, pbInput, cbInput);
    }
    auto k = Find<KeyObj>(hObject);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptSetProperty", k->prov.name, k->container, dwFlags, PropertyValue(name, pbInput, cbInput),
                      name);
    if (DWORD fault = testhooks::TakeFault("NCryptSetProperty", k->prov.name))
        return Status(fault);
    return SetKeyProperty(*k, name, pbInput, cbInput);
} catch (...) {
    // Any exception becomes a CNG failure status instead of crossing the API.
    return guard::CngFailure("NCryptSetProperty");
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    std::wstring name = pszProperty ? pszProperty : L"";
    // Unlike sets, gets are not recorded; only the fault hook applies.
    if (auto p = Find<ProvObj>(hObject)) {
        if (DWORD fault = testhooks::TakeFault("NCryptGetProperty", p->prov.name))
            return Status(fault);
        return GetProviderProperty(*p, name, pbOutput, cbOutput, pcbResult);
    }
    auto k = Find<KeyObj>(hObject);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    if (DWORD fault = testhooks::TakeFault("NCryptGetProperty", k->prov.name))
        return Status(fault);
    return GetKeyProperty(*k, name, pbOutput, cbOutput, pcbResult, dwFlags);
} catch (...) {
    return guard::CngFailure("NCryptGetProperty");
}

}  // namespace win
