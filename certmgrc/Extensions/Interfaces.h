// The extension interfaces of readers and cards, their process-wide factory
// lists and the lookups that consult them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certmgrc/Extensions/Factory.h"
#include "storecore/src/CardObject.h"

namespace JexCertMgrc {

class Card;
class Object;
class PublicKey;
class Reader;

namespace Extensions {

class ContainerUtils;
class FileStorage;

// A card record held together with the list it belongs to, so it stays
// valid however the card's records are re-read.
using RecordRef = std::shared_ptr<const Sorvat::Core::CardRecord>;

struct ContainerHandle {
    RecordRef record;
    ContainerUtils* owner = nullptr;
};

struct FileHandle {
    FileStorage* owner = nullptr;
    RecordRef record;
};

class ReaderInfo : public Extension<Reader> {
public:
    using Extension<Reader>::Extension;
    virtual bool ReaderVerifiesPIN() const = 0;
};

class PINUtils : public Extension<Reader> {
public:
    using Extension<Reader>::Extension;
    virtual void InitPIN(int authType, const std::wstring& pin) = 0;
    virtual void ChangePIN(int authType, const std::wstring& oldPin, const std::wstring& newPin) = 0;
    virtual void UnblockPIN(int authType, const std::wstring& puk, const std::wstring& newPin) = 0;
    virtual bool IsSupported(int mode, int operation, bool fallback) = 0;
    virtual bool IsPINChangeDue(int authType) = 0;
    virtual bool IsCardKindSupported() = 0;
};

class ContainerUtils : public Extension<Card> {
public:
    using Extension<Card>::Extension;
    virtual std::wstring GetName(const ContainerHandle& handle) = 0;
    // Seconds since 1970.
    virtual std::int64_t GetCreationTime(const ContainerHandle& handle) = 0;
    virtual std::uint32_t GetNumber(const ContainerHandle& handle) = 0;
    virtual void Delete(const ContainerHandle& handle) = 0;
    virtual ContainerHandle GetContainerForObject(const Object& object) = 0;
};

class FileStorage : public Extension<Card> {
public:
    using Extension<Card>::Extension;
    virtual std::vector<FileHandle> List(std::uint32_t area) = 0;
    virtual std::wstring GetName(const FileHandle& handle) = 0;
    virtual std::vector<unsigned char> Read(const FileHandle& handle) = 0;
    virtual FileHandle Create(std::uint32_t type, const std::vector<unsigned char>& bytes) = 0;
    virtual void Delete(const std::vector<FileHandle>& handles) = 0;
};

class CertReqStorage : public FileStorage {
public:
    using FileStorage::FileStorage;
    virtual std::uint32_t GetKeyNumber(const FileHandle& handle) = 0;
    // The public key of the stored request on the card, or null.
    virtual std::unique_ptr<PublicKey> FindPublicKey(const FileHandle& handle) = 0;
};

// Factories, registered once at start-up; each gives the extension of a
// target or null when it cannot serve it.
using PINUtilsFactory = std::function<PINUtils*(Reader*)>;
using ReaderInfoFactory = std::function<ReaderInfo*(Reader*)>;
using ContainerUtilsFactory = std::function<ContainerUtils*(Card*)>;
using CertReqStorageFactory = std::function<CertReqStorage*(Card*)>;

void AddPINUtilsFactory(PINUtilsFactory factory);
void AddReaderInfoFactory(ReaderInfoFactory factory);
void AddContainerUtilsFactory(ContainerUtilsFactory factory);
void AddCertReqStorageFactory(CertReqStorageFactory factory);

// The first extension the registered factories give, in registration order; null when none does.
PINUtils* GetPINUtils(Reader* reader);
ReaderInfo* GetReaderInfo(Reader* reader);
ContainerUtils* GetContainerUtils(Card* card);
CertReqStorage* GetCertReqStorage(Card* card);

// Registers the store card's factories in the start-up's order: the Ingenico
// PIN utilities, the plain PIN utilities, containers, request storage, reader
// information, the module extension (SorvatModuleCore).
void RegisterStoreFactories();

}  // namespace Extensions
}  // namespace JexCertMgrc
