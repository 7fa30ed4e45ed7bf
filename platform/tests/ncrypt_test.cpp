/*
 * Tests the layer's CNG key storage entry points by checking their results with OpenSSL keys built
 * straight from the exported blobs. Keys are made, imported, exported, signed with and encrypted
 * with through the layer. The NCryptTest fixture runs each test under a temporary root, resets the
 * test hooks and turns the call journal on. It records handles in handles_ and frees them in
 * TearDown. Make follows the create, set properties, finalise order that a key needs before use,
 * and the helpers use the size query then fill pattern. Fault injection, provider settings and the
 * journal from testhooks let tests force failures and check the exact order of calls.
 */
#include "platform/win_ncrypt.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/win_advapi32.h"
#include "platform/win_bcrypt.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_keystore.h"
#include "platform/win_layerlog.h"
#include "platform/win_scard.h"
#include "platform/win_testhooks.h"
#include "platform/tests/key_damage.h"
#include "platform/tests/temp_root_test.h"

namespace {

using namespace win;
using keys::Bytes;
using keys::EvpPkeyPtr;
using platform_test::TempRootTest;
using BnPtr = std::unique_ptr<BIGNUM, internal::Free<BN_free>>;

// Provider names the tests open: the software provider for most keys, and the smart-card provider,
// which needs a virtual card inserted first.
const wchar_t* kSoft = MS_KEY_STORAGE_PROVIDER;
const wchar_t* kCard = MS_SMART_CARD_KEY_STORAGE_PROVIDER;
// The card tests also spell this reader name inside container names and in the expected card GUID,
// so those literals must match it.
const wchar_t kReader[] = L"Jex Virtual Reader 0";

// Turns a status into a DWORD so it compares with the error constants and with Make's DWORD result
// as one type.
DWORD U(SECURITY_STATUS s)
{
    return static_cast<DWORD>(s);
}

// Handles pushed into handles_ are freed in TearDown, so a test only records a handle and need not
// free it itself.
class NCryptTest : public TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        // Reset comes before turning the journal on, because a reset leaves the journal off.
        testhooks::Reset();
        testhooks::SetJournalOn(true);  // these tests read the call journal
    }
    void TearDown() override
    {
        // Statuses are ignored, so a handle that a test already freed or deleted does not fail the
        // teardown.
        for (auto h : handles_)
            NCryptFreeObject(h);
        // Removes any passphrase callback a test installed, so the next test starts with none.
        keys::SetPassphraseCallback(nullptr);
        testhooks::Reset();
        TempRootTest::TearDown();
    }
    // Uses EXPECT rather than ASSERT, so a failed open returns handle 0 and the test goes on; the
    // handle is still recorded for TearDown.
    NCRYPT_PROV_HANDLE Open(const wchar_t* name)
    {
        NCRYPT_PROV_HANDLE h = 0;
        EXPECT_EQ(NCryptOpenStorageProvider(&h, name, 0), 0);
        handles_.push_back(h);
        return h;
    }
    // Adds the virtual reader and puts a card in it; without this the smart-card provider refuses
    // to create keys or report the card GUID.
    void InsertCard()
    {
        ASSERT_EQ(JexAddVirtualReader(kReader), 0);
        ASSERT_EQ(JexInsertVirtualCard(kReader, {0x3B, 0x02, 0x14, 0x50}), 0);
    }
    // create, optional properties, finalise; 0 on success.
    DWORD Make(NCRYPT_PROV_HANDLE prov, const std::wstring& alg, const std::wstring& name, NCRYPT_KEY_HANDLE& key,
               const std::function<void(NCRYPT_KEY_HANDLE)>& props = {}, DWORD spec = 0, DWORD flags = 0)
    {
        // Cleared first so that a failed create leaves 0 rather than the caller's earlier handle.
        key = 0;
        // On a failed create nothing is recorded and finalise is not tried; the status comes back
        // as is, e.g. NTE_EXISTS for a taken name.
        if (auto s = NCryptCreatePersistedKey(prov, &key, alg.c_str(), name.c_str(), spec, flags))
            return U(s);
        // Recorded before properties and finalise, so TearDown frees the key even if those fail
        // and the unfinished handle can still be finalised later.
        handles_.push_back(key);
        // Properties only take effect between create and finalise; once the key is finalised, a
        // policy change is refused with NTE_BAD_KEY_STATE.
        if (props)
            props(key);
        // Finalise's status is the result, e.g. NTE_BAD_FLAGS for a UI-protected key without a
        // passphrase callback, or SCARD_E_WRITE_TOO_MANY on a full card.
        return U(NCryptFinalizeKey(key, 0));
    }
    static void SetDword(NCRYPT_KEY_HANDLE key, const wchar_t* prop, DWORD v)
    {
        // Any nonzero status fails the test here, so callers may take the property as set.
        ASSERT_EQ(NCryptSetProperty(key, prop, reinterpret_cast<BYTE*>(&v), sizeof v, 0), 0);
    }
    static DWORD GetDword(NCRYPT_HANDLE h, const wchar_t* prop)
    {
        DWORD v = 0, got = 0;
        // On failure the value stays 0 and the message names the property.
        EXPECT_EQ(NCryptGetProperty(h, prop, reinterpret_cast<BYTE*>(&v), sizeof v, &got, 0), 0) << prop;
        return v;
    }
    static std::wstring GetText(NCRYPT_HANDLE h, const wchar_t* prop)
    {
        DWORD size = 0;
        // The first call asks only for the size in bytes, which includes the terminating null.
        EXPECT_EQ(NCryptGetProperty(h, prop, nullptr, 0, &size, 0), 0);
        std::wstring text(size / sizeof(wchar_t), L'\0');
        EXPECT_EQ(NCryptGetProperty(h, prop, reinterpret_cast<BYTE*>(text.data()), size, &size, 0), 0);
        // Drops that null: with a 2-byte wchar_t, L"RSA" arrives as 8 bytes, which is 4
        // characters, resized to 3.
        text.resize(size / sizeof(wchar_t) - 1);
        return text;
    }
    // With status given the caller checks the result itself, as for exports that are expected to
    // be refused; without it any failure fails the test. A failure always yields an empty blob.
    static Bytes Export(NCRYPT_KEY_HANDLE key, const wchar_t* type, DWORD* status = nullptr)
    {
        DWORD size = 0;
        // The size query passes a null output buffer; only if it succeeds is the blob filled.
        SECURITY_STATUS s = NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, 0);
        Bytes blob(size);
        if (s == 0)
            s = NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &size, 0);
        if (status)
            *status = U(s);
        else
            EXPECT_EQ(s, 0) << type;
        return s ? Bytes{} : blob;
    }
    std::vector<NCRYPT_HANDLE> handles_;
};

