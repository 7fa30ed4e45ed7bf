// Private-key operations of the "cng" engine: RSA signing and decryption and
// ECDSA signing through NCrypt, and the RSA public-key sign method that
// hands NCrypt a DigestInfo so that PSS is padded by the provider.
#include "crypt/src/internal/engines/e_cng_local.h"

#include <cstdio>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypt/src/CryptUtils.h"
#include "crypt/src/internal/CryptOsslPtr.h"

namespace JexCrypt2Lib::Engines::Cng {

namespace {

using X509SigPtr = ossl::Owner<X509_SIG, X509_SIG_free>;
using EcdsaSigPtr = ossl::Owner<ECDSA_SIG, ECDSA_SIG_free>;

// ex_data slots for the key context in RSA and EC_KEY objects, set once by AllocateKeyIndexes;
// while -1, RsaContext and EcContext report no context.
int g_rsaIndex = -1;
int g_ecIndex = -1;
// Built by MakeMethods and shared by every engine bound in the process.
RSA_METHOD* g_rsaMethod = nullptr;
EC_KEY_METHOD* g_ecMethod = nullptr;
EVP_PKEY_METHOD* g_pkeyRsaMethod = nullptr;
// OpenSSL's own finish and verify functions, saved by MakeMethods so the engine's versions can
// call them in turn.
int (*g_defaultRsaFinish)(RSA*) = nullptr;
void (*g_defaultEcFinish)(EC_KEY*) = nullptr;
int (*g_defaultEcdsaVerifySig)(const unsigned char*, int, const ECDSA_SIG*, EC_KEY*) = nullptr;
// The only key type PkeyMeths offers a method for.
const int kPkeyIds[] = {EVP_PKEY_RSA};

// Marks an OpenSSL padding with no NCrypt flag; RsaPrivDec refuses it before calling NCrypt.
constexpr win::DWORD kRefusedPadding = 0xFF;

// A copied key must not share the handles: the copy gets no context and
// its private operations fail cleanly instead of freeing the handles twice.
int DupNoContext(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from, int, long, void*)
{
    *from = nullptr;
    // Returning 1 lets the duplication go ahead, with the copy's slot now null.
    return 1;
}

// Label then value in upper-case hex, e.g. "NID=0x" and 672 give "NID=0x2A0"; 48 bytes fit a label
// of this length and up to sixteen digits.
std::string Hex(const char* label, unsigned long value)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s%lX", label, value);
    return text;
}

// OpenSSL padding number to NCrypt flag; 0xFF (refused by NCrypt) for others.
win::DWORD NCryptPadding(int padding)
{
    switch (padding) {
    case RSA_PKCS1_PADDING:
        return win::NCRYPT_PAD_PKCS1_FLAG;
    case RSA_NO_PADDING:
        return win::NCRYPT_NO_PADDING_FLAG;
    case RSA_PKCS1_OAEP_PADDING:
        return win::NCRYPT_PAD_OAEP_FLAG;
    case RSA_PKCS1_PSS_PADDING:
        return win::NCRYPT_PAD_PSS_FLAG;
    default:
        return kRefusedPadding;
    }
}

// Hash names for NCrypt's padding info; digests other than these six have no name and are refused
// by RsaPrivEnc.
const wchar_t* CngHashName(int nid)
{
    switch (nid) {
    case NID_md5:
        return L"MD5";
    case NID_sha1:
        return L"SHA1";
    case NID_md4:
        return L"MD4";
    case NID_sha256:
        return L"SHA256";
    case NID_sha384:
        return L"SHA384";
    case NID_sha512:
        return L"SHA512";
    default:
        return nullptr;
    }
}

// Null when the index is not allocated yet or the key has no context, e.g. a copied key, whose
// slot DupNoContext cleared.
KeyContext* RsaContext(const RSA* rsa)
{
    return g_rsaIndex < 0 ? nullptr : static_cast<KeyContext*>(RSA_get_ex_data(rsa, g_rsaIndex));
}

KeyContext* EcContext(const EC_KEY* ec)
{
    return g_ecIndex < 0 ? nullptr : static_cast<KeyContext*>(EC_KEY_get_ex_data(ec, g_ecIndex));
}

// --- RSA key method ----------------------------------------------------------

int RsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    // Reached through RSA_private_encrypt with a DER DigestInfo as input, as RsaSign builds it;
    // the block is parsed back so NCrypt gets the bare digest and the hash name.
    KeyContext* kc = RsaContext(rsa);
    if (!kc) {
        Error(kFuncRsaPrivEnc, kCantFindContext);
        return -1;
    }
    const win::DWORD flags = NCryptPadding(padding);
    // NCrypt signs a digest, not a block: the DigestInfo names the hash.
    const unsigned char* p = from;
    // d2i advances p, so from itself stays untouched; input that is not a DigestInfo is refused
    // with a decode error.
    X509SigPtr info(d2i_X509_SIG(nullptr, &p, flen));
    if (!info) {
        Error(kFuncRsaPrivEnc, kDecodeError);
        return -1;
    }
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(info.get(), &alg, &digest);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const int nid = OBJ_obj2nid(obj);
    const wchar_t* hash = CngHashName(nid);
    if (!hash) {
        Error(kFuncRsaPrivEnc, kUnsupportedAlgorithmNid, Hex("NID=0x", static_cast<unsigned long>(nid)));
        return -1;
    }
    // Both padding infos name the hash; PSS uses the digest length as salt length, e.g. 32 bytes
    // for SHA-256.
    win::BCRYPT_PKCS1_PADDING_INFO pkcs1{hash};
    win::BCRYPT_PSS_PADDING_INFO pss{hash, static_cast<win::ULONG>(ASN1_STRING_length(digest))};
    // Padding flags other than PKCS#1 and PSS pass no padding info.
    const void* paddingInfo = nullptr;
    if (flags == win::NCRYPT_PAD_PKCS1_FLAG)
        paddingInfo = &pkcs1;
    else if (flags == win::NCRYPT_PAD_PSS_FLAG)
        paddingInfo = &pss;
    win::DWORD written = 0;
    // The capacity given to NCrypt is RSA_size(rsa); the count written becomes the signature
    // length returned to OpenSSL.
    const win::SECURITY_STATUS status =
        win::NCryptSignHash(kc->key, paddingInfo, ASN1_STRING_get0_data(digest),
                            static_cast<win::DWORD>(ASN1_STRING_length(digest)), to,
                            static_cast<win::DWORD>(RSA_size(rsa)), &written, flags);
    if (status != 0) {
        ErrorCode(kFuncRsaPrivEnc, kErrorSigningHash, static_cast<unsigned long>(status));
        return -1;
    }
    return static_cast<int>(written);
}

int RsaPrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    KeyContext* kc = RsaContext(rsa);
    if (!kc) {
        Error(kFuncRsaPrivDec, kCantFindContext);
        return -1;
    }
    // Padding is checked before the call; NCrypt decrypts into to with flen as its capacity, and
    // the plaintext length it reports is returned.
    const win::DWORD flags = NCryptPadding(padding);
    if (flags == kRefusedPadding) {
        Error(kFuncRsaPrivDec, kUnsupportedPadding, "padding=" + std::to_string(padding));
        return -1;
    }
    win::DWORD written = 0;
    const win::SECURITY_STATUS status = win::NCryptDecrypt(kc->key, from, static_cast<win::DWORD>(flen), nullptr, to,
                                                      static_cast<win::DWORD>(flen), &written, flags);
    if (status != 0) {
        ErrorCode(kFuncRsaPrivDec, kDecryptError, static_cast<unsigned long>(status));
        return -1;
    }
    return static_cast<int>(written);
}

int RsaFinish(RSA* rsa)
{
    // Frees the handles before OpenSSL's own finish runs, and clears the slot so nothing reads the
    // freed context afterwards.
    delete RsaContext(rsa);
    if (g_rsaIndex >= 0)
        RSA_set_ex_data(rsa, g_rsaIndex, nullptr);
    return g_defaultRsaFinish ? g_defaultRsaFinish(rsa) : 1;
}

// --- EC key method -------------------------------------------------------------

int FieldBytes(const EC_KEY* ec)
{
    // Bytes per coordinate, rounded up: 256 bits give 32, 521 bits give 66.
    return (EC_GROUP_get_degree(EC_KEY_get0_group(ec)) + 7) / 8;
}

