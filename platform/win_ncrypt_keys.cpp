// The CNG keys: making, opening, exporting and deleting them, and what they
// do (sign, verify, encrypt, decrypt) with CNG's paddings and blob layouts.
#include "platform/win_ncrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/Owners.h"
#include "platform/internal/ncrypt_shared.h"
#include "platform/internal/storecard.h"
#include "platform/win_advapi32.h"
#include "platform/win_bcrypt.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win {

using namespace ncrypt;

namespace {

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, internal::Free<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, internal::Free<OSSL_PARAM_free>>;

// --- Numbers and blobs ------------------------------------------------------

bool BnParam(EVP_PKEY* key, const char* name, internal::BignumPtr& out)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return false;
    out.reset(bn);
    return true;
}

void PutBe(Bytes& blob, const BIGNUM* bn, std::size_t size)
{
    // Appends exactly size bytes, big-endian and zero-padded on the left, so each number fills the
    // fixed width the blob header announces; 65537 with size 3 becomes 01 00 01.
    std::size_t at = blob.size();
    blob.resize(at + size);
    BN_bn2binpad(bn, blob.data() + at, static_cast<int>(size));
}

// Writes v least significant byte first, the order of CNG's header words; 2048 becomes 00 08 00
// 00.
void PutLe32(Bytes& blob, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        blob.push_back(static_cast<BYTE>(v >> (8 * i)));
}

DWORD GetLe32(const Bytes& b, std::size_t at)
{
    // Reads the four bytes starting at at as a little-endian word; the caller must already have
    // checked that at + 4 lies within b.
    return static_cast<DWORD>(b[at]) | static_cast<DWORD>(b[at + 1]) << 8 | static_cast<DWORD>(b[at + 2]) << 16 |
           static_cast<DWORD>(b[at + 3]) << 24;
}

std::size_t BnBytes(const BIGNUM* bn)
{
    // Minimal length without leading zeros: 3 for 65537, 256 for a 2048-bit modulus.
    return static_cast<std::size_t>(BN_num_bytes(bn));
}

bool ExportRsa(EVP_PKEY* key, bool priv, Bytes& blob)
{
    // Builds a CNG RSA blob: six little-endian header words (magic, bit length, then the lengths
    // of e, n, p and q), followed by the numbers in big-endian form. A public blob stops after e
    // and n and writes 0 for cbP and cbQ.
    internal::BignumPtr n, e, d, p, q, dp, dq, qi;
    if (!BnParam(key, OSSL_PKEY_PARAM_RSA_N, n) || !BnParam(key, OSSL_PKEY_PARAM_RSA_E, e))
        return false;
    // The CRT parts are fetched only for a private blob. A key that lacks them fails here rather
    // than producing a short blob.
    if (priv &&
        (!BnParam(key, OSSL_PKEY_PARAM_RSA_D, d) || !BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
         !BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, q) || !BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) ||
         !BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) || !BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi)))
        return false;
    std::size_t cbN = BnBytes(n.get()), cbE = BnBytes(e.get());
    std::size_t cbP = priv ? BnBytes(p.get()) : 0, cbQ = priv ? BnBytes(q.get()) : 0;
    blob.clear();
    PutLe32(blob, priv ? BCRYPT_RSAFULLPRIVATE_MAGIC : BCRYPT_RSAPUBLIC_MAGIC);
    // The bit length of n itself, so a 2048-bit modulus gives 2048 here and 256 in cbN.
    PutLe32(blob, static_cast<DWORD>(BN_num_bits(n.get())));
    PutLe32(blob, static_cast<DWORD>(cbE));
    PutLe32(blob, static_cast<DWORD>(cbN));
    PutLe32(blob, static_cast<DWORD>(cbP));
    PutLe32(blob, static_cast<DWORD>(cbQ));
    PutBe(blob, e.get(), cbE);
    PutBe(blob, n.get(), cbN);
    // For a 2048-bit key with e = 65537 and 128-byte primes, the private blob is 24 + 3 + 256 + 5
    // * 128 + 256 = 1179 bytes, which is exactly the length ImportRsaFull demands.
    if (priv) {
        // Every field at its declared length: dp and qinv as p, dq as q, d as n.
        PutBe(blob, p.get(), cbP);
        PutBe(blob, q.get(), cbQ);
        PutBe(blob, dp.get(), cbP);
        PutBe(blob, dq.get(), cbQ);
        PutBe(blob, qi.get(), cbP);
        PutBe(blob, d.get(), cbN);
    }
    return true;
}

