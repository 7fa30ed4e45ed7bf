/*
 * Simulates a smart card behind the store core's CardObject interface, keeping the card in a JSON
 * image file with a "reader" and a "card" member. MakeSimCard builds a SimCard, and each of its
 * operations first calls Load, which parses the "card" member into a State and reparses it when
 * the file's inode, time or size has changed and no unsaved edit is pending. Object edits only
 * mark the state dirty until WriteBack saves it, while PIN checks, PIN changes and keypad entries
 * save the whole image at once, so counters and consumed entries survive the process. Records
 * handed to the core are fixed-size byte blocks built from the State by MakeRecord.
 * ReadReaderSetup reads only the reader part.
 */
#include "storecard_p11/SimCard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "storecore/src/CardPublicKey.h"
#include "storecore/src/Logger.h"
#include "storecore/src/PinCache.h"
#include "storecore/src/SPEDlg.h"

namespace sorvatp11 {

namespace {

using Sorvat::Core::CardInfo;
using Sorvat::Core::CardNumberResult;
using Sorvat::Core::PinDescription;

// Results of the store core's card operations.
enum : std::uint32_t {
    // Methods return one of these names, except that a failed save returns 117, which has no name
    // here.
    kOk = 0,
    kCancelled = 2,
    kBadArgument = 101,
    kCardNotRecognized = 114,
    kNotAuthorized = 121,
    kPinNotInitialized = 122,
    kPinBlocked = 123,
    kPinIncorrect = 124,
    kPinPolicy = 133,
    kNotFound = 3,
};
// SetPin accepts a new code of 4 to 16 bytes, counted as bytes rather than characters; 3 or 17
// bytes give kPinPolicy.
constexpr std::size_t kMinPin = 4, kMaxPin = 16;

// Lowercase, two digits per byte, high nibble first: {0xA5, 0x01} gives "a501". Stored PIN hashes
// are compared byte for byte against this form, so an image's hashes must be lowercase too.
std::string Hex(const unsigned char* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Accepts digits of either case. One invalid pair makes the whole result empty rather than a
// partial decode, so "0g11" gives no bytes at all.
CardBytes Unhex(const std::string& text)
{
    CardBytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // The loop stops before a lone last character, so "abc" decodes to the single byte 0xab.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

// Returns an empty string when the digest fails; Verify then reports a mismatch, because the
// lengths of given and expected hashes differ.
std::string Sha256Hex(const unsigned char* data, std::size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr))
        return {};
    return Hex(digest, size);
}

// Most significant byte first: 0x01020304 is written as 01 02 03 04. The caller keeps at + 4
// within the record, which MakeRecord sizes to Layout::Size.
void PutBig32(CardBytes& out, std::size_t at, std::uint32_t value)
{
    out[at] = static_cast<unsigned char>(value >> 24);
    out[at + 1] = static_cast<unsigned char>(value >> 16);
    out[at + 2] = static_cast<unsigned char>(value >> 8);
    out[at + 3] = static_cast<unsigned char>(value);
}
// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void PutLittle32(CardBytes& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
// Copies at most room - 1 bytes, so the field's last byte keeps MakeRecord's zero as a terminator.
// With room 8, "ABCDEFGHIJ" is stored as "ABCDEFG" followed by that zero; room therefore counts
// the terminator and must be at least 1.
void PutText(CardBytes& out, std::size_t at, std::size_t room, const std::string& text)
{
    std::memcpy(out.data() + at, text.data(), std::min(text.size(), room - 1));
}

// Reads back the big-endian number that MakeRecord wrote at Layout::Number; a record shorter than
// Layout::Size gives 0.
std::uint32_t RecordNumber(const CardRecord& record)
{
    if (record.data.size() < Layout::Size)
        return 0;
    const unsigned char* b = record.data.data() + Layout::Number;
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// A member of an object; null when the value is no object (an image may put
// anything where an object belongs) or lacks the member.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name)
{
    // Every lookup helper below degrades to its fallback instead of failing, so a malformed member
    // reads the same as a missing one.
    if (!object.IsObject())
        return nullptr;
    auto it = object.FindMember(name);
    return it != object.MemberEnd() ? &it->value : nullptr;
}
// IsUint rejects negatives, fractions and values above 32 bits, so -1 or 5000000000 yield the
// fallback.
std::uint32_t U32(const rapidjson::Value& object, const char* name, std::uint32_t fallback = 0)
{
    const rapidjson::Value* value = Member(object, name);
    return value && value->IsUint() ? value->GetUint() : fallback;
}
bool Bool(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = Member(object, name);
    return value && value->IsBool() && value->GetBool();
}
std::string Str(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = Member(object, name);
    return value && value->IsString() ? value->GetString() : std::string();
}
const rapidjson::Value* Array(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = Member(object, name);
    return value && value->IsArray() ? value : nullptr;
}

// Card images hold a few records of a few kilobytes each; anything larger is
// no image of ours and is not read into memory.
constexpr std::size_t kMaxImageBytes = 4u << 20;

// Why an image was not used, in the core's log; a missing image is a reader
// without a card and says nothing.
void ImageRefused(const std::filesystem::path& image, const std::string& why)
{
    // Messages go to the core's error log.
    Sorvat::Core::CoreLogger().Error("Card image '%s' not used: %s", image.c_str(), why.c_str());
}

// The image's bytes: a regular file only, never through a link, never
// waiting on a FIFO, at most kMaxImageBytes.
std::optional<std::string> ReadImageBytes(const std::filesystem::path& image)
{
    // If the open fails, lstat only picks the message: an lstat failure (typically no file, a
    // reader without a card) returns with nothing logged.
    const int fd = win::OpenRegularFile(image, false);
    if (fd < 0) {
        const win::DWORD error = win::GetLastError();
        struct stat st { };
        if (::lstat(image.c_str(), &st) != 0)
            return std::nullopt;
        if (S_ISLNK(st.st_mode))
            ImageRefused(image, "it is a symbolic link");
        else if (!S_ISREG(st.st_mode))
            ImageRefused(image, "it is not a regular file");
        else
            ImageRefused(image, win::WideToUtf8(win::SystemErrorText(error)));
        return std::nullopt;
    }
    std::string bytes;
    // 64 KiB on the stack per read; the loop appends chunks until end of file, an error, or the
    // size limit is passed.
    char buffer[65536];
    bool ok = true;
    // Read to one byte past the limit: a file that grows is caught too.
    while (ok && bytes.size() <= kMaxImageBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        // A read interrupted by a signal is retried rather than being treated as an error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ImageRefused(image, std::strerror(errno));
            ok = false;
        } else {
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // Reaching here with more than kMaxImageBytes means the loop stopped on size, not at end of
    // file: with a 4194304-byte limit, 4194305 bytes are enough to refuse.
    if (ok && bytes.size() > kMaxImageBytes) {
        ImageRefused(image, "it is larger than " + std::to_string(kMaxImageBytes) + " bytes");
        ok = false;
    }
    return ok ? std::optional<std::string>(std::move(bytes)) : std::nullopt;
}

// Returns a document only for a readable file that parses as a JSON object; every refusal except a
// missing file is logged.
std::optional<rapidjson::Document> ReadImage(const std::filesystem::path& image)
{
    const std::optional<std::string> bytes = ReadImageBytes(image);
    if (!bytes)
        return std::nullopt;
    rapidjson::Document doc;
    // Iterative: a deeply nested image must not exhaust the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(bytes->data(), bytes->size());
    if (doc.HasParseError()) {
        ImageRefused(image, std::string("it is not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) +
                                " (offset " + std::to_string(doc.GetErrorOffset()) + ")");
        return std::nullopt;
    }
    if (!doc.IsObject()) {
        ImageRefused(image, "it is not a JSON object");
        return std::nullopt;
    }
    return doc;
}

// One authentication code of the card. tries counts down from maxTries and is refilled only by a
// correct code or by SetPin; pukTries is a separate counter for unblocking.
struct Code {
    std::string pinHash, pukHash;
    // These defaults match the ones ParseState applies when an image leaves a member out.
    std::uint32_t tries = 3, maxTries = 3, pukTries = 10;
    bool initialized = false;
};
struct Container {
    std::uint32_t number = 0;
    std::string name, created;
};
struct Key {
    std::uint32_t number = 0, container = 0;
    std::string name;
    bool ec = false;
};
struct Certificate {
    std::uint32_t number = 0, container = 0;
    std::string name;
    CardBytes der;
};
struct PublicKey {
    std::uint32_t number = 0, container = 0;
    std::string name;
    std::vector<CardBytes> cardKeys;
};
struct File {
    std::uint32_t number = 0, type = 0, area = 0, value = 0, keyNumber = 0;
    std::string name, text;
    CardBytes content;
};

// The in-memory copy of the image's "card" member. Containers, keys, certificates, public keys and
// files share a single number space through NextNumber, and the last three point at a container by
// its number.
struct State {
    std::string id;
    bool pinPadIndicator = false;
    std::string validity;
    PinDescription pins[2];
    std::uint32_t freeSpace = 0;
    // Simulated keypad input: TakeCode consumes these from the front, one per keypad entry.
    std::vector<std::string> padEntries;
    // Keyed by authentication type; the image writes the key as a decimal string.
    std::map<std::uint32_t, Code> codes;
    std::vector<Container> containers;
    std::vector<Key> keys;
    std::vector<Certificate> certificates;
    std::vector<PublicKey> publicKeys;
    std::vector<File> files;
};

// A type equal to CardPublicKey::Rsa builds an RSA key from hex modulus and exponent; any other
// type, including a missing one, is read as an EC key with a curve flag and a hex point.
CardBytes CardKeyFromJson(const rapidjson::Value& key)
{
    if (U32(key, "type") == Sorvat::Core::CardPublicKey::Rsa) {
        Sorvat::Core::CardPublicKeyRSA rsa;
        rsa.modulus = Unhex(Str(key, "modulus"));
        rsa.exponent = Unhex(Str(key, "exponent"));
        return Sorvat::Core::EncodeCardPublicKey(rsa);
    }
    Sorvat::Core::CardPublicKeyECC ecc;
    ecc.curveFlag = U32(key, "curve");
    ecc.point = Unhex(Str(key, "point"));
    return Sorvat::Core::EncodeCardPublicKey(ecc);
}

// Missing or mistyped members take defaults (freeSpace 65536, tries 3, pukTries 10), so the shown
// code never returns nullopt for an object.
std::optional<State> ParseState(const rapidjson::Value& card)
{
    State s;
    s.id = Str(card, "id");
    s.pinPadIndicator = Bool(card, "pinPadIndicator");
    s.validity = Str(card, "validity");
    s.freeSpace = U32(card, "freeSpace", 65536);
    // Only the first two descriptions are used, matching the two slots of pins; wider values are
    // truncated by the casts, so a count of 300 becomes 44.
    if (const auto* pins = Array(card, "pinDescriptions"))
        for (rapidjson::SizeType i = 0; i < pins->Size() && i < 2; ++i) {
            s.pins[i].flags = static_cast<std::uint8_t>(U32((*pins)[i], "flags"));
            s.pins[i].count = static_cast<std::uint8_t>(U32((*pins)[i], "count"));
            s.pins[i].dayCount = static_cast<std::uint16_t>(U32((*pins)[i], "days"));
        }
    if (const auto* entries = Array(card, "padEntries"))
        for (const auto& entry : entries->GetArray())
            if (entry.IsString())
                s.padEntries.emplace_back(entry.GetString());
    if (auto codes = card.FindMember("codes"); codes != card.MemberEnd() && codes->value.IsObject())
        for (const auto& member : codes->value.GetObject()) {
            Code code;
            code.pinHash = Str(member.value, "pinSha256");
            code.pukHash = Str(member.value, "pukSha256");
            code.tries = U32(member.value, "tries", 3);
            code.maxTries = U32(member.value, "maxTries", 3);
            code.pukTries = U32(member.value, "pukTries", 10);
            code.initialized = Bool(member.value, "initialized");
            // The member name is parsed as a decimal number: "1" gives 1, "12abc" gives 12 and a
            // non-numeric name gives 0. Names that parse to the same number keep the last one.
            s.codes[static_cast<std::uint32_t>(std::strtoul(member.name.GetString(), nullptr, 10))] = code;
        }
    if (const auto* list = Array(card, "containers"))
        for (const auto& c : list->GetArray())
            s.containers.push_back({U32(c, "number"), Str(c, "name"), Str(c, "created")});
    if (const auto* list = Array(card, "keys"))
        for (const auto& k : list->GetArray())
            s.keys.push_back({U32(k, "number"), U32(k, "container"), Str(k, "name"), Bool(k, "ec")});
    if (const auto* list = Array(card, "certificates"))
        for (const auto& c : list->GetArray())
            s.certificates.push_back({U32(c, "number"), U32(c, "container"), Str(c, "name"), Unhex(Str(c, "der"))});
    if (const auto* list = Array(card, "publicKeys"))
        for (const auto& p : list->GetArray()) {
            PublicKey key{U32(p, "number"), U32(p, "container"), Str(p, "name"), {}};
            if (const auto* cardKeys = Array(p, "cardKeys"))
                for (const auto& ck : cardKeys->GetArray())
                    key.cardKeys.push_back(CardKeyFromJson(ck));
            s.publicKeys.push_back(std::move(key));
        }
    if (const auto* list = Array(card, "files"))
        for (const auto& f : list->GetArray()) {
            File file;
            file.number = U32(f, "number");
            file.type = U32(f, "type");
            file.area = U32(f, "area");
            file.value = U32(f, "value");
            file.keyNumber = U32(f, "keyNumber");
            file.name = Str(f, "name");
            file.text = Str(f, "text");
            file.content = Unhex(Str(f, "content"));
            s.files.push_back(std::move(file));
        }
    return s;
}

// --- The card image written back (the reverse of ParseState) -----------------

using Allocator = rapidjson::Document::AllocatorType;

// Copies the string into the document's allocator with an explicit length, so the value outlives s
// and keeps any embedded zero bytes.
rapidjson::Value Text(const std::string& s, Allocator& a)
{
    return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a);
}

rapidjson::Value HexText(const CardBytes& data, Allocator& a)
{
    return Text(Hex(data.data(), data.size()), a);
}

// Builds a JSON array by applying toJson to each item in order; it serves vectors and the fixed
// pins array alike.
template <class Items, class ToJson>
rapidjson::Value ArrayOf(const Items& items, Allocator& a, ToJson toJson)
{
    rapidjson::Value list(rapidjson::kArrayType);
    for (const auto& item : items)
        list.PushBack(toJson(item, a), a);
    return list;
}

// Writes the same five fields that ReadReaderSetup reads; hasCard is not written, as it follows
// from whether "card" is present.
rapidjson::Value ReaderToJson(const ReaderSetup& r, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("name", Text(r.name, a), a);
    v.AddMember("kind", r.kind, a);
    v.AddMember("pinPad", r.pinPad, a);
    v.AddMember("cardKind", r.cardKind, a);
    v.AddMember("noPair", r.noPair, a);
    return v;
}

rapidjson::Value PinToJson(const PinDescription& pin, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("flags", unsigned(pin.flags), a);
    v.AddMember("count", unsigned(pin.count), a);
    v.AddMember("days", unsigned(pin.dayCount), a);
    return v;
}

// std::map iterates in ascending order, so codes are written sorted by type.
rapidjson::Value CodesToJson(const std::map<std::uint32_t, Code>& codes, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    for (const auto& [type, code] : codes) {
        rapidjson::Value c(rapidjson::kObjectType);
        c.AddMember("pinSha256", Text(code.pinHash, a), a);
        c.AddMember("pukSha256", Text(code.pukHash, a), a);
        c.AddMember("tries", code.tries, a);
        c.AddMember("maxTries", code.maxTries, a);
        c.AddMember("pukTries", code.pukTries, a);
        c.AddMember("initialized", code.initialized, a);
        // The type is written as a decimal string, which ParseState reads back with strtoul.
        v.AddMember(Text(std::to_string(type), a), c, a);
    }
    return v;
}

rapidjson::Value ContainerToJson(const Container& c, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("number", c.number, a);
    v.AddMember("name", Text(c.name, a), a);
    v.AddMember("created", Text(c.created, a), a);
    return v;
}

rapidjson::Value KeyToJson(const Key& k, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("number", k.number, a);
    v.AddMember("container", k.container, a);
    v.AddMember("name", Text(k.name, a), a);
    v.AddMember("ec", k.ec, a);
    return v;
}

rapidjson::Value CertificateToJson(const Certificate& c, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("number", c.number, a);
    v.AddMember("container", c.container, a);
    v.AddMember("name", Text(c.name, a), a);
    v.AddMember("der", HexText(c.der, a), a);
    return v;
}

// Decodes the stored card key bytes again: RSA is written with type 0 and EC with type 1.
rapidjson::Value CardKeyToJson(const CardBytes& bytes, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    const auto key = Sorvat::Core::DecodeCardPublicKey(bytes);
    if (const auto* rsa = dynamic_cast<const Sorvat::Core::CardPublicKeyRSA*>(key.get())) {
        v.AddMember("type", 0u, a);
        v.AddMember("modulus", HexText(rsa->modulus, a), a);
        v.AddMember("exponent", HexText(rsa->exponent, a), a);
    } else if (const auto* ecc = dynamic_cast<const Sorvat::Core::CardPublicKeyECC*>(key.get())) {
        v.AddMember("type", 1u, a);
        v.AddMember("curve", ecc->curveFlag, a);
        v.AddMember("point", HexText(ecc->point, a), a);
    }
    // Bytes that decode to neither kind are written as an empty object.
    return v;
}

rapidjson::Value PublicKeyToJson(const PublicKey& p, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("number", p.number, a);
    v.AddMember("container", p.container, a);
    v.AddMember("name", Text(p.name, a), a);
    v.AddMember("cardKeys", ArrayOf(p.cardKeys, a, CardKeyToJson), a);
    return v;
}

rapidjson::Value FileToJson(const File& f, Allocator& a)
{
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("number", f.number, a);
    v.AddMember("type", f.type, a);
    v.AddMember("area", f.area, a);
    v.AddMember("value", f.value, a);
    v.AddMember("keyNumber", f.keyNumber, a);
    v.AddMember("name", Text(f.name, a), a);
    v.AddMember("text", Text(f.text, a), a);
    v.AddMember("content", HexText(f.content, a), a);
    return v;
}

// The card's part of the image, one member per step in the image's order.
rapidjson::Value CardToJson(const State& s, Allocator& a)
{
    rapidjson::Value card(rapidjson::kObjectType);
    card.AddMember("id", Text(s.id, a), a);
    card.AddMember("pinPadIndicator", s.pinPadIndicator, a);
    card.AddMember("validity", Text(s.validity, a), a);
    card.AddMember("freeSpace", s.freeSpace, a);
    card.AddMember("pinDescriptions", ArrayOf(s.pins, a, PinToJson), a);
    card.AddMember("padEntries", ArrayOf(s.padEntries, a, Text), a);
    card.AddMember("codes", CodesToJson(s.codes, a), a);
    card.AddMember("containers", ArrayOf(s.containers, a, ContainerToJson), a);
    card.AddMember("keys", ArrayOf(s.keys, a, KeyToJson), a);
    card.AddMember("certificates", ArrayOf(s.certificates, a, CertificateToJson), a);
    card.AddMember("publicKeys", ArrayOf(s.publicKeys, a, PublicKeyToJson), a);
    card.AddMember("files", ArrayOf(s.files, a, FileToJson), a);
    return card;
}

// A zeroed block of Layout::Size bytes with byte 0 set to 1, then the name and the big-endian
// number at their Layout offsets. Callers add fields specific to each kind afterwards.
CardRecord MakeRecord(std::uint32_t kind, std::uint32_t number, const std::string& name)
{
    CardRecord record{kind, CardBytes(Layout::Size, 0)};
    record.data[0] = 1;
    PutText(record.data, Layout::Name, Layout::NameLength, name);
    PutBig32(record.data, Layout::Number, number);
    return record;
}

// A single card image opened for one reader. All state is loaded lazily, and m_loggedIn is kept in
// memory only, so logins are not written to the image.
class SimCard : public Sorvat::Core::CardObject {
public:
    SimCard(std::filesystem::path image, ReaderSetup reader)
        : m_image(std::move(image)), m_reader(std::move(reader)) { }

    // Fails with kCardNotRecognized when the image is missing, unreadable or has no "card" object.
    std::uint32_t Open() override
    {
        if (!Load())
            return kCardNotRecognized;
        m_open = true;
        return kOk;
    }
    // Clears logins but keeps the cached state and any unsaved changes.
    void Close() override
    {
        m_open = false;
        m_loggedIn.clear();
    }

    // Authentication type 1 shows keypad notice 0, and any other type shows notice 1. A successful
    // login appends the type, even when it is already in the list.
    std::uint32_t Login(std::uint32_t authType, const unsigned char* pin, std::size_t length, std::uint32_t) override
    {
        if (!Load())
            return kCardNotRecognized;
        Sorvat::Core::SecretBytes entered;
        // TakeCode is called with login true here only, so the "none" marker is honoured for
        // logins and nowhere else.
        if (const std::uint32_t rc = TakeCode(pin, length, authType == 1 ? 0 : 1, entered, true); rc != kOk)
            return rc;
        const std::uint32_t rc = Verify(authType, entered, false);
        if (rc == kOk)
            m_loggedIn.push_back(authType);
        return rc;
    }
    std::uint32_t Logout() override
    {
        m_loggedIn.clear();
        return kOk;
    }

    // Authentication type 1 uses notices 6 and 4; any other type uses 7 and 5. The old code is
    // verified before the new one is asked for, so a wrong old code costs a try and no new code is
    // taken.
    std::uint32_t ChangeAuthCode(std::uint32_t authType, const unsigned char* oldCode, std::size_t oldLength,
                                 const unsigned char* newCode, std::size_t newLength) override
    {
        if (!Load())
            return kCardNotRecognized;
        const bool storage = authType != 1;
        Sorvat::Core::SecretBytes current, fresh;
        if (const std::uint32_t rc = TakeCode(oldCode, oldLength, storage ? 7 : 6, current, false); rc != kOk)
            return rc;
        if (const std::uint32_t rc = Verify(authType, current, false); rc != kOk)
            return rc;
        if (const std::uint32_t rc = TakeCode(newCode, newLength, storage ? 5 : 4, fresh, false); rc != kOk)
            return rc;
        return SetPin(authType, fresh);
    }

    std::uint32_t InitAuthCode(std::uint32_t authType, const unsigned char* code, std::size_t length) override
    {
        if (!Load())
            return kCardNotRecognized;
        Sorvat::Core::SecretBytes fresh;
        if (const std::uint32_t rc = TakeCode(code, length, authType != 1 ? 5 : 4, fresh, false); rc != kOk)
            return rc;
        return SetPin(authType, fresh);
    }

    // The unblock code is checked against pukTries and the PUK hash. The new code then passes
    // through SetPin, which refills the PIN's tries.
    std::uint32_t UnblockAuthCode(std::uint32_t authType, const unsigned char* unblockCode, std::size_t unblockLength,
                                  const unsigned char* newCode, std::size_t newLength, std::uint32_t) override
    {
        if (!Load())
            return kCardNotRecognized;
        const bool storage = authType != 1;
        Sorvat::Core::SecretBytes puk, fresh;
        if (const std::uint32_t rc = TakeCode(unblockCode, unblockLength, storage ? 9 : 8, puk, false); rc != kOk)
            return rc;
        // Verify with unblock true leaves pukTries as it is on a match and decrements it on a
        // miss.
        if (const std::uint32_t rc = Verify(authType, puk, true); rc != kOk)
            return rc;
        if (const std::uint32_t rc = TakeCode(newCode, newLength, storage ? 5 : 4, fresh, false); rc != kOk)
            return rc;
        return SetPin(authType, fresh);
    }

    // The file takes the next shared number, with area 0, empty name and text, and the given type
    // and content. Free space shrinks by the content size, clamped at zero: 100 bytes free and a
    // 150-byte file leave 0.
    std::uint32_t CreateFileStorage(std::uint32_t type, std::uint32_t, std::uint32_t, const CardBytes& data,
                                    std::uint32_t& fileId, std::uint32_t) override
    {
        if (!Load())
            return kCardNotRecognized;
        File file;
        file.number = NextNumber();
        file.type = type;
        file.content = data;
        m_state->freeSpace -= std::min<std::uint32_t>(m_state->freeSpace, static_cast<std::uint32_t>(data.size()));
        m_state->files.push_back(std::move(file));
        fileId = m_state->files.back().number;
        // Marks the state dirty only; the file reaches the image on WriteBack.
        Changed();
        return kOk;
    }

    // Removes the container and every key, certificate and public key that points at its number.
    // Any login of any type is enough.
    std::uint32_t DeleteContainer(std::uint32_t containerId, std::uint32_t, std::uint32_t) override
    {
        if (!Load())
            return kCardNotRecognized;
        // A login of any authentication type permits the deletion.
        if (m_loggedIn.empty())
            return kNotAuthorized;
        auto& list = m_state->containers;
        auto it = std::find_if(list.begin(), list.end(), [&](const Container& c) { return c.number == containerId; });
        if (it == list.end())
            return kNotFound;
        // Erasing invalidates it, so only containerId identifies the dependent items below.
        list.erase(it);
        // The container's keys, certificates and public keys go with it.
        auto drop = [containerId](auto& items) {
            items.erase(std::remove_if(items.begin(), items.end(),
                                       [containerId](const auto& item) { return item.container == containerId; }),
                        items.end());
        };
        drop(m_state->keys);
        drop(m_state->certificates);
        drop(m_state->publicKeys);
        Changed();
        return kOk;
    }

    // Requires a login of any type, and returns the file's content size to freeSpace.
    std::uint32_t DeleteFileStorage(std::uint32_t fileId) override
    {
        if (!Load())
            return kCardNotRecognized;
        if (m_loggedIn.empty())
            return kNotAuthorized;
        auto& files = m_state->files;
        auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.number == fileId; });
        if (it == files.end())
            return kNotFound;
        m_state->freeSpace += static_cast<std::uint32_t>(it->content.size());
        files.erase(it);
        Changed();
        return kOk;
    }

    // Builds raw as 8 zero bytes, the id space-padded or cut to IdentifierLength, one keypad byte,
    // then 4 bytes per PIN (flags, count, dayCount high byte first) and 14 validity characters
    // padded with '0'. A dayCount of 0x0102 gives 01 02, and validity "abc" gives
    // "abc00000000000".
    std::shared_ptr<const CardInfo> GetCardInfo(std::uint32_t) override
    {
        if (!Load())
            return nullptr;
        auto info = std::make_shared<CardInfo>();
        // The first 8 bytes stay zero; nothing in the shown code fills them.
        info->raw.assign(8, 0);
        std::string id = m_state->id;
        id.resize(CardInfo::IdentifierLength, ' ');
        info->raw.insert(info->raw.end(), id.begin(), id.end());
        info->raw.push_back(m_state->pinPadIndicator ? 1 : 0);
        for (const PinDescription& pin : m_state->pins) {
            info->raw.push_back(pin.flags);
            info->raw.push_back(pin.count);
            info->raw.push_back(static_cast<unsigned char>(pin.dayCount >> 8));
            info->raw.push_back(static_cast<unsigned char>(pin.dayCount));
        }
        std::string validity = m_state->validity;
        // The parsed field below keeps the unpadded validity string; only raw holds the
        // 14-character form.
        validity.resize(14, '0');
        info->raw.insert(info->raw.end(), validity.begin(), validity.end());
        info->pinPadIndicator = m_state->pinPadIndicator;
        info->pins[0] = m_state->pins[0];
        info->pins[1] = m_state->pins[1];
        info->validity = m_state->validity;
        info->freeSpace = m_state->freeSpace;
        return info;
    }

    // Each record call builds a fresh list from the current state, or returns null when the image
    // cannot be loaded.
    std::shared_ptr<const CardRecordList> GetCertificateRecords() override
    {
        return Records([this](CardRecordList& out) {
            for (const auto& c : m_state->certificates)
                out.push_back(MakeRecord(CertificateRecord, c.number, c.name));
        });
    }
    std::shared_ptr<const CardRecordList> GetPublicKeyRecords() override
    {
        return Records([this](CardRecordList& out) {
            for (const auto& p : m_state->publicKeys)
                out.push_back(MakeRecord(PublicKeyRecord, p.number, p.name));
        });
    }
    std::shared_ptr<const CardRecordList> GetKeyRecords() override
    {
        return Records([this](CardRecordList& out) {
            for (const auto& k : m_state->keys) {
                CardRecord record = MakeRecord(KeyRecord, k.number, k.name);
                // Key records mark an EC key with 1 at Layout::KeyFlags and an RSA key with 0.
                record.data[Layout::KeyFlags] = k.ec ? 1 : 0;
                out.push_back(std::move(record));
            }
        });
    }
    // Only files whose area equals the argument are listed. Type and value are little-endian,
    // while number and keyNumber are big-endian.
    std::shared_ptr<const CardRecordList> GetFileRecords(std::uint32_t area) override
    {
        return Records([this, area](CardRecordList& out) {
            for (const auto& f : m_state->files) {
                // Files from CreateFileStorage have area 0, so they appear only in area 0's list.
                if (f.area != area)
                    continue;
                CardRecord record = MakeRecord(FileRecord, f.number, f.name);
                PutLittle32(record.data, Layout::Type, f.type);
                PutText(record.data, Layout::Text, Layout::TextLength, f.text);
                PutBig32(record.data, Layout::KeyNumber, f.keyNumber);
                PutLittle32(record.data, Layout::Value, f.value);
                out.push_back(std::move(record));
            }
        });
    }
    std::shared_ptr<const CardRecordList> GetContainerRecords() override
    {
        return Records([this](CardRecordList& out) {
            for (const auto& c : m_state->containers) {
                CardRecord record = MakeRecord(ContainerRecord, c.number, c.name);
                PutText(record.data, Layout::Text, Layout::TextLength, c.created);
                out.push_back(std::move(record));
            }
        });
    }

    // Returns 0 both when the image cannot be loaded and when no certificate has the record's
    // number.
    std::uint32_t FindContainerForCertificate(const CardRecord& certificate) override
    {
        if (!Load())
            return 0;
        for (const auto& c : m_state->certificates)
            if (c.number == RecordNumber(certificate))
                return c.container;
        return 0;
    }
    // Public keys are searched first, then keys, so a number that both lists share resolves to the
    // public key's container.
    std::uint32_t FindContainerForPublicKey(const CardRecord& publicKey) override
    {
        if (!Load())
            return 0;
        for (const auto& p : m_state->publicKeys)
            if (p.number == RecordNumber(publicKey))
                return p.container;
        for (const auto& k : m_state->keys)
            if (k.number == RecordNumber(publicKey))
                return k.container;
        return 0;
    }

    // The card keys of a public-key record: 0 none, 1 one, 2 two candidates
    // (each candidate's data is the card key), -1 a record of no key.
    int FindCardPublicKeyRecord(const CardRecord& record, std::uint32_t, CardRecordList& candidates) override
    {
        // Cleared first, so candidates is empty after every failure path.
        candidates.clear();
        if (!Load())
            return -1;
        for (const auto& p : m_state->publicKeys) {
            if (p.number != RecordNumber(record))
                continue;
            // At most two candidates are returned even when more card keys are stored.
            for (std::size_t i = 0; i < p.cardKeys.size() && i < 2; ++i)
                candidates.push_back(CardRecord{PublicKeyRecord, p.cardKeys[i]});
            // A matching record with no card keys returns 0 and is not treated as an unknown
            // record.
            return static_cast<int>(candidates.size());
        }
        // -1 covers both an unloadable image and a number that no public key has.
        return -1;
    }

    // Returns the first public key whose container number matches the container record's number.
    std::shared_ptr<const CardRecord> GetContainerPublicKeyRecord(const CardRecord& container) override
    {
        if (!Load())
            return nullptr;
        for (const auto& p : m_state->publicKeys)
            if (p.container == RecordNumber(container))
                return std::make_shared<CardRecord>(MakeRecord(PublicKeyRecord, p.number, p.name));
        return nullptr;
    }
    // A public key record's first card key wins. Otherwise a key record is resolved through the
    // public keys of its container, skipping container 0.
    std::shared_ptr<const CardBytes> GetCardPublicKey(const CardRecord& record) override
    {
        if (!Load())
            return nullptr;
        for (const auto& p : m_state->publicKeys)
            if (p.number == RecordNumber(record) && !p.cardKeys.empty())
                return std::make_shared<CardBytes>(p.cardKeys.front());
        // A key record's card key is the public key of its container.
        for (const auto& k : m_state->keys)
            if (k.number == RecordNumber(record))
                for (const auto& p : m_state->publicKeys)
                    if (p.container == k.container && k.container != 0 && !p.cardKeys.empty())
                        return std::make_shared<CardBytes>(p.cardKeys.front());
        return nullptr;
    }
    std::shared_ptr<const CardBytes> GetCertificate(const CardRecord& record) override
    {
        if (!Load())
            return nullptr;
        for (const auto& c : m_state->certificates)
            if (c.number == RecordNumber(record))
                return std::make_shared<CardBytes>(c.der);
        return nullptr;
    }
    std::shared_ptr<const CardBytes> ReadFile(std::uint32_t fileId) override
    {
        if (!Load())
            return nullptr;
        for (const auto& f : m_state->files)
            if (f.number == fileId)
                return std::make_shared<CardBytes>(f.content);
        return nullptr;
    }

    // The same space-padded identifier as in GetCardInfo's raw bytes.
    CardNumberResult GetCardNumber() override
    {
        if (!Load())
            return std::uint32_t(kCardNotRecognized);
        std::string id = m_state->id;
        id.resize(CardInfo::IdentifierLength, ' ');
        return std::vector<unsigned char>(id.begin(), id.end());
    }

    // Also discards unsaved changes; the next call reparses the image.
    void DropCache() override
    {
        m_state.reset();
        m_dirty = false;
    }
    // Returns kOk at once when nothing is pending. On failure the dirty flag stays set, so a later
    // WriteBack writes again.
    std::uint32_t WriteBack() override
    {
        if (!m_dirty)
            return kOk;
        // 117 is the same result that the other save paths return.
        if (!Save())
            return 117;
        m_dirty = false;
        return kOk;
    }

private:
    // The image's identity: a save replaces the file, so another process's
    // change shows as a new inode or time.
    struct Stamp {
        ino_t inode = 0;
        std::int64_t mtime = 0;
        off_t size = 0;
        // All three fields must match. A failed stat gives an all-zero stamp, so a vanished image
        // differs from any stamp recorded while it existed.
        bool operator==(const Stamp&) const = default;
    };
    Stamp CurrentStamp() const
    {
        struct stat st { };
        if (stat(m_image.c_str(), &st) != 0)
            return {};
        // Time in nanoseconds: 5 s and 20 ns give 5000000020, so two writes within the same second
        // still differ.
        return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                st.st_size};
    }

