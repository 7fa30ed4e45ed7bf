// The key-container core's operations over OpenSSL: key generation,
// signatures, RSA encryption, and CryptoAPI key blobs, with the Windows byte
// orders where CryptoAPI has them.
#include "platform/win_keystore.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/internal/KeystoreFail.h"
#include "platform/win_error.h"

namespace win::keys {

using namespace win::internal;
using detail::Fail;

// --- OpenSSL operations -----------------------------------------------------

EvpPkeyPtr GenerateRsa(unsigned bits, unsigned long publicExponent)
{
    // The context and the exponent are made before the size is checked, so a failed allocation
    // reports NTE_NO_MEMORY even when the requested size is also out of range.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    BignumPtr e(BN_new());
    if (!ctx || !e || BN_set_word(e.get(), publicExponent) != 1) {
        Fail(NTE_NO_MEMORY);
        return nullptr;
    }
    EVP_PKEY* raw = nullptr;
    // Sizes outside 512..16384 bits and any refusal by OpenSSL's set-up or generation all come
    // back as NTE_BAD_FLAGS; the set1 call takes its own copy of the exponent, so the BignumPtr
    // still frees it here.
    if (bits < 512 || bits > 16384 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        Fail(NTE_BAD_FLAGS);
        return nullptr;
    }
    // The caller owns the new key.
    return EvpPkeyPtr(raw);
}

EvpPkeyPtr GenerateEc(const std::string& curve)
{
    // Only these three curve names are known, matched exactly and case-sensitively; any other text
    // maps to NID_undef and is refused as NTE_BAD_ALGID.
    int nid = curve == "P-256"   ? NID_X9_62_prime256v1
              : curve == "P-384" ? NID_secp384r1
              : curve == "P-521" ? NID_secp521r1
                                 : NID_undef;
    if (nid == NID_undef) {
        Fail(NTE_BAD_ALGID);
        return nullptr;
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY* raw = nullptr;
    // The curve is set as a parameter of the keygen context; every failure from here on,
    // allocation included, is reported as NTE_FAIL.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), nid) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        Fail(NTE_FAIL);
        return nullptr;
    }
    return EvpPkeyPtr(raw);
}

bool IsRsa(const EVP_PKEY* key)
{
    return EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
}

unsigned KeyBits(const EVP_PKEY* key)
{
    // EVP_PKEY_bits gives the modulus size for RSA and the group order size for EC, e.g. 1024 for
    // a 1024-bit RSA key and 521 for P-521.
    return static_cast<unsigned>(EVP_PKEY_bits(key));
}

// Maps a CryptoAPI hash id to its OpenSSL digest; the first case maps the id 0x8002 to MD4, and
// every id without a case gives nullptr.
const EVP_MD* DigestForAlgId(ALG_ID alg)
{
    switch (alg) {
    case 0x8002:
        return EVP_md4();
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return EVP_sha256();
    case CALG_SHA_384:
        return EVP_sha384();
    case CALG_SHA_512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

namespace {

// Builds a sign or verify context with PKCS#1 v1.5 or PSS padding; when md is nullptr no digest is
// set, so the input is padded as given, without a DigestInfo. Any failure returns nullptr with no
// error code set, so the callers set their own.
EvpPkeyCtxPtr RsaCtx(EVP_PKEY* key, const EVP_MD* md, bool pss, bool sign)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return nullptr;
    // Padding, digest and salt handed over as parameters of the set-up: the
    // one-value setters translate each into parameters again, looking the
    // key type up by name every time.
    int padding = pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
    // OpenSSL 3 would take "auto" otherwise; the callers expect salt = hash length.
    int saltLength = RSA_PSS_SALTLEN_DIGEST;
    // Sized for the most this function writes: padding, digest, salt length and the terminator.
    OSSL_PARAM params[4];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_PAD_MODE, &padding);
    if (md)
        *p++ =
            OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
    if (pss)
        *p++ = OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, &saltLength);
    *p = OSSL_PARAM_construct_end();
    if ((sign ? EVP_PKEY_sign_init_ex(ctx.get(), params) : EVP_PKEY_verify_init_ex(ctx.get(), params)) != 1)
        return nullptr;
    // A context served by an engine (one another library made the default
    // for RSA keys) drops the set-up's parameters without a word: it gets
    // them one by one, or a signature would lose its DigestInfo.
    if (!EVP_PKEY_CTX_get0_provider(ctx.get()) &&
        (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
         (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) ||
         (pss && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength) != 1)))
        return nullptr;
    return ctx;
}