bool ExportEc(EVP_PKEY* key, const AlgInfo& alg, bool priv, Bytes& blob)
{
    // Builds a CNG ECC blob: magic and coordinate size as little-endian words, then X, Y and, for
    // a private blob, d, each padded to curveBytes. With 32-byte coordinates that is 8 + 64 = 72
    // bytes public and 104 bytes private.
    internal::BignumPtr x, y, d;
    if (!BnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, x) || !BnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, y))
        return false;
    if (priv && !BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, d))
        return false;
    blob.clear();
    PutLe32(blob, priv ? alg.privateMagic : alg.publicMagic);
    PutLe32(blob, alg.curveBytes);
    PutBe(blob, x.get(), alg.curveBytes);
    PutBe(blob, y.get(), alg.curveBytes);
    if (priv)
        PutBe(blob, d.get(), alg.curveBytes);
    return true;
}

// A key made from parameters must hold together (p * q = n, d fits e, the
// point on the curve and matching d), or a shifted blob would be stored as a
// different key.
EvpPkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* bld)
{
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    // EVP_PKEY_KEYPAIR asks for both halves, so missing public or private parameters fail the
    // import here.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    EvpPkeyPtr key(raw);
    // EVP_PKEY_check tests the whole pair, not just the public part. A key that fails it is
    // dropped, and MakeKey then reports bad data.
    internal::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1)
        return nullptr;
    return key;
}

BIGNUM* Be(const Bytes& b, std::size_t at, std::size_t size)
{
    // Turns size big-endian bytes at offset at into a new BIGNUM owned by the caller, or null if
    // allocation fails; bounds are the caller's to check.
    return BN_bin2bn(b.data() + at, static_cast<int>(size), nullptr);
}

EvpPkeyPtr ImportRsaFull(const Bytes& blob)
{
    // Only the full private layout is accepted; a public blob or any other layout is refused by
    // its magic.
    if (blob.size() < sizeof(BCRYPT_RSAKEY_BLOB) || GetLe32(blob, 0) != BCRYPT_RSAFULLPRIVATE_MAGIC)
        return nullptr;
    // The five lengths follow the magic at offsets 4 to 20, in the header order ExportRsa writes.
    std::size_t bits = GetLe32(blob, 4), cbE = GetLe32(blob, 8), cbN = GetLe32(blob, 12), cbP = GetLe32(blob, 16),
                cbQ = GetLe32(blob, 20);
    // Each announced length is checked against the blob before a byte is read.
    if (cbE == 0 || cbE > 8 || cbN == 0 || cbN > 2048 || cbP == 0 || cbP > cbN || cbQ == 0 || cbQ > cbN ||
        (bits + 7) / 8 != cbN)
        return nullptr;
    // The size must match exactly, so trailing or missing bytes are refused. The 2048-bit example
    // gives 24 + 3 + 2 * 256 + 3 * 128 + 2 * 128 = 1179. The bit check above admits 2047 bits with
    // cbN 256, since (2047 + 7) / 8 = 256, but refuses 2049 bits, since (2049 + 7) / 8 = 257.
    std::size_t expected = sizeof(BCRYPT_RSAKEY_BLOB) + cbE + 2 * cbN + 3 * cbP + 2 * cbQ;
    if (blob.size() != expected)
        return nullptr;
    std::size_t at = sizeof(BCRYPT_RSAKEY_BLOB);
    // next reads the fields in blob order and advances at. The order e, n, p, q, dp, dq, qi, d
    // must mirror ExportRsa, with dp and qi as wide as p, dq as wide as q and d as wide as n.
    auto next = [&](std::size_t size) {
        BIGNUM* bn = Be(blob, at, size);
        at += size;
        return internal::BignumPtr(bn);
    };
    auto e = next(cbE), n = next(cbN), p = next(cbP), q = next(cbQ), dp = next(cbP), dq = next(cbQ), qi = next(cbP),
         d = next(cbN);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // A null BIGNUM from a failed allocation, or any failed push, ends the import before a key is
    // built.
    if (!bld || !e || !n || !p || !q || !dp || !dq || !qi || !d ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()))
        return nullptr;
    // FromParams also runs the pair check, so numbers that do not form one RSA key are refused.
    return FromParams("RSA", bld.get());
}

const char* GroupName(const AlgInfo& a)
{
    std::string_view c = a.curve;
    // Maps the CNG curve name to OpenSSL's group name; any curve other than P-256 and P-384 is
    // taken as secp521r1.
    return c == "P-256" ? "prime256v1" : c == "P-384" ? "secp384r1" : "secp521r1";
}

EvpPkeyPtr ImportEcPrivate(const Bytes& blob, const AlgInfo& alg)
{
    // The blob must carry this algorithm's private magic, its coordinate size in the second word,
    // and exactly 8 + 3 * curveBytes bytes, for example 104 bytes for a 32-byte curve.
    if (blob.size() < sizeof(BCRYPT_ECCKEY_BLOB) || GetLe32(blob, 0) != alg.privateMagic ||
        GetLe32(blob, 4) != alg.curveBytes || blob.size() != sizeof(BCRYPT_ECCKEY_BLOB) + 3 * alg.curveBytes)
        return nullptr;
    std::size_t n = alg.curveBytes, at = sizeof(BCRYPT_ECCKEY_BLOB);
    // X and Y are joined behind 0x04, the uncompressed SEC1 point form, giving 65 bytes for a
    // 32-byte curve.
    Bytes point{0x04};
    point.insert(point.end(), blob.begin() + at, blob.begin() + at + 2 * n);
    // d follows X and Y in the blob.
    internal::BignumPtr d(Be(blob, at + 2 * n, n));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !d || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, GroupName(alg), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        return nullptr;
    // The pair check ties the point to d, so a blob whose point does not belong to its d is
    // refused.
    return FromParams("EC", bld.get());
}