// --- OpenSSL keys from the blobs, built here independently of the layer --------

DWORD Le32(const Bytes& b, std::size_t at)
{
    DWORD v;
    // memcpy avoids an unaligned read; the bytes are taken in host order, which matches the blob's
    // little-endian fields on a little-endian host.
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Builds the OpenSSL public key without the layer. Only the RSA public magic is told apart, and
// any other magic is read as an ECC public blob.
EvpPkeyPtr PublicFromBlob(const Bytes& blob)
{
    DWORD magic = Le32(blob, 0);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const char* type = "RSA";
    BnPtr n, e;
    Bytes point{0x04};
    if (magic == BCRYPT_RSAPUBLIC_MAGIC) {
        // The RSA header is six DWORDs (24 bytes), with cbPublicExp at offset 8 and cbModulus at
        // 12; the exponent then the modulus follow big-endian. A 2048-bit key with exponent 65537
        // has cbE 3 and cbN 256, so n starts at offset 27.
        DWORD cbE = Le32(blob, 8), cbN = Le32(blob, 12);
        e.reset(BN_bin2bn(blob.data() + 24, static_cast<int>(cbE), nullptr));
        n.reset(BN_bin2bn(blob.data() + 24 + cbE, static_cast<int>(cbN), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    } else {
        // The ECC header is the magic and cbKey; X then Y follow from offset 8. The 0x04 prefix
        // makes the uncompressed point OpenSSL expects, 1 + 64 = 65 bytes for P-256.
        DWORD cb = Le32(blob, 4);
        type = "EC";
        point.insert(point.end(), blob.begin() + 8, blob.begin() + 8 + 2 * cb);
        // The curve is chosen from the coordinate size: 32 bytes gives P-256, 48 gives P-384, and
        // any other size gives P-521 (66 bytes).
        const char* group = cb == 32 ? "prime256v1" : cb == 48 ? "secp384r1" : "secp521r1";
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // If any step fails, key stays null and the caller gets an empty pointer.
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return EvpPkeyPtr(key);
}

void Append(Bytes& b, const BIGNUM* bn, int len)
{
    std::size_t at = b.size();
    b.resize(at + static_cast<std::size_t>(len));
    // Writes the number big-endian into exactly len bytes, with leading zeros filling the rest of
    // the field.
    BN_bn2binpad(bn, b.data() + at, len);
}

void AppendLe(Bytes& b, DWORD v)
{
    // Writes the value byte by byte from the low end, whatever the host's byte order, e.g. 2048
    // appends 00 08 00 00.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

BnPtr Get(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    // The BIGNUM comes back as a new copy owned by the returned pointer, or null if the key lacks
    // that number.
    EVP_PKEY_get_bn_param(key, name, &bn);
    return BnPtr(bn);
}

// padded: every field at its declared length; else each in its shortest form.
Bytes RsaFullBlob(EVP_PKEY* key, bool padded)
{
    // The header always declares the shortest sizes of e, n, p and q; only dp, dq, qi and d change
    // with padded. BCRYPT_RSAFULLPRIVATE_BLOB gives those four cbPrime1, cbPrime2, cbPrime1 and
    // cbModulus bytes. For a 512-bit key, cbN is 64, so a padded d always takes 64 bytes, while an
    // unpadded d of 63 bytes leaves the blob one byte short.
    auto n = Get(key, OSSL_PKEY_PARAM_RSA_N), e = Get(key, OSSL_PKEY_PARAM_RSA_E),
         d = Get(key, OSSL_PKEY_PARAM_RSA_D), p = Get(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
         q = Get(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = Get(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
         dq = Get(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = Get(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    int cbN = BN_num_bytes(n.get()), cbP = BN_num_bytes(p.get()), cbQ = BN_num_bytes(q.get());
    auto len = [&](const BIGNUM* bn, int declared) { return padded ? declared : BN_num_bytes(bn); };
    Bytes b;
    AppendLe(b, BCRYPT_RSAFULLPRIVATE_MAGIC);
    // BitLength is n's exact bit count, e.g. 512 for a 512-bit modulus.
    AppendLe(b, static_cast<DWORD>(BN_num_bits(n.get())));
    AppendLe(b, static_cast<DWORD>(BN_num_bytes(e.get())));
    AppendLe(b, static_cast<DWORD>(cbN));
    AppendLe(b, static_cast<DWORD>(cbP));
    AppendLe(b, static_cast<DWORD>(cbQ));
    Append(b, e.get(), BN_num_bytes(e.get()));
    Append(b, n.get(), cbN);
    Append(b, p.get(), cbP);
    Append(b, q.get(), cbQ);
    Append(b, dp.get(), len(dp.get(), cbP));
    Append(b, dq.get(), len(dq.get(), cbQ));
    Append(b, qi.get(), len(qi.get(), cbP));
    Append(b, d.get(), len(d.get(), cbN));
    return b;
}

// True when d or any CRT value needs leading zeros to fill its declared field, which is exactly
// when the padded and unpadded blobs differ.
bool RsaHasShortField(EVP_PKEY* key)
{
    auto n = Get(key, OSSL_PKEY_PARAM_RSA_N), d = Get(key, OSSL_PKEY_PARAM_RSA_D),
         p = Get(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = Get(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
         dp = Get(key, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = Get(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
         qi = Get(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return BN_num_bytes(dp.get()) < BN_num_bytes(p.get()) || BN_num_bytes(qi.get()) < BN_num_bytes(p.get()) ||
           BN_num_bytes(dq.get()) < BN_num_bytes(q.get()) || BN_num_bytes(d.get()) < BN_num_bytes(n.get());
}

// An ECC private blob is the magic, cbKey, then X, Y and d. When padded, each number takes cbKey
// bytes and the header declares cbKey. Otherwise each takes its shortest form and the header
// declares X's shortest size, so a short number puts the blob out of step with its header.
// shortField reports whether any of the three is under cbKey.
Bytes EcPrivateBlob(EVP_PKEY* key, DWORD magic, int cbKey, bool padded, bool* shortField = nullptr)
{
    auto x = Get(key, OSSL_PKEY_PARAM_EC_PUB_X), y = Get(key, OSSL_PKEY_PARAM_EC_PUB_Y),
         d = Get(key, OSSL_PKEY_PARAM_PRIV_KEY);
    if (shortField)
        *shortField = BN_num_bytes(x.get()) < cbKey || BN_num_bytes(y.get()) < cbKey || BN_num_bytes(d.get()) < cbKey;
    Bytes b;
    AppendLe(b, magic);
    AppendLe(b, static_cast<DWORD>(padded ? cbKey : BN_num_bytes(x.get())));
    for (const BIGNUM* bn : {x.get(), y.get(), d.get()})
        Append(b, bn, padded ? cbKey : BN_num_bytes(bn));
    return b;
}

bool VerifyRsa(EVP_PKEY* pub, const EVP_MD* md, bool pss, const Bytes& digest, const Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    // The steps stop at the first failure, and the context is freed either way. PSS uses a salt as
    // long as the digest, as the PSS signing test asks.
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
              (!pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, EVP_MD_size(md)) == 1) &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

bool VerifyEcdsa(EVP_PKEY* pub, const Bytes& digest, const Bytes& rs)
{
    // CNG's ECDSA signature is r then s, each at the curve's size, while OpenSSL verifies DER. A
    // 64-byte P-256 signature therefore splits into two 32-byte numbers, and the leading zeros of
    // a short r or s drop out in BN_bin2bn.
    std::size_t half = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(len), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

Bytes Sign(NCRYPT_KEY_HANDLE key, const void* info, const Bytes& digest, DWORD flags)
{
    DWORD size = 0;
    // The size query passes a null output; the second call's reported size can be smaller, so the
    // buffer is trimmed to it.
    EXPECT_EQ(NCryptSignHash(key, info, digest.data(), static_cast<DWORD>(digest.size()), nullptr, 0, &size, flags), 0);
    Bytes sig(size);
    EXPECT_EQ(NCryptSignHash(key, info, digest.data(), static_cast<DWORD>(digest.size()), sig.data(), size, &size,
                             flags),
              0);
    sig.resize(size);
    return sig;
}

Bytes Digest(const EVP_MD* md)
{
    // The sign and verify calls take the digest as given and never hash, so only its length
    // counts, e.g. 32 random bytes for SHA-256.
    Bytes d(static_cast<std::size_t>(EVP_MD_size(md)));
    RAND_bytes(d.data(), static_cast<int>(d.size()));
    return d;
}

// --- Tests ------------------------------------------------------------------------

TEST_F(NCryptTest, ProvidersListedAndThePlatformProviderDoesNotOpen)
{
    DWORD count = 0;
    NCryptProviderName* list = nullptr;
    ASSERT_EQ(NCryptEnumStorageProviders(&count, &list, 0), 0);
    // The layer lists three providers in this order; the platform provider is listed but refuses
    // to open with NTE_DEVICE_NOT_READY.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(list[0].pszName, kSoft);
    EXPECT_STREQ(list[1].pszName, kCard);
    EXPECT_STREQ(list[2].pszName, MS_PLATFORM_CRYPTO_PROVIDER);
    NCryptFreeBuffer(list);

    NCRYPT_PROV_HANDLE h = 0;
    EXPECT_EQ(U(NCryptOpenStorageProvider(&h, MS_PLATFORM_CRYPTO_PROVIDER, 0)), NTE_DEVICE_NOT_READY);
    EXPECT_EQ(U(NCryptOpenStorageProvider(&h, L"No Such KSP", 0)), NTE_BAD_PROVIDER);
    // The fault is aimed at the software provider for one call: that open fails and the next Open
    // expects success.
    testhooks::InjectFault("NCryptOpenStorageProvider", NTE_FAIL, 1, kSoft);
    EXPECT_EQ(U(NCryptOpenStorageProvider(&h, kSoft, 0)), NTE_FAIL);
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    EXPECT_EQ(GetDword(soft, NCRYPT_VERSION_PROPERTY), 0x00010000u);
    // A value the layer never handed out is refused as an invalid handle.
    EXPECT_EQ(U(NCryptFreeObject(12345)), NTE_INVALID_HANDLE);
}

TEST_F(NCryptTest, AlgorithmListsByOperation)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    // Collects the names for an operation mask in the order given, since the expected vectors are
    // compared element by element.
    auto names = [&](DWORD ops) {
        DWORD count = 0;
        NCryptAlgorithmName* list = nullptr;
        EXPECT_EQ(NCryptEnumAlgorithms(soft, ops, &count, &list, 0), 0);
        std::vector<std::wstring> out;
        for (DWORD i = 0; i < count; ++i)
            out.push_back(list[i].pszName);
        NCryptFreeBuffer(list);
        return out;
    };
    EXPECT_EQ(names(NCRYPT_SIGNATURE_OPERATION),
              (std::vector<std::wstring>{L"RSA", L"ECDSA_P256", L"ECDSA_P384", L"ECDSA_P521", L"DSA"}));
    // With both flags set, RSA appears once while the ECDH and DH names cover secret agreement.
    EXPECT_EQ(names(NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SECRET_AGREEMENT_OPERATION),
              (std::vector<std::wstring>{L"RSA", L"ECDH_P256", L"ECDH_P384", L"ECDH_P521", L"DH"}));

    ULONG count = 0;
    BCRYPT_ALGORITHM_IDENTIFIER* hashes = nullptr;
    // Hash enumeration goes through the layer's BCrypt, and each entry reports the hash interface
    // class.
    ASSERT_EQ(BCryptEnumAlgorithms(BCRYPT_HASH_OPERATION, &count, &hashes, 0), 0);
    std::vector<std::wstring> h;
    for (ULONG i = 0; i < count; ++i) {
        h.push_back(hashes[i].pszName);
        EXPECT_EQ(hashes[i].dwClass, BCRYPT_HASH_INTERFACE);
    }
    BCryptFreeBuffer(hashes);
    EXPECT_EQ(h, (std::vector<std::wstring>{L"MD2", L"MD4", L"MD5", L"SHA1", L"SHA256", L"SHA384", L"SHA512"}));
}

TEST_F(NCryptTest, GeneratedKeysSignAsOpenSslVerifies)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    NCRYPT_KEY_HANDLE rsa = 0;
    // The length is set before finalising and is then reported back, with the name and algorithm.
    ASSERT_EQ(Make(soft, L"RSA", L"rsa-key", rsa, [](NCRYPT_KEY_HANDLE k) { SetDword(k, NCRYPT_LENGTH_PROPERTY, 2048); }),
              0u);
    EXPECT_EQ(GetDword(rsa, NCRYPT_LENGTH_PROPERTY), 2048u);
    EXPECT_EQ(GetText(rsa, NCRYPT_NAME_PROPERTY), L"rsa-key");
    EXPECT_EQ(GetText(rsa, NCRYPT_ALGORITHM_PROPERTY), L"RSA");
    EvpPkeyPtr pub = PublicFromBlob(Export(rsa, BCRYPT_PUBLIC_KEY_BLOB));
    ASSERT_TRUE(pub);
    // Each digest is signed twice, with PKCS#1 v1.5 and with PSS whose salt equals the digest
    // size, and OpenSSL checks both against the exported public key.
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256(), EVP_sha512()}) {
        std::wstring id = md == EVP_sha1() ? L"SHA1" : md == EVP_sha256() ? L"SHA256" : L"SHA512";
        Bytes digest = Digest(md);
        BCRYPT_PKCS1_PADDING_INFO pkcs1{id.c_str()};
        EXPECT_TRUE(VerifyRsa(pub.get(), md, false, digest, Sign(rsa, &pkcs1, digest, BCRYPT_PAD_PKCS1)));
        BCRYPT_PSS_PADDING_INFO pss{id.c_str(), static_cast<ULONG>(EVP_MD_size(md))};
        EXPECT_TRUE(VerifyRsa(pub.get(), md, true, digest, Sign(rsa, &pss, digest, BCRYPT_PAD_PSS)));
    }
    // A digest of the wrong length for its algorithm, and no padding at all.
    Bytes shortDigest(20);
    // SHA256 needs 32 bytes, so a 20-byte digest is refused; an RSA sign with no padding info and
    // flags 0 is refused as well.
    BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
    DWORD size = 0;
    EXPECT_EQ(U(NCryptSignHash(rsa, &sha256, shortDigest.data(), 20, nullptr, 0, &size, BCRYPT_PAD_PKCS1)),
              NTE_INVALID_PARAMETER);
    EXPECT_EQ(U(NCryptSignHash(rsa, nullptr, shortDigest.data(), 20, nullptr, 0, &size, 0)), NTE_INVALID_PARAMETER);

    struct Curve {
        const wchar_t* alg;
        std::size_t sigSize;
        DWORD bits;
    } curves[] = {{L"ECDSA_P256", 64, 256}, {L"ECDSA_P384", 96, 384}, {L"ECDH_P521", 132, 521}};
    for (const auto& c : curves) {
        NCRYPT_KEY_HANDLE ec = 0;
        ASSERT_EQ(Make(soft, c.alg, std::wstring(L"ec-") + c.alg, ec), 0u) << c.alg;
        EXPECT_EQ(GetDword(ec, NCRYPT_LENGTH_PROPERTY), c.bits);
        Bytes digest = Digest(EVP_sha256());
        Bytes rs = Sign(ec, nullptr, digest, 0);
        ASSERT_EQ(rs.size(), c.sigSize) << c.alg;
        Bytes pubBlob = Export(ec, BCRYPT_PUBLIC_KEY_BLOB);
        EvpPkeyPtr ecPub = PublicFromBlob(pubBlob);
        ASSERT_TRUE(ecPub) << c.alg;
        EXPECT_TRUE(VerifyEcdsa(ecPub.get(), digest, rs)) << c.alg;
        // The layer's own verify accepts the same r and s; 32 is the SHA-256 digest length.
        EXPECT_EQ(NCryptVerifySignature(ec, nullptr, digest.data(), 32, rs.data(), static_cast<DWORD>(rs.size()), 0),
                  0);
    }
}

// A handle signs many times (the made key and the same key opened again):
// every signature keeps r and s at the curve's size, short numbers padded
// with leading zeros, and verifies.
TEST_F(NCryptTest, RepeatedEcdsaSignaturesKeepTheirSizeAndVerify)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    NCRYPT_KEY_HANDLE made = 0;
    ASSERT_EQ(Make(soft, L"ECDSA_P256", L"repeat", made), 0u);
    NCRYPT_KEY_HANDLE opened = 0;
    // A handle opened by name joins the one that made the key, so both paths sign.
    ASSERT_EQ(NCryptOpenKey(soft, &opened, L"repeat", 0, 0), 0);
    handles_.push_back(opened);
    EvpPkeyPtr pub = PublicFromBlob(Export(made, BCRYPT_PUBLIC_KEY_BLOB));
    ASSERT_TRUE(pub);
    // Each of r and s falls under 32 bytes with chance about 1 in 256, so 200 signatures per
    // handle make a padded value likely.
    for (NCRYPT_KEY_HANDLE key : {made, opened})
        for (int i = 0; i < 200; ++i) {
            const Bytes digest = Digest(EVP_sha256());
            const Bytes rs = Sign(key, nullptr, digest, 0);
            ASSERT_EQ(rs.size(), 64u);
            ASSERT_TRUE(VerifyEcdsa(pub.get(), digest, rs)) << i;
        }
}

TEST_F(NCryptTest, PoliciesAreKeptAndExportFollowsThePolicy)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    struct Case {
        DWORD policy;
        DWORD status;
    } cases[] = {{0, NTE_NOT_SUPPORTED},
                 {NCRYPT_ALLOW_EXPORT_FLAG, NTE_NOT_SUPPORTED},
                 {NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG, 0}};
    int i = 0;
    for (const auto& c : cases) {
        NCRYPT_KEY_HANDLE key = 0;
        ASSERT_EQ(Make(soft, L"ECDSA_P256", L"policy-" + std::to_wstring(i++), key,
                       [&](NCRYPT_KEY_HANDLE k) {
                           SetDword(k, NCRYPT_EXPORT_POLICY_PROPERTY, c.policy);
                           SetDword(k, NCRYPT_KEY_USAGE_PROPERTY, NCRYPT_ALLOW_SIGNING_FLAG);
                       }),
                  0u);
        EXPECT_EQ(GetDword(key, NCRYPT_EXPORT_POLICY_PROPERTY), c.policy);
        EXPECT_EQ(GetDword(key, NCRYPT_KEY_USAGE_PROPERTY), NCRYPT_ALLOW_SIGNING_FLAG);
        DWORD status = 0;
        Bytes blob = Export(key, BCRYPT_ECCPRIVATE_BLOB, &status);
        EXPECT_EQ(status, c.status) << c.policy;
        if (c.status == 0) {
            // An 8-byte header plus X, Y and d at 32 bytes each: 104 bytes.
            ASSERT_EQ(blob.size(), 8u + 3 * 32);
            EXPECT_EQ(Le32(blob, 0), BCRYPT_ECDSA_PRIVATE_P256_MAGIC);
        }
        // Policies belong to the key being made.
        DWORD v = 1;
        // After finalising, even a valid policy value is refused.
        EXPECT_EQ(U(NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<BYTE*>(&v), 4, 0)),
                  NTE_BAD_KEY_STATE);
    }
    // A signing-only key does not decrypt; a key-agreement-only key does not sign.
    NCRYPT_KEY_HANDLE agree = 0;
    ASSERT_EQ(Make(soft, L"ECDH_P256", L"agree", agree,
                   [](NCRYPT_KEY_HANDLE k) { SetDword(k, NCRYPT_KEY_USAGE_PROPERTY, NCRYPT_ALLOW_KEY_AGREEMENT_FLAG); }),
              0u);
    Bytes digest = Digest(EVP_sha256());
    DWORD size = 0;
    // A key limited to key agreement is refused for signing with NTE_PERM.
    EXPECT_EQ(U(NCryptSignHash(agree, nullptr, digest.data(), 32, nullptr, 0, &size, 0)), NTE_PERM);

    // The UI policy protects the key file: refused without the passphrase seam.
    NCRYPT_KEY_HANDLE prot = 0;
    NCRYPT_UI_POLICY ui{1, NCRYPT_UI_PROTECT_KEY_FLAG, nullptr, nullptr, nullptr};
    // Setting the UI policy succeeds, but finalising fails without a callback and leaves prot
    // unfinished, so it is finalised again below once the callback exists.
    EXPECT_EQ(Make(soft, L"ECDSA_P256", L"protected", prot,
                   [&](NCRYPT_KEY_HANDLE k) {
                       ASSERT_EQ(NCryptSetProperty(k, NCRYPT_UI_POLICY_PROPERTY, reinterpret_cast<BYTE*>(&ui),
                                                   sizeof ui, 0),
                                 0);
                   }),
              NTE_BAD_FLAGS);
    // The callback fills in the passphrase and returns true to accept it.
    keys::SetPassphraseCallback([](const std::wstring&, bool, std::string& pass) {
        pass = "secret";
        return true;
    });
    // A silent call cannot ask for the passphrase, so finalise and open both fail with
    // NTE_SILENT_CONTEXT even with the callback set.
    EXPECT_EQ(U(NCryptFinalizeKey(prot, NCRYPT_SILENT_FLAG)), NTE_SILENT_CONTEXT);
    ASSERT_EQ(U(NCryptFinalizeKey(prot, 0)), 0u);
    NCRYPT_KEY_HANDLE reopened = 0;
    EXPECT_EQ(U(NCryptOpenKey(soft, &reopened, L"protected", 0, NCRYPT_SILENT_FLAG)), NTE_SILENT_CONTEXT);
    ASSERT_EQ(NCryptOpenKey(soft, &reopened, L"protected", 0, 0), 0);
    handles_.push_back(reopened);
    NCRYPT_UI_POLICY got{};
    DWORD cb = 0;
    // The policy is kept with the key: the reopened handle reports the whole structure with the
    // protect flag.
    ASSERT_EQ(NCryptGetProperty(reopened, NCRYPT_UI_POLICY_PROPERTY, reinterpret_cast<BYTE*>(&got), sizeof got, &cb, 0),
              0);
    EXPECT_EQ(cb, sizeof(NCRYPT_UI_POLICY));
    EXPECT_EQ(got.dwFlags, NCRYPT_UI_PROTECT_KEY_FLAG);
    EXPECT_EQ(Sign(reopened, nullptr, digest, 0).size(), 64u);
}

TEST_F(NCryptTest, ImportedBlobsRoundTripWithLeadingZeroNumbers)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    // Imports by setting the blob as a property between create and finalise; plaintext export is
    // allowed so the key can be exported back and compared. Returns Make's status and the handle.
    auto import = [&](const wchar_t* alg, const std::wstring& name, const wchar_t* type, const Bytes& blob) {
        NCRYPT_KEY_HANDLE key = 0;
        DWORD s = Make(soft, alg, name, key, [&](NCRYPT_KEY_HANDLE k) {
            SetDword(k, NCRYPT_EXPORT_POLICY_PROPERTY, NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
            ASSERT_EQ(NCryptSetProperty(k, type, blob.data(), static_cast<DWORD>(blob.size()), 0), 0);
        });
        return std::make_pair(s, key);
    };

    // An RSA key with a number shorter than its field (about one key in 60).
    EvpPkeyPtr rsa;
    // Draws 512-bit keys until one needs padding; 3000 tries leave little chance of finding none.
    for (int i = 0; i < 3000 && !rsa; ++i) {
        EvpPkeyPtr k = keys::GenerateRsa(512);
        if (RsaHasShortField(k.get()))
            rsa = std::move(k);
    }
    ASSERT_TRUE(rsa);
    // The shortest forms shift every later field: the layer refuses the blob.
    EXPECT_EQ(import(L"RSA", L"rsa-short", BCRYPT_RSAFULLPRIVATE_BLOB, RsaFullBlob(rsa.get(), false)).first,
              NTE_BAD_DATA);
    // The padded blob imports and exports back byte for byte, and its public key equals the
    // generated OpenSSL key.
    Bytes padded = RsaFullBlob(rsa.get(), true);
    auto [status, key] = import(L"RSA", L"rsa-padded", BCRYPT_RSAFULLPRIVATE_BLOB, padded);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(Export(key, BCRYPT_RSAFULLPRIVATE_BLOB), padded);
    EvpPkeyPtr pub = PublicFromBlob(Export(key, BCRYPT_PUBLIC_KEY_BLOB));
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), rsa.get()), 1);

    // The same for P-256 (x, y or d below 32 bytes: 3 keys in 256).
    EvpPkeyPtr ec;
    // The same search for P-256; the padded blob is built here only to learn shortField.
    for (int i = 0; i < 5000 && !ec; ++i) {
        EvpPkeyPtr k = keys::GenerateEc("P-256");
        bool shortField = false;
        EcPrivateBlob(k.get(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32, true, &shortField);
        if (shortField)
            ec = std::move(k);
    }
    ASSERT_TRUE(ec);
    // Unpadded, either the declared cbKey is not P-256's 32 or the blob ends before its header
    // says it should; both are refused.
    EXPECT_EQ(import(L"ECDSA_P256", L"ec-short", BCRYPT_ECCPRIVATE_BLOB,
                     EcPrivateBlob(ec.get(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32, false))
                  .first,
              NTE_BAD_DATA);
    Bytes ecBlob = EcPrivateBlob(ec.get(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32, true);
    auto [ecStatus, ecKey] = import(L"ECDSA_P256", L"ec-padded", BCRYPT_ECCPRIVATE_BLOB, ecBlob);
    ASSERT_EQ(ecStatus, 0u);
    EXPECT_EQ(Export(ecKey, BCRYPT_ECCPRIVATE_BLOB), ecBlob);
    // An ECDH blob does not make an ECDSA key; a truncated blob is refused.
    EXPECT_EQ(import(L"ECDSA_P256", L"ec-ecdh", BCRYPT_ECCPRIVATE_BLOB,
                     EcPrivateBlob(ec.get(), BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, true))
                  .first,
              NTE_BAD_DATA);
    // The padded RSA blob, one byte short.
    Bytes cut(padded.begin(), padded.end() - 1);
    EXPECT_EQ(import(L"RSA", L"rsa-cut", BCRYPT_RSAFULLPRIVATE_BLOB, cut).first, NTE_BAD_DATA);
}

TEST_F(NCryptTest, NamesExistOverwriteOpenAndDelete)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(Make(soft, L"ECDSA_P384", L"k", key), 0u);
    NCRYPT_KEY_HANDLE again = 0;
    // Creating under a taken name fails until NCRYPT_OVERWRITE_KEY_FLAG is given, which replaces
    // even a key of another algorithm.
    EXPECT_EQ(U(NCryptCreatePersistedKey(soft, &again, L"ECDSA_P384", L"k", 0, 0)), NTE_EXISTS);
    EXPECT_EQ(Make(soft, L"RSA", L"k", again, {}, 0, NCRYPT_OVERWRITE_KEY_FLAG), 0u);
    NCRYPT_KEY_HANDLE opened = 0;
    ASSERT_EQ(NCryptOpenKey(soft, &opened, L"k", 0, NCRYPT_SILENT_FLAG), 0);
    // The reopened key reports RSA, so the overwrite replaced the stored key.
    EXPECT_EQ(GetText(opened, NCRYPT_ALGORITHM_PROPERTY), L"RSA");
    NCRYPT_KEY_HANDLE missing = 0;
    EXPECT_EQ(U(NCryptOpenKey(soft, &missing, L"missing", 0, 0)), NTE_BAD_KEYSET);
    // A failed open leaves the output handle 0.
    EXPECT_EQ(missing, 0u);
    // DSA is listed for signatures, but the software provider refuses to create it.
    EXPECT_EQ(U(NCryptCreatePersistedKey(soft, &again, L"DSA", L"d", 0, 0)), NTE_NOT_SUPPORTED);

    // The provider handle a key hands out opens the same key.
    NCRYPT_PROV_HANDLE fromKey = 0;
    DWORD cb = 0;
    // The provider handle from the key is freed here directly and is not recorded in handles_.
    ASSERT_EQ(NCryptGetProperty(opened, NCRYPT_PROVIDER_HANDLE_PROPERTY, reinterpret_cast<BYTE*>(&fromKey),
                                sizeof fromKey, &cb, 0),
              0);
    EXPECT_EQ(cb, sizeof(NCRYPT_PROV_HANDLE));
    NCRYPT_KEY_HANDLE viaHandle = 0;
    EXPECT_EQ(NCryptOpenKey(fromKey, &viaHandle, L"k", 0, 0), 0);
    NCryptFreeObject(viaHandle);
    NCryptFreeObject(fromKey);

    // Deleting releases the handle.
    ASSERT_EQ(NCryptDeleteKey(opened, 0), 0);
    // Deletion freed the handle, so freeing it again reports NTE_INVALID_HANDLE and the name no
    // longer opens.
    EXPECT_EQ(U(NCryptFreeObject(opened)), NTE_INVALID_HANDLE);
    EXPECT_EQ(U(NCryptOpenKey(soft, &opened, L"k", 0, 0)), NTE_BAD_KEYSET);
}

// A key handle signs only with the key its metadata names. After a key file
// or metadata is put in from another key, or two keys' files are swapped, a
// handle that reads the key then (opened before or after) refuses it as a
// damaged key set, said once in the layer's log; a handle that read the key
// before keeps signing with it, as it reports.
TEST_F(NCryptTest, HandlesSignOnlyWithTheKeyTheirMetadataNames)
{
    namespace fs = std::filesystem;
    std::vector<std::string> logged;
    // Captures the layer's log lines so the test can check how often each damaged key is reported;
    // the sink is cleared at the end.
    SetLayerLogSink([&logged](const std::string& line) { logged.push_back(line); });
    // Each case has a name, flags for which of the two keys it damages, and a between step that
    // changes their files.
    const std::vector<platform_test::KeyDamage> cases =
        platform_test::KeyDamages("key-0.pem", "key-0.meta", root() / "swap.pem");
    // A signature's status; on success it verifies with `pub`.
    auto signs = [](NCRYPT_KEY_HANDLE key, EVP_PKEY* pub) {
        const Bytes digest = Digest(EVP_sha256());
        Bytes sig(64);
        DWORD size = 0;
        // The 64-byte buffer is given at once with no size query. A success that does not verify
        // with pub becomes NTE_BAD_SIGNATURE, so signing with the wrong key cannot pass as 0.
        const DWORD status = U(NCryptSignHash(key, nullptr, digest.data(), 32, sig.data(), 64, &size, 0));
        if (status == 0 && !VerifyEcdsa(pub, digest, sig))
            return static_cast<DWORD>(NTE_BAD_SIGNATURE);
        return status;
    };
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    // The provider's key directory under the temporary root; each key's path there is
    // keys::EncodeName of its name.
    const fs::path store = root() / "keys" / "cng";
    int n = 0;
    for (const platform_test::KeyDamage& c : cases) {
        SCOPED_TRACE(c.name);
        struct Key {
            std::wstring name;
            bool damaged;
            EvpPkeyPtr pub;
            NCRYPT_KEY_HANDLE used = 0, unused = 0;
        } keysOf[2] = {{L"mine" + std::to_wstring(n), c.mineDamaged, nullptr, 0, 0},
                       {L"other" + std::to_wstring(n), c.otherDamaged, nullptr, 0, 0}};
        ++n;
        for (Key& k : keysOf) {
            NCRYPT_KEY_HANDLE made = 0;
            ASSERT_EQ(Make(soft, L"ECDSA_P256", k.name, made), 0u);
            k.pub = PublicFromBlob(Export(made, BCRYPT_PUBLIC_KEY_BLOB));
            // used signs before the damage and so has read its key; unused is opened then but
            // signs only after it.
            for (NCRYPT_KEY_HANDLE* h : {&k.used, &k.unused}) {
                ASSERT_EQ(NCryptOpenKey(soft, h, k.name.c_str(), 0, 0), 0);
                handles_.push_back(*h);
            }
            ASSERT_EQ(signs(k.used, k.pub.get()), 0u);
        }
        // Only log lines from the damage on count.
        logged.clear();
        // between gets both keys' storage paths and applies the case's change.
        c.between(store / keys::EncodeName(keysOf[0].name), store / keys::EncodeName(keysOf[1].name));
        std::vector<std::string> expected;
        for (Key& k : keysOf) {
            SCOPED_TRACE(WideToUtf8(k.name));
            // Handles that first sign after the change must refuse a damaged key with
            // NTE_KEYSET_ENTRY_BAD and sign normally otherwise.
            const DWORD refused = k.damaged ? static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD) : 0u;
            NCRYPT_KEY_HANDLE after = 0;
            // Opening still succeeds after the damage; the refusal comes when signing.
            ASSERT_EQ(NCryptOpenKey(soft, &after, k.name.c_str(), 0, 0), 0);
            handles_.push_back(after);
            // The handle that signed before keeps signing, and its signatures verify with the
            // key's original public key.
            EXPECT_EQ(signs(k.used, k.pub.get()), 0u);
            EXPECT_EQ(signs(k.unused, k.pub.get()), refused);
            // after is checked against the public key it exports itself.
            EXPECT_EQ(signs(after, PublicFromBlob(Export(after, BCRYPT_PUBLIC_KEY_BLOB)).get()), refused);
            if (k.damaged)
                expected.push_back(platform_test::DamagedKeyLine(k.name, store, "key-0.pem"));
        }
        // One line per damaged key, though two of its handles refused it.
        EXPECT_EQ(logged, expected);
    }
    SetLayerLogSink(nullptr);
}

TEST_F(NCryptTest, EncryptionWithTheThreePaddings)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(Make(soft, L"RSA", L"enc", key, [](NCRYPT_KEY_HANDLE k) { SetDword(k, NCRYPT_LENGTH_PROPERTY, 1024); }),
              0u);
    // OAEP with SHA-256 and no label.
    BCRYPT_OAEP_PADDING_INFO oaep{L"SHA256", nullptr, 0};
    struct Case {
        DWORD flags;
        const void* info;
        std::size_t plainSize;
    } cases[] = {{NCRYPT_PAD_PKCS1_FLAG, nullptr, 20}, {NCRYPT_PAD_OAEP_FLAG, &oaep, 32}, {NCRYPT_NO_PADDING_FLAG, nullptr, 128}};
    for (const auto& c : cases) {
        Bytes plain(c.plainSize, 0x42);
        // A first byte of 0x01 keeps the raw 128-byte value below the modulus and nonzero at the
        // top, so decryption gives back all 128 bytes.
        plain[0] = 0x01;
        DWORD size = 0;
        ASSERT_EQ(NCryptEncrypt(key, plain.data(), static_cast<DWORD>(plain.size()), c.info, nullptr, 0, &size, c.flags),
                  0);
        EXPECT_EQ(size, 128u);
        Bytes cipher(size);
        ASSERT_EQ(NCryptEncrypt(key, plain.data(), static_cast<DWORD>(plain.size()), c.info, cipher.data(), size, &size,
                                c.flags),
                  0);
        Bytes back(128);
        // Decrypt gets a 128-byte buffer and reports the real plaintext length in size.
        ASSERT_EQ(NCryptDecrypt(key, cipher.data(), size, c.info, back.data(), 128, &size, c.flags), 0) << c.flags;
        back.resize(size);
        EXPECT_EQ(back, plain) << c.flags;
    }
    DWORD size = 0;
    Bytes data(10);
    // OAEP without padding info is refused.
    EXPECT_EQ(U(NCryptEncrypt(key, data.data(), 10, nullptr, nullptr, 0, &size, NCRYPT_PAD_OAEP_FLAG)),
              NTE_INVALID_PARAMETER);
}

TEST_F(NCryptTest, SmartCardProviderWorksOnTheCardInTheReader)
{
    NCRYPT_PROV_HANDLE card = Open(kCard);
    NCRYPT_KEY_HANDLE key = 0;
    // Without a card, creating a key and reading the card GUID both fail with
    // SCARD_E_NO_SMARTCARD.
    EXPECT_EQ(U(NCryptCreatePersistedKey(card, &key, L"RSA", L"c1", 0, 0)), SCARD_E_NO_SMARTCARD);
    DWORD cb = 0;
    EXPECT_EQ(U(NCryptGetProperty(card, NCRYPT_SMARTCARD_GUID_PROPERTY, nullptr, 0, &cb, 0)), SCARD_E_NO_SMARTCARD);
    InsertCard();

    // Bound to the reader by name, as the callers do.
    std::wstring reader = kReader;
    // The size includes the terminating null.
    ASSERT_EQ(NCryptSetProperty(card, NCRYPT_READER_PROPERTY, reinterpret_cast<const BYTE*>(reader.c_str()),
                                static_cast<DWORD>((reader.size() + 1) * sizeof(wchar_t)), 0),
              0);
    ASSERT_EQ(NCryptGetProperty(card, NCRYPT_SMARTCARD_GUID_PROPERTY, nullptr, 0, &cb, 0), 0);
    // The GUID is read as bytes; on this virtual card it is the reader name as narrow text, so cb
    // is its 20-character length.
    std::string number(cb, '\0');
    ASSERT_EQ(NCryptGetProperty(card, NCRYPT_SMARTCARD_GUID_PROPERTY, reinterpret_cast<BYTE*>(number.data()), cb, &cb, 0),
              0);
    EXPECT_EQ(number, "Jex Virtual Reader 0");

    // Two keys of one container (one per legacy key spec) enumerate twice.
    ASSERT_EQ(Make(card, L"RSA", L"\\\\.\\Jex Virtual Reader 0\\cont", key, {}, 2), 0u);
    NCRYPT_KEY_HANDLE second = 0;
    ASSERT_EQ(Make(card, L"RSA", L"cont", second, {}, 1), 0u);
    NCryptKeyName* name = nullptr;
    PVOID state = nullptr;
    std::vector<std::pair<std::wstring, DWORD>> seen;
    SECURITY_STATUS s;
    // Each call returns one key and keeps its place in state; each name is freed, and state once
    // at the end. The keys come back by ascending key spec.
    while ((s = NCryptEnumKeys(card, L"\\\\.\\Jex Virtual Reader 0\\", &name, &state, 0)) == 0) {
        seen.emplace_back(name->pszName, name->dwLegacyKeySpec);
        NCryptFreeBuffer(name);
    }
    NCryptFreeBuffer(state);
    EXPECT_EQ(U(s), NTE_NO_MORE_ITEMS);
    EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, DWORD>>{{L"cont", 1}, {L"cont", 2}}));

    // The card keeps its private keys, whatever the policy asked.
    DWORD status = 0;
    Export(key, BCRYPT_RSAFULLPRIVATE_BLOB, &status);
    EXPECT_EQ(status, NTE_NOT_SUPPORTED);

    // The same containers are the smart-card CSP's.
    HCRYPTPROV csp = 0;
    // The CSP opens the container the KSP made and finds its signature key.
    ASSERT_TRUE(CryptAcquireContextW(&csp, L"\\\\.\\Jex Virtual Reader 0\\cont",
                                     L"Microsoft Base Smart Card Crypto Provider", PROV_RSA_FULL, CRYPT_SILENT));
    HCRYPTKEY user = 0;
    EXPECT_TRUE(CryptGetUserKey(csp, AT_SIGNATURE, &user));
    CryptDestroyKey(user);
    CryptReleaseContext(csp, 0);

    // The full card: creation is fine, finalisation fails.
    auto settings = *testhooks::FindStorageProvider(kCard);
    settings.capacity = 1;
    testhooks::SetStorageProvider(settings);
    NCRYPT_PROV_HANDLE full = Open(kCard);
    NCRYPT_KEY_HANDLE third = 0;
    EXPECT_EQ(Make(full, L"ECDSA_P256", L"other", third), SCARD_E_WRITE_TOO_MANY);
}

TEST_F(NCryptTest, CardCertificateAndStores)
{
    InsertCard();
    NCRYPT_PROV_HANDLE card = Open(kCard);
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(Make(card, L"ECDSA_P256", L"certkey", key), 0u);
    DWORD cb = 0;
    // A new card key has no certificate yet.
    EXPECT_EQ(U(NCryptGetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, 0)), NTE_NOT_FOUND);

    // A self-signed certificate of the card key, made with the layer's own key.
    Bytes blob = Export(key, BCRYPT_PUBLIC_KEY_BLOB);
    EvpPkeyPtr pub = PublicFromBlob(blob);
    X509* x = X509_new();
    // Version value 2 means X.509 v3; serial 7, valid for one hour from now.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pub.get());
    EvpPkeyPtr other = keys::GenerateEc("P-256");
    // Signed by an unrelated key, so the certificate carries the card key's public key without the
    // card signing anything.
    X509_sign(x, other.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    Bytes cert(der, der + len);
    OPENSSL_free(der);
    X509_free(x);

    ASSERT_EQ(NCryptSetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, cert.data(), static_cast<DWORD>(cert.size()), 0), 0);
    // A second set while one is stored fails with NTE_EXISTS; the size query then returns the DER
    // length.
    EXPECT_EQ(U(NCryptSetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, cert.data(), static_cast<DWORD>(cert.size()), 0)),
              NTE_EXISTS);
    ASSERT_EQ(NCryptGetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, 0), 0);
    EXPECT_EQ(cb, cert.size());

    HCERTSTORE store = nullptr;
    // The provider's user store lists the card's certificates, one after the set.
    ASSERT_EQ(NCryptGetProperty(card, NCRYPT_USER_CERTSTORE_PROPERTY, reinterpret_cast<BYTE*>(&store), sizeof store,
                                &cb, 0),
              0);
    EXPECT_EQ(cb, sizeof(HCERTSTORE));
    int count = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));)
        ++count;
    EXPECT_EQ(count, 1);
    CertCloseStore(store, 0);

    // Setting no data clears it.
    ASSERT_EQ(NCryptSetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, 0), 0);
    EXPECT_EQ(U(NCryptGetProperty(key, NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, 0)), NTE_NOT_FOUND);
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    // The software provider has no user certificate store.
    EXPECT_EQ(U(NCryptGetProperty(soft, NCRYPT_USER_CERTSTORE_PROPERTY, reinterpret_cast<BYTE*>(&store), sizeof store,
                                  &cb, 0)),
              NTE_NOT_SUPPORTED);
}