    // A cached state is dropped only when it is clean and the file's stamp has changed; pending
    // edits are kept even if another process replaced the image. The stamp is taken before
    // reading, so a write during the read shows as a change on the next call. On failure m_state
    // stays empty, and every later call tries again.
    bool Load()
    {
        // When m_state is empty this whole condition is false, so the load below always reads the
        // file anew.
        if (m_state && !m_dirty && CurrentStamp() != m_stamp)
            m_state.reset();
        if (m_state)
            return true;
        // Recorded even if the read below fails; with m_state empty it is not consulted until the
        // next successful load.
        m_stamp = CurrentStamp();
        auto doc = ReadImage(m_image);
        if (!doc)
            return false;
        // The image must hold "card" as an object; a reader-only image counts as a reader without
        // a card.
        auto card = doc->FindMember("card");
        if (card == doc->MemberEnd() || !card->value.IsObject())
            return false;
        m_state = ParseState(card->value);
        return m_state.has_value();
    }

    template <class F>
    std::shared_ptr<const CardRecordList> Records(F fill)
    {
        if (!Load())
            return nullptr;
        auto list = std::make_shared<CardRecordList>();
        fill(*list);
        return list;
    }

    // One counter across all five lists: with container 3 and file 7 the next number is 8. An
    // empty card gives 1. Callers must have loaded m_state.
    std::uint32_t NextNumber() const
    {
        std::uint32_t highest = 0;
        auto consider = [&highest](const auto& items) {
            for (const auto& item : items)
                highest = std::max(highest, item.number);
        };
        consider(m_state->containers);
        consider(m_state->keys);
        consider(m_state->certificates);
        consider(m_state->publicKeys);
        consider(m_state->files);
        return highest + 1;
    }

