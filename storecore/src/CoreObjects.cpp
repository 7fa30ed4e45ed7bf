/*
 * Implements the core's card objects and the OpenSSL work they do. CoreObject keeps a lock count,
 * eight attribute flags and a record number taken from a card record, plus an identifier that
 * SetCryptokiID computes through each kind's virtual ComputeCryptokiID. Public keys are loaded
 * from the card's key bytes (DecodeCardPublicKey, then AttachRecord) or from a certificate
 * (SetFromDer), then encrypt, verify or derive through OpenSSL. Records are found again through
 * ReaderCardPair by their number. SetKey and SetFromDer clear the stored identifier, so
 * SetCryptokiID has to run after a key or certificate is loaded.
 */
#include "storecore/src/CoreObjects.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "storecore/src/CardRecordAccess.h"
#include "storecore/src/Hash.h"
#include "storecore/src/Logger.h"
#include "storecore/src/ReaderCardPair.h"
#include "storecore/src/internal/OpenSslKeyPtr.h"

namespace Sorvat::Core {

namespace {

// The largest keys the core takes from a certificate.
constexpr std::size_t kMaxModulusBytes = 512;
constexpr std::size_t kMaxExponentBytes = 16;
// 66 bytes is one coordinate of a 521-bit curve: (521 + 7) / 8.
constexpr std::size_t kMaxCoordinateBytes = 66;
// Longest subject common name, counted in UTF-8 bytes, that SetFromDer accepts.
constexpr std::size_t kMaxLabelBytes = 255;

struct CurveRow {
    std::uint32_t flag;
    int nid;
    std::size_t coordinateSize;
};
// Maps the card's curve flag to an OpenSSL curve. Flag 1, secp384r1, is the only row, so
// CurveNidOfFlag returns 0 for any other flag.
constexpr CurveRow kCurves[] = {{1, NID_secp384r1, 48}};

BignumPtr ToBn(const std::vector<unsigned char>& bytes)
{
    return BignumPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Empty parts are refused before anything is allocated. RSA_set0_key takes ownership of n and e
// only when it succeeds; on any failure their smart pointers still free them.
RsaPtr MakeRsa(const std::vector<unsigned char>& modulus, const std::vector<unsigned char>& exponent)
{
    if (modulus.empty() || exponent.empty())
        return nullptr;
    RsaPtr rsa(RSA_new());
    BignumPtr n = ToBn(modulus);
    BignumPtr e = ToBn(exponent);
    if (!rsa || !n || !e || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1)
        return nullptr;
    n.release();  // owned by the key now
    e.release();
    return rsa;
}

// The point is X followed by Y, each half the length: a 96-byte secp384r1 point splits into 48 and
// 48, and odd or empty lengths fail. x and y stay owned here because the call copies them into the
// key's point.
EcKeyPtr MakeEcPublic(int nid, const std::vector<unsigned char>& point)
{
    EcKeyPtr key(EC_KEY_new_by_curve_name(nid));
    if (!key || point.empty() || point.size() % 2 != 0)
        return nullptr;
    const std::size_t half = point.size() / 2;
    BignumPtr x(BN_bin2bn(point.data(), static_cast<int>(half), nullptr));
    BignumPtr y(BN_bin2bn(point.data() + half, static_cast<int>(half), nullptr));
    if (!x || !y || EC_KEY_set_public_key_affine_coordinates(key.get(), x.get(), y.get()) != 1)
        return nullptr;
    return key;
}

// Fails without writing anything when the digest is longer than CryptokiId::Capacity; otherwise it
// copies the digest and sets the length.
bool StoreDigest(const unsigned char* data, std::size_t length, CryptokiId* out)
{
    HashSha1 hash(data, length);
    const std::vector<std::uint8_t>& digest = hash.GetDigest();
    if (digest.size() > CryptokiId::Capacity)
        return false;
    std::memcpy(out->bytes, digest.data(), digest.size());
    out->length = static_cast<std::uint32_t>(digest.size());
    return true;
}

// Only a basicConstraints extension with cA set counts; a certificate without that extension is
// not a CA.
bool IsCaCertificate(X509* cert)
{
    BasicConstraintsPtr bc(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)));
    return bc && bc->ca;
}

// Does no digit check; ValidToFiletimeText tests the characters itself.
int TwoDigits(const char* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

}  // namespace

// ---- record fields ---------------------------------------------------------

std::uint32_t CardRecordLayout::Number(const CardRecord& record)
{
    // A record too short to hold the number reads as number 0.
    if (record.data.size() < NumberOffset + 4)
        return 0;
    return ReadBigEndian32(record.data.data() + NumberOffset);
}

std::uint8_t CardRecordLayout::Flags(const CardRecord& record)
{
    return record.data.size() > FlagOffset ? record.data[FlagOffset] : 0;
}

// ---- key identifiers -------------------------------------------------------

namespace OpenSsl {

// The identifier is the HashSha1 digest of the DER RSAPublicKey, the PKCS#1 SEQUENCE of modulus
// and exponent. Equal keys therefore get equal identifiers whether they came from the card or from
// a certificate. Null pointers or non-positive lengths fail at once, and each call logs its
// arguments and its result.
bool GetRSAKeyIdentifier(const unsigned char* modulus, int modulusLength, const unsigned char* exponent,
                         int exponentLength, CryptokiId* out)
{
    CoreLogger().Info("OpenSsl::GetRSAKeyIdentifier(0x%p, %d, 0x%p, %d, 0x%p)", static_cast<const void*>(modulus),
                      modulusLength, static_cast<const void*>(exponent), exponentLength, static_cast<void*>(out));
    bool ok = false;
    if (modulus && exponent && out && modulusLength > 0 && exponentLength > 0) {
        RsaPtr rsa = MakeRsa(std::vector<unsigned char>(modulus, modulus + modulusLength),
                             std::vector<unsigned char>(exponent, exponent + exponentLength));
        unsigned char* der = nullptr;
        const int derLength = rsa ? i2d_RSAPublicKey(rsa.get(), &der) : -1;
        if (derLength > 0) {
            ok = StoreDigest(der, static_cast<std::size_t>(derLength), out);
            OPENSSL_free(der);
        }
    }
    if (ok)
        CoreLogger().Info("OpenSsl::GetRSAKeyIdentifier() => %d", 1);
    else
        CoreLogger().Error("OpenSsl::GetRSAKeyIdentifier() => %d", 0);
    return ok;
}

bool GetECCKeyIdentifier(const unsigned char* point, int pointLength, CryptokiId* out)
{
    CoreLogger().Info("OpenSsl::GetECCKeyIdentifier(0x%p, %d)", static_cast<const void*>(point), pointLength);
    bool ok = false;
    if (point && out && pointLength > 0) {
        // The 0x04 prefix gives the SEC1 uncompressed form, so a 96-byte X||Y point is hashed as
        // 97 bytes. The point is not checked against any curve.
        std::vector<unsigned char> uncompressed;
        uncompressed.reserve(static_cast<std::size_t>(pointLength) + 1);
        uncompressed.push_back(0x04);
        uncompressed.insert(uncompressed.end(), point, point + pointLength);
        ok = StoreDigest(uncompressed.data(), uncompressed.size(), out);
    }
    if (ok)
        CoreLogger().Info("OpenSsl::GetECCKeyIdentifier() => %d", 1);
    else
        CoreLogger().Error("OpenSsl::GetECCKeyIdentifier() => %d", 0);
    return ok;
}

}  // namespace OpenSsl

// ---- CoreObject ------------------------------------------------------------

CoreObject::CoreObject(std::uint32_t kind) : m_kind(kind)
{
}

// Undoes every Lock still counted, so the mutex is not left held when the object goes away.
CoreObject::~CoreObject()
{
    while (m_lockCount > 0) {
        --m_lockCount;
        m_mutex.unlock();
    }
}

void CoreObject::Lock()
{
    m_mutex.lock();
    ++m_lockCount;
}

void CoreObject::Unlock()
{
    // An Unlock without a matching Lock does nothing.
    if (m_lockCount <= 0)
        return;
    --m_lockCount;
    m_mutex.unlock();
}

bool CoreObject::GetAttribute(int index) const
{
    // Attributes are numbered 1 to 8; any other index reads as false.
    return index >= 1 && index <= 8 && m_attributes[index - 1];
}

void CoreObject::ResetAttributes()
{
    m_storedOnCard = false;
    std::fill(std::begin(m_attributes), std::end(m_attributes), false);
    m_flag7 = m_flag6 = false;
}

// A card-backed object gets attributes 1, 3, 5 and 8. Attribute 5 is cleared again when flag 0x80
// is set, or when 0x40 and 0x10 are set together: flags 0x50 clear it, while 0x40 alone keeps it.
// The record's number becomes the id that later lookups use.
void CoreObject::TieToRecord(const CardRecord& record)
{
    ResetAttributes();
    m_storedOnCard = true;
    for (int i : {1, 3, 5, 8})
        m_attributes[i - 1] = true;
    const std::uint8_t flags = CardRecordLayout::Flags(record);
    if ((flags & 0x80) || ((flags & 0x40) && (flags & 0x10)))
        m_attributes[5 - 1] = false;
    m_flag7 = (flags & 0x80) != 0;
    m_flag6 = (flags & 0x40) != 0;
    m_recordId = CardRecordLayout::Number(record);
}

std::shared_ptr<const CardRecord> CoreObject::FindOwnRecord(ReaderCardPair&) const
{
    return nullptr;
}

std::vector<unsigned char> CoreObject::RecordData(ReaderCardPair&, const CardRecord& record) const
{
    return record.data;
}

// The card's own record data wins when a pair is given, the record is found and its data is
// non-empty; otherwise the stored identifier's bytes are returned.
std::vector<unsigned char> CoreObject::GetObjectData(ReaderCardPair* pair) const
{
    if (pair) {
        if (std::shared_ptr<const CardRecord> record = FindOwnRecord(*pair)) {
            std::vector<unsigned char> data = RecordData(*pair, *record);
            if (!data.empty())
                return data;
        }
    }
    return m_cryptokiId.ToVector();
}

// In the base, a data object gets an empty identifier and succeeds and a hash object is refused.
// Any other kind reaching this point is logged as unknown.
std::uint32_t CoreObject::ComputeCryptokiID(ReaderCardPair*, CryptokiId& id)
{
    switch (m_kind) {
    case KindHash:
        return CoreBadArgument;
    case KindData:
        id.length = 0;
        return CoreOk;
    default:
        CoreLogger().Error("CoreObject::SetCryptokiID(): neznamy typ objektu");
        return CoreBadArgument;
    }
}

// The computed identifier replaces the stored one even on failure, and it is emptied in that case.
std::uint32_t CoreObject::SetCryptokiID(ReaderCardPair* pair)
{
    CoreLogger().Info("CoreObject::SetCryptokiID(0x%p, this=0x%p);", static_cast<void*>(pair),
                      static_cast<void*>(this));
    CryptokiId id;
    const std::uint32_t result = ComputeCryptokiID(pair, id);
    if (result != CoreOk)
        id.length = 0;  // a failure leaves no partial identifier
    CoreLogger().InfoDump(id.bytes, id.length, "    CryptokiID (delka = %d bajtu): ", static_cast<int>(id.length));
    m_cryptokiId = id;
    CoreLogger().Info("CoreObject::SetCryptokiID() => 0x%x", result);
    return result;
}

// ---- Key -------------------------------------------------------------------

Key::Key(std::uint32_t keyType) : CoreObject(KindKey), m_keyType(keyType)
{
}

Key::~Key() = default;

void Key::SetName(const unsigned char* name, std::size_t length)
{
    // A null name stores an empty one. Lengths above 255 are cut so the count fits its one-byte
    // field; 300 bytes keep the first 255.
    if (!name)
        length = 0;
    length = std::min<std::size_t>(length, 255);
    if (length)
        std::memcpy(m_name, name, length);
    m_nameLength = static_cast<std::uint8_t>(length);
}

// A plain key has no key material to load, so the card key is ignored and only the record's flags
// and number are taken.
std::uint32_t Key::AttachRecord(const CardRecord& record, const CardPublicKey*)
{
    TieToRecord(record);
    return CoreOk;
}

namespace {
// Returns null for a null list or no match; otherwise the first record with the number wins.
std::shared_ptr<const CardRecord> FindByNumber(const std::shared_ptr<const CardRecordList>& list, std::uint32_t number)
{
    if (!list)
        return nullptr;
    for (const CardRecord& record : *list)
        if (CardRecordLayout::Number(record) == number)
            return std::shared_ptr<const CardRecord>(list, &record);  // keeps the list alive
    return nullptr;
}
}  // namespace

std::shared_ptr<const CardRecord> Key::FindRecord(ReaderCardPair& pair) const
{
    return FindByNumber(pair.GetKeyRecords(), GetRecordId());
}

// The container is looked up by the key record's own number, so a key and its container must carry
// the same number.
std::shared_ptr<const CardRecord> Key::FindContainer(ReaderCardPair& pair) const
{
    return FindByNumber(pair.GetContainerRecords(), GetRecordId());
}

std::shared_ptr<const CardRecord> Key::FindOwnRecord(ReaderCardPair& pair) const
{
    return FindRecord(pair);
}

// Without a container the key record's own data is used. With one, KeyRecordData keeps the key
// record's data unless it is of kind 1 or empty.
std::vector<unsigned char> Key::RecordData(ReaderCardPair& pair, const CardRecord& record) const
{
    std::shared_ptr<const CardRecord> container = FindContainer(pair);
    if (!container)
        return record.data;
    return KeyRecordData(record, *container);
}

// Public keys hash their own material. A private key finds its container by record number, then
// the container's public-key record, and decodes that record's bytes into a temporary public key
// whose identifier is taken. A missing step is only logged as a warning and yields an empty
// identifier with success; only a null pair fails. Other key types get two random bytes.
std::uint32_t Key::ComputeCryptokiID(ReaderCardPair* pair, CryptokiId& id)
{
    switch (m_keyType) {
    case RsaPublic:
    case EccPublic: {
        // A public-key type on an object that is not an AsymPublicKey fails the cast and is
        // reported as CoreNoMemory, the same code as a failed digest.
        const auto* self = dynamic_cast<const AsymPublicKey*>(this);
        CoreLogger().Info(m_keyType == RsaPublic
                              ? "CoreObject::SetCryptokiID(): ukladam CryptokiID verejneho RSA klice"
                              : "CoreObject::SetCryptokiID(): ukladam CryptokiID verejneho ECC klice");
        return self && self->KeyIdentifier(id) ? CoreOk : CoreNoMemory;
    }
    case RsaPrivate:
    case EccPrivate: {
        if (!pair)
            return CoreCryptoFailure;
        std::shared_ptr<const CardRecord> publicRecord;
        if (std::shared_ptr<const CardRecord> container = FindContainer(*pair))
            publicRecord = pair->GetContainerPublicKeyRecord(*container);
        std::unique_ptr<CardPublicKey> cardKey;
        if (!publicRecord) {
            CoreLogger().Warning("CoreObject::SetCryptokiID(): nepodarilo se dohledat public key record z private key "
                                 "record");
        } else {
            std::shared_ptr<const CardBytes> bytes = pair->GetCardPublicKey(*publicRecord);
            if (bytes)
                cardKey = DecodeCardPublicKey(*bytes);
            if (!cardKey)
                CoreLogger().Warning("CoreObject::SetCryptokiID(): nepodarilo se dohledat public klic z public key "
                                     "record");
        }
        if (!cardKey) {
            CoreLogger().Warning("CoreObject::SetCryptokiID(): nepodarilo se dohledat public klic k privatnimu klici, "
                                 "CKA_ID pro tento privatni klic nebude funkcni");
            id.length = 0;
            return CoreOk;
        }
        std::unique_ptr<AsymPublicKey> publicKey;
        // DecodeCardPublicKey yields only RSA or EC keys, so anything that is not RSA is taken as
        // EC here.
        if (cardKey->GetType() == CardPublicKey::Rsa)
            publicKey = std::make_unique<RsaPublicKey>();
        else
            publicKey = std::make_unique<EccPublicKey>();
        // The temporary key is attached to the public-key record only to load the decoded
        // material, and it is discarded once its identifier is read.
        const std::uint32_t attached = publicKey->AttachRecord(*publicRecord, cardKey.get());
        CoreLogger().Info("CoreObject::SetCryptokiID(): ukladam CryptokiID privatniho klice");
        if (attached != CoreOk || !publicKey->KeyIdentifier(id))
            return CoreNoMemory;
        return CoreOk;
    }
    default:
        CoreLogger().Info("CoreObject::SetCryptokiID(): ukladam CryptokiID symetrickeho klice");
        // Secret keys have no value here to derive an identifier from.
        id.bytes[0] = static_cast<unsigned char>(std::rand());
        id.bytes[1] = static_cast<unsigned char>(std::rand());
        id.length = 2;
        return CoreOk;
    }
}

CardKey::CardKey(std::uint32_t keyType) : Key(keyType)
{
}
CardKey::~CardKey() = default;

// ---- AsymPublicKey ---------------------------------------------------------

std::uint32_t AsymPublicKey::AttachRecord(const CardRecord& record, const CardPublicKey* cardKey)
{
    // The key material is loaded before TieToRecord because SetKey calls ResetAttributes, which
    // would wipe the attributes TieToRecord sets.
    if (!cardKey)
        return CoreBadArgument;
    const std::uint32_t result = SetFromCardPublicKey(*cardKey);
    if (result != CoreOk)
        return result;
    TieToRecord(record);
    return CoreOk;
}

// ---- RsaPublicKey ----------------------------------------------------------

RsaPublicKey::RsaPublicKey() : AsymPublicKey(RsaPublic)
{
}
RsaPublicKey::~RsaPublicKey() = default;

std::uint32_t RsaPublicKey::SetKey(const unsigned char* modulus, std::size_t modulusLength,
                                   const unsigned char* exponent, std::size_t exponentLength)
{
    if (!modulus || !exponent || modulusLength == 0 || exponentLength == 0)
        return CoreBadArgument;
    // On allocation failure both parts are emptied, so no half-set key remains.
    try {
        m_modulus.assign(modulus, modulus + modulusLength);
        m_exponent.assign(exponent, exponent + exponentLength);
    } catch (const std::bad_alloc&) {
        m_modulus.clear();
        m_exponent.clear();
        return CoreNoMemory;
    }
    // A new key makes the stored identifier and attributes stale, so SetCryptokiID and TieToRecord
    // must run again afterwards.
    ClearCryptokiID();
    ResetAttributes();
    return CoreOk;
}

std::uint32_t RsaPublicKey::SetFromCardPublicKey(const CardPublicKey& cardKey)
{
    const auto* rsa = dynamic_cast<const CardPublicKeyRSA*>(&cardKey);
    if (!rsa)
        return CoreBadArgument;
    return SetKey(rsa->modulus.data(), rsa->modulus.size(), rsa->exponent.data(), rsa->exponent.size());
}

bool RsaPublicKey::KeyIdentifier(CryptokiId& out) const
{
    return OpenSsl::GetRSAKeyIdentifier(m_modulus.data(), static_cast<int>(m_modulus.size()), m_exponent.data(),
                                        static_cast<int>(m_exponent.size()), &out);
}

// With a null out only the required size is returned, which is the modulus length in bytes (256
// for a 2048-bit key). The key is built first, so a bad key fails even this query. Padding 0 is
// PKCS#1 v1.5 and padding 1 is OAEP with SHA-256 for both the hash and MGF1; other values are
// refused.
std::uint32_t RsaPublicKey::Encrypt(const unsigned char* data, std::size_t length, unsigned char* out,
                                    std::size_t* outLength, std::uint32_t padding)
{
    if (!outLength)
        return CoreBadArgument;
    RsaPtr rsa = MakeRsa(m_modulus, m_exponent);
    if (!rsa)
        return CoreCryptoFailure;
    const std::size_t size = static_cast<std::size_t>(RSA_size(rsa.get()));
    if (!out) {
        *outLength = size;
        return CoreOk;
    }
    if (!data)
        return CoreBadArgument;
    if (*outLength < size)
        return CoreBufferTooSmall;
    if (padding != 0 && padding != 1)
        return CoreBadArgument;

    // set1 takes its own reference to the key, so the RsaPtr still frees the one it holds.
    EvpPkeyPtr pkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_set1_RSA(pkey.get(), rsa.get()) != 1)
        return CoreCryptoFailure;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1)
        return CoreCryptoFailure;
    if (padding == 0) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            return CoreCryptoFailure;
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
               EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
        return CoreCryptoFailure;
    }
    std::size_t written = *outLength;
    if (EVP_PKEY_encrypt(ctx.get(), out, &written, data, length) != 1)
        return CoreCryptoFailure;
    *outLength = written;
    return CoreOk;
}