// Builds an encrypt or decrypt context: OAEP with oaepMd as both the OAEP hash and the MGF1 hash
// when it is given, PKCS#1 v1.5 padding when it is nullptr. Failures return nullptr without an
// error code.
EvpPkeyCtxPtr RsaCryptCtx(EVP_PKEY* key, const EVP_MD* oaepMd, bool encrypt)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return nullptr;
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
        return nullptr;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaepMd ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1)
        return nullptr;
    if (oaepMd &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaepMd) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaepMd) != 1))
        return nullptr;
    return ctx;
}

// Byte width of one ECDSA signature half, rounded up: P-256 gives 32, P-521 gives (521 + 7) / 8 =
// 66.
std::size_t EcByteSize(EVP_PKEY* key)
{
    return (static_cast<std::size_t>(EVP_PKEY_bits(key)) + 7) / 8;
}

}  // namespace

// Combines RsaSignContext and RsaSignWith; the error code is the one set by whichever step failed.
bool RsaSignDigest(EVP_PKEY* key, const EVP_MD* md, bool pss, const Bytes& digest, Bytes& signature)
{
    internal::EvpPkeyCtxPtr ctx = RsaSignContext(key, md, pss);
    return ctx && RsaSignWith(ctx.get(), digest, signature);
}

// A key that is not RSA is NTE_BAD_KEY; any failure while setting up the context is NTE_BAD_ALGID.
internal::EvpPkeyCtxPtr RsaSignContext(EVP_PKEY* key, const EVP_MD* md, bool pss)
{
    if (!IsRsa(key)) {
        Fail(NTE_BAD_KEY);
        return nullptr;
    }
    auto ctx = RsaCtx(key, md, pss, true);
    if (!ctx)
        Fail(NTE_BAD_ALGID);
    return ctx;
}

// Two-pass signing: the first call only reports the largest signature size, the second writes the
// signature, and the vector is then trimmed to the length actually written. The digest must
// already be a hash output, and the result is in OpenSSL's big-endian order.
bool RsaSignWith(EVP_PKEY_CTX* ctx, const Bytes& digest, Bytes& signature)
{
    std::size_t len = 0;
    if (EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) != 1)
        return Fail(NTE_BAD_HASH);
    signature.resize(len);
    if (EVP_PKEY_sign(ctx, signature.data(), &len, digest.data(), digest.size()) != 1)
        return Fail(NTE_BAD_HASH);
    signature.resize(len);
    return true;
}

// Both the digest and the signature are taken in OpenSSL's big-endian order; a wrong key type, a
// failed set-up and a signature that does not verify get NTE_BAD_KEY, NTE_BAD_ALGID and
// NTE_BAD_SIGNATURE in that order.
bool RsaVerifyDigest(EVP_PKEY* key, const EVP_MD* md, bool pss, const Bytes& digest, const Bytes& signature)
{
    if (!IsRsa(key))
        return Fail(NTE_BAD_KEY);
    auto ctx = RsaCtx(key, md, pss, false);
    if (!ctx)
        return Fail(NTE_BAD_ALGID);
    if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1)
        return Fail(NTE_BAD_SIGNATURE);
    return true;
}

// OpenSSL yields a DER SEQUENCE of r and s; it is parsed back and written as r then s, each
// left-padded to the curve's byte width, so a P-256 signature is always 64 bytes.
bool EcdsaSignDigest(EVP_PKEY* key, const Bytes& digest, Bytes& signature)
{
    if (EVP_PKEY_base_id(key) != EVP_PKEY_EC)
        return Fail(NTE_BAD_KEY);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        return Fail(NTE_FAIL);
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1)
        return Fail(NTE_FAIL);
    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig)
        return Fail(NTE_FAIL);
    std::size_t n = EcByteSize(key);
    signature.assign(2 * n, 0);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // BN_bn2binpad fails only when a number needs more than n bytes.
    if (BN_bn2binpad(r, signature.data(), static_cast<int>(n)) < 0 ||
        BN_bn2binpad(s, signature.data() + n, static_cast<int>(n)) < 0)
        return Fail(NTE_FAIL);
    return true;
}