    // The change stays in memory until WriteBack; Load keeps a dirty state instead of rereading
    // the file.
    void Changed() { m_dirty = true; }

    // A code given by the caller, or (null with length 0, or the reader's own
    // verification marker) typed on the reader's keypad while the core's
    // notice of `notice` kind shows.
    std::uint32_t TakeCode(const unsigned char* code, std::size_t length, std::uint32_t notice,
                           Sorvat::Core::SecretBytes& out, bool login)
    {
        // Only a login with exactly the four bytes "none", on a reader of kind 3, 7 or 8, lets the
        // reader check the code itself.
        const bool readerVerifies = login && length == 4 && code && std::memcmp(code, "none", 4) == 0 &&
                                    (m_reader.kind == 3 || m_reader.kind == 7 || m_reader.kind == 8);
        // A code supplied by the caller is used directly: no keypad and no notice.
        if (code != nullptr && length != 0 && !readerVerifies) {
            out.assign(code, code + length);
            return kOk;
        }
        // A null or empty code is possible only on a reader with a keypad; otherwise it is
        // kBadArgument.
        if (!readerVerifies && !m_reader.pinPad)
            return kBadArgument;
        // The notice appears for keypad entry only, not when the reader verifies the code itself.
        const bool notify = !readerVerifies;
        if (notify)
            Sorvat::Core::GetSPEDlg().Show(notice, 0, 0);
        std::uint32_t rc = kCancelled;
        // Either path takes the first keypad entry. With no entries left, the result is kCancelled
        // and out stays empty.
        if (!m_state->padEntries.empty()) {
            const std::string& typed = m_state->padEntries.front();
            out.assign(typed.begin(), typed.end());
            m_state->padEntries.erase(m_state->padEntries.begin());
            // The image is saved at once so that a consumed entry is not replayed after a restart
            // or a DropCache.
            rc = Save() ? std::uint32_t(kOk) : 117u;
        }
        // The notice is hidden whatever the result, so it never outlives the call.
        if (notify)
            Sorvat::Core::GetSPEDlg().Hide();
        return rc;
    }

