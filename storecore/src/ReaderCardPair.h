// The store core's handle on one card in one reader: forwards every card
// operation to the card object, drops the card's cache (and the cached PIN)
// when another process changed the card, and tells the other processes after
// its own changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "storecore/src/CardChange.h"
#include "storecore/src/CardObject.h"
#include "storecore/src/PinCache.h"

namespace Sorvat::Core {

struct ReaderInfo {
    std::string name;
    bool pinPadPresent = false;
};

class ReaderCardPair {
public:
    enum Result : std::uint32_t { Success = 0, NoCard = 115, DataTooLarge = 120 };
    // The most the card's data store takes in one file.
    static constexpr std::size_t MaxFileSize = 16384;

    // card may be null (no card in the reader).
    ReaderCardPair(ReaderInfo* reader, std::uint32_t readerKind, bool pinPad, std::unique_ptr<CardObject> card,
                   std::uint32_t cardKind,
                   std::chrono::milliseconds pinCacheTimeout = std::chrono::milliseconds(60000));
    ReaderCardPair(const ReaderCardPair&) = delete;
    ReaderCardPair& operator=(const ReaderCardPair&) = delete;

    // The pair is handed out locked and may be taken again by the same thread.
    void Lock();
    void Unlock();
    int LockDepth() const { return m_lockCount; }

    std::uint32_t Open();
    void Close();
    std::uint32_t Login(std::uint32_t authType, const unsigned char* pin, std::size_t length, std::uint32_t flags);
    std::uint32_t Logout();
    std::uint32_t ChangeAuthCode(std::uint32_t authType, const unsigned char* oldCode, std::size_t oldLength,
                                 const unsigned char* newCode, std::size_t newLength);
    std::uint32_t InitAuthCode(std::uint32_t authType, const unsigned char* code, std::size_t length);
    std::uint32_t UnblockAuthCode(std::uint32_t authType, const unsigned char* unblockCode, std::size_t unblockLength,
                                  const unsigned char* newCode, std::size_t newLength, std::uint32_t flags);
    std::uint32_t CreateFileStorage(std::uint32_t type, std::uint32_t sizeClass, std::uint32_t flags,
                                    const CardBytes& data, std::uint32_t& fileId, std::uint32_t createFlags);
    std::uint32_t DeleteContainer(std::uint32_t containerId, std::uint32_t flags1, std::uint32_t flags2);
    std::uint32_t DeleteFileStorage(std::uint32_t fileId);

    std::shared_ptr<const CardInfo> GetCardInfo(std::uint32_t flag);
    std::shared_ptr<const CardRecordList> GetCertificateRecords();
    std::shared_ptr<const CardRecordList> GetPublicKeyRecords();
    std::shared_ptr<const CardRecordList> GetKeyRecords();
    std::shared_ptr<const CardRecordList> GetFileRecords(std::uint32_t area);
    std::shared_ptr<const CardRecordList> GetContainerRecords();

    std::uint32_t FindContainerForCertificate(const CardRecord& certificate);
    std::uint32_t FindContainerForPublicKey(const CardRecord& publicKey);
    int FindCardPublicKeyRecord(const CardRecord& record, std::uint32_t mode, CardRecordList& candidates);
    std::shared_ptr<const CardRecord> GetContainerPublicKeyRecord(const CardRecord& container);
    std::shared_ptr<const CardBytes> GetCardPublicKey(const CardRecord& record);
    std::shared_ptr<const CardBytes> GetCertificate(const CardRecord& record);
    std::shared_ptr<const CardBytes> ReadFile(std::uint32_t fileId);

    CardNumberResult GetCardNumber();
    void NotifyCardChange();

    ReaderInfo* GetReaderInfo() const { return m_reader; }
    std::uint32_t GetReaderKind() const { return m_readerKind; }
    std::uint32_t GetCardKind() const { return m_cardKind; }
    // 0 until the card information was first read, then 1 or 2 (PIN pad for both PINs).
    std::uint32_t GetPinMode() const { return m_pinMode; }
    bool ReaderVerifiesPIN() const;
    bool SupportsPinPadOperation(std::uint32_t operationKind, std::uint32_t value) const;
    PinCache& GetPinCache() { return m_pinCache; }
    bool HasChangeDetector() const { return m_detector != nullptr; }

private:
    void CheckForChanges();
    void CreateDetector(const std::string& cardIdentifier);
    // Write-back and change notice after a successful change.
    std::uint32_t AfterWrite(std::uint32_t result, bool writeBack);

    std::recursive_mutex m_lock;
    int m_lockCount = 0;
    ReaderInfo* m_reader;
    std::uint32_t m_readerKind;
    bool m_pinPad;
    std::unique_ptr<CardObject> m_card;
    std::uint32_t m_cardKind;
    std::uint32_t m_pinMode = 0;
    PinCache m_pinCache;
    std::unique_ptr<CardChangeDetector> m_detector;
};

}  // namespace Sorvat::Core
