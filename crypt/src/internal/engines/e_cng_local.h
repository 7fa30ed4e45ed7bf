// Shared pieces of the "cng" engine: its error numbers, the key context kept
// in each loaded key, and the key methods that do the private operations
// through NCrypt.
#pragma once

#include <string>

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/win_crypt32.h"
#include "platform/win_ncrypt.h"

namespace JexCrypt2Lib::Engines::Cng {

// Function numbers of the engine's errors (OpenSSL 3 packs none; they stay
// as the call's first argument).
enum Func {
    kFuncCtrl = 100,
    kFuncCtxNew = 101,
    kFuncCtxSetProvName = 102,
    kFuncGetKey = 103,
    kFuncGetPkey = 104,
    kFuncGetProvInfo = 105,
    kFuncInit = 106,
    kFuncBind = 107,
    kFuncLoadPrivkey = 108,
    kFuncOpenStore = 109,
    kFuncRsaPrivDec = 110,
    kFuncRsaPrivEnc = 111,
    kFuncCertGetFname = 112,
    kFuncToAsc = 113,
    kFuncToWide = 114,
    kFuncRsaSign = 115,
    kFuncPkeyRsaSign = 116,
    kFuncPkeyRsaSignPss = 117,
    kFuncEcdsaSignSig = 118,
    kFuncEcdsaVerifySig = 119,
};

enum Reason {
    kBindFailed = 100,
    kCantFindContext = 101,
    kDecodeError = 102,
    kErrorGettingPssSaltLength = 103,
    kUnsupportedPssSaltLength = 104,
    kErrorSigningHash = 105,
    kDecryptError = 106,
    kEngineNotInitialized = 107,
    kMultiByteToWideCharError = 108,
    kWideCharToMultiByteError = 109,
    kErrorGettingPadding = 110,
    kErrorGettingFriendlyName = 111,
    kErrorGettingKeyProviderInfo = 112,
    kErrorOpeningStore = 113,
    kExportKeyError = 114,
    kOpenKeyError = 115,
    kOpenStorageProviderError = 116,
    kTemporarilyUnsupportedKeyType = 117,
    kUnsupportedKeyType = 118,
    kUnsupportedAlgorithmNid = 119,
    kUnsupportedPadding = 120,
    kInvalidLookupMethod = 121,
    kUnknownCommand = 122,
    kErrorGettingDigest = 123,
    kInvalidDigestLength = 124,
    kDigestTooBig = 125,
    kUnknownAlgorithmType = 126,
    kUnknownObjectIdForMd = 127,
    // Numbers without text, pushed by the ECDSA operations.
    kSigNumbersNotSet = 128,
    kNoKeyContext = 129,
    kVerifyFailed = 130,
};

// Pushes an error of the engine's library; extra, when given, is attached
// as the entry's data (never used as a format).
// The caller's file and line go with the entry (the builtins, not
// std::source_location, which the fuzz build's clang lacks).
void Error(int func, int reason, const std::string& extra = std::string(), const char* file = __builtin_FILE(),
           int line = __builtin_LINE());
// The same with "Error code=0x<code>" for a Windows or NCrypt status.
void ErrorCode(int func, int reason, unsigned long code, const char* file = __builtin_FILE(),
               int line = __builtin_LINE());

// One per loaded key, in the RSA or EC_KEY ex_data; frees its handles.
struct KeyContext {
    win::PCCERT_CONTEXT cert = nullptr;
    win::NCRYPT_PROV_HANDLE prov = 0;
    win::NCRYPT_KEY_HANDLE key = 0;
    win::DWORD keySpec = 0;

    KeyContext() = default;
    KeyContext(const KeyContext&) = delete;
    KeyContext& operator=(const KeyContext&) = delete;
    ~KeyContext();
};

// ex_data indexes of the key contexts (-1 before the first engine init).
int RsaIndex();
int EcIndex();
// Allocates the key indexes once; false when OpenSSL cannot.
bool AllocateKeyIndexes();

// The key methods of the engine, made by the bind step and freed by destroy.
bool MakeMethods();
// Frees the key methods; the public-key method is OpenSSL's to free once
// the engine selector handed it out (the engine's clean-up does it).
void FreeMethods();
RSA_METHOD* RsaMethod();
EC_KEY_METHOD* EcMethod();
// The engine's public-key method selector: RSA only.
int PkeyMeths(ENGINE* e, EVP_PKEY_METHOD** method, const int** ids, int id);

}  // namespace JexCrypt2Lib::Engines::Cng