// The signature must be exactly the modulus length. PKCS#1 type-1 padding is stripped, and the
// remainder must equal expected byte for byte. With a 2048-bit key, a 256-byte signature over a
// SHA-256 DigestInfo must recover exactly its 51 bytes.
std::uint32_t RsaPublicKey::VerifyRecovered(const unsigned char* expected, std::size_t expectedLength,
                                            const unsigned char* signature, std::size_t signatureLength)
{
    RsaPtr rsa = MakeRsa(m_modulus, m_exponent);
    if (!rsa)
        return CoreCryptoFailure;
    const std::size_t size = static_cast<std::size_t>(RSA_size(rsa.get()));
    if (!signature || signatureLength != size || (!expected && expectedLength))
        return CoreBadArgument;
    std::vector<unsigned char> recovered(size);
    const int n = RSA_public_decrypt(static_cast<int>(signatureLength), signature, recovered.data(), rsa.get(),
                                     RSA_PKCS1_PADDING);
    if (n < 0 || static_cast<std::size_t>(n) != expectedLength ||
        (expectedLength && std::memcmp(recovered.data(), expected, expectedLength) != 0))
        return CoreBadSignature;
    return CoreOk;
}

std::uint32_t RsaPublicKey::VerifyHash(Hash& hash, const unsigned char* signature, std::size_t signatureLength,
                                       std::uint32_t padding)
{
    // Padding 0 checks a PKCS#1 v1.5 signature by recovering the hash's DigestInfo; padding 1
    // checks PSS.
    if (padding == 0) {
        const std::vector<std::uint8_t>& info = hash.GetDigestInfo();
        return VerifyRecovered(info.data(), info.size(), signature, signatureLength);
    }
    if (padding != 1)
        return CoreBadArgument;
    RsaPtr rsa = MakeRsa(m_modulus, m_exponent);
    const EVP_MD* md = EVP_get_digestbynid(hash.GetNid());
    if (!rsa || !md)
        return CoreCryptoFailure;
    const std::size_t size = static_cast<std::size_t>(RSA_size(rsa.get()));
    if (!signature || signatureLength != size)
        return CoreBadArgument;
    std::vector<unsigned char> encoded(size);
    // The signature is opened without padding, and RSA_verify_PKCS1_PSS then checks the encoded
    // block. Its last argument sets the salt length to the digest length, so a SHA-256 signature
    // must use a 32-byte salt.
    if (RSA_public_decrypt(static_cast<int>(signatureLength), signature, encoded.data(), rsa.get(), RSA_NO_PADDING) < 0)
        return CoreBadSignature;
    const std::vector<std::uint8_t>& digest = hash.GetDigest();
    const int ok = RSA_verify_PKCS1_PSS(rsa.get(), digest.data(), md, encoded.data(), static_cast<int>(digest.size()));
    return ok == 1 ? CoreOk : CoreBadSignature;
}