TEST_F(NCryptTest, FaultsAndTheJournal)
{
    NCRYPT_PROV_HANDLE soft = Open(kSoft);
    // Clearing after Open leaves only this test's key calls in the journal.
    testhooks::ClearJournal();
    // Given no count or provider here, the fault takes this finalise only, since the later
    // finalise succeeds.
    testhooks::InjectFault("NCryptFinalizeKey", SCARD_E_WRITE_TOO_MANY);
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(Make(soft, L"RSA", L"j", key,
                   [](NCRYPT_KEY_HANDLE k) {
                       SetDword(k, NCRYPT_LENGTH_PROPERTY, 1024);
                       SetDword(k, NCRYPT_KEY_USAGE_PROPERTY, 3);
                   }),
              SCARD_E_WRITE_TOO_MANY);
    // The failed key stays unfinished: no key of that name exists.
    NCRYPT_KEY_HANDLE opened = 0;
    EXPECT_EQ(U(NCryptOpenKey(soft, &opened, L"j", 0, 0)), NTE_BAD_KEYSET);
    // The failed key can still be finalised, here with the legacy-store flag, which the journal
    // records.
    EXPECT_EQ(NCryptFinalizeKey(key, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG), 0);

    std::vector<std::tuple<std::string, std::wstring, DWORD, DWORD>> calls;
    for (const auto& e : testhooks::Journal())
        calls.emplace_back(e.function, e.detail, e.flags, e.param);
    using T = std::tuple<std::string, std::wstring, DWORD, DWORD>;
    // Property sets put the property name in detail and the DWORD value in param; the failed open
    // of j is recorded too.
    EXPECT_EQ(calls, (std::vector<T>{T{"NCryptCreatePersistedKey", L"RSA", 0, 0},
                                     T{"NCryptSetProperty", L"Length", 0, 1024},
                                     T{"NCryptSetProperty", L"Key Usage", 0, 3},
                                     T{"NCryptFinalizeKey", L"", 0, 0},
                                     T{"NCryptOpenKey", L"", 0, 0},
                                     T{"NCryptFinalizeKey", L"", NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG, 0}}));
}