// --- RSA operations with CNG's paddings ---------------------------------------

std::size_t SignatureSize(KeyObj& k)
{
    EVP_PKEY* pub = PublicOf(k);
    if (!pub)
        return 0;
    // A result of 0 means no public key was available, and callers turn that into LastStatus. An
    // RSA signature is the modulus length (256 bytes for 2048 bits); an ECDSA signature is r and s
    // side by side (64 bytes for a 32-byte curve).
    return IsRsaAlg(*k.alg) ? static_cast<std::size_t>(EVP_PKEY_size(pub)) : 2 * k.alg->curveBytes;
}

// ECDSA over the key's own EC_KEY, r and s as CNG writes them (big-endian,
// each padded to the curve's size). A signing context per call would cost a
// key-manager look-up, and its DER signature an encoding and a decoding.
bool EcdsaSign(KeyObj& k, const Bytes& digest, Bytes& sig)
{
    EC_KEY* ec = nullptr;
    {
        // The mutex guards only the lazy creation of the cached EC_KEY, so concurrent first signs
        // on one handle create it once. EVP_PKEY_get1_EC_KEY returns a counted reference that
        // ecSigner then holds. A non-EC key leaves it null, and signing fails.
        std::lock_guard<std::mutex> lock(k.signerMutex);
        if (!k.ecSigner && EVP_PKEY_base_id(k.key.get()) == EVP_PKEY_EC)
            k.ecSigner.reset(EVP_PKEY_get1_EC_KEY(k.key.get()));
        ec = k.ecSigner.get();
    }
    if (!ec)
        return false;
    // Signing runs outside the lock on the digest exactly as given; its length is not tied to any
    // hash here.
    internal::EcdsaSigPtr rs(ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), ec));
    if (!rs)
        return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(rs.get(), &r, &s);
    const int n = static_cast<int>(k.alg->curveBytes);
    // Each half is left-padded to n bytes, so an r with only 31 significant bytes on a 32-byte
    // curve still fills bytes 0 to 31. BN_bn2binpad returns n only when the value fits.
    sig.assign(2 * static_cast<std::size_t>(n), 0);
    return BN_bn2binpad(r, sig.data(), n) == n && BN_bn2binpad(s, sig.data() + n, n) == n;
}

// The padding, digest and PSS parameters of a signing or verifying context.
bool SetRsaSignatureParams(EVP_PKEY_CTX* ctx, const EVP_MD* md, bool pss, int salt)
{
    // The padding is PKCS#1 v1.5 unless PSS is asked for. When md is null no digest is set, and
    // OpenSSL then pads the given bytes under PKCS#1 without a DigestInfo prefix.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1)
        return false;
    if (md && EVP_PKEY_CTX_set_signature_md(ctx, md) != 1)
        return false;
    // For PSS the MGF1 digest is the message digest, and the salt length is passed on in bytes as
    // given.
    return !pss || (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1);
}

bool RsaSign(EVP_PKEY* key, const EVP_MD* md, bool pss, int salt, const Bytes& digest, Bytes& sig)
{
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !SetRsaSignatureParams(ctx.get(), md, pss, salt))
        return false;
    // The first call with a null buffer only sizes the output; the second signs, and sig is
    // trimmed to the length actually written.
    std::size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        return false;
    sig.resize(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
        return false;
    sig.resize(len);
    return true;
}

bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, bool pss, int salt, const Bytes& digest, const Bytes& sig)
{
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || !SetRsaSignatureParams(ctx.get(), md, pss, salt))
        return false;
    // Setup failures and bad signatures both yield false; the caller does not tell them apart.
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// Padding chosen from the CNG flags: an OpenSSL padding mode, the OAEP digest (null for the other
// modes) and an optional OAEP label.
struct RsaPadding {
    int mode = 0;
    const EVP_MD* md = nullptr;
    Bytes label;
};

