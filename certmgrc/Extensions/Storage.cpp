/*
 * Exposes the store card's key containers, data files and certificate requests as card extensions
 * built on the store core's reader-card pair. Each public method gets the pair from the card's
 * SorvatBase and reads fixed-layout card records through helpers that read a field too short for
 * its record as zero bytes. It returns handles that hold the record list together with a record
 * inside it. Deleting first authenticates and holds a LoggedInPair, which logs out and closes on
 * exit; reading and creating files hold an OpenedPair, which only closes. Mapping a PKCS#11 object
 * to its container compares each record's computed object data with the object's CKA_ID; a
 * certificate request is tied to its public key through the file's key number and, when the core
 * reports result 2, through the request's RSA modulus.
 */
#include "certmgrc/Extensions/Storage.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Extensions/PINUtils.h"
#include "certmgrc/Module.h"
#include "certmgrc/Objects.h"
#include "storecore/src/CardRecordAccess.h"
#include "storecore/src/CoreObjects.h"

namespace JexCertMgrc {
namespace Extensions {
namespace Starcos {

namespace {

namespace Field = Sorvat::Core::RecordField;
using Sorvat::Core::CardRecord;
using Sorvat::Core::CardRecordList;

// Turns an OpenSSL free function into a unique_ptr deleter, so every OpenSSL object below is
// released on each way out, including when an exception is thrown.
template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using RsaPtr = std::unique_ptr<RSA, Free<RSA_free>>;

// A record with no data is absent, so its Present byte is never read out of range.
bool Present(const CardRecord& record)
{
    return !record.data.empty() && record.data[Field::Present] != 0;
}

// A field of a record too short to hold it reads as zero bytes.
const unsigned char* FieldAt(const CardRecord& record, std::size_t offset, std::size_t length)
{
    // One shared read-only buffer handed out for every field that lies past the end of its record.
    static const unsigned char zeros[Field::Size] = {};
    // For a 100-byte record, offset 96 with length 4 fits and points into the data; offset 98 with
    // length 4 needs 102 bytes, so zeros is returned instead.
    return record.data.size() >= offset + length ? record.data.data() + offset : zeros;
}

std::uint32_t Number(const CardRecord& record)
{
    // The number is big-endian, while the type and value fields are read little-endian by
    // Little32.
    return Sorvat::Core::ReadBigEndian32(FieldAt(record, Field::Number, 4));
}

std::uint32_t Little32(const CardRecord& record, std::size_t offset)
{
    const unsigned char* b = FieldAt(record, offset, 4);
    // Bytes 01 02 00 00 give 0x00000201, that is 513.
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

std::string Text(const CardRecord& record, std::size_t offset, std::size_t room)
{
    const auto* b = reinterpret_cast<const char*>(FieldAt(record, offset, room));
    // strnlen stops at the first NUL or at room, so a field that fills its room with no terminator
    // yields room characters and nothing is read past it.
    return std::string(b, strnlen(b, room));
}

std::wstring RecordName(const CardRecord& record)
{
    // The name is taken as raw narrow bytes; the core turns them into wide text according to the
    // record's kind.
    const std::string name = Text(record, Field::Name, Field::NameLength);
    return Sorvat::Core::RecordNameToWide(record.kind, reinterpret_cast<const unsigned char*>(name.data()),
                                          name.size());
}

RecordRef Ref(const std::shared_ptr<const CardRecordList>& list, const CardRecord& record)
{
    // The handle pairs the record's address with the shared list it lies in, so the address is
    // only meaningful while that list is kept.
    return RecordRef(list, &record);
}

SorvatBase* BaseOfCard(Card* card)
{
    // A card without a reader, or a reader without a SorvatBase, yields nullptr, which the
    // constructors and TakePair turn into InvalidArgument.
    return card->GetReader() ? GetOrCreate<SorvatBase>(card->GetReader()) : nullptr;
}

// The pair logged out, closed and unlocked on every way out.
struct LoggedInPair {
    // Moved into the release call, so the pair is logged out and closed once; an empty lock is
    // skipped.
    ReaderCardPairLock lock;
    ~LoggedInPair()
    {
        if (lock)
            LogoutAndClosePair(std::move(lock));
    }
};

// Counterpart for a pair that was only opened: its destructor closes without logging out.
struct OpenedPair {
    ReaderCardPairLock lock;
    ~OpenedPair()
    {
        if (lock)
            ClosePair(std::move(lock));
    }
};

const AttributeBase* FindSet(const Object& object, CK_ATTRIBUTE_TYPE type)
{
    // Scans every attribute of the object; only a set attribute of the asked type counts, and none
    // throws InvalidOperation, so callers never get null back.
    std::vector<const AttributeBase*> attributes;
    object.GetAttributes(attributes);
    for (const AttributeBase* attribute : attributes)
        if (attribute->GetType() == type && attribute->IsSet())
            return attribute;
    throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
}

std::vector<unsigned char> IdOf(const Object& object)
{
    // An attribute that is found but is not a byte array throws the same error as a missing one.
    const auto* id = dynamic_cast<const ByteArrayAttribute*>(FindSet(object, CKA_ID));
    if (id == nullptr)
        throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
    return id->Get();
}

ReaderCardPairLock Authenticated(Card* card, ReaderCardPairLock pair)
{
    // The card's authenticator takes the pair and hands back the authenticated pair through out,
    // which the caller then owns.
    SorvatAuthenticator* authenticator = GetOrCreate<SorvatAuthenticator>(card);
    if (authenticator == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Card not managed by Sorvat libraries");
    ReaderCardPairLock out;
    authenticator->Authenticate(out, pair, 1, 0, 1);
    return out;
}

}  // namespace

// --- ContainerUtils -----------------------------------------------------------

ContainerUtils::ContainerUtils(Card* card) : Extensions::ContainerUtils(card)
{
    // Checked up front, so a card outside the store core fails at construction rather than on
    // first use.
    if (BaseOfCard(card) == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Reader Is not managed using SorvatCore");
    // Resolved so a library without it gets no container extension; the pair deletes.
    m_fnDeleteContainer = card->GetReader()->GetModule()->GetVendorFunction("C_DeleteContainer");
}

ReaderCardPairLock ContainerUtils::TakePair()
{
    // The base is looked up again on each call instead of being kept from the constructor.
    SorvatBase* base = BaseOfCard(m_target);
    if (base == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Reader Is not managed using SorvatCore");
    return base->GetReaderCardPair();
}

std::vector<ContainerHandle> ContainerUtils::List()
{
    ReaderCardPairLock pair = TakePair();
    std::vector<ContainerHandle> handles;
    // A null record list leaves the result empty; records that are not present are left out.
    if (const auto records = pair->GetContainerRecords())
        for (const CardRecord& record : *records)
            if (Present(record))
                handles.push_back(ContainerHandle{Ref(records, record), this});
    return handles;
}

std::wstring ContainerUtils::GetName(const ContainerHandle& handle)
{
    return RecordName(*handle.record);
}

std::int64_t ContainerUtils::GetCreationTime(const ContainerHandle& handle)
{
    // The 14 digits are read as groups: day (2), month (2), year (4), hour, minute and second (2
    // each); a month group of 03 becomes tm_mon 2.
    const std::string digits = Text(*handle.record, Field::Text, 14);
    auto group = [&digits](std::size_t at, std::size_t length) {
        // The start is clamped to the string's end, so a short text gives an empty group, whose
        // extraction fails and throws InternalError instead of std::out_of_range.
        std::istringstream in(digits.substr(std::min(at, digits.size()), length));
        // Makes a failed extraction throw std::ios::failure, which is mapped to InternalError
        // below.
        in.exceptions(std::ios::failbit | std::ios::badbit);
        int value = 0;
        try {
            in >> value;
        } catch (const std::ios::failure&) {
            throw Exceptions::InternalError(L"Failed to convert time from string");
        }
        return value;
    };
    std::tm tm{};
    tm.tm_mday = group(0, 2);
    tm.tm_mon = group(2, 2) - 1;
    tm.tm_year = group(4, 4) - 1900;
    tm.tm_hour = group(8, 2);
    tm.tm_min = group(10, 2);
    tm.tm_sec = group(12, 2);
    // mktime takes the fields as standard time, normalises them and then sets tm_isdst to the
    // zone's real state, which the check below reads.
    tm.tm_isdst = 0;
    std::time_t time = std::mktime(&tm);
    // The digits are local wall-clock time; taken as standard time, a summer
    // time lands an hour late.
    if (tm.tm_isdst > 0)
        time -= 3600;
    return static_cast<std::int64_t>(time);
}

std::uint32_t ContainerUtils::GetNumber(const ContainerHandle& handle)
{
    return Number(*handle.record);
}

void ContainerUtils::Delete(const ContainerHandle& handle)
{
    // Authenticates before deleting; the logout and close happen even when the result check below
    // throws.
    LoggedInPair pair{Authenticated(m_target, TakePair())};
    const std::uint32_t result = pair.lock->DeleteContainer(Number(*handle.record), 1, 0);
    // A non-zero core result becomes an exception.
    Exceptions::ThrowForCoreResult(static_cast<int>(result), L"ReaderCardPair::DeleteContainer", 1);
}

ContainerHandle ContainerUtils::HandleOfNumber(Sorvat::Core::ReaderCardPair& pair, std::uint32_t number,
                                               const wchar_t* missing)
{
    // Number 0 never matches and goes straight to ContainerNotFound with the caller's message.
    if (number != 0)
        if (const auto records = pair.GetContainerRecords())
            for (const CardRecord& record : *records)
                if (Present(record) && Number(record) == number)
                    return ContainerHandle{Ref(records, record), this};
    throw Exceptions::ContainerNotFound(missing);
}

ContainerHandle ContainerUtils::ForCertificate(ReaderCardPairLock& pair, const std::vector<unsigned char>& id)
{
    // For each present certificate record the DER is read and attached to a core certificate; the
    // first whose object data equals id gives the container.
    const auto records = pair->GetCertificateRecords();
    if (records)
        for (const CardRecord& record : *records) {
            if (!Present(record))
                continue;
            const auto der = pair->GetCertificate(record);
            if (!der)
                continue;
            Sorvat::Core::Certificate certificate;
            if (certificate.AttachRecord(record, *der) != Sorvat::Core::CoreOk)
                continue;
            // The identifier is set from the pair before the object data is read, since that data
            // is what is compared with the object's CKA_ID.
            certificate.SetCryptokiID(pair.Get());
            // The simulated card's records carry no data of their own, so the
            // object data is the computed identifier.
            if (certificate.GetObjectData(nullptr) != id)
                continue;
            // A matching certificate whose container cannot be found throws ContainerNotFound;
            // later records are not tried.
            return HandleOfNumber(*pair.Get(), pair->FindContainerForCertificate(record),
                                  L"Couldn't find container record for certificate record");
        }
    throw Exceptions::InvalidArgument(0, L"obj", L"Object not found on card");
}

ContainerHandle ContainerUtils::ForPublicKey(ReaderCardPairLock& pair, const std::vector<unsigned char>& id,
                                             CK_ULONG keyType)
{
    const auto records = pair->GetKeyRecords();
    if (records)
        for (const CardRecord& record : *records) {
            if (!Present(record))
                continue;
            // Bit 0 of the key flags marks an EC key; a record whose kind differs from the
            // requested type is skipped, and any type other than CKK_EC is treated as RSA.
            const bool ec = (FieldAt(record, Field::KeyFlags, 1)[0] & 1) != 0;
            if (ec != (keyType == CKK_EC))
                continue;
            const auto bytes = pair->GetCardPublicKey(record);
            // Missing bytes or a key that does not decode leave cardKey null, and the record is
            // skipped.
            const auto cardKey = bytes ? Sorvat::Core::DecodeCardPublicKey(*bytes) : nullptr;
            std::unique_ptr<Sorvat::Core::AsymPublicKey> key;
            if (ec)
                key = std::make_unique<Sorvat::Core::EccPublicKey>();
            else
                key = std::make_unique<Sorvat::Core::RsaPublicKey>();
            if (!cardKey || key->AttachRecord(record, cardKey.get()) != Sorvat::Core::CoreOk)
                continue;
            key->SetCryptokiID(pair.Get());
            if (key->GetObjectData(nullptr) != id)
                continue;
            return HandleOfNumber(*pair.Get(), pair->FindContainerForPublicKey(record),
                                  L"Couldn't find container record for public key record");
        }
    throw Exceptions::InvalidArgument(0, L"obj", L"Object not found on card");
}

ContainerHandle ContainerUtils::GetContainerForObject(const Object& object)
{
    // The pair is taken before the class is checked and stays held for the whole lookup.
    ReaderCardPairLock pair = TakePair();
    if (!object.m_class.IsSet())
        throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
    switch (object.m_class.Get()) {
    case ObjectClass::Certificate:
        return ForCertificate(pair, IdOf(object));
    case ObjectClass::PublicKey: {
        // The key type must be set and held as an enum attribute; otherwise InvalidOperation is
        // thrown.
        const auto* keyType = dynamic_cast<const EnumAttribute<KeyType::Type>*>(FindSet(object, CKA_KEY_TYPE));
        if (keyType == nullptr)
            throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
        return ForPublicKey(pair, IdOf(object), keyType->Get());
    }
    default:
        throw Exceptions::NotImplemented(L"ContainerUtils::GetContainerForObject",
                                         L"Geting container for object types other than pubkey and cert is not "
                                         L"supported");
    }
}

// --- FileStorage --------------------------------------------------------------

FileStorage::FileStorage(Card* card) : Extensions::FileStorage(card)
{
    if (BaseOfCard(card) == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Card does not support Sorvat extensions");
}

ReaderCardPairLock FileStorage::TakePair()
{
    SorvatBase* base = BaseOfCard(m_target);
    if (base == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Card does not support Sorvat extensions");
    return base->GetReaderCardPair();
}

std::vector<FileHandle> FileStorage::List(std::uint32_t area)
{
    ReaderCardPairLock pair = TakePair();
    std::vector<FileHandle> handles;
    // Accepts is virtual, so the same listing returns data files here and requests in
    // CertReqStorage.
    if (const auto records = pair->GetFileRecords(area))
        for (const CardRecord& record : *records)
            if (Present(record) && Accepts(record))
                handles.push_back(FileHandle{this, Ref(records, record)});
    return handles;
}

std::wstring FileStorage::GetName(const FileHandle& handle)
{
    return RecordName(*handle.record);
}

std::vector<unsigned char> FileStorage::Read(const FileHandle& handle)
{
    // Reading only opens the pair; no login is made.
    OpenedPair pair{OpenPair(TakePair())};
    const auto content = pair.lock->ReadFile(Number(*handle.record));
    // Null content gives an empty vector, the same as an empty file.
    return content ? std::vector<unsigned char>(content->begin(), content->end()) : std::vector<unsigned char>();
}

FileHandle FileStorage::Create(std::uint32_t type, const std::vector<unsigned char>& bytes)
{
    OpenedPair pair{OpenPair(TakePair())};
    std::uint32_t fileId = 0;
    // The core writes the new file's number into fileId.
    const std::uint32_t result = pair.lock->CreateFileStorage(type, 256, 0, bytes, fileId, 0);
    Exceptions::ThrowForCoreResult(static_cast<int>(result), L"ReaderCardPair::CreateFileStorage", 1);
    // The new file's record as the card now lists it.
    if (const auto records = pair.lock->GetFileRecords(0))
        for (const CardRecord& record : *records)
            if (Number(record) == fileId)
                return FileHandle{this, Ref(records, record)};
    // When the new listing does not show fileId, the handle gets a record built here: Field::Size
    // zero bytes, marked present, with the number written big-endian and the type little-endian,
    // as Number and Little32 read them back; fileId 0x00000105 is stored as 00 00 01 05.
    auto record = std::make_shared<CardRecord>();
    record->data.assign(Field::Size, 0);
    record->data[Field::Present] = 1;
    for (int i = 0; i < 4; ++i)
        record->data[Field::Number + i] = static_cast<unsigned char>(fileId >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i)
        record->data[Field::Type + i] = static_cast<unsigned char>(type >> (8 * i));
    return FileHandle{this, record};
}

void FileStorage::Delete(const std::vector<FileHandle>& handles)
{
    // One login covers every handle; the first failure throws and stops the loop, and files
    // deleted before it stay deleted.
    LoggedInPair pair{Authenticated(m_target, TakePair())};
    for (const FileHandle& handle : handles) {
        const std::uint32_t result = pair.lock->DeleteFileStorage(Number(*handle.record));
        Exceptions::ThrowForCoreResult(static_cast<int>(result), L"ReaderCardPair::DeleteFileStorage", 1);
    }
}

std::string FileStorage::GetText(const FileHandle& handle)
{
    return Text(*handle.record, Field::Text, Field::TextLength);
}

std::uint32_t FileStorage::GetValue(const FileHandle& handle)
{
    // The value field is stored little-endian.
    return Little32(*handle.record, Field::Value);
}

std::uint32_t FileStorage::GetKeyNumber(const FileHandle& handle)
{
    // The key number is big-endian, like the record number it refers to.
    return Sorvat::Core::ReadBigEndian32(FieldAt(*handle.record, Field::KeyNumber, 4));
}

bool FileStorage::Accepts(const CardRecord& record)
{
    // Only type-0 records pass here; CertReqStorage overrides this check.
    return Little32(record, Field::Type) == 0;
}

FileHandle CertReqStorage::Create(std::uint32_t, const std::vector<unsigned char>&)
{
    throw Exceptions::NotImplemented(L"Cert req import", L"Importing certificate requests is not supported");
}

bool CertReqStorage::Accepts(const CardRecord& record)
{
    // Request files carry type 4.
    return Little32(record, Field::Type) == 4;
}

// --- CertReqStorageAdapter ------------------------------------------------------

CertReqStorageAdapter::CertReqStorageAdapter(Card* card) : Extensions::CertReqStorage(card)
{
    // All file operations are forwarded to the card's Starcos::CertReqStorage extension, obtained
    // through GetOrCreate.
    m_storage = GetOrCreate<Starcos::CertReqStorage>(card);
    if (m_storage == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Card does not support CertReqStorage extension");
}

// Finds the key record whose number equals the request's key number, asks the core for card public
// key records matching it, and maps the chosen one to the card's PKCS#11 public key.
std::unique_ptr<PublicKey> CertReqStorageAdapter::FindPublicKey(const FileHandle& handle)
{
    SorvatBase* base = BaseOfCard(m_target);
    if (base == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Card does not support Sorvat extensions");
    ReaderCardPairLock pair = base->GetReaderCardPair();
    const auto records = pair->GetPublicKeyRecords();
    if (!records)
        return nullptr;
    const std::uint32_t keyNumber = m_storage->GetKeyNumber(handle);
    for (const CardRecord& record : *records) {
        if (Number(record) != keyNumber || !Present(record))
            continue;
        CardRecordList candidates;
        // The result is handled as: 0 returns null, -1 throws, 1 with a candidate uses the first
        // candidate, and 2 decides by comparing moduli.
        const int found = pair->FindCardPublicKeyRecord(record, 2, candidates);
        if (found == 0)
            return nullptr;
        if (found == -1)
            throw Exceptions::LibraryError(L"SorvatCore", L"ReaderCardPair::FindCardPublicKeyRecord", L"");
        if (found == 1 && !candidates.empty()) {
            const auto key = Sorvat::Core::DecodeCardPublicKey(candidates[0].data);
            if (!key)
                throw Exceptions::InternalError(L"GetPublicKey: Expected RSA key, but dynamic_cast failed");
            return GetPublicKey(*m_target, *key);
        }
        if (found == 2) {
            // For result 2 the request's PEM is read from its file and its modulus is compared
            // with each RSA candidate; with no match the search moves on to the next key record.
            const std::vector<unsigned char> modulus = RequestModulus(m_storage->Read(handle));
            for (const CardRecord& candidate : candidates) {
                const auto key = Sorvat::Core::DecodeCardPublicKey(candidate.data);
                const auto* rsa = dynamic_cast<const Sorvat::Core::CardPublicKeyRSA*>(key.get());
                if (rsa != nullptr && rsa->modulus == modulus)
                    return GetPublicKey(*m_target, *rsa);
            }
        }
    }
    return nullptr;
}

std::vector<unsigned char> RequestModulus(const std::vector<unsigned char>& pem)
{
    // The BIO reads straight from pem, which outlives it in this scope.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        throw Exceptions::LibraryError(L"openssl", L"BIO_new_mem_buf", L"");
    X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!request)
        throw Exceptions::InvalidArgument(0, L"reqPem", L"Passed data cannot be parsed as X509_REQ PEM");
    EvpPkeyPtr key(X509_REQ_get_pubkey(request.get()));
    if (!key)
        throw Exceptions::LibraryError(L"openssl", L"X509_REQ_get_pubkey", L"");
    // get1 returns a new reference, which RsaPtr frees; a non-RSA key gives null and throws
    // LibraryError.
    RsaPtr rsa(EVP_PKEY_get1_RSA(key.get()));
    if (!rsa)
        throw Exceptions::LibraryError(L"openssl", L"EVP_PKEY_get1_RSA", L"");
    const int size = RSA_size(rsa.get());
    std::vector<unsigned char> modulus(static_cast<std::size_t>(size));
    const BIGNUM* n = nullptr;
    RSA_get0_key(rsa.get(), &n, nullptr, nullptr);
    // BN_bn2bin returns how many bytes it wrote; any count other than RSA_size throws instead of
    // returning a shorter vector.
    if (BN_bn2bin(n, modulus.data()) != size)
        throw Exceptions::LibraryError(L"openssl", L"BN_bn2bin", L"Returned value is not the same as RSA_size");
    return modulus;
}

std::unique_ptr<PublicKey> GetPublicKey(Card& card, const Sorvat::Core::CardPublicKey& cardKey)
{
    // Only RSA keys are handled; any other type throws NotImplemented.
    if (cardKey.GetType() != Sorvat::Core::CardPublicKey::Rsa)
        throw Exceptions::NotImplemented(L"GetPublicKey: only RSA keys are supported");
    const auto* rsa = dynamic_cast<const Sorvat::Core::CardPublicKeyRSA*>(&cardKey);
    if (rsa == nullptr)
        throw Exceptions::InternalError(L"GetPublicKey: Expected RSA key, but dynamic_cast failed");
    const ByteArrayAttribute modulus(CKA_MODULUS, rsa->modulus);
    // The search uses CKA_MODULUS alone, so any other object with the same modulus makes the count
    // differ from one and throw.
    std::vector<std::unique_ptr<Object>> found = card.FindObjects({&modulus});
    if (found.size() != 1)
        throw Exceptions::InternalError(L"GetPublicKey: Couldn't find given public key in PKCS11");
    if (dynamic_cast<PublicKey*>(found.front().get()) == nullptr)
        throw Exceptions::InternalError(L"GetPublicKey: found object that is not public key");
    // Ownership is passed on only after the found object has been checked to be a PublicKey.
    return std::unique_ptr<PublicKey>(static_cast<PublicKey*>(found.front().release()));
}

}  // namespace Starcos
}  // namespace Extensions
}  // namespace JexCertMgrc