// ---- EccPublicKey ----------------------------------------------------------

int EccPublicKey::CurveNidOfFlag(std::uint32_t curveFlag)
{
    for (const CurveRow& row : kCurves)
        if (row.flag == curveFlag)
            return row.nid;
    return 0;
}

EccPublicKey::EccPublicKey() : AsymPublicKey(EccPublic)
{
}
EccPublicKey::~EccPublicKey() = default;

std::uint32_t EccPublicKey::SetKey(int curveNid, const unsigned char* point, std::size_t pointLength)
{
    if (!point || pointLength == 0)
        return CoreBadArgument;
    try {
        m_point.assign(point, point + pointLength);
    } catch (const std::bad_alloc&) {
        m_point.clear();
        return CoreNoMemory;
    }
    m_curve = curveNid;
    ClearCryptokiID();
    ResetAttributes();
    return CoreOk;
}

std::uint32_t EccPublicKey::SetFromCardPublicKey(const CardPublicKey& cardKey)
{
    const auto* ecc = dynamic_cast<const CardPublicKeyECC*>(&cardKey);
    if (!ecc)
        return CoreBadArgument;
    const int nid = CurveNidOfFlag(ecc->curveFlag);
    if (nid == 0)
        return CoreBadArgument;
    return SetKey(nid, ecc->point.data(), ecc->point.size());
}