SECURITY_STATUS CryptPadding(const void* info, DWORD flags, RsaPadding& pad)
{
    // Exactly one padding flag must be set. No flag, or two together such as PKCS1 with OAEP,
    // matches no branch and is an invalid parameter.
    DWORD kind = flags & (NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG);
    if (kind == NCRYPT_NO_PADDING_FLAG) {
        pad.mode = RSA_NO_PADDING;
    } else if (kind == NCRYPT_PAD_PKCS1_FLAG) {
        pad.mode = RSA_PKCS1_PADDING;
    } else if (kind == NCRYPT_PAD_OAEP_FLAG) {
        auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(info);
        // OAEP needs its info structure and a digest name that DigestForName knows. RsaCrypt later
        // uses the same digest for MGF1.
        if (!oaep || !(pad.md = DigestForName(oaep->pszAlgId)))
            return Status(NTE_INVALID_PARAMETER);
        pad.mode = RSA_PKCS1_OAEP_PADDING;
        // The label is copied, so pad does not depend on the caller's buffer. A null or
        // zero-length label leaves it empty, and RsaCrypt then sets none.
        if (oaep->pbLabel && oaep->cbLabel)
            pad.label.assign(oaep->pbLabel, oaep->pbLabel + oaep->cbLabel);
    } else {
        return Status(NTE_INVALID_PARAMETER);
    }
    return 0;
}

bool RsaCrypt(EVP_PKEY* key, const RsaPadding& pad, bool encrypt, const Bytes& in, Bytes& out)
{
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad.mode) != 1)
        return false;
    // OAEP uses one digest for both the label hash and MGF1.
    if (pad.md &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), pad.md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), pad.md) != 1))
        return false;
    if (!pad.label.empty()) {
        // set0 takes ownership of the label only when it succeeds, so OpenSSL gets its own copy,
        // and the copy is freed here only on failure.
        auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(pad.label.data(), pad.label.size()));
        if (!copy || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(pad.label.size())) != 1) {
            OPENSSL_free(copy);
            return false;
        }
    }
    std::size_t len = 0;
    // Same two-call sizing as RsaSign: query the length, run the operation, then trim to what was
    // written.
    auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (op(ctx.get(), nullptr, &len, in.data(), in.size()) != 1)
        return false;
    out.resize(len);
    if (op(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
        return false;
    out.resize(len);
    return true;
}

// --- Finalisation -------------------------------------------------------------

EvpPkeyPtr MakeKey(KeyObj& k, SECURITY_STATUS& status)
{
    status = 0;
    EvpPkeyPtr key;
    // A non-empty blob means an imported key. It is decoded by algorithm, as a full private RSA
    // blob or an ECC private blob, and anything that fails to decode or check is bad data.
    if (!k.blob.empty()) {
        key = IsRsaAlg(*k.alg) ? ImportRsaFull(k.blob) : ImportEcPrivate(k.blob, *k.alg);
        if (!key)
            status = Status(NTE_BAD_DATA);
        return key;
    }
    if (IsRsaAlg(*k.alg)) {
        // RSA defaults to 2048 bits when no length was set. A card allows 1024 to 4096 bits, other
        // providers 512 to 16384, and the length must be a multiple of 8. So 3000 passes, while
        // 2047 fails, as does 8192 on a card.
        DWORD bits = k.length ? k.length : 2048;
        DWORD minBits = k.prov.cardBacked ? 1024 : 512, maxBits = k.prov.cardBacked ? 4096 : 16384;
        if (bits < minBits || bits > maxBits || bits % 8) {
            status = Status(NTE_INVALID_PARAMETER);
            return nullptr;
        }
        key = keys::GenerateRsa(bits);
    } else {
        // EC keys take their size from the curve; the length property is not consulted.
        key = keys::GenerateEc(k.alg->curve);
    }
    if (!key)
        status = LastStatus();
    return key;
}

}  // namespace

