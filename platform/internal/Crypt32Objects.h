// Shared internals of the crypt32 layer: the objects behind the handles
// (a PCCERT_CONTEXT is a Context*, an HCERTSTORE a Store*) and the one lock
// that guards their reference counts, lists and properties.
#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_crypt32.h"

namespace win::crypt32 {

struct Store;

struct Context {
    CERT_CONTEXT ctx{};  // first member: a PCCERT_CONTEXT is a Context*
    int refs = 1;
    std::vector<BYTE> encoded;
    std::unique_ptr<std::max_align_t[]> info;
    X509* x509 = nullptr;
    std::map<DWORD, std::vector<BYTE>> props;
    std::string thumbHex;
    ~Context() { X509_free(x509); }
};

struct Store {
    int refs = 1;
    std::filesystem::path dir;  // empty: memory store
    bool readOnly = false;
    bool root = false;
    std::vector<Context*> certs;  // one reference each
    // System stores: every certificate the folder holds, in order (also
    // those left out of `certs` because their files were refused), and the
    // index as this handle last read it.
    std::vector<std::string> names;
    std::string indexBytes;
    unsigned long long generation = 0;
    bool viewed = false;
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
void Release(Context* c);
// The store's reference goes; the context no longer names the store.
void Detach(Context* c);
void FreeStore(Store* s);
Context* FindInStore(const Store& s, const std::string& thumb);

}  // namespace win::crypt32
