// An in-memory store card for the pair tests: a directory of files cached in
// the object and kept in a backing file that several processes may share.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "storecore/src/CardObject.h"

namespace storecore_test {

using namespace Sorvat::Core;

// Every card operation returns the configured operationResult. The only state is a list of file
// sizes, read from the backing file on first use and kept in m_cache. DropCache forgets the list,
// so the next file call reads the file again. WriteBack saves the list, one size per line. Cards
// that share a backing file therefore see each other's changes only after a WriteBack by one card
// and a DropCache by the other.
class MemoryCard : public CardObject {
public:
    // The counters are held through a shared_ptr so the test keeps reading them after the card has
    // been handed over. loads counts each read of the backing file.
    struct Calls {
        int dropCache = 0;
        int writeBack = 0;
        int loads = 0;
    };
    // A nonzero operationResult makes every operation fail with that code. The file operations
    // return it before they touch the list, so a failed call never loads or changes the files.
    struct Behaviour {
        std::uint32_t operationResult = 0;  // of every card operation
        std::uint32_t writeBackResult = 0;
        // When set, GetCardNumber returns this code instead of a number.
        std::optional<std::uint32_t> numberError;
        bool pinPadIndicator = false;
        PinDescription pins[2];
        // 1 << 20 is 1048576.
        std::uint32_t freeSpace = 1 << 20;
    };

    MemoryCard(std::filesystem::path backing, std::string cardId, std::shared_ptr<Calls> calls, Behaviour behaviour)
        : m_backing(std::move(backing)), m_id(std::move(cardId)), m_calls(std::move(calls)), m_b(behaviour)
    {
    }

    std::uint32_t Open() override { return m_b.operationResult; }
    void Close() override { }
    std::uint32_t Login(std::uint32_t, const unsigned char*, std::size_t, std::uint32_t) override
    {
        return m_b.operationResult;
    }
    std::uint32_t Logout() override { return m_b.operationResult; }
    std::uint32_t ChangeAuthCode(std::uint32_t, const unsigned char*, std::size_t, const unsigned char*,
                                 std::size_t) override
    {
        return m_b.operationResult;
    }
    std::uint32_t InitAuthCode(std::uint32_t, const unsigned char*, std::size_t) override
    {
        return m_b.operationResult;
    }
    std::uint32_t UnblockAuthCode(std::uint32_t, const unsigned char*, std::size_t, const unsigned char*, std::size_t,
                                  std::uint32_t) override
    {
        return m_b.operationResult;
    }
    std::uint32_t CreateFileStorage(std::uint32_t, std::uint32_t, std::uint32_t, const CardBytes& data,
                                    std::uint32_t& fileId, std::uint32_t) override
    {
        if (m_b.operationResult)
            return m_b.operationResult;
        auto& files = Files();
        // A file id is the file's position plus one. With two files stored, the new file gets id
        // 3.
        fileId = static_cast<std::uint32_t>(files.size() + 1);
        // Only the size is kept, not the bytes, which is why ReadFile returns an empty buffer.
        files.push_back(data.size());
        return 0;
    }
    std::uint32_t DeleteContainer(std::uint32_t, std::uint32_t, std::uint32_t) override { return m_b.operationResult; }
    std::uint32_t DeleteFileStorage(std::uint32_t fileId) override
    {
        if (m_b.operationResult)
            return m_b.operationResult;
        auto& files = Files();
        // Id 0, or any id past the end, gives 3 and leaves the list alone. With two files, ids 0
        // and 3 are both refused.
        if (fileId == 0 || fileId > files.size())
            return 3;
        // The erase shifts every later file down one place, so each of them gets an id one
        // smaller.
        files.erase(files.begin() + (fileId - 1));
        return 0;
    }

