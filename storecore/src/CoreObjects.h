// The store core's objects: what it reads from a card or from a trusted-CA
// list (public keys, certificates, file data), each able to compute its
// PKCS#11 identifier (CryptokiID). Operations answer with the core's result
// codes and never throw (memory exhaustion apart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storecore/src/CardObject.h"
#include "storecore/src/CardPublicKey.h"

namespace Sorvat::Core {

class Hash;
class ReaderCardPair;

// Result codes of the core's object operations.
enum CoreResult : std::uint32_t {
    CoreOk = 0,
    CoreNoMemory = 100,     // out of memory or undecodable data
    CoreBadArgument = 101,  // bad or missing argument, or object of the wrong kind
    CoreBufferTooSmall = 104,
    CoreCryptoFailure = 106,
    CoreUnsupported = 108,  // unsupported key or certificate content
    CoreBadSignature = 109,
};

// Where the core reads its two fields of a card record.
struct CardRecordLayout {
    // The record's number, 32-bit big-endian.
    static constexpr std::size_t NumberOffset = 81;
    // Bit 7: not modifiable; bit 6 with bit 4: not modifiable either; bits 7 and 6 are kept.
    static constexpr std::size_t FlagOffset = 80;

    // 0 when the record is too short to hold a number.
    static std::uint32_t Number(const CardRecord& record);
    static std::uint8_t Flags(const CardRecord& record);
};

// A PKCS#11 identifier: up to 64 bytes.
struct CryptokiId {
    static constexpr std::size_t Capacity = 64;
    unsigned char bytes[Capacity] = {};
    std::uint32_t length = 0;

    std::vector<unsigned char> ToVector() const { return {bytes, bytes + length}; }
};

namespace OpenSsl {
// SHA-1 of the DER RSAPublicKey SEQUENCE { modulus, exponent }.
bool GetRSAKeyIdentifier(const unsigned char* modulus, int modulusLength, const unsigned char* exponent,
                         int exponentLength, CryptokiId* out);
// SHA-1 of 0x04 followed by X and Y.
bool GetECCKeyIdentifier(const unsigned char* point, int pointLength, CryptokiId* out);
}  // namespace OpenSsl

class CoreObject {
public:
    enum Kind : std::uint32_t { KindHash = 0, KindKey = 1, KindCertificate = 2, KindData = 3 };

    virtual ~CoreObject() = 0;
    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;

    std::uint32_t GetKind() const { return m_kind; }

    // Computes and stores the object's identifier; pair may be null except
    // for private keys. Returns a CoreResult.
    std::uint32_t SetCryptokiID(ReaderCardPair* pair);
    const unsigned char* GetCryptokiID() const { return m_cryptokiId.bytes; }
    std::uint32_t GetCryptokiIDLength() const { return m_cryptokiId.length; }
    std::vector<unsigned char> GetCryptokiIDBytes() const { return m_cryptokiId.ToVector(); }
    void ClearCryptokiID() { m_cryptokiId.length = 0; }

    // The object's data: its matched card record's data when that is not
    // empty, else its CryptokiID.
    std::vector<unsigned char> GetObjectData(ReaderCardPair* pair) const;

    // Attribute bytes 1..8 (index outside: false).
    bool GetAttribute(int index) const;
    bool IsStoredOnCard() const { return m_storedOnCard; }
    bool GetFlag7() const { return m_flag7; }
    bool GetFlag6() const { return m_flag6; }
    std::uint32_t GetRecordId() const { return m_recordId; }

    // The object's own lock; the object releases what is still held when it goes.
    void Lock();
    void Unlock();
    int LockCount() const { return m_lockCount; }

protected:
    explicit CoreObject(std::uint32_t kind);

    // Ties the object to a card record: attributes, flags, record number.
    void TieToRecord(const CardRecord& record);
    // Not on a card: every attribute byte cleared.
    void ResetAttributes();
    void SetRecordId(std::uint32_t id) { m_recordId = id; }
    void StoreCryptokiID(const CryptokiId& id) { m_cryptokiId = id; }