// Takes the place of OpenSSL's ECDSA sign_sig; the precomputed inverse and r are ignored, and
// NCrypt signs the digest with the context's key.
ECDSA_SIG* EcdsaSignSig(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* ec)
{
    KeyContext* kc = EcContext(ec);
    if (!kc) {
        Error(kFuncEcdsaSignSig, kNoKeyContext);
        return nullptr;
    }
    // NCrypt writes r then s, each padded to the field size, so 2 * FieldBytes holds the whole
    // signature, e.g. 64 bytes on P-256.
    std::vector<unsigned char> rs(static_cast<std::size_t>(2 * FieldBytes(ec)));
    win::DWORD written = 0;
    const win::SECURITY_STATUS status = win::NCryptSignHash(kc->key, nullptr, dgst, static_cast<win::DWORD>(dlen),
                                                       rs.data(), static_cast<win::DWORD>(rs.size()), &written, 0);
    if (status != 0) {
        ErrorCode(kFuncEcdsaSignSig, kErrorSigningHash, static_cast<unsigned long>(status));
        return nullptr;
    }
    // Split in the middle of what was written: the first half is r, the second s, both big-endian.
    const int half = static_cast<int>(written / 2);
    EcdsaSigPtr sig(ECDSA_SIG_new());
    ossl::BnPtr r(BN_bin2bn(rs.data(), half, nullptr));
    ossl::BnPtr s(BN_bin2bn(rs.data() + half, half, nullptr));
    if (!sig || !r || !s) {
        Error(kFuncEcdsaSignSig, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    // ECDSA_SIG_set0 takes r and s only on success, so they are released after it.
    if (!ECDSA_SIG_set0(sig.get(), r.get(), s.get())) {
        Error(kFuncEcdsaSignSig, kSigNumbersNotSet);
        return nullptr;
    }
    r.release();  // owned by the signature now
    s.release();
    return sig.release();
}

int EcdsaVerifySig(const unsigned char* dgst, int dlen, const ECDSA_SIG* sig, EC_KEY* ec)
{
    // OpenSSL first checks the signature against the public point; only a pass goes on to NCrypt,
    // so 1 needs both checks, any other result of the first is returned as it is, and -1 comes
    // back when no default was saved.
    const int plain = g_defaultEcdsaVerifySig ? g_defaultEcdsaVerifySig(dgst, dlen, sig, ec) : -1;
    if (plain != 1)
        return plain;
    KeyContext* kc = EcContext(ec);
    if (!kc) {
        Error(kFuncEcdsaVerifySig, kNoKeyContext);
        return 0;
    }
    // r and s are put back into NCrypt's fixed-width r-then-s form; BN_bn2binpad fails when a
    // number is wider than the field.
    const int field = FieldBytes(ec);
    std::vector<unsigned char> rs(static_cast<std::size_t>(2 * field));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    if (BN_bn2binpad(r, rs.data(), field) < 0 || BN_bn2binpad(s, rs.data() + field, field) < 0) {
        Error(kFuncEcdsaVerifySig, kVerifyFailed);
        return 0;
    }
    const win::SECURITY_STATUS status = win::NCryptVerifySignature(kc->key, nullptr, dgst, static_cast<win::DWORD>(dlen),
                                                              rs.data(), static_cast<win::DWORD>(rs.size()), 0);
    if (status != 0) {
        ErrorCode(kFuncEcdsaVerifySig, kVerifyFailed, static_cast<unsigned long>(status));
        return 0;
    }
    return 1;
}

void EcFinish(EC_KEY* ec)
{
    // As in RsaFinish: handles freed, slot cleared, then OpenSSL's own finish.
    delete EcContext(ec);
    if (g_ecIndex >= 0)
        EC_KEY_set_ex_data(ec, g_ecIndex, nullptr);
    if (g_defaultEcFinish)
        g_defaultEcFinish(ec);
}

// --- RSA public-key sign --------------------------------------------------------

// DER of DigestInfo {algorithm of nid with NULL parameters, digest}.
bool EncodeDigestInfo(int nid, const unsigned char* digest, std::size_t length, ossl::OpensslBytes& out, int& outLength)
{
    // A NID with no object is an unknown algorithm; one whose object has no identifier bytes
    // cannot be written into a DigestInfo.
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    if (!obj) {
        Error(kFuncRsaSign, kUnknownAlgorithmType);
        return false;
    }
    if (OBJ_length(obj) == 0) {
        Error(kFuncRsaSign, kUnknownObjectIdForMd);
        return false;
    }
    X509SigPtr info(X509_SIG_new());
    if (!info)
        return false;
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* octets = nullptr;
    // getm gives the SIG's own algorithm and octet string, filled in place.
    X509_SIG_getm(info.get(), &alg, &octets);
    // NULL parameters, the form the PKCS#1 DigestInfo encoding uses for these hashes.
    if (!X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr) ||
        !ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(length)))
        return false;
    unsigned char* der = nullptr;
    // i2d allocates der with OpenSSL's allocator, hence the OpensslBytes owner; the length is the
    // DER size, e.g. 51 bytes for a SHA-256 DigestInfo.
    outLength = i2d_X509_SIG(info.get(), &der);
    if (outLength <= 0)
        return false;
    out.reset(der);
    return true;
}