    std::shared_ptr<const CardInfo> GetCardInfo(std::uint32_t) override
    {
        auto info = std::make_shared<CardInfo>();
        // Eight fixed 0xA5 bytes come first, then the identifier, padded with spaces or cut to
        // CardInfo::IdentifierLength.
        info->raw.assign(8, 0xA5);
        std::string id = m_id;
        id.resize(CardInfo::IdentifierLength, ' ');
        info->raw.insert(info->raw.end(), id.begin(), id.end());
        info->pinPadIndicator = m_b.pinPadIndicator;
        info->pins[0] = m_b.pins[0];
        info->pins[1] = m_b.pins[1];
        info->freeSpace = m_b.freeSpace;
        return info;
    }
    std::shared_ptr<const CardRecordList> GetCertificateRecords() override
    {
        return std::make_shared<CardRecordList>();
    }
    std::shared_ptr<const CardRecordList> GetPublicKeyRecords() override { return std::make_shared<CardRecordList>(); }
    std::shared_ptr<const CardRecordList> GetKeyRecords() override { return std::make_shared<CardRecordList>(); }
    std::shared_ptr<const CardRecordList> GetFileRecords(std::uint32_t) override
    {
        auto list = std::make_shared<CardRecordList>();
        std::uint32_t id = 0;
        for (std::size_t size : Files()) {
            ++id;
            // Each record is type 1 with five data bytes: three zeros, the id, then the size. The
            // id and the size are both cut to one byte, so a size of 300 is written as 44.
            list->push_back(CardRecord{1, {0, 0, 0, static_cast<unsigned char>(id), static_cast<unsigned char>(size)}});
        }
        return list;
    }
    std::shared_ptr<const CardRecordList> GetContainerRecords() override { return std::make_shared<CardRecordList>(); }
    std::uint32_t FindContainerForCertificate(const CardRecord&) override { return 7; }
    std::uint32_t FindContainerForPublicKey(const CardRecord&) override { return 7; }
    int FindCardPublicKeyRecord(const CardRecord&, std::uint32_t, CardRecordList&) override { return 0; }
    std::shared_ptr<const CardRecord> GetContainerPublicKeyRecord(const CardRecord&) override
    {
        return std::make_shared<CardRecord>();
    }
    std::shared_ptr<const CardBytes> GetCardPublicKey(const CardRecord&) override
    {
        return std::make_shared<CardBytes>();
    }
    std::shared_ptr<const CardBytes> GetCertificate(const CardRecord&) override
    {
        return std::make_shared<CardBytes>();
    }
    std::shared_ptr<const CardBytes> ReadFile(std::uint32_t) override { return std::make_shared<CardBytes>(); }

    CardNumberResult GetCardNumber() override
    {
        if (m_b.numberError)
            return *m_b.numberError;
        // The card number is the identifier of the card information record.
        std::string id = m_id;
        // The padding and cutting match GetCardInfo, so the card number equals the identifier part
        // of the information record.
        id.resize(CardInfo::IdentifierLength, ' ');
        return std::vector<unsigned char>(id.begin(), id.end());
    }

    void DropCache() override
    {
        // After this, the next call that needs the file list reads the backing file again.
        ++m_calls->dropCache;
        m_cache.reset();
    }
    std::uint32_t WriteBack() override
    {
        ++m_calls->writeBack;
        // A failing WriteBack leaves both the backing file and the cached list as they were.
        if (m_b.writeBackResult)
            return m_b.writeBackResult;
        // Opening with trunc replaces the whole file. Files() reads it back with operator>>, which
        // needs whitespace between the numbers.
        std::ofstream out(m_backing, std::ios::trunc);
        // If the cache was dropped, Files() first reloads the backing file, so the write puts back
        // the same sizes it read.
        for (std::size_t size : Files())
            out << size << '\n';
        return 0;
    }

private:
    std::vector<std::size_t>& Files()
    {
        // The file is read only once for each cached list. A missing backing file gives an empty
        // list, because the stream fails before the loop reads anything.
        if (!m_cache) {
            ++m_calls->loads;
            m_cache.emplace();
            std::ifstream in(m_backing);
            // Reading stops at the first token that is not a number. Everything after it is
            // ignored.
            for (std::size_t size; in >> size;)
                m_cache->push_back(size);
        }
        return *m_cache;
    }

    std::filesystem::path m_backing;
    std::string m_id;
    std::shared_ptr<Calls> m_calls;
    Behaviour m_b;
    // An empty optional means the list has not been loaded. This is different from a list that was
    // loaded and holds no files.
    std::optional<std::vector<std::size_t>> m_cache;
};

}  // namespace storecore_test
