// Shared internals of the crypt32 layer: the objects behind the handles
// (a PCCERT_CONTEXT is a Context*, an HCERTSTORE a Store*) and the one lock
// that guards their reference counts, lists and properties.
#pragma once

#include <sys/types.h>

#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/win_crypt32.h"

namespace win::crypt32 {

struct Store;
struct StoreFiles;

struct Context {
    CERT_CONTEXT ctx{};  // first member: a PCCERT_CONTEXT is a Context*
    int refs = 1;
    std::vector<BYTE> encoded;
    std::unique_ptr<std::max_align_t[]> info;
    X509* x509 = nullptr;
    std::map<DWORD, std::vector<BYTE>> props;
    std::string thumbHex;
    std::size_t slot = 0;  // its place in its store's `certs`: a walk steps on from it at once
    // Read from a store's file: decoded when handed out (Unfold) and the
    // decode dropped again while only the store holds it, so a store keeps
    // the bytes of its certificates, not a decode of each.
    bool foldable = false;
    // Left out of its store's view by a refresh while a caller held it (see
    // Store::dropped): still the store's context, its entry decided on the
    // files when it is changed.
    bool dropped = false;
    // Its entry was deleted from its system store by a delete through the
    // handle that held it, or found gone by one: detached for good, and a
    // delete through it finds nothing to delete.
    bool deleted = false;
    ~Context() { X509_free(x509); }
};

// The index file as a handle last saw it: the same file (never replaced,
// only appended to) with the same first bytes and a size not smaller is the
// same index grown by lines appended to it.
struct IndexMark {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::string head;
    // The handle's kept descriptor of the index this mark was read through
    // or checked against (StoreFiles::indexSerial), 0 for none.
    unsigned long long opened = 0;
};

struct Store {
    int refs = 1;
    std::filesystem::path dir;  // empty: memory store
    bool readOnly = false;
    bool root = false;
    // One reference each, in the store's order. A system store loads its
    // certificates when a walk starts (`loaded`); before that it holds only
    // those it was given or looked up.
    std::vector<Context*> certs;
    std::unordered_map<std::string, Context*> byThumb;
    bool loaded = true;
    // System stores: every certificate the index names, in order (also
    // those left out of `certs` because their files were refused), and the
    // index as this handle last read it.
    std::vector<std::string> names;
    std::unordered_set<std::string> named;
    IndexMark mark;
    unsigned long long generation = 0;
    bool viewed = false;
    // The store folder the view was read from: a view of another folder
    // (the path names another one now) is read again.
    dev_t viewFolderDev = 0;
    ino_t viewFolderIno = 0;
    // `names` are the index's lines at `mark`, as read or written (not a
    // list rebuilt from the files beside a damaged or stale index).
    bool exactView = false;
    // The store's folder, lock file and index, kept open between reads and
    // changes (Crypt32StoreFiles.h); closed with the handle.
    std::shared_ptr<StoreFiles> files;
    // Contexts callers hold that a refresh left out of the view (its index
    // no longer named them), each with the store's reference. They keep
    // their store: a change through one decides under the store's lock
    // whether its entry is there (an index put back without its line) or
    // gone, instead of taking the view's word. Freed when only the store
    // holds them; detached when the store goes.
    std::unordered_set<Context*> dropped;
};

std::mutex& Lock();
RootStoreConfirmation& RootConfirm();

inline Context* AsContext(PCCERT_CONTEXT c)
{
    return reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(c));
}
inline Store* AsStore(HCERTSTORE s)
{
    return static_cast<Store*>(s);
}

std::string Sha1Hex(const std::vector<BYTE>& bytes);
// A context of its own (one reference) for a DER certificate; null with the
// last error set when it does not decode.
Context* NewContext(const BYTE* encoded, DWORD size);
// A context of its own for the same certificate, sharing the decoded form.
Context* CopyContext(const Context& source);
// A foldable context (one reference) for the certificate file's bytes named
// `thumb`, decoded only when handed out. Null when the bytes do not start
// with a plain DER element (`plain` false: the caller decodes them the usual
// way) or when that element's hash is not `thumb` (`plain` true: a decoder
// would read the same element, so no certificate of that name is there).
Context* NewFoldedContext(const BYTE* bytes, std::size_t size, const std::string& thumb, bool& plain);
// The context decoded, as it must be before anybody is given it; false when
// its bytes do not decode.
bool Unfold(Context& c);
// One reference goes; a foldable context that only its store holds then
// drops its decode.
void Release(Context* c);
// The store's reference goes; the context no longer names the store.
void Detach(Context* c);
// The view lets go of a context: one a caller still holds stays the store's
// (Store::dropped), any other is detached.
void DropCert(Store& s, Context* c);
void FreeStore(Store* s);
Context* FindInStore(const Store& s, const std::string& thumb);

// The store's list of contexts, each taking the store's reference.
void PutCert(Store& s, Context* c);
void ReplaceCert(Store& s, Context* old, Context* c);
void RemoveCert(Store& s, Context* c);
void SetCerts(Store& s, std::vector<Context*> certs);
// The names of a system store.
void SetNames(Store& s, std::vector<std::string> names);
void AddName(Store& s, const std::string& thumb);
void RemoveName(Store& s, const std::string& thumb);

}  // namespace win::crypt32