    // An absent or uninitialized code gives kPinNotInitialized, and a counter already at 0 gives
    // kPinBlocked without any comparison. Otherwise the SHA-256 hex of the entry is compared with
    // the stored hash. With tries 3, three wrong codes leave 0 and the fourth attempt is blocked.
    std::uint32_t Verify(std::uint32_t authType, const Sorvat::Core::SecretBytes& entered, bool unblock)
    {
        auto it = m_state->codes.find(authType);
        // Checked before any counter changes, so a missing code never costs a try.
        if (it == m_state->codes.end() || !it->second.initialized)
            return kPinNotInitialized;
        Code& code = it->second;
        // A reference, so the decrement below changes the selected counter inside m_state
        // directly.
        std::uint32_t& tries = unblock ? code.pukTries : code.tries;
        if (tries == 0)
            return kPinBlocked;
        const std::string& expected = unblock ? code.pukHash : code.pinHash;
        const std::string given = Sha256Hex(entered.data(), entered.size());
        // CRYPTO_memcmp takes the same time wherever the bytes differ. It covers the shorter
        // length, and the size check then rejects a prefix; an empty stored hash never matches.
        const bool match = !expected.empty() &&
                           CRYPTO_memcmp(given.data(), expected.data(), std::min(given.size(), expected.size())) == 0 &&
                           given.size() == expected.size();
        if (match) {
            // Only a correct PIN refills its tries; a correct unblock code leaves both counters as
            // they are.
            if (!unblock)
                code.tries = code.maxTries;
        } else {
            --tries;
        }
        // Saved on every attempt, matched or not, so a lost try stays lost even if the process
        // exits.
        if (!Save())
            return 117;
        return match ? kOk : kPinIncorrect;
    }