int RsaSign(int nid, const unsigned char* digest, std::size_t length, unsigned char* sig, std::size_t* sigLength,
            RSA* rsa, int padding)
{
    ossl::OpensslBytes encoded;
    int encodedLength = 0;
    if (!EncodeDigestInfo(nid, digest, length, encoded, encodedLength))
        return 0;
    // PKCS#1 v1.5 needs the DigestInfo plus 11 padding bytes within the modulus, e.g. 51 + 11 = 62
    // bytes against 256 for a 2048-bit key.
    const int size = RSA_size(rsa);
    bool fits = true;
    if (padding == RSA_PKCS1_PADDING) {
        fits = encodedLength <= size - RSA_PKCS1_PADDING_SIZE;
    } else {
        // emLength is RSA_size less one when the bit count is 1 modulo 8, e.g. 2049 bits give 257
        // - 1 = 256; it must exceed the digest length by at least 2.
        const int emLength = size - ((RSA_bits(rsa) & 7) == 1 ? 1 : 0);
        fits = emLength >= static_cast<int>(length) + 2;
    }
    // The DigestInfo goes through RSA_private_encrypt, which for an engine key reaches RsaPrivEnc;
    // that decodes it again and hands NCrypt the digest, so the provider does the padding.
    int result = -1;
    if (!fits)
        Error(kFuncRsaSign, kDigestTooBig);
    else
        result = RSA_private_encrypt(encodedLength, encoded.get(), sig, rsa, padding);
    // The encoded digest is wiped on every path before returning.
    OPENSSL_cleanse(encoded.get(), static_cast<std::size_t>(encodedLength));
    if (result <= 0)
        return 0;
    *sigLength = static_cast<std::size_t>(result);
    return 1;
}

// Sign function of the engine's RSA public-key method; checks digest, padding and PSS settings
// first, so only combinations NCrypt is handled for reach RsaSign.
int PkeyRsaSign(EVP_PKEY_CTX* ctx, unsigned char* sig, std::size_t* sigLength, const unsigned char* tbs,
                std::size_t tbsLength)
{
    const EVP_MD* md = nullptr;
    if (EVP_PKEY_CTX_get_signature_md(ctx, &md) <= 0 || !md) {
        Error(kFuncPkeyRsaSign, kErrorGettingDigest);
        return -1;
    }
    int padding = 0;
    if (EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) <= 0) {
        Error(kFuncPkeyRsaSign, kErrorGettingPadding);
        return -1;
    }
    // The input must be exactly one digest of md, e.g. 32 bytes for SHA-256.
    if (tbsLength != static_cast<std::size_t>(EVP_MD_get_size(md))) {
        Error(kFuncPkeyRsaSign, kInvalidDigestLength);
        return -1;
    }
    const int nid = EVP_MD_get_type(md);
    // MD5+SHA1 and MDC2 are refused outright.
    if (nid == NID_md5_sha1 || nid == NID_mdc2) {
        Error(kFuncPkeyRsaSign, kUnsupportedAlgorithmNid, Hex("NID=0x", static_cast<unsigned long>(nid)));
        return -1;
    }
    if (padding == RSA_PKCS1_PSS_PADDING) {
        const EVP_MD* mgf1 = nullptr;
        // PSS is accepted only with MGF1 over the same hash as the signature.
        if (EVP_PKEY_CTX_get_rsa_mgf1_md(ctx, &mgf1) <= 0 || !mgf1 || EVP_MD_get_type(mgf1) != nid)
            return -1;
        int salt = 0;
        if (EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx, &salt) <= 0) {
            Error(kFuncPkeyRsaSignPss, kErrorGettingPssSaltLength);
            return -1;
        }
        // NCrypt is told the digest length as salt: only that may be asked.
        if (salt != RSA_PSS_SALTLEN_DIGEST) {
            Error(kFuncPkeyRsaSignPss, kUnsupportedPssSaltLength);
            return -1;
        }
    } else if (padding != RSA_PKCS1_PADDING) {
        Error(kFuncPkeyRsaSignPss, kUnsupportedPadding, "padding=" + std::to_string(padding));
        return -1;
    }
    // OpenSSL 3 hands the legacy key out as const; the private operation
    // does not change it.
    RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(EVP_PKEY_CTX_get0_pkey(ctx)));
    if (!rsa)
        return -1;
    // A null buffer is a size query, answered with the modulus size in bytes.
    if (!sig) {
        *sigLength = static_cast<std::size_t>(RSA_size(rsa));
        return 1;
    }
    return RsaSign(nid, tbs, tbsLength, sig, sigLength, rsa, padding);
}

}  // namespace

