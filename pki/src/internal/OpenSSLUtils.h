// Conversions between OpenSSL objects and the byte strings, identifiers and
// names the key providers work with, and a few small text and byte helpers.
// Failures throw DuzERA2Exception (101 OpenSSL failed, 102 bad argument).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pki/src/framework/Utils.h"
#include "pki/src/internal/Owners.h"

namespace DuzERA2Lib {

struct HashID {
    int nid;
    const char* name;
    // md4, md5, Sha1, Sha256, Sha384, Sha512; any other NID logs and throws 102.
    static HashID GetByNid(int nid);
};

// The crypto library's hash numbers: SHA-1 1, SHA-224 2, SHA-256 3, SHA-384 4,
// SHA-512 5; anything else 0.
int HashNidToHashId(int nid);
// Digest NID of a digest or signature NID; 0 when unknown.
int SignatureNidToHashNid(int nid);
// Dotted OID of the hash in the certificate's RSASSA-PSS parameters (SHA-1
// when absent); empty when the certificate is not signed RSASSA-PSS.
std::string GetRSA_PSS_HashAlg(const X509* cert);
// Curve NID of a BCrypt ECDSA/ECDH blob magic; 0 when unknown.
int CurveNidFromBCryptMagic(std::uint32_t magic);

// Big-endian bytes; a zero value is refused (101).
ByteVector BnToBytes(const BIGNUM* bn);
std::string GetECCurveOid(const EC_KEY* key);
void GetECPublicKeyCoordinates(const EC_KEY* key, ByteVector& x, ByteVector& y, ByteVector& d, std::string& curveOid);
void GetPublicPrivateKeyPair(const RSA* key, ByteVector& n, ByteVector& e, ByteVector& d, ByteVector& p, ByteVector& q,
                             ByteVector& dmp1, ByteVector& dmq1, ByteVector& iqmp);
void MakeRSAPublicKey(ossl::RsaPtr& out, const ByteVector& n, const ByteVector& e);
void MakeRSAPublicPrivateKeyPair(ossl::RsaPtr& out, const ByteVector& n, const ByteVector& e, const ByteVector& d,
                                 const ByteVector& p, const ByteVector& q, const ByteVector& dmp1,
                                 const ByteVector& dmq1, const ByteVector& iqmp);
void MakeECCPublicKey(ossl::EcKeyPtr& out, const ByteVector& x, const ByteVector& y, int curveNid);
void MakeECCPublicPrivateKeyPair(ossl::EcKeyPtr& out, const ByteVector& x, const ByteVector& y, const ByteVector& d,
                                 int curveNid);

// SHA-1 of the subjectPublicKey bits; empty (and a warning) when unavailable.
ByteVector GetKeyIdentifier(const EVP_PKEY* key);
ByteVector GetKeyIdentifier(const X509_PUBKEY* key);

}  // namespace DuzERA2Lib