std::size_t EccPublicKey::CoordinateSize() const
{
    // The group's degree in bits is rounded up to bytes, so 384 gives 48 and 521 gives 66. The
    // result is 0 when no curve is set or OpenSSL does not know it.
    EcGroupPtr group(m_curve ? EC_GROUP_new_by_curve_name(m_curve) : nullptr);
    return group ? (static_cast<std::size_t>(EC_GROUP_get_degree(group.get())) + 7) / 8 : 0;
}

bool EccPublicKey::KeyIdentifier(CryptokiId& out) const
{
    return OpenSsl::GetECCKeyIdentifier(m_point.data(), static_cast<int>(m_point.size()), &out);
}

// Only mode 2 is accepted. The caller's scalar becomes the own private key and the stored point
// the peer's public key. ECDH_compute_key writes the shared X coordinate, one coordinate size
// long, and a null out returns just that size.
std::uint32_t EccPublicKey::DeriveSecret(const unsigned char* scalar, std::size_t scalarLength, unsigned char* out,
                                         std::size_t* outLength, std::uint32_t mode)
{
    if (mode != 2 || !outLength)
        return CoreBadArgument;
    const std::size_t size = CoordinateSize();
    if (size == 0)
        return CoreCryptoFailure;
    if (!out) {
        *outLength = size;
        return CoreOk;
    }
    if (!scalar || scalarLength == 0)
        return CoreBadArgument;
    if (*outLength < size)
        return CoreBufferTooSmall;

    EcKeyPtr peer = MakeEcPublic(m_curve, m_point);
    EcKeyPtr own(EC_KEY_new_by_curve_name(m_curve));
    BignumPtr d(BN_bin2bn(scalar, static_cast<int>(scalarLength), nullptr));
    if (!peer || !own || !d || EC_KEY_set_private_key(own.get(), d.get()) != 1)
        return CoreCryptoFailure;
    const int n = ECDH_compute_key(out, *outLength, EC_KEY_get0_public_key(peer.get()), own.get(), nullptr);
    if (n <= 0)
        return CoreCryptoFailure;
    *outLength = static_cast<std::size_t>(n);
    return CoreOk;
}

