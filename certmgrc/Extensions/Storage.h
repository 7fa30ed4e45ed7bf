// The store card's own data structures as card extensions: key containers,
// data files and the certificate requests kept on the card, linked to the
// card's PKCS#11 objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "certmgrc/Extensions/Interfaces.h"
#include "certmgrc/Extensions/SorvatBase.h"
#include "storecore/src/CardPublicKey.h"

namespace JexCertMgrc {
namespace Extensions {
namespace Starcos {

class ContainerUtils : public Extensions::ContainerUtils {
public:
    // Refuses a card outside the store library or a library without C_DeleteContainer.
    explicit ContainerUtils(Card* card);

    std::wstring GetName(const ContainerHandle& handle) override;
    std::int64_t GetCreationTime(const ContainerHandle& handle) override;
    std::uint32_t GetNumber(const ContainerHandle& handle) override;
    void Delete(const ContainerHandle& handle) override;
    ContainerHandle GetContainerForObject(const Object& object) override;

    // The card's container records (present ones), as handles.
    std::vector<ContainerHandle> List();

private:
    ReaderCardPairLock TakePair();
    ContainerHandle HandleOfNumber(Sorvat::Core::ReaderCardPair& pair, std::uint32_t number, const wchar_t* missing);
    ContainerHandle ForCertificate(ReaderCardPairLock& pair, const std::vector<unsigned char>& id);
    ContainerHandle ForPublicKey(ReaderCardPairLock& pair, const std::vector<unsigned char>& id, CK_ULONG keyType);

    void* m_fnDeleteContainer = nullptr;
};

class FileStorage : public Extensions::FileStorage {
public:
    explicit FileStorage(Card* card);

    std::vector<FileHandle> List(std::uint32_t area) override;
    std::wstring GetName(const FileHandle& handle) override;
    std::vector<unsigned char> Read(const FileHandle& handle) override;
    FileHandle Create(std::uint32_t type, const std::vector<unsigned char>& bytes) override;
    void Delete(const std::vector<FileHandle>& handles) override;

    // The record's narrow text (from byte 96), its 32-bit value (byte 280)
    // and the number of the key record the file belongs to (bytes 112-115).
    virtual std::string GetText(const FileHandle& handle);
    virtual std::uint32_t GetValue(const FileHandle& handle);
    virtual std::uint32_t GetKeyNumber(const FileHandle& handle);
    // Files of type 0 (data).
    virtual bool Accepts(const Sorvat::Core::CardRecord& record);

protected:
    ReaderCardPairLock TakePair();
};

// The requests among the card's files (type 4); they cannot be imported.
class CertReqStorage : public FileStorage {
public:
    explicit CertReqStorage(Card* card) : FileStorage(card) { }
    FileHandle Create(std::uint32_t type, const std::vector<unsigned char>& bytes) override;
    bool Accepts(const Sorvat::Core::CardRecord& record) override;
};

class CertReqStorageAdapter : public Extensions::CertReqStorage {
public:
    explicit CertReqStorageAdapter(Card* card);

    std::vector<FileHandle> List(std::uint32_t area) override { return m_storage->List(area); }
    std::wstring GetName(const FileHandle& handle) override { return m_storage->GetName(handle); }
    std::vector<unsigned char> Read(const FileHandle& handle) override { return m_storage->Read(handle); }
    FileHandle Create(std::uint32_t type, const std::vector<unsigned char>& bytes) override
    {
        return m_storage->Create(type, bytes);
    }
    void Delete(const std::vector<FileHandle>& handles) override { m_storage->Delete(handles); }
    std::uint32_t GetKeyNumber(const FileHandle& handle) override { return m_storage->GetKeyNumber(handle); }
    std::unique_ptr<PublicKey> FindPublicKey(const FileHandle& handle) override;

private:
    Starcos::CertReqStorage* m_storage;
};

// The modulus (big-endian, RSA_size bytes) of a PEM PKCS#10 request's RSA key.
std::vector<unsigned char> RequestModulus(const std::vector<unsigned char>& pem);
// The card's PKCS#11 public key with the card key's modulus (RSA only).
std::unique_ptr<PublicKey> GetPublicKey(Card& card, const Sorvat::Core::CardPublicKey& cardKey);

}  // namespace Starcos
}  // namespace Extensions
}  // namespace JexCertMgrc