// --- Keys -------------------------------------------------------------------------

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags)
try {
    // The function-try-block turns any exception into a status through CngFailure, so none leaves
    // through the C interface; every exported function here does the same.
    const guard::InLayer inLayer;
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    std::wstring name = pszKeyName ? pszKeyName : L"";
    // The call is recorded as soon as the provider is found, before the other arguments are
    // checked, so refused calls still appear in the test hooks.
    testhooks::Record("NCryptCreatePersistedKey", p->prov.name, name, dwFlags, dwLegacyKeySpec,
                      pszAlgId ? pszAlgId : L"");
    // *phKey is zeroed before any later check, so on every later failure the caller holds 0 rather
    // than a stale value.
    if (!phKey)
        return Status(NTE_INVALID_PARAMETER);
    *phKey = 0;
    if (dwFlags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    // A test hook may inject a failure status here, after the flag check and before the algorithm
    // is looked up or the store is touched.
    if (DWORD fault = testhooks::TakeFault("NCryptCreatePersistedKey", p->prov.name))
        return Status(fault);
    const AlgInfo* alg = pszAlgId ? FindAlg(pszAlgId) : nullptr;
    if (!alg)
        return Status(NTE_NOT_SUPPORTED);
    // Key specs above 2 are accepted only by card-backed providers.
    if (dwLegacyKeySpec > 2 && !p->prov.cardBacked)
        return Status(NTE_INVALID_PARAMETER);
    auto k = std::make_shared<KeyObj>();
    // Resolve fills in the key's store, reader and container from the name. Nothing is written to
    // the store until NCryptFinalizeKey.
    if (SECURITY_STATUS s = Resolve(*p, name, k->store, k->reader, k->container))
        return s;
    // Without the overwrite flag a clash is refused now. On a card only a key in the same spec
    // counts; elsewhere, any spec SpecToOpen finds in the container counts.
    ContainerStore store(k->store);
    // The machine key set is the user's own here: one user, one store.
    if (!(dwFlags & NCRYPT_OVERWRITE_KEY_FLAG) && SpecToOpen(p->prov, store, k->container, dwLegacyKeySpec) &&
        (!p->prov.cardBacked || store.HasKey(k->container, dwLegacyKeySpec)))
        return Status(NTE_EXISTS);
    // The object so far only describes the key to be made, through its algorithm, spec and the
    // metadata that finalisation stores. needsPin is set only by card-backed providers whose keys
    // need a PIN.
    k->prov = p->prov;
    k->spec = dwLegacyKeySpec;
    k->alg = alg;
    // createFlags carries the overwrite flag to NCryptFinalizeKey, which repeats the clash check
    // under the store lock.
    k->createFlags = dwFlags;
    k->meta.spec = dwLegacyKeySpec;
    k->meta.algorithm = IsRsaAlg(*alg) ? "RSA" : "EC";
    k->meta.curve = alg->curve;
    k->meta.cngAlgorithm = WideToUtf8(alg->name);
    k->meta.needsPin = p->prov.cardBacked && p->prov.keysNeedPin;
    *phKey = AddObject(k);
    return 0;
} catch (...) {
    return guard::CngFailure("NCryptCreatePersistedKey");
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    std::wstring name = pszKeyName ? pszKeyName : L"";
    testhooks::Record("NCryptOpenKey", p->prov.name, name, dwFlags, dwLegacyKeySpec);
    if (!phKey)
        return Status(NTE_INVALID_PARAMETER);
    *phKey = 0;
    if (dwFlags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptOpenKey", p->prov.name))
        return Status(fault);
    auto k = std::make_shared<KeyObj>();
    // A name that resolves to a missing container, or to no usable spec, reports NTE_BAD_KEYSET.
    if (SECURITY_STATUS s = Resolve(*p, name, k->store, k->reader, k->container))
        return s;
    ContainerStore store(k->store);
    if (!store.Exists(k->container))
        return Status(NTE_BAD_KEYSET);
    auto spec = SpecToOpen(p->prov, store, k->container, dwLegacyKeySpec);
    if (!spec)
        return Status(NTE_BAD_KEYSET);
    // Only the metadata is read here. Signing, decryption and private export fetch the private key
    // later through LoadPrivate.
    if (!store.LoadMeta(k->container, *spec, k->meta))
        return LastStatus();
    // A silent open is refused at once when the key would need UI, rather than at first use.
    if ((dwFlags & NCRYPT_SILENT_FLAG) && NeedsUi(k->meta))
        return Status(NTE_SILENT_CONTEXT);
    k->alg = AlgOfMeta(k->meta);
    if (!k->alg)
        return Status(NTE_BAD_KEYSET);
    k->prov = p->prov;
    k->spec = *spec;
    // A key found in the store counts as finalised, so NCryptFinalizeKey on this handle returns
    // NTE_BAD_KEY_STATE.
    k->finalized = true;
    // The remembered silent flag is ORed into the flags of later LoadPrivate calls on this handle.
    k->openedSilent = dwFlags & NCRYPT_SILENT_FLAG;
    *phKey = AddObject(k);
    return 0;
} catch (...) {
    return guard::CngFailure("NCryptOpenKey");
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptFinalizeKey", k->prov.name, k->container, dwFlags, k->spec);
    // Finalisation happens once per handle, and handles from NCryptOpenKey start out finalised.
    if (k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    if (dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptFinalizeKey", k->prov.name))
        return Status(fault);
    // A silent finalisation is refused for any key whose protection is set.
    if ((dwFlags & NCRYPT_SILENT_FLAG) && k->meta.protection != keys::KEY_PROTECTION_NONE)
        return Status(NTE_SILENT_CONTEXT);
    // Without an explicit usage, RSA keys and keys of the ECDH group may do everything; other EC
    // keys may only sign.
    if (!k->usageSet)
        k->meta.cngUsage = IsRsaAlg(*k->alg) || std::wstring_view(k->alg->group) == L"ECDH" ? NCRYPT_ALLOW_ALL_USAGES
                                                                                            : NCRYPT_ALLOW_SIGNING_FLAG;
    DWORD u = k->meta.cngUsage;
    // The CNG usage is mirrored into the store's own sign and decrypt bits; other CNG usage bits
    // have no counterpart there.
    k->meta.usage = (MayUse(u, NCRYPT_ALLOW_SIGNING_FLAG) ? keys::KEY_USAGE_SIGN : 0) |
                    (MayUse(u, NCRYPT_ALLOW_DECRYPT_FLAG) ? keys::KEY_USAGE_DECRYPT : 0);
    // A card never lets a private key go.
    if (k->prov.cardBacked) {
        k->meta.exportable = false;
        k->meta.plaintextExport = false;
    }
    SECURITY_STATUS status = 0;
    // The key is made or imported before the store lock is taken, so RSA generation runs without
    // holding the lock.
    EvpPkeyPtr key = MakeKey(*k, status);
    if (!key)
        return status;
    ContainerStore store(k->store);
    ContainerStore::Lock lock(store);
    // The lock is held until return, so the existence test, any deletion and the write below all
    // see one state of the store.
    if (!lock.held())
        return LastStatus();
    bool existed = store.Exists(k->container);
    if (existed) {
        bool overwrite = k->createFlags & NCRYPT_OVERWRITE_KEY_FLAG;
        auto specs = store.KeySpecs(k->container);
        // On a card a clash means a key in the same spec; elsewhere, any key in the container.
        // With overwrite, the clashing keys are deleted: on a card only that spec, elsewhere every
        // spec.
        bool clash = k->prov.cardBacked ? store.HasKey(k->container, k->spec) : !specs.empty();
        if (clash && !overwrite)
            return Status(NTE_EXISTS);
        if (clash) {
            for (DWORD s : specs)
                if (!k->prov.cardBacked || s == k->spec)
                    store.DeleteKey(k->container, s);
        }
    } else {
        // A new container on a card must fit its capacity: with a capacity of 8 and 8 containers
        // present the call fails, while a capacity of 0 sets no limit.
        if (k->prov.cardBacked && k->prov.capacity && store.Count() >= k->prov.capacity)
            return Status(SCARD_E_WRITE_TOO_MANY);
        if (DWORD full = storecard::CheckNewContainer(k->store))
            return Status(full);
    }
    // Room and an e-sign slot on a store card; a key the card made gets its
    // origin proof. (A blob is an imported key.)
    if (DWORD status = storecard::AdmitNewKey(k->store, k->meta, key.get(), k->blob.empty(), false))
        return Status(status);
    // Before the key is stored: from then on nothing may fail.
    Bytes publicKey;
    if (!keys::PublicKeyDer(key.get(), publicKey))
        return LastStatus();
    // A new container appears with its key or not at all.
    if (!(existed ? store.StoreKey(k->container, k->meta, key.get())
                  : store.CreateWithKey(k->container, k->meta, key.get())))
        return LastStatus();
    // The handle changes only after a successful write: the public key DER goes into meta, the
    // imported blob is wiped and dropped, and the key is marked finalised. Any earlier failure
    // leaves the handle unfinalised, so finalisation can be tried again.
    k->meta.publicKey.swap(publicKey);
    OPENSSL_cleanse(k->blob.data(), k->blob.size());
    k->blob.clear();
    k->key = std::move(key);
    k->finalized = true;
    return 0;
} catch (...) {
    return guard::CngFailure("NCryptFinalizeKey");
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                const void* pParameterList, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    std::wstring type = pszBlobType ? pszBlobType : L"";
    testhooks::Record("NCryptExportKey", k->prov.name, k->container, dwFlags, 0, type);
    // Export under a wrapping key, and parameter lists, are not supported.
    if (hExportKey || pParameterList)
        return Status(NTE_NOT_SUPPORTED);
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    if (!k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    if (DWORD fault = testhooks::TakeFault("NCryptExportKey", k->prov.name))
        return Status(fault);
    bool rsa = IsRsaAlg(*k->alg);
    // Blob type names are compared without regard to case. The generic public type serves both RSA
    // and EC keys; the specific types serve only their own algorithm.
    bool isPublic = EqualsNoCase(type, BCRYPT_PUBLIC_KEY_BLOB) ||
                    EqualsNoCase(type, rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB);
    bool isPrivate = EqualsNoCase(type, rsa ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_ECCPRIVATE_BLOB);
    if (!isPublic && !isPrivate)
        return Status(NTE_BAD_TYPE);
    EVP_PKEY* source = nullptr;
    if (isPrivate) {
        // A plain-text private blob leaves the store only when the key's
        // export policy says so.
        if (!k->meta.plaintextExport)
            return Status(NTE_NOT_SUPPORTED);
        // The private key is loaded for the export, silently if the handle was opened silently.
        if (SECURITY_STATUS s = LoadPrivate(*k, dwFlags | (k->openedSilent ? NCRYPT_SILENT_FLAG : 0)))
            return s;
        source = k->key.get();
    } else if (!(source = PublicOf(*k))) {
        return LastStatus();
    }
    Bytes blob;
    // A failure to assemble the blob, such as a missing CRT parameter, gives NTE_FAIL.
    if (!(rsa ? ExportRsa(source, isPrivate, blob) : ExportEc(source, *k->alg, isPrivate, blob)))
        return Status(NTE_FAIL);
    SECURITY_STATUS s = Put(blob.data(), blob.size(), pbOutput, cbOutput, pcbResult);
    // The local blob is wiped after it is copied out, because a private blob holds d and the
    // primes.
    OPENSSL_cleanse(blob.data(), blob.size());
    return s;
} catch (...) {
    return guard::CngFailure("NCryptExportKey");
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue,
                               DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptSignHash", k->prov.name, k->container, dwFlags, cbHashValue);
    // A null or empty hash is refused, and pcbResult is required even for a size query.
    if (!pcbResult || !pbHashValue || cbHashValue == 0)
        return Status(NTE_INVALID_PARAMETER);
    if (dwFlags & ~(BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (!k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    // A key whose usage does not include signing gets NTE_PERM.
    if (!MayUse(UsageOfMeta(k->meta), NCRYPT_ALLOW_SIGNING_FLAG))
        return Status(NTE_PERM);
    if (DWORD fault = testhooks::TakeFault("NCryptSignHash", k->prov.name))
        return Status(fault);
    bool rsa = IsRsaAlg(*k->alg);
    // pad keeps only the padding bits. With both PKCS1 and PSS set it matches neither branch and
    // is an invalid parameter, as is an RSA call without padding info.
    DWORD pad = dwFlags & (BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS);
    const EVP_MD* md = nullptr;
    int salt = 0;
    if (rsa) {
        // PKCS#1 info may name no algorithm, in which case md stays null and the hash bytes are
        // padded and signed as given. A named but unknown algorithm is not supported.
        if (pad == BCRYPT_PAD_PKCS1 && pPaddingInfo) {
            const wchar_t* id = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo)->pszAlgId;
            if (id && !(md = DigestForName(id)))
                return Status(NTE_NOT_SUPPORTED);
        } else if (pad == BCRYPT_PAD_PSS && pPaddingInfo) {
            auto* info = static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo);
            // PSS always needs a known digest, and cbSalt is passed on as the salt length in
            // bytes.
            if (!(md = DigestForName(info->pszAlgId)))
                return Status(NTE_NOT_SUPPORTED);
            salt = static_cast<int>(info->cbSalt);
        } else {
            return Status(NTE_INVALID_PARAMETER);
        }
        // When a digest is named, the hash must be exactly its size, for example 32 bytes for
        // SHA-256.
        if (md && cbHashValue != static_cast<DWORD>(EVP_MD_size(md)))
            return Status(NTE_INVALID_PARAMETER);
    } else if (pad) {
        return Status(NTE_INVALID_PARAMETER);
    }
    // The size comes from the public key alone, so size queries and too-small buffers are answered
    // before the private key is loaded.
    std::size_t size = SignatureSize(*k);
    if (!size)
        return LastStatus();
    if (!pbSignature) {
        *pcbResult = static_cast<DWORD>(size);
        return 0;
    }
    if (cbSignature < size) {
        *pcbResult = static_cast<DWORD>(size);
        return Status(NTE_BUFFER_TOO_SMALL);
    }
    if (SECURITY_STATUS s = LoadPrivate(*k, dwFlags | (k->openedSilent ? NCRYPT_SILENT_FLAG : 0)))
        return s;
    Bytes digest(pbHashValue, pbHashValue + cbHashValue), sig;
    // RSA signs through a fresh EVP context; EC signs through the cached EC_KEY and writes r and s
    // at fixed width.
    bool ok = rsa ? RsaSign(k->key.get(), md, pad == BCRYPT_PAD_PSS, salt, digest, sig) : EcdsaSign(*k, digest, sig);
    if (!ok)
        return Status(NTE_FAIL);
    return Put(sig.data(), sig.size(), pbSignature, cbSignature, pcbResult);
} catch (...) {
    return guard::CngFailure("NCryptSignHash");
}

SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue,
                                      DWORD cbHashValue, const BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    if (!pbHashValue || !pbSignature || !k->finalized)
        return Status(NTE_INVALID_PARAMETER);
    // Only the public key is used, so verification never loads the private key.
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub)
        return LastStatus();
    Bytes digest(pbHashValue, pbHashValue + cbHashValue), sig(pbSignature, pbSignature + cbSignature);
    bool ok = false;
    if (IsRsaAlg(*k->alg)) {
        // PSS is chosen by the flag alone; without it the padding info is read as PKCS#1 info. The
        // info's algorithm name picks the digest passed to RsaVerify.
        bool pss = dwFlags & BCRYPT_PAD_PSS;
        if (!pPaddingInfo)
            return Status(NTE_INVALID_PARAMETER);
        const wchar_t* id = pss ? static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo)->pszAlgId
                                : static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo)->pszAlgId;
        int salt = pss ? static_cast<int>(static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo)->cbSalt) : 0;
        ok = RsaVerify(pub, DigestForName(id), pss, salt, digest, sig);
    } else {
        // EC signatures go to keys::EcdsaVerifyDigest with the digest and signature exactly as
        // given.
        ok = keys::EcdsaVerifyDigest(pub, digest, sig);
    }
    // Any false from the verifiers, including a context that could not be set up, is reported as
    // NTE_BAD_SIGNATURE.
    return ok ? 0 : Status(NTE_BAD_SIGNATURE);
} catch (...) {
    return guard::CngFailure("NCryptVerifySignature");
}

namespace {

SECURITY_STATUS Crypt(bool encrypt, NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* info,
                      PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags)
{
    // Shared body of NCryptEncrypt and NCryptDecrypt. The encrypt argument selects the direction,
    // the test-hook name and which key is used.
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    const char* fn = encrypt ? "NCryptEncrypt" : "NCryptDecrypt";
    testhooks::Record(fn, k->prov.name, k->container, dwFlags, cbInput);
    // Empty input may come with a null pointer; non-empty input may not.
    if (!pcbResult || (cbInput && !pbInput))
        return Status(NTE_INVALID_PARAMETER);
    if (!k->finalized)
        return Status(NTE_BAD_KEY_STATE);
    if (!IsRsaAlg(*k->alg))
        return Status(NTE_NOT_SUPPORTED);
    // Only decryption needs the decrypt usage; encryption with the public key is not limited by
    // usage.
    if (!encrypt && !MayUse(UsageOfMeta(k->meta), NCRYPT_ALLOW_DECRYPT_FLAG))
        return Status(NTE_PERM);
    if (dwFlags & ~(NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG | NCRYPT_SILENT_FLAG))
        return Status(NTE_BAD_FLAGS);
    RsaPadding pad;
    // Padding errors are reported before the fault hook and before any key is touched.
    if (SECURITY_STATUS s = CryptPadding(info, dwFlags, pad))
        return s;
    if (DWORD fault = testhooks::TakeFault(fn, k->prov.name))
        return Status(fault);
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub)
        return LastStatus();
    std::size_t size = static_cast<std::size_t>(EVP_PKEY_size(pub));
    // A size query returns the modulus length whatever the padding, for example 256 for a 2048-bit
    // key; the actual length is known only after the operation.
    if (!pbOutput) {
        *pcbResult = static_cast<DWORD>(size);
        return 0;
    }
    Bytes in(pbInput, pbInput + cbInput), out;
    // Encryption uses only the public key and needs no private load. Its failures are reported as
    // invalid parameters, while decryption failures are reported as bad data.
    if (encrypt) {
        if (!RsaCrypt(pub, pad, true, in, out))
            return Status(NTE_INVALID_PARAMETER);
    } else {
        if (SECURITY_STATUS s = LoadPrivate(*k, dwFlags | (k->openedSilent ? NCRYPT_SILENT_FLAG : 0)))
            return s;
        if (!RsaCrypt(k->key.get(), pad, false, in, out))
            return Status(NTE_BAD_DATA);
    }
    SECURITY_STATUS s = Put(out.data(), out.size(), pbOutput, cbOutput, pcbResult);
    // The local output is wiped after copying, because after decryption it is the plaintext.
    OPENSSL_cleanse(out.data(), out.size());
    return s;
}

}  // namespace

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    // Crypt itself sets no guard and catches nothing, so both exported wrappers keep their own
    // InLayer and catch.
    return Crypt(true, hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
} catch (...) {
    return guard::CngFailure("NCryptEncrypt");
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, const void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    return Crypt(false, hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
} catch (...) {
    return guard::CngFailure("NCryptDecrypt");
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto k = Find<KeyObj>(hKey);
    if (!k)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptDeleteKey", k->prov.name, k->container, dwFlags, k->spec);
    // The handle is gone whatever happens, as on the platform.
    RemoveObject(hKey);
    // Even with bad flags or an injected fault, the handle is already gone; k keeps the object
    // alive for the rest of the call.
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptDeleteKey", k->prov.name))
        return Status(fault);
    // An unfinalised key was never written, so deleting it only drops the handle.
    if (!k->finalized)
        return 0;
    ContainerStore store(k->store);
    // The lock keeps other writers out between reading the key specs and deleting.
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return LastStatus();
    // The container's last key goes with the container in one step, so a
    // kill never leaves an empty container holding a card's slot.
    const auto specs = store.KeySpecs(k->container);
    if (specs.size() == 1 && specs.front() == k->spec)
        return store.Delete(k->container) ? 0 : LastStatus();
    // The other keys stay (the lock keeps writers out), so the container
    // does too: nothing is left to do, and to fail, once the key is gone.
    return store.DeleteKey(k->container, k->spec) ? 0 : LastStatus();
} catch (...) {
    return guard::CngFailure("NCryptDeleteKey");
}

}  // namespace win