std::uint32_t EccPublicKey::VerifyDigest(const unsigned char* digest, std::size_t digestLength,
                                         const unsigned char* signature, std::size_t signatureLength)
{
    if (!digest || !signature || signatureLength == 0 || signatureLength % 2 != 0)
        return CoreBadArgument;
    EcKeyPtr key = MakeEcPublic(m_curve, m_point);
    EcdsaSigPtr sig(ECDSA_SIG_new());
    // The signature is r then s in equal halves, so 96 bytes give a 48-byte r and a 48-byte s.
    // ECDSA_do_verify returning 0 means a wrong signature and -1 means an error.
    const std::size_t half = signatureLength / 2;
    BignumPtr r(BN_bin2bn(signature, static_cast<int>(half), nullptr));
    BignumPtr s(BN_bin2bn(signature + half, static_cast<int>(half), nullptr));
    if (!key || !sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return CoreCryptoFailure;
    r.release();  // owned by the signature now
    s.release();
    const int ok = ECDSA_do_verify(digest, static_cast<int>(digestLength), sig.get(), key.get());
    if (ok == 1)
        return CoreOk;
    return ok == 0 ? CoreBadSignature : CoreCryptoFailure;
}

std::uint32_t EccPublicKey::VerifyHash(Hash& hash, const unsigned char* signature, std::size_t signatureLength,
                                       std::uint32_t padding)
{
    // EC keys accept only padding 2, and the raw digest is verified.
    if (padding != 2)
        return CoreBadArgument;
    const std::vector<std::uint8_t>& digest = hash.GetDigest();
    return VerifyDigest(digest.data(), digest.size(), signature, signatureLength);
}

// ---- Certificate -----------------------------------------------------------

Certificate::Certificate() : CoreObject(KindCertificate)
{
}
Certificate::~Certificate() = default;

void Certificate::Clear()
{
    m_der.clear();
    m_publicKey.reset();
    m_label.clear();
    m_validTo.clear();
    m_isCA = false;
}

// Clear runs first, so nothing of an earlier certificate survives a new call. The bytes must be
// exactly one DER certificate. Its RSA or EC key is copied into a new public-key object, its first
// subject common name becomes the label, and notAfter becomes the valid-to text.
std::uint32_t Certificate::SetFromDer(const unsigned char* der, std::size_t length)
{
    Clear();
    ClearCryptokiID();
    if (!der || length == 0)
        return CoreBadArgument;
    try {
        m_der.assign(der, der + length);
    } catch (const std::bad_alloc&) {
        return CoreNoMemory;
    }

    const unsigned char* p = m_der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(m_der.size())));
    if (!cert)
        return CoreNoMemory;
    if (p != m_der.data() + m_der.size())
        return CoreUnsupported;  // bytes left over after the certificate
    m_isCA = IsCaCertificate(cert.get());

    EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
    const int type = pkey ? EVP_PKEY_base_id(pkey) : NID_undef;
    if (type == EVP_PKEY_RSA) {
        const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
        const BIGNUM* n = nullptr;
        const BIGNUM* e = nullptr;
        RSA_get0_key(rsa, &n, &e, nullptr);
        // Keys over the size limits are reported as CoreNoMemory; a 4096-bit modulus of 512 bytes
        // is the largest accepted.
        if (!n || !e || static_cast<std::size_t>(BN_num_bytes(n)) > kMaxModulusBytes ||
            static_cast<std::size_t>(BN_num_bytes(e)) > kMaxExponentBytes)
            return CoreNoMemory;
        std::vector<unsigned char> modulus(static_cast<std::size_t>(BN_num_bytes(n)));
        std::vector<unsigned char> exponent(static_cast<std::size_t>(BN_num_bytes(e)));
        BN_bn2bin(n, modulus.data());
        BN_bn2bin(e, exponent.data());
        auto key = std::make_unique<RsaPublicKey>();
        if (const std::uint32_t r = key->SetKey(modulus.data(), modulus.size(), exponent.data(), exponent.size()))
            return r;
        m_publicKey = std::move(key);
    } else if (type == EVP_PKEY_EC) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
        const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
        const EC_POINT* point = ec ? EC_KEY_get0_public_key(ec) : nullptr;
        if (!group || !point)
            return CoreNoMemory;
        const std::size_t size = (static_cast<std::size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
        if (size > kMaxCoordinateBytes)
            return CoreNoMemory;
        BignumPtr x(BN_new());
        BignumPtr y(BN_new());
        if (!x || !y || EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr) != 1)
            return CoreNoMemory;
        // Each coordinate is left-padded to the group's size, so X||Y is twice that size: 96 bytes
        // for secp384r1.
        std::vector<unsigned char> xy(2 * size);
        if (BN_bn2binpad(x.get(), xy.data(), static_cast<int>(size)) < 0 ||
            BN_bn2binpad(y.get(), xy.data() + size, static_cast<int>(size)) < 0)
            return CoreNoMemory;
        auto key = std::make_unique<EccPublicKey>();
        // The curve is taken from the certificate's group and is not checked against the card's
        // curve table.
        if (const std::uint32_t r = key->SetKey(EC_GROUP_get_curve_name(group), xy.data(), xy.size()))
            return r;
        m_publicKey = std::move(key);
    } else {
        return CoreUnsupported;
    }

    X509_NAME* subject = X509_get_subject_name(cert.get());
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    // A certificate without a subject common name is refused as unsupported.
    if (index < 0)
        return CoreUnsupported;
    unsigned char* utf8 = nullptr;
    const int utf8Length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (utf8Length < 0)
        return CoreCryptoFailure;
    std::string label(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(utf8Length));
    OPENSSL_free(utf8);
    // The limit counts UTF-8 bytes, and a longer label is reported as CoreBufferTooSmall.
    if (label.size() > kMaxLabelBytes)
        return CoreBufferTooSmall;
    m_label = std::move(label);

    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
    // notAfter's raw characters are passed on: UTCTime has 13 and GeneralizedTime 15, and any
    // other form yields an empty valid-to text.
    if (notAfter)
        m_validTo = ValidToFiletimeText(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(notAfter)),
                                                    static_cast<std::size_t>(ASN1_STRING_length(notAfter))));
    return CoreOk;
}