    // operator[] creates the entry with the Code defaults when it is absent, so this sets up a new
    // type as well as replacing a code. The check happens before anything changes.
    std::uint32_t SetPin(std::uint32_t authType, const Sorvat::Core::SecretBytes& pin)
    {
        if (pin.size() < kMinPin || pin.size() > kMaxPin)
            return kPinPolicy;
        // The PUK hash and maxTries of an existing entry are kept; only the PIN hash, tries and
        // the initialized flag change.
        Code& code = m_state->codes[authType];
        code.pinHash = Sha256Hex(pin.data(), pin.size());
        code.tries = code.maxTries;
        code.initialized = true;
        return Save() ? std::uint32_t(kOk) : 117u;
    }

    // The image is written whole after every change: the reader, then the card.
    bool Save()
    {
        rapidjson::Document doc;
        doc.SetObject();
        auto& a = doc.GetAllocator();
        // The reader part comes from m_reader as given at construction, not from the file, so each
        // save rewrites it.
        doc.AddMember("reader", ReaderToJson(m_reader, a), a);
        doc.AddMember("card", CardToJson(*m_state, a), a);
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        return WriteReplacing(buffer.GetString(), buffer.GetSize());
    }

    // The image is replaced whole: written to a temporary name, then renamed.
    bool WriteReplacing(const char* data, std::size_t size)
    {
        // The file is created with mode 0600, readable and writable by its owner only.
        if (!win::WriteFileAtomicBytes(m_image, data, size, 0600))
            return false;
        // Recording our own write's stamp stops the next Load from taking it for another process's
        // change.
        m_stamp = CurrentStamp();
        return true;
    }

