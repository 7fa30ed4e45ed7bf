// crypt32's stores: system stores by name and location, memory stores, the
// store of a signed message's certificates; walking, finding, adding and
// deleting certificates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/internal/Crypt32Objects.h"
#include "platform/internal/Crypt32StoreFiles.h"
#include "platform/internal/EntryGuard.h"
#include "platform/internal/SafeOpen.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_layerlog.h"
#include "platform/win_root.h"
#include "platform/win_string.h"

namespace win {

namespace crypt32 {

namespace {

// A closed handle's view of its store's index, kept for the next handle
// opened on the same folder: that one checks it against the index as a
// long-lived handle checks its own (the same, lines appended, or replaced)
// instead of reading every name again, so opening a store to add one
// certificate does not cost a read of all it holds. The last view closed per
// folder, for a few folders; a handle opened meanwhile reads the index.
struct KeptView {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    std::unordered_set<std::string> named;
    IndexMark mark;
    unsigned long long generation = 0;
};

constexpr std::size_t kKeptViews = 16;

// Never freed: a store may still close while the process ends.
std::map<std::string, KeptView>& KeptViews()
{
    static auto* views = new std::map<std::string, KeptView>();
    return *views;
}

void KeepView(Store& s)
{
    if (s.dir.empty() || !s.viewed || !s.exactView || s.viewFolderIno == 0)
        return;
    std::map<std::string, KeptView>& views = KeptViews();
    if (views.size() >= kKeptViews && !views.count(s.dir.string()))
        views.erase(views.begin());
    KeptView& kept = views[s.dir.string()];
    kept.dev = s.viewFolderDev;
    kept.ino = s.viewFolderIno;
    kept.names = std::move(s.names);
    kept.named = std::move(s.named);
    kept.mark = std::move(s.mark);
    // Read through another handle's descriptor: checked from its bytes.
    kept.mark.opened = 0;
    kept.generation = s.generation;
}

// `folder`: the store folder's status as the open found it.
void TakeView(Store& s, const struct stat& folder)
{
    std::map<std::string, KeptView>& views = KeptViews();
    const auto it = views.find(s.dir.string());
    if (it == views.end())
        return;
    KeptView& kept = it->second;
    if (kept.dev == folder.st_dev && kept.ino == folder.st_ino) {
        s.names = std::move(kept.names);
        s.named = std::move(kept.named);
        s.mark = std::move(kept.mark);
        s.generation = kept.generation;
        s.viewed = true;
        s.exactView = true;
        s.viewFolderDev = kept.dev;
        s.viewFolderIno = kept.ino;
    }
    views.erase(it);
}

}  // namespace

void FreeStore(Store* s)
{
    for (Context* c : s->certs)
        Detach(c);
    for (Context* c : std::exchange(s->dropped, {}))
        Detach(c);
    KeepView(*s);
    delete s;
}

Context* FindInStore(const Store& s, const std::string& thumb)
{
    const auto it = s.byThumb.find(thumb);
    return it == s.byThumb.end() ? nullptr : it->second;
}

void PutCert(Store& s, Context* c)
{
    c->slot = s.certs.size();
    s.certs.push_back(c);
    s.byThumb[c->thumbHex] = c;
}

void ReplaceCert(Store& s, Context* old, Context* c)
{
    c->slot = old->slot;
    s.certs[old->slot] = c;
    s.byThumb[c->thumbHex] = c;
    Detach(old);
}

void RemoveCert(Store& s, Context* c)
{
    s.certs.erase(s.certs.begin() + static_cast<long>(c->slot));
    for (std::size_t i = c->slot; i < s.certs.size(); ++i)
        s.certs[i]->slot = i;
    const auto it = s.byThumb.find(c->thumbHex);
    if (it != s.byThumb.end() && it->second == c)
        s.byThumb.erase(it);
    Detach(c);
}

void DropCert(Store& s, Context* c)
{
    if (c->refs > 1 && c->ctx.hCertStore == &s) {
        c->dropped = true;
        s.dropped.insert(c);
    } else {
        Detach(c);
    }
}

void SetCerts(Store& s, std::vector<Context*> certs)
{
    s.certs = std::move(certs);
    s.byThumb.clear();
    for (std::size_t i = 0; i < s.certs.size(); ++i) {
        s.certs[i]->slot = i;
        s.byThumb[s.certs[i]->thumbHex] = s.certs[i];
    }
}

void SetNames(Store& s, std::vector<std::string> names)
{
    s.names = std::move(names);
    s.named = std::unordered_set<std::string>(s.names.begin(), s.names.end());
}

void AddName(Store& s, const std::string& thumb)
{
    if (s.named.insert(thumb).second)
        s.names.push_back(thumb);
}

void RemoveName(Store& s, const std::string& thumb)
{
    if (s.named.erase(thumb))
        s.names.erase(std::find(s.names.begin(), s.names.end(), thumb));
}

}  // namespace crypt32

namespace {

using namespace crypt32;

const wchar_t* const kSystemStores[] = {L"MY", L"REQUEST", L"CA", L"Root", L"AddressBook"};

// The canonical spelling of a system store name, or null.
const wchar_t* SystemStoreName(const wchar_t* name)
{
    if (!name)
        return nullptr;
    for (const wchar_t* known : kSystemStores)
        if (EqualsNoCase(known, name))
            return known;
    return nullptr;
}

}  // namespace

// ================================================================== stores ==

namespace {

// The folder holding the system stores of a location: the current user's,
// or the machine's (a second set beside it; one user owns both here).
bool SystemStoreFolder(DWORD flags, std::filesystem::path& folder)
{
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location == CERT_SYSTEM_STORE_CURRENT_USER)
        folder = PlatformRoot() / "certstores";
    else if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE)
        folder = PlatformRoot() / "machine" / "certstores";
    else
        return false;
    return true;
}