// Takes the fixed-width r-then-s form that EcdsaSignDigest writes and rebuilds the DER encoding
// OpenSSL verifies; any other length, such as anything but 96 bytes on P-384, is refused before
// parsing.
bool EcdsaVerifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& signature)
{
    if (EVP_PKEY_base_id(key) != EVP_PKEY_EC)
        return Fail(NTE_BAD_KEY);
    std::size_t n = EcByteSize(key);
    if (signature.size() != 2 * n)
        return Fail(NTE_BAD_SIGNATURE);
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(n), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + n, static_cast<int>(n), nullptr);
    // ECDSA_SIG_set0 takes r and s only when it succeeds, so they are freed here on failure;
    // BN_free accepts nullptr.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return Fail(NTE_NO_MEMORY);
    }
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0)
        return Fail(NTE_FAIL);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derLen), digest.data(), digest.size()) == 1;
    // The DER buffer comes from i2d_ECDSA_SIG and is released whether or not verification passed.
    OPENSSL_free(der);
    return ok ? true : Fail(NTE_BAD_SIGNATURE);
}

// Largest plaintext for one RSA block: modulus bytes minus 11 for PKCS#1 v1.5, or minus 2 * hash
// size + 2 for OAEP, so a 1024-bit key with SHA-1 OAEP gives 128 - 42 = 86. When the overhead does
// not fit in the modulus the result is 0.
std::size_t RsaMaxPlain(EVP_PKEY* key, const EVP_MD* oaepMd)
{
    std::size_t k = static_cast<std::size_t>(EVP_PKEY_size(key));
    std::size_t overhead = oaepMd ? 2 * static_cast<std::size_t>(EVP_MD_size(oaepMd)) + 2 : 11;
    return k > overhead ? k - overhead : 0;
}

bool RsaEncrypt(EVP_PKEY* key, const EVP_MD* oaepMd, const Bytes& plain, Bytes& cipher)
{
    if (!IsRsa(key))
        return Fail(NTE_BAD_KEY);
    // Checked up front, so an oversized input is NTE_BAD_LEN and not an OpenSSL failure.
    if (plain.size() > RsaMaxPlain(key, oaepMd))
        return Fail(NTE_BAD_LEN);
    auto ctx = RsaCryptCtx(key, oaepMd, true);
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1)
        return Fail(NTE_FAIL);
    cipher.resize(len);
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &len, plain.data(), plain.size()) != 1)
        return Fail(NTE_FAIL);
    cipher.resize(len);
    return true;
}

bool RsaDecrypt(EVP_PKEY* key, const EVP_MD* oaepMd, const Bytes& cipher, Bytes& plain)
{
    if (!IsRsa(key))
        return Fail(NTE_BAD_KEY);
    // The cipher text must be exactly the modulus size, e.g. 128 bytes for a 1024-bit key; every
    // later failure, padding errors included, is the same NTE_BAD_DATA.
    if (cipher.size() != static_cast<std::size_t>(EVP_PKEY_size(key)))
        return Fail(NTE_BAD_DATA);
    auto ctx = RsaCryptCtx(key, oaepMd, false);
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt(ctx.get(), nullptr, &len, cipher.data(), cipher.size()) != 1)
        return Fail(NTE_BAD_DATA);
    plain.resize(len);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, cipher.data(), cipher.size()) != 1)
        return Fail(NTE_BAD_DATA);
    plain.resize(len);
    return true;
}

// --- Blobs ------------------------------------------------------------------

