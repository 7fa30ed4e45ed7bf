/*
 * Wraps one optional card object and forwards each operation to it, returning NoCard, null, 0 or
 * -1 when there is no card. Most reads, and the authentication-code and create operations, first
 * ask the change detector whether another process touched the card; if it did, they drop the
 * card's cache and the cached PIN. Successful changes go through AfterWrite, which may write the
 * card's data back and then notifies the other processes. The detector is created lazily from the
 * card information's identifier or from the card number, and is discarded when its channel fails.
 * A recursive mutex with a depth counter serialises use of the pair.
 */
#include "storecore/src/ReaderCardPair.h"

#include "storecore/src/Logger.h"

namespace Sorvat::Core {

ReaderCardPair::ReaderCardPair(ReaderInfo* reader, std::uint32_t readerKind, bool pinPad,
                               std::unique_ptr<CardObject> card, std::uint32_t cardKind,
                               std::chrono::milliseconds pinCacheTimeout)
    : m_reader(reader), m_readerKind(readerKind), m_pinPad(pinPad), m_card(std::move(card)), m_cardKind(cardKind),
      m_pinCache(pinCacheTimeout)
{
}

void ReaderCardPair::Lock()
{
    m_lock.lock();
    // The count is raised after the lock is taken and lowered before it is released, so it changes
    // only under the mutex.
    ++m_lockCount;
}

void ReaderCardPair::Unlock()
{
    --m_lockCount;
    m_lock.unlock();
}

void ReaderCardPair::CreateDetector(const std::string& cardIdentifier)
{
    // A detector is created at most once; a failed attempt leaves none, so a later call can try
    // again.
    if (m_detector)
        return;
    try {
        m_detector = CreateCardChangeDetector(cardIdentifier);
    } catch (const CardChangeException&) {
        // Without the channel the pair still works; it just cannot hear of
        // other processes' changes.
    }
}

void ReaderCardPair::CheckForChanges()
{
    if (!m_detector)
        return;
    try {
        if (!m_detector->HasChanged())
            return;
        CoreLogger().Info("Card changes detected, invalidating card cache");
        m_card->DropCache();
        // The cache is dropped before the change is acknowledged, and the cached PIN is cleared as
        // well.
        m_detector->Acknowledge();
        m_pinCache.Clear();
    } catch (const CardChangeException&) {
        // A channel that went away is treated like a change: cached data can no
        // longer be trusted.
        m_detector.reset();
        m_card->DropCache();
        m_pinCache.Clear();
    }
}

void ReaderCardPair::NotifyCardChange()
{
    // Reading the card number is how a detector is obtained when none exists yet.
    if (!m_detector && m_card)
        GetCardNumber();
    if (m_detector) {
        try {
            m_detector->NotifyChange();
            return;
        } catch (const CardChangeException&) {
            m_detector.reset();
        }
    }
    // Reached when there is still no detector or the notice failed; in the second case the
    // detector has just been discarded.
    CoreLogger().Error(
        "Attempted to notify about card changes, but was not able to get card number or card change detector");
}

std::uint32_t ReaderCardPair::AfterWrite(std::uint32_t result, bool writeBack)
{
    if (result != Success)
        return result;
    // Only the create and delete operations ask for write-back. A failed write-back is returned
    // and no notice is sent, so other processes hear only of changes that completed.
    if (writeBack) {
        const std::uint32_t written = m_card->WriteBack();
        if (written != Success)
            return written;
    }
    NotifyCardChange();
    return Success;
}

std::uint32_t ReaderCardPair::Open()
{
    return m_card ? m_card->Open() : NoCard;
}

void ReaderCardPair::Close()
{
    if (m_card)
        m_card->Close();
}

std::uint32_t ReaderCardPair::Login(std::uint32_t authType, const unsigned char* pin, std::size_t length,
                                    std::uint32_t flags)
{
    return m_card ? m_card->Login(authType, pin, length, flags) : NoCard;
}

std::uint32_t ReaderCardPair::Logout()
{
    return m_card ? m_card->Logout() : NoCard;
}

std::uint32_t ReaderCardPair::ChangeAuthCode(std::uint32_t authType, const unsigned char* oldCode,
                                             std::size_t oldLength, const unsigned char* newCode, std::size_t newLength)
{
    if (!m_card)
        return NoCard;
    CheckForChanges();
    return AfterWrite(m_card->ChangeAuthCode(authType, oldCode, oldLength, newCode, newLength), false);
}

std::uint32_t ReaderCardPair::InitAuthCode(std::uint32_t authType, const unsigned char* code, std::size_t length)
{
    if (!m_card)
        return NoCard;
    CheckForChanges();
    return AfterWrite(m_card->InitAuthCode(authType, code, length), false);
}

std::uint32_t ReaderCardPair::UnblockAuthCode(std::uint32_t authType, const unsigned char* unblockCode,
                                              std::size_t unblockLength, const unsigned char* newCode,
                                              std::size_t newLength, std::uint32_t flags)
{
    if (!m_card)
        return NoCard;
    CheckForChanges();
    return AfterWrite(m_card->UnblockAuthCode(authType, unblockCode, unblockLength, newCode, newLength, flags), false);
}

std::uint32_t ReaderCardPair::CreateFileStorage(std::uint32_t type, std::uint32_t sizeClass, std::uint32_t flags,
                                                const CardBytes& data, std::uint32_t& fileId, std::uint32_t createFlags)
{
    if (!m_card)
        return NoCard;
    CheckForChanges();
    // Checked before the card is asked: 16384 bytes pass this test, and 16385 are refused with
    // DataTooLarge.
    if (data.size() > MaxFileSize) {
        CoreLogger().Error("ReaderCardPair::CreateFileStorage() : The maximum file size that can be stored to "
                           "card's data store is 16 kB");
        return DataTooLarge;
    }
    // Free space comes straight from the card object, without the pin-mode and detector handling
    // of GetCardInfo; when no information comes back, only the fixed limit applies.
    const auto info = m_card->GetCardInfo(0);
    if (info && data.size() > info->freeSpace)
        return DataTooLarge;
    return AfterWrite(m_card->CreateFileStorage(type, sizeClass, flags, data, fileId, createFlags), true);
}

std::uint32_t ReaderCardPair::DeleteContainer(std::uint32_t containerId, std::uint32_t flags1, std::uint32_t flags2)
{
    if (!m_card)
        return NoCard;
    // Deletions do not check for other processes' changes first, but they still write back and
    // notify on success.
    return AfterWrite(m_card->DeleteContainer(containerId, flags1, flags2), true);
}

std::uint32_t ReaderCardPair::DeleteFileStorage(std::uint32_t fileId)
{
    if (!m_card)
        return NoCard;
    return AfterWrite(m_card->DeleteFileStorage(fileId), true);
}

std::shared_ptr<const CardInfo> ReaderCardPair::GetCardInfo(std::uint32_t flag)
{
    if (!m_card)
        return nullptr;
    CheckForChanges();
    auto info = m_card->GetCardInfo(flag);
    if (!info)
        return info;
    // The PIN mode is decided once, on the first information that has the pin-pad indicator set.
    // Until then it stays 0 and is checked again on each call.
    if (m_pinMode == 0 && info->pinPadIndicator) {
        // A PIN counts here when its flags have bit 0 set and its count is above 1. Either PIN
        // meeting this gives mode 2 and clears the reader's pin-pad flag.
        const auto padPin = [](const PinDescription& pin) { return (pin.flags & 1) != 0 && pin.count > 1; };
        if (padPin(info->pins[0]) || padPin(info->pins[1])) {
            m_pinMode = 2;
            if (m_reader)
                m_reader->pinPadPresent = false;
        } else {
            m_pinMode = 1;
        }
    }
    // The identifier is taken only when the raw data reaches its end, so short data never creates
    // a detector.
    const std::size_t end = CardInfo::IdentifierOffset + CardInfo::IdentifierLength;
    if (!m_detector && info->raw.size() >= end)
        CreateDetector(std::string(info->raw.begin() + CardInfo::IdentifierOffset, info->raw.begin() + end));
    return info;
}

std::shared_ptr<const CardRecordList> ReaderCardPair::GetCertificateRecords()
{
    if (!m_card)
        return nullptr;
    CheckForChanges();
    return m_card->GetCertificateRecords();
}

std::shared_ptr<const CardRecordList> ReaderCardPair::GetPublicKeyRecords()
{
    if (!m_card)
        return nullptr;
    CheckForChanges();
    return m_card->GetPublicKeyRecords();
}

std::shared_ptr<const CardRecordList> ReaderCardPair::GetKeyRecords()
{
    if (!m_card)
        return nullptr;
    CheckForChanges();
    return m_card->GetKeyRecords();
}

std::shared_ptr<const CardRecordList> ReaderCardPair::GetFileRecords(std::uint32_t area)
{
    if (!m_card)
        return nullptr;
    CheckForChanges();
    return m_card->GetFileRecords(area);
}

std::shared_ptr<const CardRecordList> ReaderCardPair::GetContainerRecords()
{
    if (!m_card)
        return nullptr;
    CheckForChanges();
    return m_card->GetContainerRecords();
}

std::uint32_t ReaderCardPair::FindContainerForCertificate(const CardRecord& certificate)
{
    return m_card ? m_card->FindContainerForCertificate(certificate) : 0;
}

std::uint32_t ReaderCardPair::FindContainerForPublicKey(const CardRecord& publicKey)
{
    return m_card ? m_card->FindContainerForPublicKey(publicKey) : 0;
}

int ReaderCardPair::FindCardPublicKeyRecord(const CardRecord& record, std::uint32_t mode, CardRecordList& candidates)
{
    return m_card ? m_card->FindCardPublicKeyRecord(record, mode, candidates) : -1;
}

std::shared_ptr<const CardRecord> ReaderCardPair::GetContainerPublicKeyRecord(const CardRecord& container)
{
    return m_card ? m_card->GetContainerPublicKeyRecord(container) : nullptr;
}

std::shared_ptr<const CardBytes> ReaderCardPair::GetCardPublicKey(const CardRecord& record)
{
    return m_card ? m_card->GetCardPublicKey(record) : nullptr;
}

std::shared_ptr<const CardBytes> ReaderCardPair::GetCertificate(const CardRecord& record)
{
    return m_card ? m_card->GetCertificate(record) : nullptr;
}

std::shared_ptr<const CardBytes> ReaderCardPair::ReadFile(std::uint32_t fileId)
{
    return m_card ? m_card->ReadFile(fileId) : nullptr;
}

CardNumberResult ReaderCardPair::GetCardNumber()
{
    // The error code is returned as the numeric alternative of the result.
    if (!m_card)
        return std::uint32_t(NoCard);
    CardNumberResult number = m_card->GetCardNumber();
    if (!m_detector) {
        // Only the byte-vector alternative, a card number actually read, seeds the detector.
        if (const auto* bytes = std::get_if<std::vector<unsigned char>>(&number))
            CreateDetector(std::string(bytes->begin(), bytes->end()));
    }
    return number;
}

bool ReaderCardPair::ReaderVerifiesPIN() const
{
    return m_readerKind == 3 || m_readerKind == 7 || m_readerKind == 8;
}

bool ReaderCardPair::SupportsPinPadOperation(std::uint32_t operationKind, std::uint32_t value) const
{
    // Requires both the pin-pad flag and reader kind 6 or 7. Operations 1 and 3 then need a
    // nonzero value, and operation 2 needs exactly 3; for example (2, 3) gives true and (2, 1)
    // gives false.
    if (!m_pinPad || (m_readerKind != 6 && m_readerKind != 7))
        return false;
    switch (operationKind) {
    case 1:
    case 3:
        return value != 0;
    case 2:
        return value == 3;
    default:
        return false;
    }
}

}  // namespace Sorvat::Core