void Error(int func, int reason, const std::string& extra, const char* file, int line)
{
    // The entry carries the caller's file and line; a non-empty extra is attached as its data
    // string.
    PutCngEngineError(func, reason, file, line);
    if (!extra.empty())
        ERR_add_error_data(1, extra.c_str());
}

void ErrorCode(int func, int reason, unsigned long code, const char* file, int line)
{
    // The status is cut to its low 32 bits, so a negative SECURITY_STATUS widened to unsigned long
    // prints as at most eight hex digits.
    Error(func, reason, Hex("Error code=0x", code & 0xFFFFFFFFul), file, line);
}

// Frees the key before the provider it was opened from; zero or null handles are skipped.
KeyContext::~KeyContext()
{
    if (key)
        win::NCryptFreeObject(key);
    if (prov)
        win::NCryptFreeObject(prov);
    if (cert)
        win::CertFreeCertificateContext(cert);
}

int RsaIndex()
{
    return g_rsaIndex;
}

int EcIndex()
{
    return g_ecIndex;
}

// Each index is allocated once and kept; DupNoContext runs whenever a key is duplicated, so copies
// do not share the handles.
bool AllocateKeyIndexes()
{
    if (g_rsaIndex < 0)
        g_rsaIndex = RSA_get_ex_new_index(0, nullptr, nullptr, DupNoContext, nullptr);
    if (g_ecIndex < 0)
        g_ecIndex = EC_KEY_get_ex_new_index(0, nullptr, nullptr, DupNoContext, nullptr);
    return g_rsaIndex >= 0 && g_ecIndex >= 0;
}

