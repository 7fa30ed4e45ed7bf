// Helpers of the CryptoAPI side of the key providers: certificate contexts
// from DER or PEM, CryptoAPI structure encoding and decoding, the
// self-signed test, the maker's CSP name, and ALG_ID/OID/name conversions.
#pragma once

#include <string>
#include <vector>

#include "platform/win_crypt32.h"

namespace DuzERA2Lib {

// Owned by the caller (CertFreeCertificateContext). 219 "Can not create
// certificateContext from input cert!" with the system error.
win::PCCERT_CONTEXT CreateCertContext(const std::vector<unsigned char>& der);
win::PCCERT_CONTEXT CreateCertContextFromPem(const std::string& pem);

// A buffer holding the decoded structure (its pointers point into it);
// 100 "CryptDecodeObject(): failed!".
std::vector<unsigned char> DecodeObject(win::DWORD encoding, win::LPCSTR structType, const unsigned char* encoded,
                                        win::DWORD size);
// 100 "CryptEncodeObject(): failed!".
std::vector<unsigned char> EncodeObject(win::DWORD encoding, win::LPCSTR structType, const void* structInfo);

// The signature verifies with the certificate's own key and subject equals
// issuer; false for null.
bool IsSelfSignedCertContext(win::PCCERT_CONTEXT context);
// "SorvatCSP" or "_SorvatCSP", letter case ignored.
bool IsSorvatCSPName(const std::wstring& name);

// 0 hash, 1 signature, 2 key exchange, -1 other.
int AlgIdClass(win::ALG_ID algId);
// Empty when unknown.
std::string AlgIdToOid(win::ALG_ID algId);
// group 0 any, 1 hash, 4 signature; 0 when unknown.
win::ALG_ID HashNameToAlgId(const std::wstring& name, win::DWORD group);

}  // namespace DuzERA2Lib