    // The card record the object stands for, or null.
    virtual std::shared_ptr<const CardRecord> FindOwnRecord(ReaderCardPair& pair) const;
    virtual std::vector<unsigned char> RecordData(ReaderCardPair& pair, const CardRecord& record) const;
    // The identifier of this object by kind; the result code of SetCryptokiID.
    virtual std::uint32_t ComputeCryptokiID(ReaderCardPair* pair, CryptokiId& id);

private:
    std::uint32_t m_kind;
    bool m_storedOnCard = false;
    bool m_attributes[8] = {};
    bool m_flag7 = false;
    bool m_flag6 = false;
    CryptokiId m_cryptokiId;
    std::uint32_t m_recordId = 0;
    std::recursive_mutex m_mutex;
    int m_lockCount = 0;
};

class Key : public CoreObject {
public:
    enum KeyType : std::uint32_t { RsaPublic = 0, RsaPrivate = 1, EccPublic = 3, EccPrivate = 4 };

    ~Key() override = 0;
    std::uint32_t GetKeyType() const { return m_keyType; }

    // Name of at most 255 bytes (longer is cut).
    void SetName(const unsigned char* name, std::size_t length);
    std::string GetName() const { return std::string(reinterpret_cast<const char*>(m_name), m_nameLength); }

    // Ties the key to its card record; a public key first takes its value from
    // the card's public key (null for other keys). Returns a CoreResult.
    virtual std::uint32_t AttachRecord(const CardRecord& record, const CardPublicKey* cardKey);

    // The card's key record with this key's number, or null.
    std::shared_ptr<const CardRecord> FindRecord(ReaderCardPair& pair) const;
    // The card's container record with this key's number, or null.
    std::shared_ptr<const CardRecord> FindContainer(ReaderCardPair& pair) const;

protected:
    explicit Key(std::uint32_t keyType);
    std::shared_ptr<const CardRecord> FindOwnRecord(ReaderCardPair& pair) const override;
    std::vector<unsigned char> RecordData(ReaderCardPair& pair, const CardRecord& record) const override;
    std::uint32_t ComputeCryptokiID(ReaderCardPair* pair, CryptokiId& id) override;

    std::uint32_t m_keyType;
    unsigned char m_name[256] = {};
    std::uint8_t m_nameLength = 0;
};

class AsymPublicKey : public Key {
public:
    std::uint32_t AttachRecord(const CardRecord& record, const CardPublicKey* cardKey) override;
    // Copies the value of the card's key (101 for a key of the other kind or
    // an unknown curve); clears the CryptokiID and the attribute bytes.
    virtual std::uint32_t SetFromCardPublicKey(const CardPublicKey& cardKey) = 0;
    // Padding 0 PKCS#1 v1.5, 1 PSS (RSA); 2 (ECC).
    virtual std::uint32_t VerifyHash(Hash& hash, const unsigned char* signature, std::size_t signatureLength,
                                     std::uint32_t padding) = 0;
    // This key's identifier into `out`.
    virtual bool KeyIdentifier(CryptokiId& out) const = 0;

protected:
    using Key::Key;
};

class RsaPublicKey : public AsymPublicKey {
public:
    RsaPublicKey();
    ~RsaPublicKey() override;

    // Big-endian bytes; 100 when memory runs out.
    std::uint32_t SetKey(const unsigned char* modulus, std::size_t modulusLength, const unsigned char* exponent,
                         std::size_t exponentLength);
    const std::vector<unsigned char>& GetModulus() const { return m_modulus; }
    const std::vector<unsigned char>& GetExponent() const { return m_exponent; }

    // Padding 0 PKCS#1 v1.5, 1 OAEP (SHA-256, MGF1 SHA-256, empty label).
    // A null out buffer stores the modulus size in *outLength.
    std::uint32_t Encrypt(const unsigned char* data, std::size_t length, unsigned char* out, std::size_t* outLength,
                          std::uint32_t padding);
    // Opens the signature with PKCS#1 v1.5 padding and compares with `expected`.
    std::uint32_t VerifyRecovered(const unsigned char* expected, std::size_t expectedLength,
                                  const unsigned char* signature, std::size_t signatureLength);
    std::uint32_t VerifyHash(Hash& hash, const unsigned char* signature, std::size_t signatureLength,
                             std::uint32_t padding) override;
    std::uint32_t SetFromCardPublicKey(const CardPublicKey& cardKey) override;
    bool KeyIdentifier(CryptokiId& out) const override;

private:
    std::vector<unsigned char> m_modulus;
    std::vector<unsigned char> m_exponent;
};

class EccPublicKey : public AsymPublicKey {
public:
    // The card's curve table: flag 1 -> secp384r1 with 48-byte coordinates.
    static int CurveNidOfFlag(std::uint32_t curveFlag);