// Returns at once when all three methods exist; a partial set left by an earlier failure is freed
// and rebuilt, and on failure everything is freed again with all three pointers null.
bool MakeMethods()
{
    if (g_rsaMethod && g_ecMethod && g_pkeyRsaMethod)
        return true;
    EVP_PKEY_meth_free(g_pkeyRsaMethod);
    FreeMethods();
    // RSA: OpenSSL's public operations and exponentiation, NCrypt's private ones.
    const RSA_METHOD* rsaDefault = RSA_PKCS1_OpenSSL();
    // The default finish is saved before the copy so RsaFinish can call it.
    g_defaultRsaFinish = RSA_meth_get_finish(rsaDefault);
    g_rsaMethod = RSA_meth_dup(rsaDefault);
    const bool rsaOk = g_rsaMethod && RSA_meth_set1_name(g_rsaMethod, "NCrypt RSA method") &&
                       RSA_meth_set_priv_enc(g_rsaMethod, RsaPrivEnc) &&
                       RSA_meth_set_priv_dec(g_rsaMethod, RsaPrivDec) && RSA_meth_set_finish(g_rsaMethod, RsaFinish);

    // EC: OpenSSL's sign and verify around NCrypt's signature operations.
    const EC_KEY_METHOD* ecDefault = EC_KEY_OpenSSL();
    // EC_KEY_METHOD_new copies the default method; sign and verify keep OpenSSL's outer functions
    // and swap only the signature-level ones, and init keeps everything except finish.
    g_ecMethod = EC_KEY_METHOD_new(ecDefault);
    if (g_ecMethod) {
        int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                    EC_KEY*) = nullptr;
        int (*signSetup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        ECDSA_SIG* (*signSig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
        EC_KEY_METHOD_get_sign(ecDefault, &sign, &signSetup, &signSig);
        EC_KEY_METHOD_set_sign(g_ecMethod, sign, signSetup, EcdsaSignSig);
        int (*verify)(int, const unsigned char*, int, const unsigned char*, int, EC_KEY*) = nullptr;
        // OpenSSL's signature-level verify is saved for EcdsaVerifySig to call first.
        EC_KEY_METHOD_get_verify(ecDefault, &verify, &g_defaultEcdsaVerifySig);
        EC_KEY_METHOD_set_verify(g_ecMethod, verify, EcdsaVerifySig);
        int (*init)(EC_KEY*) = nullptr;
        int (*copy)(EC_KEY*, const EC_KEY*) = nullptr;
        int (*setGroup)(EC_KEY*, const EC_GROUP*) = nullptr;
        int (*setPrivate)(EC_KEY*, const BIGNUM*) = nullptr;
        int (*setPublic)(EC_KEY*, const EC_POINT*) = nullptr;
        EC_KEY_METHOD_get_init(ecDefault, &init, &g_defaultEcFinish, &copy, &setGroup, &setPrivate, &setPublic);
        EC_KEY_METHOD_set_init(g_ecMethod, init, EcFinish, copy, setGroup, setPrivate, setPublic);
    }

    // The RSA public-key method: OpenSSL's, with a sign that passes a
    // DigestInfo down (PSS cannot be padded here and signed raw by NCrypt).
    const EVP_PKEY_METHOD* pkeyDefault = EVP_PKEY_meth_find(EVP_PKEY_RSA);
    // With AUTOARGLEN, OpenSSL answers size queries and checks the output buffer's length before
    // calling the sign function.
    g_pkeyRsaMethod = pkeyDefault ? EVP_PKEY_meth_new(EVP_PKEY_RSA, EVP_PKEY_FLAG_AUTOARGLEN) : nullptr;
    if (g_pkeyRsaMethod) {
        // Copies all of OpenSSL's RSA operations, then replaces only sign, keeping OpenSSL's sign
        // init.
        EVP_PKEY_meth_copy(g_pkeyRsaMethod, pkeyDefault);
        int (*signInit)(EVP_PKEY_CTX*) = nullptr;
        int (*sign)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t) = nullptr;
        EVP_PKEY_meth_get_sign(pkeyDefault, &signInit, &sign);
        EVP_PKEY_meth_set_sign(g_pkeyRsaMethod, signInit, PkeyRsaSign);
    }
    if (rsaOk && g_ecMethod && g_pkeyRsaMethod)
        return true;
    EVP_PKEY_meth_free(g_pkeyRsaMethod);
    g_pkeyRsaMethod = nullptr;
    FreeMethods();
    return false;
}

void FreeMethods()
{
    // The public-key method is freed by OpenSSL itself, through the
    // selector, before the engine's destroy step runs.
    g_pkeyRsaMethod = nullptr;
    // The pointers are reset after freeing so MakeMethods can rebuild them and RsaMethod and
    // EcMethod return null meanwhile.
    RSA_meth_free(g_rsaMethod);
    g_rsaMethod = nullptr;
    if (g_ecMethod)  // unlike the other two, it does not take null
        EC_KEY_METHOD_free(g_ecMethod);
    g_ecMethod = nullptr;
}

RSA_METHOD* RsaMethod()
{
    return g_rsaMethod;
}

EC_KEY_METHOD* EcMethod()
{
    return g_ecMethod;
}

// Engine selector: with no method pointer OpenSSL asks for the list of key types, here RSA alone;
// otherwise it asks for one type's method, and any other type, or RSA before MakeMethods built it,
// gets null and 0.
int PkeyMeths(ENGINE*, EVP_PKEY_METHOD** method, const int** ids, int id)
{
    if (!method) {
        *ids = kPkeyIds;
        return 1;
    }
    if (id == EVP_PKEY_RSA && g_pkeyRsaMethod) {
        *method = g_pkeyRsaMethod;
        return 1;
    }
    *method = nullptr;
    return 0;
}

}  // namespace JexCrypt2Lib::Engines::Cng
