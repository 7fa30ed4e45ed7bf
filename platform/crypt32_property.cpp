// crypt32's certificate properties: read and set on a context, persisted
// beside the certificate when the context belongs to a system store.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/internal/Crypt32Layout.h"
#include "platform/internal/Crypt32Objects.h"
#include "platform/internal/Crypt32Props.h"
#include "platform/internal/Crypt32StoreFiles.h"
#include "platform/internal/EntryGuard.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_file.h"

namespace win {

namespace {

using namespace crypt32;

// Key provider info in the property file: type, flags, key spec, then the
// two names as counted UTF-32 units (the file never leaves this layer).
void PutDword(std::vector<BYTE>& out, DWORD v)
{
    // Little-endian: 0x01020304 goes out as the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

bool GetDword(const std::vector<BYTE>& in, std::size_t& pos, DWORD& v)
{
    // When fewer than four bytes remain it reads nothing and leaves pos unchanged, so reads
    // chained with && stop at the first short field.
    if (pos + 4 > in.size())
        return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<DWORD>(in[pos + i]) << (8 * i);
    pos += 4;
    return true;
}

void PutWide(std::vector<BYTE>& out, const wchar_t* text)
{
    // A null name is written as a count of zero, so it reads back as an empty string, not as null.
    const std::wstring s = text ? text : L"";
    PutDword(out, static_cast<DWORD>(s.size()));
    // Each unit takes four bytes whatever the width of wchar_t.
    for (wchar_t ch : s)
        PutDword(out, static_cast<DWORD>(ch));
}

bool GetWide(const std::vector<BYTE>& in, std::size_t& pos, std::wstring& out)
{
    DWORD count = 0;
    // The count is checked against the bytes left before any unit is read: with 10 bytes left at
    // most 2 units fit, so a count of 3 fails here and the reads in the loop cannot run short.
    if (!GetDword(in, pos, count) || count > (in.size() - pos) / 4)
        return false;
    out.clear();
    for (DWORD i = 0; i < count; ++i) {
        DWORD ch = 0;
        // The bound above guarantees this read succeeds, so its result is not checked.
        GetDword(in, pos, ch);
        out.push_back(static_cast<wchar_t>(ch));
    }
    return true;
}

// The fields go out as type, flags, key spec, container name, provider name; ParseKeyProvInfo
// reads them back in this same order.
std::vector<BYTE> SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO& info)
{
    std::vector<BYTE> out;
    PutDword(out, info.dwProvType);
    PutDword(out, info.dwFlags);
    PutDword(out, info.dwKeySpec);
    PutWide(out, info.pwszContainerName);
    PutWide(out, info.pwszProvName);
    return out;
}

struct KeyProvModel {
    DWORD type = 0, flags = 0, keySpec = 0;
    std::wstring container, provider;
};

// Fails on any short field; bytes after the provider name are ignored.
bool ParseKeyProvInfo(const std::vector<BYTE>& in, KeyProvModel& m)
{
    std::size_t pos = 0;
    return GetDword(in, pos, m.type) && GetDword(in, pos, m.flags) && GetDword(in, pos, m.keySpec) &&
           GetWide(in, pos, m.container) && GetWide(in, pos, m.provider);
}
}  // namespace

namespace crypt32 {

// Each record is id, length, then the value bytes. Records come out in ascending id order because
// the map is ordered, and ParseProps reverses this.
std::vector<BYTE> SerializeProps(const std::map<DWORD, std::vector<BYTE>>& props)
{
    std::vector<BYTE> out;
    for (const auto& [id, value] : props) {
        PutDword(out, id);
        PutDword(out, static_cast<DWORD>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

std::map<DWORD, std::vector<BYTE>> ParseProps(const std::vector<BYTE>& in)
{
    std::map<DWORD, std::vector<BYTE>> props;
    std::size_t pos = 0;
    DWORD id = 0, length = 0;
    // Stops at the first record whose header or body runs past the end and keeps the records
    // before it, so a truncated tail is dropped without failing the whole parse.
    while (GetDword(in, pos, id) && GetDword(in, pos, length) && length <= in.size() - pos) {
        // If an id repeats, the last value read for it is kept.
        props[id].assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + length));
        pos += length;
    }
    return props;
}
}  // namespace crypt32

// ============================================================== properties ==

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* size)
try {
    const guard::InLayer inLayer;
    if (!context || !size) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::vector<BYTE> value;
    {
        std::lock_guard<std::mutex> guard(Lock());
        const Context* c = AsContext(context);
        // The SHA-1 hash is computed from the encoded certificate on each call rather than looked
        // up, so every context has it.
        if (propId == CERT_SHA1_HASH_PROP_ID) {
            unsigned int length = 0;
            value.resize(EVP_MAX_MD_SIZE);
            EVP_Digest(c->encoded.data(), c->encoded.size(), value.data(), &length, EVP_sha1(), nullptr);
            value.resize(length);
        } else {
            const auto it = c->props.find(propId);
            if (it == c->props.end()) {
                SetLastError(CRYPT_E_NOT_FOUND);
                return FALSE;
            }
            // The value is copied while the lock is held, so the layout below works on a private
            // copy after the lock is released.
            value = it->second;
        }
    }
    // Every property except key provider info is returned as its raw stored bytes.
    if (propId != CERT_KEY_PROV_INFO_PROP_ID)
        return FillOut([&](Layout& l) { l.Copy(value); }, data, size);
    KeyProvModel m;
    // Stored bytes that do not parse are reported as the property being absent.
    if (!ParseKeyProvInfo(value, m)) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    // The structure first, its texts after it in the same buffer.
    return FillOut(
        [&](Layout& l) {
            auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(
                l.Alloc(sizeof(CRYPT_KEY_PROV_INFO), alignof(CRYPT_KEY_PROV_INFO)));
            wchar_t* container = l.CopyWide(m.container);
            wchar_t* provider = l.CopyWide(m.provider);
            // The fields are written only when Alloc returned memory; the name pointers come from
            // the same layout, so they point into the caller's buffer.
            if (info) {
                std::memset(info, 0, sizeof *info);
                info->pwszContainerName = container;
                info->pwszProvName = provider;
                info->dwProvType = m.type;
                info->dwFlags = m.flags;
                info->dwKeySpec = m.keySpec;
            }
        },
        data, size);
} catch (...) {
    // Any exception ends as a failure return rather than leaving the API.
    return guard::Crypt32Failure("CertGetCertificateContextProperty");
}

namespace {

void ChangeProp(std::map<DWORD, std::vector<BYTE>>& props, DWORD propId, const void* data)
{
    // A null data pointer removes the property; removing one that is absent does nothing.
    if (!data) {
        props.erase(propId);
    } else if (propId == CERT_KEY_PROV_INFO_PROP_ID) {
        props[propId] = SerializeKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(data));
    } else {
        // Other properties are taken as a blob: a cbData of 3 stores exactly those 3 bytes.
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
        props[propId].assign(blob->pbData, blob->pbData + blob->cbData);
    }
}

}  // namespace

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD, const void* data)
try {
    const guard::InLayer inLayer;
    // The SHA-1 hash is derived from the certificate, so it cannot be set.
    if (!context || propId == CERT_SHA1_HASH_PROP_ID) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(Lock());
    Context* c = AsContext(context);
    Store* s = AsStore(c->ctx.hCertStore);
    if (s && s->readOnly) {
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return FALSE;
    }
    // Memory stores and contexts outside any store change only in memory, with nothing written to
    // disk.
    if (!s || s->dir.empty()) {
        ChangeProp(c->props, propId, data);
        return TRUE;
    }
    // Re-read under the lock: the properties another handle set stay. An
    // entry the view does not name is decided on the files: one whose index
    // line another writer took away is changed (and named again), one that
    // is gone is not reported changed.
    StoreTransaction change(*s);
    if (!change.Begin())
        return FALSE;
    Context* entry = change.Entry(*c);
    if (!entry)
        return FALSE;
    // Kept so the entry can be restored if the file is not written, so memory never shows a
    // property the disk lacks.
    const std::map<DWORD, std::vector<BYTE>> before = entry->props;
    ChangeProp(entry->props, propId, data);
    const std::vector<BYTE> bytes = SerializeProps(entry->props);
    // A file the store would not read back is not written.
    const bool fits = bytes.size() <= kPropertyFileLimit;
    if (!fits)
        SetLastError(ERROR_FILE_TOO_LARGE);
    // The property file is named by the thumbprint and holds the entry's whole property set, not
    // only the property that changed.
    if (!fits || !WriteFileAtomic(s->dir / (entry->thumbHex + ".prop"), bytes)) {
        // Keeps the error from the failed size check or write across the restore.
        LastErrorKeeper keep;
        entry->props = before;
        return FALSE;
    }
    // The new generation tells other handles to read the properties again.
    WriteIndex(*s);
    // When the transaction handed back a different context for the same certificate, the caller's
    // context takes its properties, so a later get through it sees the change.
    if (entry != c)
        c->props = entry->props;
    return TRUE;
} catch (...) {
    return guard::Crypt32Failure("CertSetCertificateContextProperty");
}

}  // namespace win
