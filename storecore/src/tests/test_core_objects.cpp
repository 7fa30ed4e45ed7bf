/*
 * Exercises the core certificate, key, hash and card-record objects against keys and certificates
 * built with OpenSSL through the test helpers. The anonymous helpers turn OpenSSL keys into the
 * byte forms the core objects are compared against: padded big-endian integers, PKCS#1 public key
 * DER, uncompressed EC points and raw r then s ECDSA signatures. One helper also wraps
 * Certificate::SetFromDer. Card-backed tests fill a RecordCard fake whose maps tie record numbers
 * to public key records, key bytes and certificate DER, then hand it to a ReaderCardPair owned by
 * the CardObjectsTest fixture. That fixture also points the core logger at a file in a temporary
 * directory, so that logged lines can be searched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "storecore/src/CoreObjects.h"
#include "storecore/src/Hash.h"
#include "storecore/src/Logger.h"
#include "storecore/src/ReaderCardPair.h"
#include "storecore/src/tests/ProcessHelpers.h"
#include "storecore/src/tests/TestCerts.h"

namespace fs = std::filesystem;
using namespace Sorvat::Core;
using namespace storecore_test;

namespace {

// Returns the big-endian bytes of bn. With size 0 the length is the minimal one from BN_num_bytes;
// otherwise the value is left-padded with zeros to exactly size bytes, which is the fixed width
// that ECDSA r and s need.
std::vector<unsigned char> Bytes(const BIGNUM* bn, int size = 0)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(size ? size : BN_num_bytes(bn)));
    if (size)
        BN_bn2binpad(bn, out.data(), size);
    else
        BN_bn2bin(bn, out.data());
    return out;
}

// i2d_PublicKey allocates the buffer itself when p starts null, so the bytes are copied into the
// vector and the OpenSSL buffer is freed. The SHA-1 of this encoding is what the identifier tests
// expect for RSA keys.
std::vector<unsigned char> RsaPublicKeyDer(EVP_PKEY* key)
{
    unsigned char* p = nullptr;
    const int n = i2d_PublicKey(key, &p);  // PKCS#1 RSAPublicKey for an RSA key
    std::vector<unsigned char> out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// Writes the point as a leading prefix byte followed by X and Y. 200 bytes is more than the
// uncompressed size of the curves used here (97 for P-384, 133 for P-521), and the vector is cut
// to the length actually written. Callers drop the first byte where the core keeps only X then Y.
std::vector<unsigned char> EcPointUncompressed(EVP_PKEY* key)
{
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
    std::vector<unsigned char> out(200);
    const std::size_t n = EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                             POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    out.resize(n);
    return out;
}

// Signs an already computed SHA-1 digest. Padding applies only to RSA keys, and for PSS the salt
// length equals the digest length (20). An EC key yields a DER ECDSA signature.
std::vector<unsigned char> SignDigest(EVP_PKEY* key, const std::vector<unsigned char>& digest, int padding)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        if (padding == RSA_PKCS1_PSS_PADDING)
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(digest.size()));
    }
    std::size_t n = 0;
    // The first call, with a null buffer, only reports the maximum size. The second call signs,
    // and the resize trims the result, because DER ECDSA signatures vary in length.
    EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size());
    std::vector<unsigned char> sig(n);
    EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size());
    sig.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

// An ECDSA signature as r then s, each of the curve's coordinate size.
std::vector<unsigned char> RawEcdsa(const std::vector<unsigned char>& der, int size)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // r and s are each padded to size so that a short value still fills its half. For example, a
    // 47-byte r for P-384 gets one zero byte in front, keeping the result at 96 bytes.
    std::vector<unsigned char> out = Bytes(r, size);
    std::vector<unsigned char> sb = Bytes(s, size);
    out.insert(out.end(), sb.begin(), sb.end());
    ECDSA_SIG_free(sig);
    return out;
}

// Builds a Certificate from the DER of cert and stores SetFromDer's code in result when one is
// given. The object is returned even when parsing failed, so each caller chooses what to check.
std::unique_ptr<Certificate> FromCert(X509* cert, std::uint32_t* result = nullptr)
{
    auto out = std::make_unique<Certificate>();
    const std::vector<unsigned char> der = Der(cert);
    const std::uint32_t r = out->SetFromDer(der.data(), der.size());
    if (result)
        *result = r;
    return out;
}

}  // namespace

// ---- certificates from DER ----------------------------------------------------

TEST(CoreCertificateTest, SetFromDerResults)
{
    Pkey rsa = RsaKey(2048);
    Pkey ec = EcKey("P-384");
    struct Case {
        const char* what;
        Pkey subject;
        CertSpec spec;
        std::uint32_t expected;
    };
    // The common name is probed at its limits: missing is CoreUnsupported, 255 bytes is accepted,
    // and 256 bytes is CoreBufferTooSmall.
    CertSpec noCn;
    noCn.commonName.clear();
    CertSpec longCn;
    longCn.commonName = std::string(256, 'x');
    CertSpec maxCn;
    maxCn.commonName = std::string(255, 'y');
    std::vector<Case> cases;
    cases.push_back({"RSA 2048", RsaKey(2048), {}, CoreOk});
    // FakeRsaPublicKey supplies public keys only. 4096 bits is a 512-byte modulus and is accepted,
    // while 4104 bits needs 513 bytes and SetFromDer reports CoreNoMemory.
    cases.push_back({"RSA 4096", FakeRsaPublicKey(4096), {}, CoreOk});
    cases.push_back({"RSA 4104 (modulus of 513 bytes)", FakeRsaPublicKey(4104), {}, CoreNoMemory});
    cases.push_back({"EC P-384", EcKey("P-384"), {}, CoreOk});
    cases.push_back({"EC P-521 (66-byte coordinates)", EcKey("P-521"), {}, CoreOk});
    cases.push_back({"no common name", RsaKey(1024), noCn, CoreUnsupported});
    cases.push_back({"label of 256 bytes", RsaKey(1024), longCn, CoreBufferTooSmall});
    cases.push_back({"label of 255 bytes", RsaKey(1024), maxCn, CoreOk});
    // An Ed25519 subject key is neither RSA nor EC, and SetFromDer reports CoreUnsupported for it.
    cases.push_back({"Ed25519 key", Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), {}, CoreUnsupported});
    for (const Case& c : cases) {
        // Every certificate in the table is signed by the same RSA key, so only the subject key
        // and the spec vary.
        Cert cert = MakeCert(c.subject.get(), rsa.get(), c.spec);
        // The result starts at a value no case expects, so a result that was never written fails
        // the comparison.
        std::uint32_t result = 0xFFFF;
        auto core = FromCert(cert.get(), &result);
        EXPECT_EQ(result, c.expected) << c.what;
    }
}

TEST(CoreCertificateTest, BadInputs)
{
    Certificate cert;
    // A null buffer or a zero length is refused with CoreBadArgument. Five bytes that form no
    // certificate give CoreNoMemory.
    EXPECT_EQ(cert.SetFromDer(nullptr, 10), CoreBadArgument);
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(cert.SetFromDer(junk, 0), CoreBadArgument);
    EXPECT_EQ(cert.SetFromDer(junk, sizeof junk), CoreNoMemory);

    Pkey key = RsaKey(1024);
    Cert good = MakeCert(key.get(), key.get());
    std::vector<unsigned char> der = Der(good.get());
    // One extra byte after a valid certificate makes the input longer than the DER it holds, and
    // SetFromDer refuses it with CoreUnsupported.
    der.push_back(0x00);
    EXPECT_EQ(cert.SetFromDer(der.data(), der.size()), CoreUnsupported);
}

TEST(CoreCertificateTest, FieldsOfRsaAndEcCertificates)
{
    Pkey rsa = RsaKey(2048);
    CertSpec spec;
    // A name with non-ASCII letters checks that the label comes back as the same UTF-8 bytes.
    spec.commonName = "Žluťoučký kůň";
    auto core = FromCert(MakeCert(rsa.get(), rsa.get(), spec).get());
    EXPECT_EQ(core->GetLabel(), "Žluťoučký kůň");
    // The default spec yields a certificate that reports IsCA; leaf.ca set to false below gives
    // the opposite.
    EXPECT_TRUE(core->IsCA());
    ASSERT_NE(core->GetPublicKey(), nullptr);
    EXPECT_EQ(core->GetPublicKey()->GetKeyType(), Key::RsaPublic);
    const auto* rsaKey = dynamic_cast<const RsaPublicKey*>(core->GetPublicKey());
    ASSERT_NE(rsaKey, nullptr);
    // A 2048-bit modulus is 256 bytes, and the exponent arrives as the three big-endian bytes of
    // 65537.
    EXPECT_EQ(rsaKey->GetModulus().size(), 256u);
    EXPECT_EQ(rsaKey->GetExponent(), (std::vector<unsigned char>{0x01, 0x00, 0x01}));

    Pkey ec = EcKey("P-384");
    CertSpec leaf;
    leaf.ca = false;
    auto ecCore = FromCert(MakeCert(ec.get(), rsa.get(), leaf).get());
    EXPECT_FALSE(ecCore->IsCA());
    const auto* ecKey = dynamic_cast<const EccPublicKey*>(ecCore->GetPublicKey());
    ASSERT_NE(ecKey, nullptr);
    EXPECT_EQ(ecKey->GetCurve(), 715);
    // P-384 coordinates are 48 bytes each.
    EXPECT_EQ(ecKey->CoordinateSize(), 48u);
    const std::vector<unsigned char> uncompressed = EcPointUncompressed(ec.get());
    // The stored point drops the uncompressed prefix byte, leaving X then Y, 96 bytes in all.
    EXPECT_EQ(ecKey->GetPoint(), std::vector<unsigned char>(uncompressed.begin() + 1, uncompressed.end()));
}

TEST(CoreCertificateTest, ValidToIsFiletimeInTwoHalves)
{
    Pkey key = RsaKey(1024);
    // The same instant written as GeneralizedTime and as UTCTime must give the same text. A
    // two-digit year of 50 falls in the 1900s, matching its four-digit form.
    struct Case {
        const char* notAfter;
        const char* text;
    } cases[] = {
        {"20301231235959Z", "01E215921833E980"},
        {"301231235959Z", "01E215921833E980"},  // the same time as UTCTime
        {"500101000000Z", "0187459391A6C000"},  // 50 means 1950
        {"19500101000000Z", "0187459391A6C000"},
    };
    for (const Case& c : cases) {
        CertSpec spec;
        spec.notAfter = c.notAfter;
        auto core = FromCert(MakeCert(key.get(), key.get(), spec).get());
        EXPECT_EQ(core->GetValidTo(), c.text) << c.notAfter;
    }
    // The conversion is also called directly. A UTCTime without seconds, or an empty string, gives
    // empty text.
    EXPECT_EQ(ValidToFiletimeText("700101000000Z"), "019DB1DED53E8000");
    EXPECT_EQ(ValidToFiletimeText("7001010000Z"), "");
    EXPECT_EQ(ValidToFiletimeText(""), "");
}

// ---- identifiers ----------------------------------------------------------------

TEST(CoreIdentifierTest, CertificateIdentifiersAreSha1OfThePublicKey)
{
    Pkey rsa = RsaKey(2048);
    auto rsaCert = FromCert(MakeCert(rsa.get(), rsa.get()).get());
    // With no reader-card pair, a certificate's identifier is the SHA-1 of its public key. For RSA
    // that is the PKCS#1 DER; for EC it is the uncompressed point including its prefix byte.
    EXPECT_EQ(rsaCert->SetCryptokiID(nullptr), CoreOk);
    EXPECT_EQ(rsaCert->GetCryptokiIDBytes(), Sha1(RsaPublicKeyDer(rsa.get())));

    Pkey ec = EcKey("P-384");
    auto ecCert = FromCert(MakeCert(ec.get(), rsa.get()).get());
    EXPECT_EQ(ecCert->SetCryptokiID(nullptr), CoreOk);
    EXPECT_EQ(ecCert->GetCryptokiIDBytes(), Sha1(EcPointUncompressed(ec.get())));
    // Without a pair the object's data is its identifier.
    EXPECT_EQ(ecCert->GetObjectData(nullptr), ecCert->GetCryptokiIDBytes());
}

TEST(CoreIdentifierTest, RsaIdentifierOfASmallModulusWithHighBit)
{
    // The INTEGER of a modulus with its top bit set gains a leading zero byte.
    const unsigned char modulus[] = {0xC1, 0x02};
    const unsigned char exponent[] = {0x03};
    CryptokiId id;
    // The identifier is the SHA-1 of the DER that GetRSAKeyIdentifier builds from the raw modulus
    // and exponent. The expected bytes write that encoding out by hand, including the zero byte
    // before 0xC1.
    ASSERT_TRUE(OpenSsl::GetRSAKeyIdentifier(modulus, 2, exponent, 1, &id));
    const std::vector<unsigned char> der = {0x30, 0x08, 0x02, 0x03, 0x00, 0xC1, 0x02, 0x02, 0x01, 0x03};
    EXPECT_EQ(id.ToVector(), Sha1(der));
    // A null modulus, or an EC point of length zero, makes each function return false.
    EXPECT_FALSE(OpenSsl::GetRSAKeyIdentifier(nullptr, 2, exponent, 1, &id));
    EXPECT_FALSE(OpenSsl::GetECCKeyIdentifier(modulus, 0, &id));
}

TEST(CoreIdentifierTest, HashAndDataObjects)
{
    HashSha1 hash("abc", 3);
    EXPECT_EQ(hash.GetKind(), CoreObject::KindHash);
    // A hash object has no identifier: SetCryptokiID refuses it and the length stays 0.
    EXPECT_EQ(hash.SetCryptokiID(nullptr), CoreBadArgument);
    EXPECT_EQ(hash.GetCryptokiIDLength(), 0u);

    // A CardKey built from 2 gets a 2-byte identifier without a pair. One built from
    // Key::RsaPrivate fails with CoreCryptoFailure when no pair is given to look up its public
    // half.
    CardKey secret(2);
    EXPECT_EQ(secret.SetCryptokiID(nullptr), CoreOk);
    EXPECT_EQ(secret.GetCryptokiIDLength(), 2u);

    CardKey privateKey(Key::RsaPrivate);
    EXPECT_EQ(privateKey.SetCryptokiID(nullptr), CoreCryptoFailure);
}

// ---- private keys through a reader-card pair --------------------------------------

namespace {

// Builds a zeroed 120-byte record of the given kind, with number stored big-endian at NumberOffset
// and the flag byte at FlagOffset. For example, 0x01020304 puts the bytes 01 02 03 04 there, and
// CardRecordLayout::Number reads back 0x01020304.
CardRecord Record(std::uint32_t kind, std::uint32_t number, std::uint8_t flags = 0)
{
    CardRecord r{kind, std::vector<unsigned char>(120, 0)};
    r.data[CardRecordLayout::NumberOffset] = static_cast<unsigned char>(number >> 24);
    r.data[CardRecordLayout::NumberOffset + 1] = static_cast<unsigned char>(number >> 16);
    r.data[CardRecordLayout::NumberOffset + 2] = static_cast<unsigned char>(number >> 8);
    r.data[CardRecordLayout::NumberOffset + 3] = static_cast<unsigned char>(number);
    r.data[CardRecordLayout::FlagOffset] = flags;
    return r;
}

// A card that answers only the record queries the core objects make.
class RecordCard : public CardObject {
public:
    // The record lists are returned as copies by the matching queries, so tests fill them before
    // the card moves into the pair.
    CardRecordList keys, containers, certificates;
    // These maps are keyed by the record number that CardRecordLayout::Number reads. They lead
    // from a container to its public key record, and from a record to its public key bytes or its
    // certificate DER. A missing number makes the lookup return nullptr, which is how tests model
    // absent data.
    std::map<std::uint32_t, CardRecord> publicRecordOfContainer;
    std::map<std::uint32_t, CardBytes> publicKeyOfRecord;
    std::map<std::uint32_t, CardBytes> certificateOfRecord;

    // The remaining card operations report success or return nothing, and change no state.
    std::uint32_t Open() override { return 0; }
    void Close() override { }
    std::uint32_t Login(std::uint32_t, const unsigned char*, std::size_t, std::uint32_t) override { return 0; }
    std::uint32_t Logout() override { return 0; }
    std::uint32_t ChangeAuthCode(std::uint32_t, const unsigned char*, std::size_t, const unsigned char*,
                                 std::size_t) override
    {
        return 0;
    }
    std::uint32_t InitAuthCode(std::uint32_t, const unsigned char*, std::size_t) override { return 0; }
    std::uint32_t UnblockAuthCode(std::uint32_t, const unsigned char*, std::size_t, const unsigned char*, std::size_t,
                                  std::uint32_t) override
    {
        return 0;
    }
    std::uint32_t CreateFileStorage(std::uint32_t, std::uint32_t, std::uint32_t, const CardBytes&, std::uint32_t&,
                                    std::uint32_t) override
    {
        return 0;
    }
    std::uint32_t DeleteContainer(std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
    std::uint32_t DeleteFileStorage(std::uint32_t) override { return 0; }
    std::shared_ptr<const CardInfo> GetCardInfo(std::uint32_t) override { return nullptr; }
    std::shared_ptr<const CardRecordList> GetCertificateRecords() override
    {
        return std::make_shared<CardRecordList>(certificates);
    }
    std::shared_ptr<const CardRecordList> GetPublicKeyRecords() override { return nullptr; }
    std::shared_ptr<const CardRecordList> GetKeyRecords() override { return std::make_shared<CardRecordList>(keys); }
    std::shared_ptr<const CardRecordList> GetFileRecords(std::uint32_t) override { return nullptr; }
    std::shared_ptr<const CardRecordList> GetContainerRecords() override
    {
        return std::make_shared<CardRecordList>(containers);
    }
    std::uint32_t FindContainerForCertificate(const CardRecord&) override { return 0; }
    std::uint32_t FindContainerForPublicKey(const CardRecord&) override { return 0; }
    int FindCardPublicKeyRecord(const CardRecord&, std::uint32_t, CardRecordList&) override { return 0; }
    std::shared_ptr<const CardRecord> GetContainerPublicKeyRecord(const CardRecord& container) override
    {
        auto it = publicRecordOfContainer.find(CardRecordLayout::Number(container));
        return it == publicRecordOfContainer.end() ? nullptr : std::make_shared<CardRecord>(it->second);
    }
    std::shared_ptr<const CardBytes> GetCardPublicKey(const CardRecord& record) override
    {
        auto it = publicKeyOfRecord.find(CardRecordLayout::Number(record));
        return it == publicKeyOfRecord.end() ? nullptr : std::make_shared<CardBytes>(it->second);
    }
    std::shared_ptr<const CardBytes> GetCertificate(const CardRecord& record) override
    {
        auto it = certificateOfRecord.find(CardRecordLayout::Number(record));
        return it == certificateOfRecord.end() ? nullptr : std::make_shared<CardBytes>(it->second);
    }
    std::shared_ptr<const CardBytes> ReadFile(std::uint32_t) override { return nullptr; }
    CardNumberResult GetCardNumber() override { return std::uint32_t(6); }
    void DropCache() override { }
    std::uint32_t WriteBack() override { return 0; }
};

class CardObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh directory, with the core logger writing to core.log inside it at
        // level 3, so log text can be searched.
        root = MakeTempDir("jex_coreobj");
        CoreLogger().SetPath((root / "core.log").string());
        CoreLogger().SetLevel(3);
    }
    void TearDown() override
    {
        // The logger is set back to level 0 before its directory is removed.
        CoreLogger().SetLevel(0);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string LogText() const
    {
        std::ifstream in(root / "core.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces any earlier pair, which destroys that pair and its card. A returned reference is
    // usable only until the next call.
    ReaderCardPair& Pair(std::unique_ptr<RecordCard> card)
    {
        pair = std::make_unique<ReaderCardPair>(&reader, 1, false, std::move(card), 0);
        return *pair;
    }

    fs::path root;
    ReaderInfo reader;
    std::unique_ptr<ReaderCardPair> pair;
};

// A CardKey tied to a record of the given number.
std::unique_ptr<CardKey> KeyOnRecord(std::uint32_t keyType, std::uint32_t number)
{
    auto key = std::make_unique<CardKey>(keyType);
    // Only the record number matters to the card lookups made through this key.
    key->AttachRecord(Record(1, number), nullptr);
    return key;
}

}  // namespace

TEST_F(CardObjectsTest, PrivateKeyTakesTheIdentifierOfItsPublicHalf)
{
    Pkey rsa = RsaKey(2048);
    const RSA* r = EVP_PKEY_get0_RSA(rsa.get());
    // The card keeps the raw modulus and exponent; EncodeCardPublicKey produces the bytes the card
    // returns for them.
    CardPublicKeyRSA cardKey;
    cardKey.modulus = Bytes(RSA_get0_n(r));
    cardKey.exponent = Bytes(RSA_get0_e(r));

    auto card = std::make_unique<RecordCard>();
    // SetCryptokiID follows a chain: the key's record number 7 leads to container 7, then to
    // public key record 8, then to the encoded key bytes.
    card->containers.push_back(Record(4, 7));
    card->publicRecordOfContainer[7] = Record(2, 8);
    card->publicKeyOfRecord[8] = EncodeCardPublicKey(cardKey);
    ReaderCardPair& p = Pair(std::move(card));

    auto key = KeyOnRecord(Key::RsaPrivate, 7);
    EXPECT_EQ(key->SetCryptokiID(&p), CoreOk);
    // The private key ends up with the same identifier a certificate for the same RSA key gets.
    EXPECT_EQ(key->GetCryptokiIDBytes(), Sha1(RsaPublicKeyDer(rsa.get())));
    EXPECT_NE(LogText().find("ukladam CryptokiID privatniho klice"), std::string::npos);

    Pkey ec = EcKey("P-384");
    const std::vector<unsigned char> point = EcPointUncompressed(ec.get());
    CardPublicKeyECC ecKey;
    ecKey.curveFlag = 1;
    // The card holds X then Y without the prefix byte, yet the expected identifier is the SHA-1 of
    // the full point with it.
    ecKey.point.assign(point.begin() + 1, point.end());
    auto ecCard = std::make_unique<RecordCard>();
    ecCard->containers.push_back(Record(4, 3));
    ecCard->publicRecordOfContainer[3] = Record(2, 4);
    ecCard->publicKeyOfRecord[4] = EncodeCardPublicKey(ecKey);
    // This second Pair call destroys the RSA pair, and p is not used after it.
    ReaderCardPair& ecPair = Pair(std::move(ecCard));
    auto ecPrivate = KeyOnRecord(Key::EccPrivate, 3);
    EXPECT_EQ(ecPrivate->SetCryptokiID(&ecPair), CoreOk);
    EXPECT_EQ(ecPrivate->GetCryptokiIDBytes(), Sha1(point));
}

TEST_F(CardObjectsTest, PrivateKeyWithoutPublicHalfGetsEmptyIdentifier)
{
    auto card = std::make_unique<RecordCard>();
    card->containers.push_back(Record(4, 7));
    card->containers.push_back(Record(4, 9));
    card->publicRecordOfContainer[9] = Record(2, 10);  // no public key behind record 10
    ReaderCardPair& p = Pair(std::move(card));

    // Container 7 has no public key record, and container 9's record has no key bytes, so each
    // case stops the chain at a different step. SetCryptokiID still returns CoreOk in both cases,
    // leaves the identifier empty, and logs the reason.
    auto noRecord = KeyOnRecord(Key::RsaPrivate, 7);
    EXPECT_EQ(noRecord->SetCryptokiID(&p), CoreOk);
    EXPECT_EQ(noRecord->GetCryptokiIDLength(), 0u);
    auto noKey = KeyOnRecord(Key::RsaPrivate, 9);
    EXPECT_EQ(noKey->SetCryptokiID(&p), CoreOk);
    EXPECT_EQ(noKey->GetCryptokiIDLength(), 0u);

    const std::string log = LogText();
    // One log line is expected for each failed step, plus a further line about the identifier.
    EXPECT_NE(log.find("nepodarilo se dohledat public key record z private key record"), std::string::npos);
    EXPECT_NE(log.find("nepodarilo se dohledat public klic z public key record"), std::string::npos);
    EXPECT_NE(log.find("CKA_ID pro tento privatni klic nebude funkcni"), std::string::npos);
}

TEST_F(CardObjectsTest, AttributesFollowTheRecordFlags)
{
    // Each row gives a flag byte and the expected attribute 5, flag 7 and flag 6. 0x80 sets flag 7
    // and clears attribute 5, and 0x40 sets flag 6. 0x10 alone changes nothing, yet 0x50 (0x40
    // together with 0x10) clears attribute 5.
    struct Case {
        std::uint8_t flags;
        bool attribute5;
        bool flag7;
        bool flag6;
    } cases[] = {{0x00, true, false, false},
                 {0x80, false, true, false},
                 {0x50, false, false, true},
                 {0x40, true, false, true},
                 {0x10, true, false, false}};
    for (const Case& c : cases) {
        CardKey key(Key::RsaPrivate);
        key.AttachRecord(Record(1, 0x01020304, c.flags), nullptr);
        EXPECT_TRUE(key.IsStoredOnCard());
        EXPECT_EQ(key.GetRecordId(), 0x01020304u);
        // Attributes 1, 3 and 8 are set, and 2, 4, 6 and 7 are clear, whatever the flag byte.
        for (int i : {1, 3, 8})
            EXPECT_TRUE(key.GetAttribute(i));
        for (int i : {2, 4, 6, 7})
            EXPECT_FALSE(key.GetAttribute(i));
        EXPECT_EQ(key.GetAttribute(5), c.attribute5) << int(c.flags);
        EXPECT_EQ(key.GetFlag7(), c.flag7);
        EXPECT_EQ(key.GetFlag6(), c.flag6);
    }
}

TEST_F(CardObjectsTest, CertificateRecordsAndObjectData)
{
    Pkey ca = RsaKey(1024);
    Cert caCert = MakeCert(ca.get(), ca.get());
    Pkey user = RsaKey(1024);
    CertSpec leafSpec;
    leafSpec.ca = false;
    Cert leaf = MakeCert(user.get(), ca.get(), leafSpec);

    auto card = std::make_unique<RecordCard>();
    CardRecord caRecord = Record(3, 21);
    CardRecord leafRecord = Record(3, 22);
    // The leaf's record is cut down to just its number field, with 22 in the low byte. The CA
    // record keeps all 120 bytes. GetObjectData must return exactly the attached record's bytes in
    // both cases.
    leafRecord.data.clear();
    leafRecord.data.resize(CardRecordLayout::NumberOffset + 4, 0);
    leafRecord.data[CardRecordLayout::NumberOffset + 3] = 22;
    card->certificates = {caRecord, leafRecord};
    card->certificateOfRecord[21] = Der(caCert.get());
    card->certificateOfRecord[22] = Der(leaf.get());
    ReaderCardPair& p = Pair(std::move(card));

    // A CA certificate is found by its bytes, even when tied to no record.
    auto caCore = FromCert(caCert.get());
    auto found = caCore->FindRecord(p);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(CardRecordLayout::Number(*found), 21u);
    // The object data of a certificate whose record was found is that card record's bytes.
    EXPECT_EQ(caCore->GetObjectData(&p), caRecord.data);

    // Any other certificate by the number of the record it was attached to.
    Certificate leafCore;
    ASSERT_EQ(leafCore.AttachRecord(leafRecord, Der(leaf.get())), CoreOk);
    ASSERT_NE(leafCore.FindRecord(p), nullptr);
    EXPECT_EQ(leafCore.GetObjectData(&p), leafRecord.data);

    // Without AttachRecord, the leaf is not found from its bytes alone. After SetCryptokiID, its
    // object data is its identifier: the SHA-1 of the user's public key.
    auto unattachedLeaf = FromCert(leaf.get());
    EXPECT_EQ(unattachedLeaf->FindRecord(p), nullptr);
    unattachedLeaf->SetCryptokiID(&p);
    EXPECT_EQ(unattachedLeaf->GetObjectData(&p), Sha1(RsaPublicKeyDer(user.get())));
}

// ---- key operations ------------------------------------------------------------

TEST(CoreRsaKeyTest, EncryptSizesAndPaddings)
{
    Pkey rsa = RsaKey(2048);
    auto core = FromCert(MakeCert(rsa.get(), rsa.get()).get());
    auto* key = const_cast<RsaPublicKey*>(dynamic_cast<const RsaPublicKey*>(core->GetPublicKey()));
    ASSERT_NE(key, nullptr);

    std::size_t length = 0;
    // A null output with a length pointer asks for the size, which is the 256-byte modulus length.
    EXPECT_EQ(key->Encrypt(nullptr, 0, nullptr, &length, 0), CoreOk);
    EXPECT_EQ(length, 256u);
    const unsigned char data[] = "secret";
    std::vector<unsigned char> out(256);
    // A null length pointer or null data is refused, 255 bytes of room is too small, and padding 2
    // is refused.
    EXPECT_EQ(key->Encrypt(data, 6, out.data(), nullptr, 0), CoreBadArgument);
    EXPECT_EQ(key->Encrypt(nullptr, 6, out.data(), &length, 0), CoreBadArgument);
    length = 255;
    EXPECT_EQ(key->Encrypt(data, 6, out.data(), &length, 0), CoreBufferTooSmall);
    length = 256;
    EXPECT_EQ(key->Encrypt(data, 6, out.data(), &length, 2), CoreBadArgument);

    // Padding 0 is PKCS#1 v1.5 and 1 is OAEP with SHA-256 for both the hash and MGF1, matching the
    // decrypt settings below. Because the padding is random, only a decrypt round trip can check
    // the output.
    for (int padding : {0, 1}) {
        length = out.size();
        ASSERT_EQ(key->Encrypt(data, 6, out.data(), &length, static_cast<std::uint32_t>(padding)), CoreOk);
        EXPECT_EQ(length, 256u);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.get(), nullptr);
        EVP_PKEY_decrypt_init(ctx);
        if (padding == 0) {
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        } else {
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
        }
        std::vector<unsigned char> plain(256);
        std::size_t plainLength = plain.size();
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, out.data(), length), 1) << padding;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), plainLength), "secret");
        EVP_PKEY_CTX_free(ctx);
    }
}

TEST(CoreRsaKeyTest, VerifyHashAndRecovered)
{
    Pkey rsa = RsaKey(2048);
    auto core = FromCert(MakeCert(rsa.get(), rsa.get()).get());
    auto* key = const_cast<RsaPublicKey*>(dynamic_cast<const RsaPublicKey*>(core->GetPublicKey()));
    HashSha1 hash("signed text", 11);
    const std::vector<unsigned char> digest = hash.GetDigest();

    std::vector<unsigned char> pkcs1 = SignDigest(rsa.get(), digest, RSA_PKCS1_PADDING);
    EXPECT_EQ(key->VerifyHash(hash, pkcs1.data(), pkcs1.size(), 0), CoreOk);
    // VerifyRecovered compares the data recovered from a PKCS#1 signature with the bytes given. It
    // therefore passes for the full DigestInfo and fails for the bare digest.
    EXPECT_EQ(
        key->VerifyRecovered(hash.GetDigestInfo().data(), hash.GetDigestInfo().size(), pkcs1.data(), pkcs1.size()),
        CoreOk);
    EXPECT_EQ(key->VerifyRecovered(digest.data(), digest.size(), pkcs1.data(), pkcs1.size()), CoreBadSignature);
    // A signature one byte shorter than the modulus is refused as a bad argument rather than a bad
    // signature.
    EXPECT_EQ(key->VerifyHash(hash, pkcs1.data(), pkcs1.size() - 1, 0), CoreBadArgument);

    std::vector<unsigned char> pss = SignDigest(rsa.get(), digest, RSA_PKCS1_PSS_PADDING);
    // Padding 1 selects PSS and 0 selects PKCS#1 v1.5; each fails on the other's signature, and 3
    // is refused.
    EXPECT_EQ(key->VerifyHash(hash, pss.data(), pss.size(), 1), CoreOk);
    EXPECT_EQ(key->VerifyHash(hash, pss.data(), pss.size(), 0), CoreBadSignature);
    EXPECT_EQ(key->VerifyHash(hash, pkcs1.data(), pkcs1.size(), 1), CoreBadSignature);
    EXPECT_EQ(key->VerifyHash(hash, pss.data(), pss.size(), 3), CoreBadArgument);

    // Flipping one bit gives a signature of the right length that no longer verifies.
    pkcs1[10] ^= 1;
    EXPECT_EQ(key->VerifyHash(hash, pkcs1.data(), pkcs1.size(), 0), CoreBadSignature);
}

TEST(CoreEccKeyTest, VerifyAndDerive)
{
    Pkey ec = EcKey("P-384");
    Pkey signer = RsaKey(1024);
    auto core = FromCert(MakeCert(ec.get(), signer.get()).get());
    auto* key = const_cast<EccPublicKey*>(dynamic_cast<const EccPublicKey*>(core->GetPublicKey()));
    ASSERT_NE(key, nullptr);

    HashSha1 hash("signed text", 11);
    const std::vector<unsigned char> digest = hash.GetDigest();
    // The DER signature becomes 96 raw bytes, r then s at 48 each. VerifyHash takes that form with
    // the last argument 2 and refuses 0 for this EC key.
    std::vector<unsigned char> sig = RawEcdsa(SignDigest(ec.get(), digest, 0), 48);
    EXPECT_EQ(key->VerifyHash(hash, sig.data(), sig.size(), 2), CoreOk);
    EXPECT_EQ(key->VerifyHash(hash, sig.data(), sig.size(), 0), CoreBadArgument);
    sig[5] ^= 1;
    EXPECT_EQ(key->VerifyDigest(digest.data(), digest.size(), sig.data(), sig.size()), CoreBadSignature);

    // ECDH: our point with another party's scalar equals their point with our scalar.
    Pkey other = EcKey("P-384");
    const std::vector<unsigned char> scalar = Bytes(EC_KEY_get0_private_key(EVP_PKEY_get0_EC_KEY(other.get())));
    std::size_t length = 0;
    // As with Encrypt, a null output asks for the length: 48 bytes for P-384. Argument 1, a null
    // length pointer, 47 bytes of room or an empty scalar are each refused.
    EXPECT_EQ(key->DeriveSecret(scalar.data(), scalar.size(), nullptr, &length, 2), CoreOk);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(key->DeriveSecret(scalar.data(), scalar.size(), nullptr, &length, 1), CoreBadArgument);
    EXPECT_EQ(key->DeriveSecret(scalar.data(), scalar.size(), nullptr, nullptr, 2), CoreBadArgument);
    std::vector<unsigned char> secret(48);
    length = 47;
    EXPECT_EQ(key->DeriveSecret(scalar.data(), scalar.size(), secret.data(), &length, 2), CoreBufferTooSmall);
    EXPECT_EQ(key->DeriveSecret(nullptr, 0, secret.data(), &length, 2), CoreBadArgument);
    length = secret.size();
    ASSERT_EQ(key->DeriveSecret(scalar.data(), scalar.size(), secret.data(), &length, 2), CoreOk);

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ec.get(), nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, other.get());
    std::vector<unsigned char> expected(48);
    std::size_t expectedLength = expected.size();
    // The reference secret comes from OpenSSL deriving on the other side: this key's private half
    // with the other key's public key.
    EVP_PKEY_derive(ctx, expected.data(), &expectedLength);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(std::vector<unsigned char>(secret.begin(), secret.begin() + static_cast<long>(length)), expected);
}

TEST(CoreEccKeyTest, CardKeysSetTheValue)
{
    CardPublicKeyECC unknownCurve;
    // curveFlag 2 is refused, and each key type rejects the other type's card key.
    unknownCurve.curveFlag = 2;
    unknownCurve.point.assign(96, 1);
    EccPublicKey ecc;
    EXPECT_EQ(ecc.SetFromCardPublicKey(unknownCurve), CoreBadArgument);
    CardPublicKeyRSA rsa;
    rsa.modulus = {0xC1, 0x02};
    rsa.exponent = {0x03};
    EXPECT_EQ(ecc.SetFromCardPublicKey(rsa), CoreBadArgument);
    RsaPublicKey rsaKey;
    EXPECT_EQ(rsaKey.SetFromCardPublicKey(unknownCurve), CoreBadArgument);
    EXPECT_EQ(rsaKey.SetFromCardPublicKey(rsa), CoreOk);
    // A key set from a card public key does not report itself as stored on the card.
    EXPECT_FALSE(rsaKey.IsStoredOnCard());

    // The byte form round-trips, and a truncated one is refused.
    CardBytes bytes = EncodeCardPublicKey(rsa);
    auto decoded = DecodeCardPublicKey(bytes);
    ASSERT_NE(dynamic_cast<CardPublicKeyRSA*>(decoded.get()), nullptr);
    EXPECT_EQ(static_cast<CardPublicKeyRSA*>(decoded.get())->modulus, rsa.modulus);
    bytes.pop_back();
    // Dropping the last byte makes DecodeCardPublicKey return nullptr.
    EXPECT_EQ(DecodeCardPublicKey(bytes), nullptr);
}

TEST(CoreObjectLockTest, LocksStillHeldAreReleasedByTheObject)
{
    auto key = std::make_unique<CardKey>(Key::RsaPrivate);
    // Locks nest: two Lock calls need two Unlock calls, and LockCount reports the current depth.
    key->Lock();
    key->Lock();
    EXPECT_EQ(key->LockCount(), 2);
    key->Unlock();
    EXPECT_EQ(key->LockCount(), 1);
    key.reset();  // must not leave a locked mutex behind
    CardFileStorage file(reinterpret_cast<const unsigned char*>("abc"), 3);
    // The storage reports the length it was given.
    EXPECT_EQ(file.GetLength(), 3u);
}