std::uint32_t Certificate::AttachRecord(const CardRecord& record, const CardBytes& der)
{
    // The record is tied only when the certificate parsed completely.
    const std::uint32_t result = SetFromDer(der.data(), der.size());
    if (result == CoreOk)
        TieToRecord(record);
    return result;
}

std::shared_ptr<const CardRecord> Certificate::FindRecord(ReaderCardPair& pair) const
{
    std::shared_ptr<const CardRecordList> records = pair.GetCertificateRecords();
    if (!records)
        return nullptr;
    // CA certificates are matched by reading each card certificate and comparing the whole DER;
    // other certificates are matched by the record number stored when they were tied.
    for (const CardRecord& record : *records) {
        if (m_isCA) {
            std::shared_ptr<const CardBytes> bytes = pair.GetCertificate(record);
            if (bytes && *bytes == m_der)
                return std::shared_ptr<const CardRecord>(records, &record);
        } else if (CardRecordLayout::Number(record) == GetRecordId()) {
            return std::shared_ptr<const CardRecord>(records, &record);
        }
    }
    return nullptr;
}

std::shared_ptr<const CardRecord> Certificate::FindOwnRecord(ReaderCardPair& pair) const
{
    return FindRecord(pair);
}

// The identifier comes from the certificate's public key through the same KeyIdentifier a
// standalone public key uses, so a certificate and its key object get equal identifiers.
std::uint32_t Certificate::ComputeCryptokiID(ReaderCardPair*, CryptokiId& id)
{
    CoreLogger().Info("CoreObject::SetCryptokiID(): ukladam CryptokiID certifikatu");
    if (!m_publicKey)
        return CoreCryptoFailure;
    if (!m_publicKey->KeyIdentifier(id)) {
        CoreLogger().Error("CoreObject::SetCryptokiID(): problem pri ziskani CryptokiID z public klice certifikatu");
        return CoreNoMemory;
    }
    return CoreOk;
}