    EccPublicKey();
    ~EccPublicKey() override;

    // point: X then Y, each of the curve's coordinate size.
    std::uint32_t SetKey(int curveNid, const unsigned char* point, std::size_t pointLength);
    int GetCurve() const { return m_curve; }
    const std::vector<unsigned char>& GetPoint() const { return m_point; }
    // (degree + 7) / 8 of the curve; 0 for no curve.
    std::size_t CoordinateSize() const;

    // ECDH with a private scalar on this key's curve, no KDF; mode must be 2.
    // A null out buffer stores the coordinate size in *outLength.
    std::uint32_t DeriveSecret(const unsigned char* scalar, std::size_t scalarLength, unsigned char* out,
                               std::size_t* outLength, std::uint32_t mode);
    // Signature r then s, each half of it.
    std::uint32_t VerifyDigest(const unsigned char* digest, std::size_t digestLength, const unsigned char* signature,
                               std::size_t signatureLength);
    std::uint32_t VerifyHash(Hash& hash, const unsigned char* signature, std::size_t signatureLength,
                             std::uint32_t padding) override;
    std::uint32_t SetFromCardPublicKey(const CardPublicKey& cardKey) override;
    bool KeyIdentifier(CryptokiId& out) const override;

private:
    int m_curve = 0;
    std::vector<unsigned char> m_point;
};

// A key the card holds without its value here: a private key (whose
// identifier is that of its public half on the card) or a secret key.
class CardKey : public Key {
public:
    // keyType: RsaPrivate, EccPrivate, or any other value for a secret key.
    explicit CardKey(std::uint32_t keyType);
    ~CardKey() override;
};

class Certificate : public CoreObject {
public:
    Certificate();
    ~Certificate() override;

    // Decodes the certificate and fills key, label and valid-to. Returns a CoreResult.
    std::uint32_t SetFromDer(const unsigned char* der, std::size_t length);
    // SetFromDer, then tied to the card record.
    std::uint32_t AttachRecord(const CardRecord& record, const CardBytes& der);
    // The card's certificate record of this certificate: by its bytes for a
    // CA certificate, else by the record number. Null when none.
    std::shared_ptr<const CardRecord> FindRecord(ReaderCardPair& pair) const;

    const std::vector<unsigned char>& GetDer() const { return m_der; }
    // Null until a certificate was set.
    const AsymPublicKey* GetPublicKey() const { return m_publicKey.get(); }
    // Subject common name in UTF-8.
    const std::string& GetLabel() const { return m_label; }
    // notAfter as a FILETIME in 16 uppercase hexadecimal digits; empty when unreadable.
    const std::string& GetValidTo() const { return m_validTo; }
    bool IsCA() const { return m_isCA; }

protected:
    std::shared_ptr<const CardRecord> FindOwnRecord(ReaderCardPair& pair) const override;
    std::uint32_t ComputeCryptokiID(ReaderCardPair* pair, CryptokiId& id) override;

private:
    void Clear();

    std::vector<unsigned char> m_der;
    std::unique_ptr<AsymPublicKey> m_publicKey;
    std::string m_label;
    std::string m_validTo;
    bool m_isCA = false;
};

// A copy of one file's bytes.
class CardFileStorage {
public:
    CardFileStorage(const unsigned char* bytes, std::size_t length);
    const std::vector<unsigned char>& GetData() const { return m_data; }
    std::size_t GetLength() const { return m_data.size(); }

private:
    std::vector<unsigned char> m_data;
};

// notAfter text (13 characters UTCTime or 15 GeneralizedTime, ending in Z)
// to "%08X%08X" of the FILETIME's two halves; empty for any other length.
std::string ValidToFiletimeText(const std::string& asn1Time);

}  // namespace Sorvat::Core