namespace {

// Blob type bytes at offset 0 of a key blob, public and private.
constexpr BYTE kPublicKeyBlob = 6;
constexpr BYTE kPrivateKeyBlob = 7;
// Magic DWORDs at offset 8 that tell a public blob from a private one; ImportRsaBlob demands the
// one that matches the type byte.
constexpr DWORD kMagicRsa1 = 0x31415352;
constexpr DWORD kMagicRsa2 = 0x32415352;

// Appends v in little-endian order, e.g. 1024 becomes 00 04 00 00.
void PutDword(Bytes& b, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Reads a little-endian DWORD at offset at with no bounds check; callers must first make sure the
// blob holds at + 4 bytes.
DWORD GetDword(const Bytes& b, std::size_t at)
{
    return static_cast<DWORD>(b[at]) | static_cast<DWORD>(b[at + 1]) << 8 | static_cast<DWORD>(b[at + 2]) << 16 |
           static_cast<DWORD>(b[at + 3]) << 24;
}

// A number little-endian in exactly `size` bytes.
bool PutLe(Bytes& b, const BIGNUM* n, std::size_t size)
{
    // Appends the number padded with zeros at its high end; the result is false if it needs more
    // than size bytes.
    std::size_t at = b.size();
    b.resize(at + size);
    return BN_bn2lebinpad(n, b.data() + at, static_cast<int>(size)) == static_cast<int>(size);
}

// Reads size little-endian bytes from offset at into a new BIGNUM owned by the caller; the range
// is not checked here.
BIGNUM* GetLe(const Bytes& b, std::size_t at, std::size_t size)
{
    return BN_lebin2bn(b.data() + at, static_cast<int>(size), nullptr);
}

}  // namespace

// Writes a CryptoAPI RSA blob: a 20-byte header of type, version 2, two zero bytes, alg, magic,
// bit length and public exponent, then the modulus and, for a private blob, p, q, dp, dq and qi in
// half-width fields and d in a full-width one, all little-endian.
bool ExportRsaBlob(EVP_PKEY* key, bool privatePart, ALG_ID alg, Bytes& blob)
{
    if (!IsRsa(key))
        return Fail(NTE_BAD_KEY);
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    const BIGNUM *dp = nullptr, *dq = nullptr, *qi = nullptr;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &qi);
    // The header holds the public exponent in one DWORD, so a larger exponent cannot be written.
    if (BN_num_bits(e) > 32)
        return Fail(NTE_BAD_KEY);
    DWORD bitlen = static_cast<DWORD>(BN_num_bits(n));
    // Rounds up to a multiple of 16 so the half-width fields are whole bytes: a 1020-bit modulus
    // is written as 1024 bits, with 128-byte full fields and 64-byte half fields.
    bitlen = (bitlen + 15) / 16 * 16;
    blob.clear();
    blob.push_back(privatePart ? kPrivateKeyBlob : kPublicKeyBlob);
    blob.push_back(2);
    blob.push_back(0);
    blob.push_back(0);
    PutDword(blob, alg);
    PutDword(blob, privatePart ? kMagicRsa2 : kMagicRsa1);
    PutDword(blob, bitlen);
    PutDword(blob, static_cast<DWORD>(BN_get_word(e)));
    // A 1024-bit private blob comes to 20 + 128 + 5 * 64 + 128 = 596 bytes, a public one to 148.
    bool ok = PutLe(blob, n, bitlen / 8);
    if (privatePart) {
        if (!d || !p || !q || !dp || !dq || !qi)
            return Fail(NTE_BAD_KEY);
        ok = ok && PutLe(blob, p, bitlen / 16) && PutLe(blob, q, bitlen / 16) && PutLe(blob, dp, bitlen / 16) &&
             PutLe(blob, dq, bitlen / 16) && PutLe(blob, qi, bitlen / 16) && PutLe(blob, d, bitlen / 8);
    }
    if (!ok) {
        // Private numbers may already be in the blob, so it is wiped before it is emptied.
        if (!blob.empty())
            OPENSSL_cleanse(blob.data(), blob.size());
        blob.clear();
        return Fail(NTE_FAIL);
    }
    return true;
}

