// The least a card object must offer the reader-card pair: the store card's
// operations, its cached records and a way to drop and write back that cache.
// The store-card layer implements it; tests use an in-memory card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace Sorvat::Core {

// One record of the card's directory (certificate, key, container, file...).
struct CardRecord {
    std::uint32_t kind = 0;
    // The record's bytes: identifier, name, validity, key data, as laid out by the card.
    std::vector<unsigned char> data;
};
using CardRecordList = std::vector<CardRecord>;

// Usage bits and count of one of the card's PIN descriptions.
struct PinDescription {
    std::uint8_t flags = 0;
    std::uint8_t count = 0;
    // Days a PIN may stay unchanged (with flag bit 1).
    std::uint16_t dayCount = 0;
};

// The card information record: eight bytes of header, then the card's
// identifier of 32 characters.
struct CardInfo {
    static constexpr std::size_t IdentifierOffset = 8;
    static constexpr std::size_t IdentifierLength = 32;

    std::vector<unsigned char> raw;
    bool pinPadIndicator = false;
    PinDescription pins[2];
    // The card's validity date, fourteen digits DDMMYYYYhhmmss (UTC).
    std::string validity;
    // Free bytes of the card's data store.
    std::uint32_t freeSpace = 0;
};

// The card number's bytes, or the card object's error code.
using CardNumberResult = std::variant<std::vector<unsigned char>, std::uint32_t>;
using CardBytes = std::vector<unsigned char>;

class CardObject {
public:
    virtual ~CardObject() = default;

    virtual std::uint32_t Open() = 0;
    virtual void Close() = 0;
    virtual std::uint32_t Login(std::uint32_t authType, const unsigned char* pin, std::size_t length,
                                std::uint32_t flags) = 0;
    virtual std::uint32_t Logout() = 0;
    virtual std::uint32_t ChangeAuthCode(std::uint32_t authType, const unsigned char* oldCode, std::size_t oldLength,
                                         const unsigned char* newCode, std::size_t newLength) = 0;
    virtual std::uint32_t InitAuthCode(std::uint32_t authType, const unsigned char* code, std::size_t length) = 0;
    virtual std::uint32_t UnblockAuthCode(std::uint32_t authType, const unsigned char* unblockCode,
                                          std::size_t unblockLength, const unsigned char* newCode,
                                          std::size_t newLength, std::uint32_t flags) = 0;
    virtual std::uint32_t CreateFileStorage(std::uint32_t type, std::uint32_t sizeClass, std::uint32_t flags,
                                            const CardBytes& data, std::uint32_t& fileId,
                                            std::uint32_t createFlags) = 0;
    virtual std::uint32_t DeleteContainer(std::uint32_t containerId, std::uint32_t flags1, std::uint32_t flags2) = 0;
    virtual std::uint32_t DeleteFileStorage(std::uint32_t fileId) = 0;

    virtual std::shared_ptr<const CardInfo> GetCardInfo(std::uint32_t flag) = 0;
    virtual std::shared_ptr<const CardRecordList> GetCertificateRecords() = 0;
    virtual std::shared_ptr<const CardRecordList> GetPublicKeyRecords() = 0;
    virtual std::shared_ptr<const CardRecordList> GetKeyRecords() = 0;
    virtual std::shared_ptr<const CardRecordList> GetFileRecords(std::uint32_t area) = 0;
    virtual std::shared_ptr<const CardRecordList> GetContainerRecords() = 0;

    virtual std::uint32_t FindContainerForCertificate(const CardRecord& certificate) = 0;
    virtual std::uint32_t FindContainerForPublicKey(const CardRecord& publicKey) = 0;
    virtual int FindCardPublicKeyRecord(const CardRecord& record, std::uint32_t mode, CardRecordList& candidates) = 0;
    virtual std::shared_ptr<const CardRecord> GetContainerPublicKeyRecord(const CardRecord& container) = 0;
    virtual std::shared_ptr<const CardBytes> GetCardPublicKey(const CardRecord& record) = 0;
    virtual std::shared_ptr<const CardBytes> GetCertificate(const CardRecord& record) = 0;
    virtual std::shared_ptr<const CardBytes> ReadFile(std::uint32_t fileId) = 0;

    virtual CardNumberResult GetCardNumber() = 0;

    // Forgets everything read from the card, so the next read goes to the card.
    virtual void DropCache() = 0;
    // Writes changed directory data back to the card; 0 on success.
    virtual std::uint32_t WriteBack() = 0;
};

}  // namespace Sorvat::Core