// The journal is off in the program (and after a reset): the entry points
// record nothing. Switched on it records, and it keeps only the newest
// entries, so a long run cannot make it grow without end.
TEST_F(NCryptTest, JournalRecordsOnlyWhileOnAndKeepsTheNewestEntries)
{
    // Reset turns off the journal that SetUp turned on.
    testhooks::Reset();
    Open(kSoft);
    EXPECT_TRUE(testhooks::Journal().empty());

    testhooks::SetJournalOn(true);
    Open(kSoft);
    auto journal = testhooks::Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].function, "NCryptOpenStorageProvider");
    EXPECT_EQ(journal[0].provider, kSoft);

    // Ten more than capacity drops the oldest eleven entries, the open and steps 0 to 9.
    const DWORD steps = static_cast<DWORD>(testhooks::kJournalCapacity) + 10;
    for (DWORD i = 0; i < steps; ++i)
        testhooks::Record("Step", L"p", L"c", 0, i, L"d");
    journal = testhooks::Journal();
    ASSERT_EQ(journal.size(), testhooks::kJournalCapacity);
    EXPECT_EQ(journal.front().param, 10u);  // the open and the first ten steps went
    EXPECT_EQ(journal.back().param, steps - 1);
    EXPECT_EQ(journal.back().detail, L"d");

    // Switched off, calls record nothing, yet the kept entries stay until ClearJournal.
    testhooks::SetJournalOn(false);
    Open(kSoft);
    EXPECT_EQ(testhooks::Journal().back().function, "Step");
    testhooks::ClearJournal();
    EXPECT_TRUE(testhooks::Journal().empty());
}

}  // namespace