// A store folder that is a link, another user's or writable by others is
// refused: its files could be anybody's. `seen`: its status, read without
// following a link; a folder of ours with the owner's full rights passes on
// it, anything else is opened and checked on its descriptor, which gives
// the reason.
bool CheckStoreFolder(const std::filesystem::path& dir, const struct stat* seen = nullptr)
{
    if (seen && S_ISDIR(seen->st_mode) && (seen->st_mode & S_IRWXU) == S_IRWXU &&
        internal::WhyNotOwn(*seen, true).empty())
        return true;
    std::string why;
    const int fd = internal::OpenOwnFolder(dir, why);
    if (fd < 0) {
        if (!why.empty())
            LogLayerEventOnce("Certificate store folder '" + dir.string() + "' is refused: " + why);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const void* para)
try {
    const guard::InLayer inLayer;
    if (provider == CERT_STORE_PROV_MEMORY)
        return new Store();
    if (provider == CERT_STORE_PROV_SYSTEM_A) {
        const std::wstring wide = para ? ToWide(static_cast<const char*>(para), CP_ACP) : std::wstring();
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, encoding, prov, flags, para ? wide.c_str() : nullptr);
    }
    if (provider != CERT_STORE_PROV_SYSTEM_W) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::filesystem::path folder;
    if (!SystemStoreFolder(flags, folder)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const wchar_t* name = SystemStoreName(static_cast<const wchar_t*>(para));
    if (!name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::filesystem::path dir = folder / ToPath(name);
    // The folder of the stores is checked before anything is made in it, or
    // once made, and so are the platform root and every folder down to it,
    // as the key store checks them. The store's own folder is checked on its
    // descriptor when its index is read below. All against one reading of
    // the effective user.
    internal::EuidScope euid;
    struct stat st { };
    const bool folderThere = ::lstat(folder.c_str(), &st) == 0;
    if (folderThere && !CheckStoreFolder(folder, &st))
        return nullptr;
    if (!CheckPlatformFolders(folder))
        return nullptr;
    const bool storeThere = ::lstat(dir.c_str(), &st) == 0;
    if (!storeThere) {
        if (flags & (CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (!EnsurePlatformRoot() || !CreateOwnerDirectories(dir))
            return nullptr;
    }
    if (!folderThere && !CheckStoreFolder(folder))
        return nullptr;
    auto* s = new Store();
    s->dir = dir;
    s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    s->root = std::wstring(name) == L"Root";
    // The certificates load when a walk starts: an add reads the index only.
    s->loaded = false;
    std::lock_guard<std::mutex> guard(Lock());
    if (storeThere)
        TakeView(*s, st);
    if (!RefreshView(*s, false)) {
        LastErrorKeeper keep;
        FreeStore(s);
        return nullptr;
    }
    return s;
} catch (...) {
    return guard::Crypt32Failure<HCERTSTORE>("CertOpenStore");
}

HCERTSTORE CertDuplicateStore(HCERTSTORE store)
try {
    const guard::InLayer inLayer;
    if (!store)
        return nullptr;
    std::lock_guard<std::mutex> guard(Lock());
    ++AsStore(store)->refs;
    return store;
} catch (...) {
    return guard::Crypt32Failure<HCERTSTORE>("CertDuplicateStore");
}

BOOL CertCloseStore(HCERTSTORE store, DWORD)
try {
    const guard::InLayer inLayer;
    if (!store)
        return TRUE;
    std::lock_guard<std::mutex> guard(Lock());
    Store* s = AsStore(store);
    if (--s->refs == 0)
        FreeStore(s);
    return TRUE;
} catch (...) {
    return guard::Crypt32Failure("CertCloseStore");
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
try {
    const guard::InLayer inLayer;
    std::lock_guard<std::mutex> guard(Lock());
    Store* s = AsStore(store);
    if (!s) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    // A new walk sees what other handles and processes changed; a failed
    // refresh keeps the view the handle has.
    if (!previous && !s->dir.empty())
        RefreshView(*s, true);
    std::size_t next = 0;
    if (previous) {
        // The context knows its place; one that left the store meanwhile
        // is looked for (and, not found, ends the walk).
        Context* p = AsContext(previous);
        if (p->slot < s->certs.size() && s->certs[p->slot] == p) {
            next = p->slot + 1;
        } else {
            const auto it = std::find(s->certs.begin(), s->certs.end(), p);
            next = it == s->certs.end() ? s->certs.size() : static_cast<std::size_t>(it - s->certs.begin()) + 1;
        }
        Release(p);
    }
    // Each certificate is decoded as the walk reaches it; one that does not
    // decode leaves the store and the walk goes on past it.
    while (next < s->certs.size()) {
        Context* c = s->certs[next];
        if (UnfoldHeld(*s, c)) {
            ++c->refs;
            return &c->ctx;
        }
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
} catch (...) {
    return guard::Crypt32Failure<PCCERT_CONTEXT>("CertEnumCertificatesInStore");
}

namespace {

// The subject as CryptoAPI's simple name string: the values only, in order,
// joined by ", ".
std::wstring SimpleSubjectText(const Context& c)
{
    std::wstring text;
    const X509_NAME* name = c.x509 ? X509_get_subject_name(c.x509) : nullptr;
    for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length < 0)
            continue;
        if (!text.empty())
            text += L", ";
        text +=
            ToWide(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)), CP_UTF8);
        OPENSSL_free(utf8);
    }
    return text;
}

bool MatchesFind(const Context& c, DWORD findType, const std::wstring& wanted)
{
    if (findType == CERT_FIND_ANY)
        return true;
    return ToLower(SimpleSubjectText(c)).find(ToLower(wanted)) != std::wstring::npos;
}

}  // namespace

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType, const void* findPara,
                                          PCCERT_CONTEXT previous)
try {
    const guard::InLayer inLayer;
    std::wstring wanted;
    if (findType == CERT_FIND_SUBJECT_STR_W && findPara)
        wanted = static_cast<const wchar_t*>(findPara);
    else if (findType == CERT_FIND_SUBJECT_STR_A && findPara)
        wanted = ToWide(static_cast<const char*>(findPara), CP_ACP);
    else if (findType != CERT_FIND_ANY) {
        CertFreeCertificateContext(previous);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    PCCERT_CONTEXT c = previous;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        bool match = false;
        {
            std::lock_guard<std::mutex> guard(Lock());
            match = MatchesFind(*AsContext(c), findType, wanted);
        }
        if (match)
            return c;
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
} catch (...) {
    return guard::Crypt32Failure<PCCERT_CONTEXT>("CertFindCertificateInStore");
}

namespace {

// The dispositions that end at an entry already there: TRUE or FALSE, or -1
// to go on with the addition.
int ExistingDisposition(Context* existing, DWORD disposition, PCCERT_CONTEXT* storeContext)
{
    if (existing && disposition == CERT_STORE_ADD_NEW) {
        SetLastError(CRYPT_E_EXISTS);
        return FALSE;
    }
    if (existing && disposition == CERT_STORE_ADD_USE_EXISTING) {
        if (storeContext) {
            ++existing->refs;
            *storeContext = &existing->ctx;
        }
        return TRUE;
    }
    return -1;
}

// The entry's files, then the index naming it: a new entry's line appended,
// a replaced one's index written anew so that other handles read its
// properties again. When the index cannot be written a new entry's files go
// again, so nothing reported failed comes back at the next rebuild. The same
// certificate with the same properties already on disk is not written again.
// `fresh` as for WriteEntry (Unnamed: nothing changed).
StoreTransaction::Written PersistEntry(StoreTransaction& change, Store& s, const Context& c, const Context* existing,
                                       bool fresh)
{
    using Written = StoreTransaction::Written;
    struct stat st { };
    if (existing && existing->props == c.props &&
        ::fstatat(change.Folder(), (c.thumbHex + ".cer").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Written::Done;
    const bool named = s.named.count(c.thumbHex) != 0;
    if (!named)
        AddName(s, c.thumbHex);
    const Written written = change.WriteEntry(c, fresh && !named);
    if (written == Written::Done && (named ? WriteIndex(s) : change.AppendToIndex(c.thumbHex)))
        return Written::Done;
    LastErrorKeeper keep;
    if (!named)
        RemoveName(s, c.thumbHex);
    if (!named && written != Written::Unnamed) {
        ::unlink((s.dir / (c.thumbHex + ".cer")).c_str());
        ::unlink((s.dir / (c.thumbHex + ".prop")).c_str());
    }
    return written == Written::Unnamed ? written : Written::Failed;
}

// Adds under the store's lock (a system store: re-read first, since another
// writer may have added the certificate since the caller looked). Takes
// `added`. A certificate file the store's index does not name yet, left by
// a writer that died before its line, is found by the entry's own write
// (nothing written then); the store is then read whole, which takes it in,
// and the add decides again, as it would have had it read the store whole
// from the start.
BOOL PutInStore(Store& s, Context* added, DWORD disposition, PCCERT_CONTEXT* storeContext)
{
    std::optional<StoreTransaction> change;
    if (!s.dir.empty()) {
        change.emplace(s);
        if (!change->Begin()) {
            Release(added);
            return FALSE;
        }
    }
    for (bool adopted = false;;) {
        Context* existing =
            s.dir.empty() ? FindInStore(s, added->thumbHex) : LoadNamed(s, added->thumbHex, change->Folder());
        const int early = ExistingDisposition(existing, disposition, storeContext);
        if (early >= 0) {
            Release(added);
            return early;
        }
        if (existing && disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)
            for (const auto& [id, value] : existing->props)
                added->props.emplace(id, value);
        added->ctx.hCertStore = &s;
        if (change) {
            const StoreTransaction::Written written = PersistEntry(*change, s, *added, existing, !adopted);
            if (written == StoreTransaction::Written::Unnamed && !adopted) {
                // Nothing was decided on this entry yet but that it is new.
                if (!change->Adopt()) {
                    Release(added);
                    return FALSE;
                }
                adopted = true;
                continue;
            }
            if (written != StoreTransaction::Written::Done) {
                Release(added);
                return FALSE;
            }
        }
        if (existing)
            ReplaceCert(s, existing, added);
        else
            PutCert(s, added);
        if (storeContext) {
            ++added->refs;
            *storeContext = &added->ctx;
        }
        return TRUE;
    }
}

}  // namespace

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext)
try {
    const guard::InLayer inLayer;
    if (storeContext)
        *storeContext = nullptr;
    Store* s = AsStore(store);
    if (!s || !context || disposition < CERT_STORE_ADD_NEW ||
        disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (s->readOnly) {
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return FALSE;
    }
    const Context* source = AsContext(context);
    bool present = false;
    std::map<DWORD, std::vector<BYTE>> sourceProps;
    {
        std::lock_guard<std::mutex> guard(Lock());
        // A system store decides under its lock, in the transaction; "Root"
        // looks first, since only a new trust anchor needs the question.
        Context* existing = nullptr;
        if (s->dir.empty()) {
            existing = FindInStore(*s, source->thumbHex);
        } else if (s->root) {
            RefreshView(*s, false);
            existing = LoadNamed(*s, source->thumbHex);
        }
        sourceProps = source->props;
        const int early = ExistingDisposition(existing, disposition, storeContext);
        if (early >= 0)
            return early;
        present = existing != nullptr;
    }
    // A new trust anchor needs the user's consent; asked without the lock,
    // since the answer may take a dialog.
    if (!present && s->root) {
        RootStoreConfirmation confirm;
        {
            std::lock_guard<std::mutex> guard(Lock());
            confirm = RootConfirm();
        }
        if (!confirm || !confirm(context)) {
            SetLastError(ERROR_CANCELLED);
            return FALSE;
        }
    }
    Context* added = CopyContext(*source);
    if (!added)
        return FALSE;
    added->props = std::move(sourceProps);
    std::lock_guard<std::mutex> guard(Lock());
    return PutInStore(*s, added, disposition, storeContext);
} catch (...) {
    return guard::Crypt32Failure("CertAddCertificateContextToStore");
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* storeContext)
try {
    const guard::InLayer inLayer;
    PCCERT_CONTEXT c = CertCreateCertificateContext(encoding, encoded, size);
    if (!c)
        return FALSE;
    const BOOL ok = CertAddCertificateContextToStore(store, c, disposition, storeContext);
    const DWORD error = GetLastError();
    CertFreeCertificateContext(c);
    SetLastError(error);
    return ok;
} catch (...) {
    return guard::Crypt32Failure("CertAddEncodedCertificateToStore");
}

namespace {

// Under the store's lock, the entry decided on the files where the view
// does not name it (an index put back without its line). A certificate
// another writer deleted already, or whose file holds another certificate,
// is not deleted by this call: CRYPT_E_NOT_FOUND, as a property set through
// it answers. The context leaves the store either way, marked deleted: a
// delete through it again (a duplicate, a context a find gave) finds
// nothing to delete.
bool DeleteFromSystemStore(Store& s, Context& c)
{
    const std::string thumb = c.thumbHex;
    StoreTransaction change(s);
    if (!change.Begin())
        return false;
    const auto forget = [&s, &c] {
        c.deleted = true;
        if (c.dropped) {
            s.dropped.erase(&c);
            Detach(&c);
        }
    };
    if (!change.Name(c)) {
        if (GetLastError() != CRYPT_E_NOT_FOUND)
            return false;
        forget();
        SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    // The certificate file is what makes the entry present: it goes first,
    // so a crash leaves the entry whole or gone.
    if (!RemoveFile(s.dir / (thumb + ".cer")) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    RemoveFile(s.dir / (thumb + ".prop"));
    RemoveName(s, thumb);
    if (Context* held = FindInStore(s, thumb)) {
        held->deleted = true;
        RemoveCert(s, held);
    }
    forget();
    // An index still naming the entry is read past: its file is gone.
    WriteIndex(s);
    return true;
}

}  // namespace

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context)
try {
    const guard::InLayer inLayer;
    if (!context) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(Lock());
    Context* c = AsContext(context);
    Store* s = AsStore(c->ctx.hCertStore);
    BOOL ok = TRUE;
    if (c->deleted) {
        SetLastError(CRYPT_E_NOT_FOUND);
        ok = FALSE;
    } else if (s && s->readOnly) {
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        ok = FALSE;
    } else if (s && !s->dir.empty()) {
        ok = DeleteFromSystemStore(*s, *c) ? TRUE : FALSE;
    } else if (s) {
        if (c->slot < s->certs.size() && s->certs[c->slot] == c)
            RemoveCert(*s, c);  // the store's reference
    }
    LastErrorKeeper keep;
    Release(c);  // the caller's reference, freed in every case
    return ok;
} catch (...) {
    return guard::Crypt32Failure("CertDeleteCertificateFromStore");
}
// ================================================================ messages ==

HCERTSTORE CryptGetMessageCertificates(DWORD, HCRYPTPROV_LEGACY, DWORD, const BYTE* message, DWORD size)
try {
    const guard::InLayer inLayer;
    if (!message || size == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const unsigned char* p = message;
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size));
    if (!cms) {
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    auto* s = new Store();
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(sk_X509_value(certs, i), &der);
        if (n > 0)
            if (Context* c = NewContext(der, static_cast<DWORD>(n))) {
                c->ctx.hCertStore = s;
                PutCert(*s, c);
            }
        OPENSSL_free(der);
    }
    sk_X509_pop_free(certs, X509_free);
    return s;
} catch (...) {
    return guard::Crypt32Failure<HCERTSTORE>("CryptGetMessageCertificates");
}

void SetRootStoreConfirmation(RootStoreConfirmation confirm)
{
    std::lock_guard<std::mutex> guard(Lock());
    RootConfirm() = std::move(confirm);
}

}  // namespace win