// Parses a blob laid out the way ExportRsaBlob writes it into a new key; alg and privatePart are
// optional outputs, filled only on success.
EvpPkeyPtr ImportRsaBlob(const Bytes& blob, ALG_ID* alg, bool* privatePart)
{
    // The whole 20-byte header must be there before any DWORD is read; byte 1 is the blob version.
    if (blob.size() < 20 || blob[1] != 2) {
        Fail(NTE_BAD_DATA);
        return nullptr;
    }
    bool priv = blob[0] == kPrivateKeyBlob;
    if (!priv && blob[0] != kPublicKeyBlob) {
        Fail(NTE_BAD_TYPE);
        return nullptr;
    }
    DWORD magic = GetDword(blob, 8);
    DWORD bitlen = GetDword(blob, 12);
    DWORD pubexp = GetDword(blob, 16);
    std::size_t half = bitlen / 16, full = bitlen / 8;
    // Total size the header's bit length implies, e.g. 596 bytes for a 1024-bit private blob and
    // 148 for a public one; extra trailing bytes are accepted.
    std::size_t need = 20 + full + (priv ? 5 * half + full : 0);
    // Bounding the bit length to 256..16384 also keeps the size arithmetic and the int casts in
    // GetLe small.
    if (magic != (priv ? kMagicRsa2 : kMagicRsa1) || bitlen < 256 || bitlen > 16384 || bitlen % 16 ||
        blob.size() < need) {
        Fail(NTE_BAD_DATA);
        return nullptr;
    }
    RsaPtr rsa(RSA_new());
    BignumPtr e(BN_new());
    BignumPtr n(GetLe(blob, 20, full));
    if (!rsa || !e || !n || BN_set_word(e.get(), pubexp) != 1) {
        Fail(NTE_NO_MEMORY);
        return nullptr;
    }
    // These stay empty for a public blob, so RSA_set0_key below gets a null private exponent.
    BignumPtr d, p, q, dp, dq, qi;
    if (priv) {
        std::size_t at = 20 + full;
        p.reset(GetLe(blob, at, half));
        // Each field starts where the previous one ended: p at 20 + full, then q, dp, dq and qi
        // one half apart, and d after qi.
        q.reset(GetLe(blob, at += half, half));
        dp.reset(GetLe(blob, at += half, half));
        dq.reset(GetLe(blob, at += half, half));
        qi.reset(GetLe(blob, at += half, half));
        d.reset(GetLe(blob, at += half, full));
        if (!p || !q || !dp || !dq || !qi || !d) {
            Fail(NTE_NO_MEMORY);
            return nullptr;
        }
    }
    // RSA_set0_key takes ownership only on success, so the smart pointers release their numbers
    // after the call; on failure they still free them.
    if (RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1) {
        Fail(NTE_BAD_DATA);
        return nullptr;
    }
    n.release();
    e.release();
    d.release();
    if (priv) {
        if (RSA_set0_factors(rsa.get(), p.get(), q.get()) != 1) {
            Fail(NTE_BAD_DATA);
            return nullptr;
        }
        p.release();
        q.release();
        if (RSA_set0_crt_params(rsa.get(), dp.get(), dq.get(), qi.get()) != 1) {
            Fail(NTE_BAD_DATA);
            return nullptr;
        }
        dp.release();
        dq.release();
        qi.release();
        // A blob whose numbers do not form a key is refused here, not at first use.
        if (RSA_check_key(rsa.get()) != 1) {
            Fail(NTE_BAD_DATA);
            return nullptr;
        }
    }
    EvpPkeyPtr key(EVP_PKEY_new());
    // EVP_PKEY_assign_RSA takes the RSA object only when it succeeds, so rsa is released
    // afterwards.
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) {
        Fail(NTE_NO_MEMORY);
        return nullptr;
    }
    rsa.release();
    if (alg)
        *alg = GetDword(blob, 4);
    if (privatePart)
        *privatePart = priv;
    return key;
}

// Rebuilds a public key from the DER SubjectPublicKeyInfo kept in the key metadata; empty or
// unparsable bytes give nullptr with NTE_BAD_KEY.
EvpPkeyPtr PublicKeyFromMeta(const KeyMeta& meta)
{
    const unsigned char* p = meta.publicKey.data();
    EvpPkeyPtr key(meta.publicKey.empty() ? nullptr
                                          : d2i_PUBKEY(nullptr, &p, static_cast<long>(meta.publicKey.size())));
    if (!key)
        Fail(NTE_BAD_KEY);
    return key;
}

// Two-pass DER encoding of the key's SubjectPublicKeyInfo: the first call sizes the buffer, the
// second fills it and advances p.
bool PublicKeyDer(EVP_PKEY* key, Bytes& der)
{
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0)
        return Fail(NTE_BAD_KEY);
    der.resize(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    return true;
}

}  // namespace win::keys
