// The store card's files: its root and partner certificates, the requests
// kept with its containers, and the card and container properties of the
// card transport.
#include "platform/win_storecard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/HexText.h"
#include "platform/internal/Owners.h"
#include "platform/internal/storecard.h"
#include "platform/internal/storecard_state.h"
#include "platform/win_advapi32.h"
#include "platform/win_cardmod.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_layerlog.h"
#include "platform/win_loader.h"
#include "platform/internal/RegistryHelpers.h"
#include "platform/internal/SafeOpen.h"
#include "platform/win_registry.h"
#include "platform/win_root.h"
#include "platform/win_scard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win {

using namespace cardstate;

namespace storecard {

// Both certificate kinds live in hidden subfolders of the container store's directory: ".roots"
// for roots and ".partners" for partners, with each certificate stored as "<id>.der".
std::filesystem::path CertFolder(const std::string& store, bool roots)
{
    return ContainerStore(store).Dir() / (roots ? ".roots" : ".partners");
}

namespace {

// What the card's files can hold at most; a larger one is damaged and never
// read. A certificate has kilobytes, tens at the most.
constexpr std::size_t kCertificateFileLimit = std::size_t{8} << 20;
// ".default" holds one encoded container name: a file name's length.
constexpr std::size_t kNameFileLimit = 4096;

}  // namespace

// Reads a whole file through ReadOwnedFile, capped at limit bytes, and returns false on any
// failure. Only an over-limit file (ERROR_FILE_TOO_LARGE) is logged, once, as damaged. A missing
// or unreadable file just gives false, so callers treat it as absent.
bool ReadCardFile(const std::filesystem::path& file, std::size_t limit, std::string& bytes)
{
    std::string why;
    if (internal::ReadOwnedFile(file, limit, bytes, &why))
        return true;
    if (GetLastError() == ERROR_FILE_TOO_LARGE)
        LogLayerEventOnce("The store card file '" + file.string() + "' is damaged: " + why);
    return false;
}

// True only when ".default" reads within kNameFileLimit and keys::DecodeName accepts it. It does
// not check that the container still exists, so GetCardProperty checks cs.Exists itself.
bool ReadDefaultContainer(const std::string& store, std::wstring& container)
{
    std::string encoded;
    return ReadCardFile(ContainerStore(store).Dir() / ".default", kNameFileLimit, encoded) &&
           keys::DecodeName(encoded, container);
}

// Collects the numeric stems of the "*.der" files in the folder, sorted ascending; for example
// "3.der", "1.der" and "x.der" give {1, 3}. Files with other extensions are ignored.
std::vector<DWORD> CertIds(const std::string& store, bool roots)
{
    std::vector<DWORD> ids;
    std::error_code ec;
    // When CheckPlatformFolders rejects the folder, no ids are listed.
    if (!CheckPlatformFolders(CertFolder(store, roots)))
        return ids;
    // Iteration errors end the loop through ec instead of throwing, and the ids found before the
    // error are still returned.
    for (auto it = std::filesystem::directory_iterator(CertFolder(store, roots), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".der")
            continue;
        try {
            ids.push_back(static_cast<DWORD>(std::stoul(it->path().stem().string())));
        } catch (const std::logic_error&) {
            // No number: not a certificate of the card. Short of memory goes on: a list missing an
            // id would have the next certificate written over it.
        }
    }
    // Sorted so that callers visit certificates in id order; StoreCert's search for a free id
    // relies only on membership.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Loads certificate id's raw bytes without parsing them. Returns false when the folder check
// fails, or the file is missing, unreadable or over kCertificateFileLimit.
bool ReadCert(const std::string& store, bool roots, DWORD id, Bytes& der)
{
    std::string bytes;
    if (!CheckPlatformFolders(CertFolder(store, roots)) ||
        !ReadCardFile(CertFolder(store, roots) / (std::to_string(id) + ".der"), kCertificateFileLimit, bytes))
        return false;
    der.assign(bytes.begin(), bytes.end());
    return true;
}

// Adds der unless a byte-identical certificate is already stored, in which case it returns 0
// without writing. The new id is the smallest unused id counting from 1, so {1, 2, 4} gets 3.
// Space is checked before the folder is created, and the file is written atomically with mode
// 0600. Returns 0 or an error status.
DWORD StoreCert(const std::string& store, bool roots, const Bytes& der)
{
    auto ids = CertIds(store, roots);
    for (DWORD id : ids) {
        Bytes have;
        if (ReadCert(store, roots, id, have) && have == der)
            return 0;
    }
    DWORD id = 1;
    while (std::find(ids.begin(), ids.end(), id) != ids.end())
        ++id;
    if (id > 255)
        return SCARD_E_WRITE_TOO_MANY;  // ids are one byte on the card
    // A nonzero CheckRoom status is returned unchanged and nothing is written.
    if (DWORD full = CheckRoom(store, der.size(), 0))
        return full;
    // The folder is created only when a write will follow, then checked again before the write; a
    // failure returns GetLastError.
    if (!CreateOwnerDirectories(CertFolder(store, roots)) || !CheckPlatformFolders(CertFolder(store, roots)))
        return GetLastError();
    return WriteFileAtomic(CertFolder(store, roots) / (std::to_string(id) + ".der"), der, 0600) ? 0 : GetLastError();
}

// Removes the first stored certificate whose bytes equal der exactly. Matching is byte for byte.
// Returns SCARD_E_FILE_NOT_FOUND when nothing matches.
DWORD DeleteCert(const std::string& store, bool roots, const Bytes& der)
{
    for (DWORD id : CertIds(store, roots)) {
        Bytes have;
        if (ReadCert(store, roots, id, have) && have == der)
            return RemoveFile(CertFolder(store, roots) / (std::to_string(id) + ".der")) ? 0 : GetLastError();
    }
    return SCARD_E_FILE_NOT_FOUND;
}

namespace {

// Decodes exactly n bytes as one DER certificate. Trailing bytes make it fail: a 900-byte
// certificate followed by 2 extra bytes, with n = 902, leaves q - p = 900, so the result is reset
// to empty.
internal::X509Owner ParseCert(const BYTE* p, std::size_t n)
{
    const unsigned char* q = p;
    internal::X509Owner x(d2i_X509(nullptr, &q, static_cast<long>(n)));
    if (x && static_cast<std::size_t>(q - p) != n)
        x.reset();
    return x;
}

// True only when the certificate names itself as its issuer and its signature verifies under its
// own public key.
bool SelfSignedValid(X509* x)
{
    EVP_PKEY* pub = X509_get0_pubkey(x);
    return X509_check_issued(x, x) == X509_V_OK && pub && X509_verify(x, pub) == 1;
}

}  // namespace

// Scans the buffer for an embedded self-signed certificate. At each offset it looks for a DER
// SEQUENCE with a two-byte length (30 82 hi lo) and takes length + 4 as the whole element. It
// returns the first element that parses exactly and verifies as self-signed. For example, 30 82 03
// A0 at offset 10 gives 0x3A0 + 4 = 932 bytes, tried as data[10..942). Other length encodings are
// never matched.
bool FindRootInContainer(const BYTE* data, std::size_t size, Bytes& der)
{
    // i + 4 < size requires the 4 header bytes plus at least one byte after them.
    for (std::size_t i = 0; i + 4 < size; ++i) {
        if (data[i] != 0x30 || data[i + 1] != 0x82)
            continue;
        std::size_t len = (static_cast<std::size_t>(data[i + 2]) << 8 | data[i + 3]) + 4;
        // A length that runs past the buffer is skipped, and the scan goes on at the next offset.
        if (i + len > size)
            continue;
        auto x = ParseCert(data + i, len);
        if (x && SelfSignedValid(x.get())) {
            der.assign(data + i, data + i + len);
            return true;
        }
    }
    return false;
}

// True when some stored root is named as cert's issuer and cert's signature verifies with that
// root's key. Unreadable or unparsable roots are skipped. Only this one level is checked; no
// longer chain is built.
bool IssuedByCardRoot(const std::string& store, X509* cert)
{
    for (DWORD id : CertIds(store, true)) {
        Bytes der;
        if (!ReadCert(store, true, id, der))
            continue;
        auto root = ParseCert(der.data(), der.size());
        if (!root)
            continue;
        EVP_PKEY* pub = X509_get0_pubkey(root.get());
        if (X509_check_issued(root.get(), cert) == X509_V_OK && pub && X509_verify(cert, pub) == 1)
            return true;
    }
    return false;
}

// Frames a request as a zero byte, then the length as 4 bytes least significant first, then the
// request. A 300-byte request becomes 00 2C 01 00 00 followed by the 300 bytes, 305 bytes in all.
Bytes PackRequest(const Bytes& request)
{
    Bytes blob{0};
    DWORD len = static_cast<DWORD>(request.size());
    for (int i = 0; i < 4; ++i)
        blob.push_back(static_cast<BYTE>(len >> (8 * i)));
    Append(blob, request);
    return blob;
}

// Reads PackRequest's framing. It rejects a null blob, a first byte other than 0, and a length
// above maxSize. The caller must supply 5 + len readable bytes at blob, because maxSize bounds
// only the length field.
bool UnpackRequest(const BYTE* blob, std::size_t maxSize, Bytes& request)
{
    if (!blob || blob[0] != 0)
        return false;
    DWORD len = 0;
    std::memcpy(&len, blob + 1, 4);
    if (len > maxSize)
        return false;
    request.assign(blob + 5, blob + 5 + len);
    return true;
}

}  // namespace storecard

namespace {

// Size-query convention: *outLen is set to the needed size before the buffer is checked. A null or
// short buffer therefore returns SCARD_E_INSUFFICIENT_BUFFER and tells the caller how much to
// allocate; size 5 with cbOut 4 sets *outLen to 5. A null out fails even when size is 0.
DWORD PutOut(const BYTE* data, std::size_t size, PBYTE out, DWORD cbOut, PDWORD outLen)
{
    if (!outLen)
        return SCARD_E_INVALID_PARAMETER;
    *outLen = static_cast<DWORD>(size);
    if (!out || cbOut < size)
        return SCARD_E_INSUFFICIENT_BUFFER;
    if (size)
        std::memcpy(out, data, size);
    return 0;
}

DWORD PutOut(const Bytes& b, PBYTE out, DWORD cbOut, PDWORD outLen)
{
    return PutOut(b.data(), b.size(), out, cbOut, outLen);
}

// A wide name with its NUL from a property buffer.
bool NameFrom(const BYTE* data, DWORD cb, std::wstring& name)
{
    if (!data || cb < sizeof(wchar_t))
        return false;
    // Only whole wchar_t units are used, and an odd trailing byte is dropped. The name ends at the
    // first NUL, so L"ab\0x" gives "ab". A buffer with no NUL, or one that starts with NUL, is
    // rejected.
    std::size_t units = cb / sizeof(wchar_t);
    std::wstring text(units, L'\0');
    std::memcpy(text.data(), data, units * sizeof(wchar_t));
    std::size_t end = text.find(L'\0');
    if (end == std::wstring::npos || end == 0)
        return false;
    name = text.substr(0, end);
    return true;
}

// Returns the characters plus their terminating NUL, (size + 1) * sizeof(wchar_t) bytes, the
// layout NameFrom reads back.
Bytes NameBytes(const std::wstring& name)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(name.c_str());
    return Bytes(p, p + (name.size() + 1) * sizeof(wchar_t));
}

// Four bytes, least significant first: 0x0102 gives 02 01 00 00.
Bytes Le32(DWORD v)
{
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

// Exact, case-sensitive match; a null a never matches.
bool Is(LPCWSTR a, LPCWSTR b)
{
    return a && std::wcscmp(a, b) == 0;
}

// A container index is its position in cs.List() order, so indexes follow that list's order. An
// index past its end gives nullopt.
std::optional<std::wstring> ContainerAt(const ContainerStore& cs, BYTE index)
{
    auto names = cs.List();
    if (index >= names.size())
        return std::nullopt;
    return names[index];
}

// Answers one card property by name. For the container index, data holds the name on input and
// receives the one-byte index. The default container gives empty output when it is unset or gone.
// Free eSign slots takes the class from flags and outputs free, then total, as two little-endian
// DWORDs. Partner certs returns all partner certificates in one PKCS#7 structure. Unknown names
// give SCARD_E_INVALID_PARAMETER.
DWORD GetCardProperty(Opened& o, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen, DWORD flags)
{
    ContainerStore cs(o.store);
    if (Is(name, kCpContainerIndex)) {
        std::wstring container;
        if (!NameFrom(data, cbData, container))
            return SCARD_E_INVALID_PARAMETER;
        auto names = cs.List();
        auto it = std::find(names.begin(), names.end(), container);
        if (it == names.end())
            return SCARD_E_NO_KEY_CONTAINER;
        BYTE index = static_cast<BYTE>(it - names.begin());
        // data is both the input name and the output buffer, so the index byte overwrites the
        // start of the name.
        return PutOut(&index, 1, data, cbData, dataLen);
    }
    if (Is(name, kCpDefaultContainer)) {
        std::wstring container;
        if (!storecard::ReadDefaultContainer(o.store, container) || !cs.Exists(container))
            return PutOut(nullptr, 0, data, cbData, dataLen);
        return PutOut(NameBytes(container), data, cbData, dataLen);
    }
    if (Is(name, kCpDefaultSignatureKeyType))
        return PutOut(&o.card.defaultSignatureKeyType, 1, data, cbData, dataLen);
    if (Is(name, kCpFreeESignSlots)) {
        // flags indexes eSignSlots directly, so it must not exceed ESIGN_CLASS_ECC.
        if (flags > ESIGN_CLASS_ECC)
            return SCARD_E_INVALID_PARAMETER;
        Usage u = UsageOf(o.store);
        DWORD total = o.card.settings.eSignSlots[flags];
        // Use is capped at total, so overuse reports 0 free instead of wrapping: total 2 with 3
        // used gives 0 free and 2 total.
        Bytes out = Le32(total - std::min(total, u.eSign[flags]));
        Append(out, Le32(total));
        return PutOut(out, data, cbData, dataLen);
    }
    if (Is(name, kCpPartnerCerts)) {
        internal::Pkcs7Ptr p7(PKCS7_new());
        // A signed-data structure with empty data content and no signers serves only to carry the
        // certificates.
        if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 || PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
            return SCARD_F_INTERNAL_ERROR;
        for (DWORD id : storecard::CertIds(o.store, false)) {
            Bytes der;
            const unsigned char* q = nullptr;
            if (!storecard::ReadCert(o.store, false, id, der))
                continue;
            q = der.data();
            // A partner file that fails to parse is skipped; only a failure to add a parsed
            // certificate aborts.
            internal::X509Owner x(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
            if (x && PKCS7_add_certificate(p7.get(), x.get()) != 1)
                return SCARD_F_INTERNAL_ERROR;
        }
        // The first call measures the encoding, and the second writes it into a buffer of exactly
        // that size.
        int len = i2d_PKCS7(p7.get(), nullptr);
        if (len <= 0)
            return SCARD_F_INTERNAL_ERROR;
        Bytes out(static_cast<std::size_t>(len));
        unsigned char* w = out.data();
        i2d_PKCS7(p7.get(), &w);
        return PutOut(out, data, cbData, dataLen);
    }
    return SCARD_E_INVALID_PARAMETER;
}

// Types above 2 are rejected. The card record is reloaded under the store lock before the change,
// so the save writes the freshly loaded record rather than o.card's earlier copy. A lock or load
// failure is reported as a removed card.
DWORD SetDefaultSignatureKeyType(Opened& o, BYTE type)
{
    if (type > 2)
        return SCARD_E_INVALID_PARAMETER;
    ContainerStore cs(o.store);
    ContainerStore::Lock lock(cs);
    if (!lock.held() || !LoadCard(o.store, o.card))
        return SCARD_W_REMOVED_CARD;
    o.card.defaultSignatureKeyType = type;
    return SaveCard(o.store, o.card) ? 0 : SCARD_F_INTERNAL_ERROR;
}

// Changes one card property; the trailing flags are ignored. The first three names need no login;
// two of them take the store lock themselves. The rest run under the store lock, and deleting a
// certificate needs the session's user flag. Unknown names give SCARD_E_INVALID_PARAMETER.
DWORD SetCardProperty(void* handle, Opened& o, LPCWSTR name, const BYTE* data, DWORD cb, DWORD)
{
    ContainerStore cs(o.store);
    if (Is(name, kCpDefaultSignatureKeyType)) {
        if (!data || cb != 1)
            return SCARD_E_INVALID_PARAMETER;
        return SetDefaultSignatureKeyType(o, data[0]);
    }
    if (Is(name, kCpExtendedPinCacheMode)) {
        if (!data || cb != 1 || data[0] > 1)
            return SCARD_E_INVALID_PARAMETER;
        ContainerStore::Lock lock(cs);
        if (!lock.held() || !LoadCard(o.store, o.card))
            return SCARD_W_REMOVED_CARD;
        o.card.extendedPinCache = data[0] == 1;
        return SaveCard(o.store, o.card) ? 0 : SCARD_F_INTERNAL_ERROR;
    }
    if (Is(name, kCpInvalidateCardData))
        return 0;  // the card keeps no copy of its own data that could go stale
    bool user = false;
    {
        // The user flag is read under g_sessionMutex, the mutex SetUser holds when TAuthenticate
        // and TDeauthenticate change it.
        std::lock_guard<std::mutex> guard(g_sessionMutex);
        user = static_cast<Session*>(handle)->user;
    }
    ContainerStore::Lock lock(cs);
    if (!lock.held())
        return SCARD_F_INTERNAL_ERROR;
    if (Is(name, kCpDefaultContainer)) {
        std::wstring container;
        if (!NameFrom(data, cb, container))
            return SCARD_E_INVALID_PARAMETER;
        if (!cs.Exists(container))
            return SCARD_E_NO_KEY_CONTAINER;
        // Only an existing container can become the default. Its name is stored through
        // keys::EncodeName, which ReadDefaultContainer decodes.
        return WriteFileAtomic(cs.Dir() / ".default", keys::EncodeName(container), 0600) ? 0 : SCARD_F_INTERNAL_ERROR;
    }
    bool rootDer = Is(name, kCpImportRootCertDer), rootJcf = Is(name, kCpImportRootCertJcf);
    if (rootDer || rootJcf) {
        Bytes der;
        if (!data || cb == 0)
            return SCARD_E_INVALID_PARAMETER;
        // A JCF import takes the first self-signed certificate found anywhere in the buffer. A DER
        // import must be exactly one self-signed certificate: the certificate found must span all
        // cb bytes, which is only possible when it starts at offset 0.
        if (rootJcf) {
            if (!storecard::FindRootInContainer(data, cb, der))
                return SCARD_E_INVALID_PARAMETER;
        } else {
            der.assign(data, data + cb);
            if (!storecard::FindRootInContainer(der.data(), der.size(), der) || der.size() != cb)
                return SCARD_E_INVALID_PARAMETER;
        }
        // Importing an identical root again returns 0 without storing a second copy.
        return storecard::StoreCert(o.store, true, der);
    }
    if (Is(name, kCpImportPartnerCert)) {
        if (!data || cb == 0)
            return SCARD_E_INVALID_PARAMETER;
        // A partner only has to parse as one whole certificate; it need not be self-signed or
        // issued by a stored root.
        if (!storecard::ParseCert(data, cb))
            return SCARD_E_INVALID_PARAMETER;
        return storecard::StoreCert(o.store, false, Bytes(data, data + cb));
    }
    bool delRoot = Is(name, kCpDeleteRootCert), delPartner = Is(name, kCpDeletePartnerCert);
    if (delRoot || delPartner) {
        // Deleting needs a logged-in user, while the imports above do not.
        if (!user)
            return SCARD_W_SECURITY_VIOLATION;
        if (!data || cb == 0)
            return SCARD_E_INVALID_PARAMETER;
        // delRoot selects the folder: true for roots, false for partners.
        return storecard::DeleteCert(o.store, delRoot, Bytes(data, data + cb));
    }
    return SCARD_E_INVALID_PARAMETER;
}

// Reads one property of the container at index. The key origin proof comes from the main key's
// metadata. The certificate request comes from the first key spec that has one, with empty output
// when none does. The eSign property is a little-endian DWORD, 1 when any key in the container is
// marked eSign and 0 otherwise. Flags are ignored.
DWORD GetContainerProperty(Opened& o, BYTE index, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen, DWORD)
{
    ContainerStore cs(o.store);
    auto container = ContainerAt(cs, index);
    if (!container)
        return SCARD_E_NO_KEY_CONTAINER;
    auto spec = MainKeySpec(cs, *container);
    KeyMeta main;
    bool hasKey = spec && cs.LoadMeta(*container, *spec, main);
    if (Is(name, kCcpKeyOriginProof)) {
        if (!hasKey || main.proof.empty())
            return SCARD_E_FILE_NOT_FOUND;
        return PutOut(main.proof, data, cbData, dataLen);
    }
    if (Is(name, kCcpCertRequest)) {
        for (DWORD s : cs.KeySpecs(*container)) {
            KeyMeta m;
            if (cs.LoadMeta(*container, s, m) && !m.request.empty())
                return PutOut(m.request, data, cbData, dataLen);
        }
        return PutOut(nullptr, 0, data, cbData, dataLen);
    }
    if (Is(name, kCcpContainerIsESign)) {
        DWORD any = 0;
        for (DWORD s : cs.KeySpecs(*container)) {
            KeyMeta m;
            if (cs.LoadMeta(*container, s, m) && m.eSign)
                any = 1;
        }
        return PutOut(Le32(any), data, cbData, dataLen);
    }
    return SCARD_E_INVALID_PARAMETER;
}

// Changes one container property under the store lock. The container must have a main key with
// loadable metadata. An empty request clears every key's stored request and needs the user flag. A
// non-empty request replaces the main key's request once CheckRoom allows it.
DWORD SetContainerProperty(void* handle, Opened& o, BYTE index, LPCWSTR name, const BYTE* data, DWORD cb, DWORD)
{
    ContainerStore cs(o.store);
    ContainerStore::Lock lock(cs);
    if (!lock.held())
        return SCARD_F_INTERNAL_ERROR;
    auto container = ContainerAt(cs, index);
    if (!container)
        return SCARD_E_NO_KEY_CONTAINER;
    auto spec = MainKeySpec(cs, *container);
    KeyMeta main;
    if (!spec || !cs.LoadMeta(*container, *spec, main))
        return SCARD_E_NO_KEY_CONTAINER;
    if (Is(name, kCcpCertRequest)) {
        if (!data || cb == 0) {
            bool user = false;
            {
                std::lock_guard<std::mutex> guard(g_sessionMutex);
                user = static_cast<Session*>(handle)->user;
            }
            if (!user)
                return SCARD_W_SECURITY_VIOLATION;
            for (DWORD s : cs.KeySpecs(*container)) {
                KeyMeta m;
                if (cs.LoadMeta(*container, s, m) && !m.request.empty()) {
                    m.request.clear();
                    if (!cs.SaveMeta(*container, m))
                        return SCARD_F_INTERNAL_ERROR;
                }
            }
            return 0;
        }
        // CheckRoom receives both the new size cb and the size of the main key's current request.
        if (DWORD full = storecard::CheckRoom(o.store, cb, main.request.size()))
            return full;
        main.request.assign(data, data + cb);
        return cs.SaveMeta(*container, main) ? 0 : SCARD_F_INTERNAL_ERROR;
    }
    if (Is(name, kCcpKeyCertificate)) {
        if (!data || cb == 0)
            return SCARD_E_INVALID_PARAMETER;
        internal::X509Owner cert = storecard::ParseCert(data, cb);
        if (!cert)
            return SCARD_E_INVALID_PARAMETER;
        // The key the certificate belongs to; a certificate of another key
        // would make the card lie about its key.
        for (DWORD s : cs.KeySpecs(*container)) {
            KeyMeta m;
            if (!cs.LoadMeta(*container, s, m))
                continue;
            auto pub = keys::PublicKeyFromMeta(m);
            if (!pub || EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub.get()) != 1)
                continue;
            // AdmitCertificate receives the new certificate's size and the stored certificate's
            // size. Any nonzero status is returned as is, and nothing is saved.
            if (DWORD st = storecard::AdmitCertificate(o.store, cert.get(), cb, m.certificate.size()))
                return st;
            m.certificate.assign(data, data + cb);
            return cs.SaveMeta(*container, m) ? 0 : SCARD_F_INTERNAL_ERROR;
        }
        // No key in the container has the certificate's public key.
        return SCARD_E_INVALID_PARAMETER;
    }
    return SCARD_E_INVALID_PARAMETER;
}

}  // namespace

namespace cardstate {

// Runs Injected first so an injected test status answers before any card work. Enter then fills o
// from the handle, and the read runs while the store lock object is held. Any exception becomes
// CardTransportFailure's status.
DWORD TGetProperty(void* handle, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen, DWORD flags)
try {
    const guard::InLayer inLayer;
    if (DWORD fault = Injected("CardGetProperty", name, flags, dataLen))
        return fault;
    Opened o;
    if (DWORD s = Enter(handle, o))
        return s;
    ContainerStore cs(o.store);
    ContainerStore::Lock lock(cs);
    return GetCardProperty(o, name, data, cbData, dataLen, flags);
} catch (...) {
    return guard::CardTransportFailure("TGetProperty");
}

// No store lock is taken here; SetCardProperty and its helpers take ContainerStore::Lock in the
// branches that need one.
DWORD TSetProperty(void* handle, LPCWSTR name, const BYTE* data, DWORD cb, DWORD flags)
try {
    const guard::InLayer inLayer;
    if (DWORD fault = Injected("CardSetProperty", name, flags))
        return fault;
    Opened o;
    if (DWORD s = Enter(handle, o))
        return s;
    return SetCardProperty(handle, o, name, data, cb, flags);
} catch (...) {
    return guard::CardTransportFailure("TSetProperty");
}

// Same order as TGetProperty: injected status, then Enter, then the read with the store lock
// object held.
DWORD TGetContainerProperty(void* handle, BYTE index, LPCWSTR name, PBYTE data, DWORD cbData, PDWORD dataLen,
                            DWORD flags)
try {
    const guard::InLayer inLayer;
    if (DWORD fault = Injected("CardGetContainerProperty", name, flags, dataLen))
        return fault;
    Opened o;
    if (DWORD s = Enter(handle, o))
        return s;
    ContainerStore cs(o.store);
    ContainerStore::Lock lock(cs);
    return GetContainerProperty(o, index, name, data, cbData, dataLen, flags);
} catch (...) {
    return guard::CardTransportFailure("TGetContainerProperty");
}

// Same order as TSetProperty; SetContainerProperty takes the store lock itself.
DWORD TSetContainerProperty(void* handle, BYTE index, LPCWSTR name, const BYTE* data, DWORD cb, DWORD flags)
try {
    const guard::InLayer inLayer;
    if (DWORD fault = Injected("CardSetContainerProperty", name, flags))
        return fault;
    Opened o;
    if (DWORD s = Enter(handle, o))
        return s;
    return SetContainerProperty(handle, o, index, name, data, cb, flags);
} catch (...) {
    return guard::CardTransportFailure("TSetContainerProperty");
}

}  // namespace cardstate

}  // namespace win