    // One image per card, shared with other processes only through the file itself.
    std::filesystem::path m_image;
    ReaderSetup m_reader;
    // Empty until a successful Load, and again after DropCache or when Load finds a changed clean
    // image.
    std::optional<State> m_state;
    Stamp m_stamp;
    // Set by object edits, and cleared by WriteBack and DropCache. PIN operations save at once and
    // leave it unchanged.
    bool m_dirty = false;
    bool m_open = false;
    // Types of successful logins in order; the deletions require only that it is non-empty.
    std::vector<std::uint32_t> m_loggedIn;
};

}  // namespace

// A missing or unreadable image gives a default setup with hasCard false. A reader member that is
// not an object leaves the reader fields at their defaults.
ReaderSetup ReadReaderSetup(const std::filesystem::path& image)
{
    ReaderSetup setup;
    auto doc = ReadImage(image);
    if (!doc)
        return setup;
    if (auto reader = doc->FindMember("reader"); reader != doc->MemberEnd() && reader->value.IsObject()) {
        setup.name = Str(reader->value, "name");
        setup.kind = U32(reader->value, "kind");
        setup.pinPad = Bool(reader->value, "pinPad");
        setup.cardKind = U32(reader->value, "cardKind");
        setup.noPair = Bool(reader->value, "noPair");
    }
    // Presence alone counts, so a "card" member that is not an object still sets hasCard, although
    // Load would refuse it.
    setup.hasCard = doc->HasMember("card");
    return setup;
}

// Nothing is read here; the image is first parsed by the card's first operation.
std::unique_ptr<Sorvat::Core::CardObject> MakeSimCard(const std::filesystem::path& image, const ReaderSetup& reader)
{
    return std::make_unique<SimCard>(image, reader);
}

}  // namespace sorvatp11