// ---- CardFileStorage -------------------------------------------------------

CardFileStorage::CardFileStorage(const unsigned char* bytes, std::size_t length)
{
    // Null bytes or a zero length leave the storage empty.
    if (bytes && length)
        m_data.assign(bytes, bytes + length);
}

// ---- valid-to --------------------------------------------------------------

std::string ValidToFiletimeText(const std::string& text)
{
    // With 13 characters the two-digit year is widened: 49 gives 2049, 50 gives 1950. With 15
    // characters the four-digit year is read directly. Any other length gives an empty string.
    const char* p = text.c_str();
    std::tm tm{};
    int year = 0;
    if (text.size() == 13) {
        const int yy = TwoDigits(p);
        year = yy >= 50 ? 1900 + yy : 2000 + yy;
        p += 2;
    } else if (text.size() == 15) {
        year = TwoDigits(p) * 100 + TwoDigits(p + 2);
        p += 4;
    } else {
        return {};
    }
    // The last character, the zone letter, is not checked; every other character must be a digit.
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return {};
    tm.tm_year = year - 1900;
    tm.tm_mon = TwoDigits(p) - 1;
    tm.tm_mday = TwoDigits(p + 2);
    tm.tm_hour = TwoDigits(p + 4);
    tm.tm_min = TwoDigits(p + 6);
    tm.tm_sec = TwoDigits(p + 8);
    // Unix time 0 becomes 116444736000000000, which prints as 019DB1DED53E8000: sixteen hex digits
    // plus the terminator fill the buffer.
    const std::int64_t seconds = static_cast<std::int64_t>(timegm(&tm));
    // FILETIME counts 100-ns units since 1601-01-01.
    const std::uint64_t filetime = static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    char out[17];
    // Two 32-bit halves, as the Windows "%08lX%08lX" printed them.
    std::snprintf(out, sizeof out, "%08X%08X", static_cast<unsigned>(filetime >> 32),
                  static_cast<unsigned>(filetime & 0xFFFFFFFFu));
    return out;
}

