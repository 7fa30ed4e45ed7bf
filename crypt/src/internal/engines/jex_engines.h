// The two engines the crypto library registers with OpenSSL at start-up.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/engine.h>

namespace JexCrypt2Lib::Engines {

// True when OpenSSL's engine list holds an engine with this id; looks only at
// the list, so no dynamic engine load is attempted.
bool IsInEngineList(const char* id);

// Sets ENGINE_FLAGS_NO_REGISTER_ALL: OpenSSL's "register every engine of
// the list" (ENGINE_register_all_complete, run by each OPENSSL_init_crypto
// that names an engine, as libcurl's global start-up does) passes the engine
// by, so its key methods never become those of every key of the process.
bool KeepOutOfDefaults(ENGINE* e);

// Porting: OpenSSL on Linux has no "capi" engine; an engine of our own takes
// the id (no init function, so ENGINE_init succeeds) so that start-up finds
// it as on Windows. Adds it once; true when "capi" is in the list afterwards,
// kept out of the defaults (KeepOutOfDefaults) as "cng" is, also when it was
// listed already.
bool RegisterCapiStandIn();

// Index of the cng engine's context in its ex_data (-1 before first init).
int CngEngineIndex();

// The cng engine's settings as its control commands leave them.
struct CngContext {
    std::string providerName;  // empty: the default provider
    long keyType = 1;          // 1 AT_KEYEXCHANGE, 2 AT_SIGNATURE
    std::string storeName;     // empty: "MY"
    unsigned long storeFlags = 0x1C000;
    long lookupMethod = 1;  // 1 subject substring, 2 friendly name, 3 container
};

// The public key the cng engine builds from a BCrypt public-key blob, with
// no provider key behind it (its private operations fail); null with the
// engine's error queued when the blob's kind is not supported.
EVP_PKEY* CngPublicKeyFromBlob(ENGINE* e, const unsigned char* blob, std::size_t size);

}  // namespace JexCrypt2Lib::Engines

// Creates the "cng" engine ("NCrypt ENGINE") and adds it to OpenSSL's list.
void ENGINE_load_cng(void);