// ---- card public keys ------------------------------------------------------

std::unique_ptr<CardPublicKey> DecodeCardPublicKey(const CardBytes& bytes)
{
    // Every field must fit, no length may be zero, and nothing may follow the last field. The
    // bytes 00, 00 02, two modulus bytes, 00 01 and one exponent byte decode to an RSA key, and
    // one extra byte gives null. An EC key also needs its curve-flag byte, which is not checked
    // here against the known curves.
    std::size_t pos = 0;
    auto take16 = [&](std::size_t& value) {
        if (pos + 2 > bytes.size())
            return false;
        value = (std::size_t(bytes[pos]) << 8) | bytes[pos + 1];
        pos += 2;
        return true;
    };
    auto takeBytes = [&](std::vector<unsigned char>& out) {
        std::size_t n = 0;
        if (!take16(n) || n == 0 || pos + n > bytes.size())
            return false;
        out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return true;
    };
    if (bytes.empty())
        return nullptr;
    const unsigned char type = bytes[pos++];
    if (type == CardPublicKey::Rsa) {
        auto key = std::make_unique<CardPublicKeyRSA>();
        if (!takeBytes(key->modulus) || !takeBytes(key->exponent) || pos != bytes.size())
            return nullptr;
        return key;
    }
    if (type == CardPublicKey::Ecc) {
        if (pos >= bytes.size())
            return nullptr;
        auto key = std::make_unique<CardPublicKeyECC>();
        key->curveFlag = bytes[pos++];
        if (!takeBytes(key->point) || pos != bytes.size())
            return nullptr;
        return key;
    }
    return nullptr;
}

CardBytes EncodeCardPublicKey(const CardPublicKey& key)
{
    CardBytes out;
    auto put = [&](const std::vector<unsigned char>& v) {
        out.push_back(static_cast<unsigned char>(v.size() >> 8));
        out.push_back(static_cast<unsigned char>(v.size() & 0xFF));
        out.insert(out.end(), v.begin(), v.end());
    };
    // Writes the form DecodeCardPublicKey reads. Lengths take 16 bits, so a 256-byte modulus is
    // preceded by 01 00. A key of neither subclass yields only its type byte.
    out.push_back(static_cast<unsigned char>(key.GetType()));
    if (const auto* rsa = dynamic_cast<const CardPublicKeyRSA*>(&key)) {
        put(rsa->modulus);
        put(rsa->exponent);
    } else if (const auto* ecc = dynamic_cast<const CardPublicKeyECC*>(&key)) {
        out.push_back(static_cast<unsigned char>(ecc->curveFlag));
        put(ecc->point);
    }
    return out;
}

}  // namespace Sorvat::Core
