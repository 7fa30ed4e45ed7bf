// The virtual store card's state: the card file, the card's memory and
// e-sign slots, key-origin proofs, readers and sessions, setting cards up,
// and the card transport's table.
#include "platform/win_storecard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/HexText.h"
#include "platform/internal/Owners.h"
#include "platform/internal/RecordText.h"
#include "platform/internal/storecard.h"
#include "platform/internal/storecard_state.h"
#include "platform/win_advapi32.h"
#include "platform/win_cardmod.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_loader.h"
#include "platform/internal/RegistryHelpers.h"
#include "platform/win_registry.h"
#include "platform/win_root.h"
#include "platform/win_scard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

#ifndef JEX_PROGRAM_LIBRARY_DIR
// With no library folder defined by the build, ProgramLibraryFolder can return an empty path, and
// LoadCardModuleForReader then loads nothing.
#define JEX_PROGRAM_LIBRARY_DIR ""
#endif
#ifndef JEX_PROGRAM_BUILD_DIR
// With no build folder defined, every program uses JEX_PROGRAM_LIBRARY_DIR as it is, wherever it
// runs.
#define JEX_PROGRAM_BUILD_DIR ""
#endif

namespace win {

using namespace cardstate;

namespace cardstate {

// Guards the contents of sessions and g_verified; Enter, TClose, Bump and JexRemoveStoreCard take
// it.
std::mutex g_sessionMutex;
StoreCardPinPrompt g_prompt;
// Numbers of cards whose PIN counts as verified. A card is dropped from this set whenever it is
// reset, inserted again or removed.
std::set<std::wstring> g_verified;

LONG Result(DWORD status)
{
    if (status != 0)
        SetLastError(status);
    return static_cast<LONG>(status);
}

}  // namespace cardstate

namespace {

using hextext::Hex;
using hextext::Unhex;
using regutil::QueryBinary;
using regutil::RegKey;
using regutil::SubKeys;

constexpr const wchar_t* kCardDatabase = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr const wchar_t* kStoreCardReaders = L"SOFTWARE\\Jex\\Platform\\StoreCards";
constexpr const char kCardFile[] = ".card";

// Reads the raw value bytes as wchar_t text and cuts at the first NUL, so a stored terminator is
// not part of the result. A trailing odd byte is dropped by the division.
bool QueryText(HKEY key, const wchar_t* name, std::wstring& out)
{
    Bytes raw;
    if (!QueryBinary(key, name, raw))
        return false;
    out.assign(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
    out.resize(std::wcslen(out.c_str()));
    return true;
}

bool QueryDword(HKEY key, const wchar_t* name, DWORD& out)
{
    Bytes raw;
    // Only a value of exactly four bytes counts; anything else leaves out untouched and returns
    // false.
    if (!QueryBinary(key, name, raw) || raw.size() != sizeof(DWORD))
        return false;
    std::memcpy(&out, raw.data(), sizeof out);
    return true;
}

}  // namespace

namespace cardstate {

// --- The card file -----------------------------------------------------------

std::filesystem::path CardPath(const std::string& store)
{
    // The card file lives inside the card's container-store folder.
    return ContainerStore(store).Dir() / kCardFile;
}

namespace {

// Parse reads back exactly these field names and fails if any is absent, so the two functions must
// change together. Binary fields are written as hex, and the three e-sign slot counts as one
// comma-separated list.
std::string Serialize(const CardFile& c)
{
    using recordtext::AddField;
    const StoreCardSettings& s = c.settings;
    std::string text;
    AddField(text, "number", WideToUtf8(s.number));
    AddField(text, "cardName", WideToUtf8(s.cardName));
    AddField(text, "maxContainers", std::to_string(s.maxContainers));
    AddField(text, "memory", std::to_string(s.memory));
    AddField(text, "eSignSlots",
             std::to_string(s.eSignSlots[0]) + "," + std::to_string(s.eSignSlots[1]) + "," +
                 std::to_string(s.eSignSlots[2]));
    AddField(text, "proofFormat", std::to_string(s.proofFormat));
    AddField(text, "cardApplication", std::to_string(s.cardApplication));
    AddField(text, "proofCryptogramSize", std::to_string(s.proofCryptogramSize));
    AddField(text, "pinTries", std::to_string(s.pinTries));
    AddField(text, "triesLeft", std::to_string(c.triesLeft));
    AddField(text, "pinSalt", Hex(c.pinSalt));
    AddField(text, "pinVerifier", Hex(c.pinVerifier));
    AddField(text, "secret", Hex(c.secret));
    AddField(text, "defaultSignatureKeyType", std::to_string(c.defaultSignatureKeyType));
    AddField(text, "extendedPinCache", c.extendedPinCache ? "1" : "0");
    AddField(text, "generation", std::to_string(c.generation));
    return text;
}

// "<n>,<n>,<n>", as Serialize writes them.
bool ParseSlots(std::string_view text, DWORD (&slots)[3])
{
    // Every number except the first must be preceded by a comma, and text after the third number
    // is ignored. Example: "1,0,2" gives {1,0,2}, while "1,,2" fails at the empty second number.
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != ',')
                return false;
            text.remove_prefix(1);
        }
        // from_chars rejects a sign, leading spaces and values too large for a DWORD.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), slots[i]);
        if (ec != std::errc())
            return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
    return true;
}

bool Parse(const std::string& text, CardFile& c)
{
    // A missing field makes at() throw std::out_of_range, and a bad number makes stoul throw. Both
    // derive from std::logic_error, which is caught below.
    std::map<std::string, std::string> v = recordtext::Fields(text);
    try {
        StoreCardSettings& s = c.settings;
        s.number = Utf8ToWide(v.at("number"));
        s.cardName = Utf8ToWide(v.at("cardName"));
        s.maxContainers = std::stoul(v.at("maxContainers"));
        s.memory = std::stoul(v.at("memory"));
        if (!ParseSlots(v.at("eSignSlots"), s.eSignSlots))
            return false;
        s.proofFormat = static_cast<WORD>(std::stoul(v.at("proofFormat")));
        s.cardApplication = static_cast<BYTE>(std::stoul(v.at("cardApplication")));
        s.proofCryptogramSize = std::stoul(v.at("proofCryptogramSize"));
        s.pinTries = static_cast<DWORD>(std::stoul(v.at("pinTries")));
        c.triesLeft = static_cast<DWORD>(std::stoul(v.at("triesLeft")));
        c.defaultSignatureKeyType = static_cast<BYTE>(std::stoul(v.at("defaultSignatureKeyType")));
        c.extendedPinCache = v.at("extendedPinCache") == "1";
        c.generation = std::stoull(v.at("generation"));
        // The hex fields are decoded last; if any of them fails to decode, the whole load fails.
        return Unhex(v.at("pinSalt"), c.pinSalt) && Unhex(v.at("pinVerifier"), c.pinVerifier) &&
               Unhex(v.at("secret"), c.secret);
    } catch (const std::logic_error&) {
        return false;  // a field missing or no number; short of memory goes on to the entry point
    }
}

// What the card file can hold at most (it has a few hundred bytes); a
// larger one is damaged and never read.
constexpr std::size_t kCardFileLimit = std::size_t{1} << 20;

}  // namespace

bool LoadCard(const std::string& store, CardFile& c)
{
    std::string text;
    // The folders from the platform root down to the card's folder are checked first, so a refused
    // folder stops the load before the file is opened. The read is capped at kCardFileLimit bytes.
    return CheckPlatformFolders(CardPath(store).parent_path()) &&
           storecard::ReadCardFile(CardPath(store), kCardFileLimit, text) && Parse(text, c);
}

bool SaveCard(const std::string& store, const CardFile& c)
{
    // Written with owner-only mode 0600.
    return WriteFileAtomic(CardPath(store), Serialize(c), 0600);
}

// --- Keys on the card ----------------------------------------------------------

namespace {

std::size_t KeyBytes(EVP_PKEY* key)
{
    // Rounds the key's bit size up to whole bytes: a 2048-bit key is 256 bytes and a 521-bit key
    // is 66. A null key costs nothing.
    return key ? (keys::KeyBits(key) + 7) / 8 : 0;
}

// What a key takes of the card's memory.
std::size_t KeyCost(std::size_t keyBytes)
{
    // Each key is charged three times its byte size against the card's memory, so a 2048-bit key
    // takes 768 bytes.
    return 3 * keyBytes;
}

}  // namespace

Usage UsageOf(const std::string& store)
{
    // Adds up every key's cost with its certificate and request bytes, plus the DER size of every
    // certificate in both certificate lists, and counts e-sign keys per class. Keys whose metadata
    // cannot be loaded and certificates that cannot be read stay out of the totals.
    Usage u;
    ContainerStore cs(store);
    for (const auto& name : cs.List())
        for (DWORD spec : cs.KeySpecs(name)) {
            KeyMeta m;
            if (!cs.LoadMeta(name, spec, m))
                continue;
            auto pub = keys::PublicKeyFromMeta(m);
            u.memory += KeyCost(KeyBytes(pub.get())) + m.certificate.size() + m.request.size();
            if (m.eSign && pub)
                ++u.eSign[storecard::ESignClass(pub.get())];
        }
    for (bool roots : {true, false})
        for (DWORD id : storecard::CertIds(store, roots)) {
            Bytes der;
            if (storecard::ReadCert(store, roots, id, der))
                u.memory += der.size();
        }
    return u;
}

std::optional<DWORD> MainKeySpec(const ContainerStore& cs, const std::wstring& container)
{
    auto specs = cs.KeySpecs(container);
    // Specs are tried in this order, so a container holding specs 1 and 6 gives 6. A container
    // holding only other specs gives its first spec, and one holding none gives nothing.
    for (DWORD want : {2u, 6u, 10u, 3u, 1u, 0u})
        if (std::find(specs.begin(), specs.end(), want) != specs.end())
            return want;
    if (!specs.empty())
        return specs.front();
    return std::nullopt;
}

void Append(Bytes& to, const Bytes& b)
{
    to.insert(to.end(), b.begin(), b.end());
}

namespace {

Bytes Hmac(const Bytes& key, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // HMAC with SHA-256, so the result is 32 bytes.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

Bytes NumberField(const std::wstring& number)
{
    std::string n = WideToUtf8(number);
    // The number always takes exactly 16 bytes, cut or padded with zero bytes; a valid 16-digit
    // card number fills it exactly.
    n.resize(16, '\0');
    return Bytes(n.begin(), n.end());
}

// The key-origin proof the card makes with a key it generated, in the
// layout of its proof format (first two bytes: the format, high byte first).
Bytes MakeProof(const CardFile& card, EVP_PKEY* key)
{
    Bytes spki;
    // Without the key's public-key DER there is no proof. The empty result makes AdmitNewKey fail
    // with NTE_FAIL.
    if (!keys::PublicKeyDer(key, spki))
        return {};
    const StoreCardSettings& s = card.settings;
    Bytes proof;
    proof.reserve(64 + s.proofCryptogramSize);
    proof.push_back(static_cast<BYTE>(s.proofFormat >> 8));
    proof.push_back(static_cast<BYTE>(s.proofFormat & 0xFF));
    Bytes number = NumberField(s.number);
    // Format 0x2A01 has a fixed layout. Every other format carries the card name, the application
    // byte, the number and a cryptogram of proofCryptogramSize bytes.
    if (s.proofFormat == 0x2A01) {
        Append(proof, number);
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(spki.data(), spki.size(), digest);
        proof.insert(proof.end(), digest, digest + SHA_DIGEST_LENGTH);
        Bytes mac = Hmac(card.secret, [&] {
            Bytes d = number;
            Append(d, spki);
            return d;
        }());
        // Only the first 20 of the 32 HMAC bytes are kept.
        proof.insert(proof.end(), mac.begin(), mac.begin() + 20);
        return proof;  // 2 + 16 + 40 = 58 bytes
    }
    std::string name = WideToUtf8(s.cardName);
    // The name field is 24 bytes, cut or zero-padded, so the header before the cryptogram is 2 +
    // 24 + 1 + 16 = 43 bytes.
    name.resize(24, '\0');
    proof.insert(proof.end(), name.begin(), name.end());
    proof.push_back(s.cardApplication);
    Append(proof, number);
    // The cryptogram binds the header to the key under the card's secret.
    Bytes header(proof.begin(), proof.end());
    Append(header, spki);
    Bytes cryptogram;
    // The cryptogram is built from 32-byte HMAC blocks, each taken over a counter byte followed by
    // the header and the key, and then cut to size. For 40 bytes, two blocks are made and the
    // second is trimmed to 8 bytes.
    for (BYTE counter = 0; cryptogram.size() < s.proofCryptogramSize; ++counter) {
        Bytes block{counter};
        Append(block, header);
        Append(cryptogram, Hmac(card.secret, block));
    }
    cryptogram.resize(s.proofCryptogramSize);
    Append(proof, cryptogram);
    return proof;
}

bool IsMakerESignSpec(DWORD spec)
{
    // The e-sign specs that apply when a key was made with maker specs; otherwise AdmitNewKey uses
    // the signature-key rule.
    return spec == 3 || spec == 6 || spec == 10;
}

}  // namespace

}  // namespace cardstate

namespace {

// --- Readers -------------------------------------------------------------------

struct Placement {
    // The card number a reader's placement names.
    std::wstring number;
    // Whether that card sits in a layer reader (Virtual) or in a pcscd reader (Pcsc).
    StoreCardSlot slot = StoreCardSlot::Virtual;
};

bool ReadPlacement(const std::wstring& reader, Placement& p)
{
    RegKey key;
    // Empty reader names and names with a backslash are rejected before they reach a registry
    // path. A missing or empty Card value means no card is placed.
    if (reader.empty() || reader.find(L'\\') != std::wstring::npos ||
        key.Open(std::wstring(kStoreCardReaders) + L"\\" + reader, KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return false;
    DWORD slot = 0;
    if (!QueryText(key.get(), L"Card", p.number) || p.number.empty())
        return false;
    // A missing Slot value leaves slot at 0, so the card counts as being in a virtual reader.
    QueryDword(key.get(), L"Slot", slot);
    p.slot = slot ? StoreCardSlot::Pcsc : StoreCardSlot::Virtual;
    return true;
}

bool VirtualReaderHoldsCard(const std::wstring& reader)
{
    // The first reader matching the name without case decides; a reader that is not listed holds
    // nothing.
    for (const auto& r : JexListVirtualReaders())
        if (EqualsNoCase(r.name, reader))
            return !r.atr.empty();
    return false;
}

bool AtrOfCardType(const std::wstring& cardName, Bytes& atr)
{
    RegKey key;
    // A card type with no ATR, or an empty one, gives false.
    return key.Open(std::wstring(kCardDatabase) + L"\\" + cardName, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
           QueryBinary(key.get(), L"ATR", atr) && !atr.empty();
}

// A reader of pcscd holds the card while pcscd reports a card with the ATR
// of the card's type there.
bool PcscdShowsCard(const std::wstring& reader, const std::wstring& number)
{
    CardFile card;
    Bytes atr;
    // Presence needs the card file and its type's ATR, then a zero-timeout status query. The
    // reported ATR must then match byte for byte at the same length.
    if (!LoadCard(storecard::StoreOf(number), card) || !AtrOfCardType(card.settings.cardName, atr))
        return false;
    SCARDCONTEXT ctx = 0;
    // A context of its own is opened and released on each call, so this works without any context
    // of the caller's.
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != 0)
        return false;
    SCARD_READERSTATEW state{};
    state.szReader = reader.c_str();
    bool present = SCardGetStatusChangeW(ctx, 0, &state, 1) == 0 && (state.dwEventState & SCARD_STATE_PRESENT) &&
                   state.cbAtr == atr.size() && std::memcmp(state.rgbAtr, atr.data(), atr.size()) == 0;
    SCardReleaseContext(ctx);
    return present;
}

// The reader's store card, when it is really in there.
bool CardInReader(const std::wstring& reader, Placement& p)
{
    if (!ReadPlacement(reader, p))
        return false;
    // A placement alone is not enough: the card must also show in its reader, either through pcscd
    // or through the virtual reader's ATR.
    return p.slot == StoreCardSlot::Pcsc ? PcscdShowsCard(reader, p.number) : VirtualReaderHoldsCard(reader);
}

bool ValidNumber(const std::wstring& number)
{
    // Exactly 16 ASCII digits; any other character is refused.
    return number.size() == 16 &&
           std::all_of(number.begin(), number.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// --- Sessions ----------------------------------------------------------------------

// The card behind a session, when it is still the card the session opened.
DWORD Check(const Session& s, std::string& store, CardFile& card)
{
    Placement p;
    // A session stays valid only while the same card number is in its reader and the card file's
    // generation is unchanged. Inserting or resetting the card bumps the generation, so older
    // sessions get SCARD_W_REMOVED_CARD.
    if (!CardInReader(s.reader, p) || p.number != s.number)
        return SCARD_W_REMOVED_CARD;
    store = storecard::StoreOf(s.number);
    if (!LoadCard(store, card) || card.generation != s.generation)
        return SCARD_W_REMOVED_CARD;
    return 0;
}

DWORD Bump(const std::wstring& number)
{
    std::string store = storecard::StoreOf(number);
    ContainerStore cs(store);
    // The load, increment and save all happen while the store lock is held.
    ContainerStore::Lock lock(cs);
    CardFile card;
    if (!lock.held() || !LoadCard(store, card))
        return ERROR_FILE_NOT_FOUND;
    ++card.generation;
    {
        // The verified PIN state is dropped before the save, so no session carries it across the
        // change.
        std::lock_guard<std::mutex> guard(g_sessionMutex);
        g_verified.erase(number);
    }
    // After a successful save, every session opened earlier sees a different generation and fails
    // Check.
    return SaveCard(store, card) ? 0 : GetLastError();
}

DWORD TOpen(const char* readerUtf8, void** card)
try {
    const guard::InLayer inLayer;
    if (!readerUtf8 || !card)
        return SCARD_E_INVALID_PARAMETER;
    *card = nullptr;
    std::wstring reader = Utf8ToWide(readerUtf8);
    // A test hook may inject a failure before any card state is read.
    if (DWORD fault = Injected("GetCardContext", reader.c_str(), 0))
        return fault;
    bool known = false;
    for (const auto& r : JexListVirtualReaders())
        known = known || EqualsNoCase(r.name, reader);
    Placement p;
    if (!CardInReader(reader, p))
        return known || ReadPlacement(reader, p) ? SCARD_E_NO_SMARTCARD : SCARD_E_UNKNOWN_READER;
    CardFile c;
    if (!LoadCard(storecard::StoreOf(p.number), c))
        return SCARD_E_NO_SMARTCARD;
    // The session records the card's generation at open, which Check compares later. The caller
    // owns the handle until it goes back through TClose, which deletes it.
    auto* s = new Session{reader, p.number, c.generation, false};
    *card = s;
    return 0;
} catch (...) {
    return guard::CardTransportFailure("TOpen");
}

void TClose(void* card)
try {
    const guard::InLayer inLayer;
    // Deleting under g_sessionMutex keeps Enter from copying a session while it is being freed.
    std::lock_guard<std::mutex> guard(g_sessionMutex);
    delete static_cast<Session*>(card);
} catch (...) {
    guard::CardTransportFailure("TClose");
}

}  // namespace

namespace cardstate {

DWORD Enter(void* handle, Opened& o)
{
    if (!handle)
        return SCARD_E_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(g_sessionMutex);
        // The session is copied under the lock, and the card is then checked without the lock
        // held; later work uses the copy in o.
        o.session = *static_cast<Session*>(handle);
    }
    return Check(o.session, o.store, o.card);
}

DWORD Injected(const char* function, LPCWSTR name, DWORD flags, PDWORD dataLen)
{
    // A null name is recorded and matched as an empty string.
    const std::wstring_view what = name ? name : L"";
    testhooks::Record(function, what, L"", flags);
    DWORD fault = testhooks::TakeFault(function, what);
    // An injected buffer-too-small fault also reports a data length of zero to the caller.
    if (fault == SCARD_E_INSUFFICIENT_BUFFER && dataLen)
        *dataLen = 0;
    return fault;
}

}  // namespace cardstate

// --- Set-up ----------------------------------------------------------------------------

std::vector<BYTE> StoreCardDefaultAtr()
{
    // Direct convention, no interface bytes, ten historical bytes "JexSorvat7".
    return {0x3B, 0x0A, 'J', 'e', 'x', 'S', 'o', 'r', 'v', 'a', 't', '7'};
}

LONG JexIntroduceStoreCardType(const std::wstring& cardName, const std::vector<BYTE>& atr)
try {
    const guard::InLayer inLayer;
    // The card type is registered with its ATR and no mask, so every ATR bit counts. Then the CSP,
    // KSP and card module names are recorded, and the first failure is returned. The module name
    // is a bare file name that LoadCardModuleForReader resolves in the program's library folder.
    if (LONG r = SCardIntroduceCardTypeW(0, cardName.c_str(), nullptr, nullptr, 0, atr.data(), nullptr,
                                         static_cast<DWORD>(atr.size())))
        return r;
    const std::wstring module = Utf8ToWide(kStoreCardModuleFile);
    if (LONG r = SCardSetCardTypeProviderNameW(0, cardName.c_str(), SCARD_PROVIDER_CSP,
                                               L"Microsoft Base Smart Card Crypto Provider"))
        return r;
    if (LONG r = SCardSetCardTypeProviderNameW(0, cardName.c_str(), SCARD_PROVIDER_KSP,
                                               L"Microsoft Smart Card Key Storage Provider"))
        return r;
    return SCardSetCardTypeProviderNameW(0, cardName.c_str(), SCARD_PROVIDER_CARD_MODULE, module.c_str());
} catch (...) {
    return guard::SCardFailure("JexIntroduceStoreCardType");
}

LONG JexCreateStoreCard(const StoreCardSettings& settings, const std::string& pin)
try {
    const guard::InLayer inLayer;
    const WORD f = settings.proofFormat;
    // Settings are checked before anything is created: a 16-digit number, a non-empty PIN and
    // name, one of the three proof formats, a cryptogram size of 1 to 65536 bytes, and at least
    // one PIN try.
    if (!ValidNumber(settings.number) || pin.empty() || settings.cardName.empty() ||
        (f != 0x2A01 && f != 0x2A02 && f != 0x2A03) || settings.proofCryptogramSize == 0 ||
        settings.proofCryptogramSize > 65536 || settings.pinTries == 0)
        return Result(ERROR_INVALID_PARAMETER);
    std::string store = storecard::StoreOf(settings.number);
    ContainerStore cs(store);
    if (!CreateOwnerDirectories(cs.Dir()))
        return Result(GetLastError());
    ContainerStore::Lock lock(cs);
    if (!lock.held())
        return Result(GetLastError());
    // The existence check and the save both run while the store lock is held.
    if (FileExists(CardPath(store)))
        return Result(ERROR_ALREADY_EXISTS);
    CardFile card;
    card.settings = settings;
    card.triesLeft = settings.pinTries;
    // A fresh 16-byte PIN salt and a 32-byte card secret; the secret keys every key-origin proof
    // the card makes.
    card.pinSalt.resize(16);
    card.secret.resize(32);
    if (RAND_bytes(card.pinSalt.data(), 16) != 1 || RAND_bytes(card.secret.data(), 32) != 1)
        return Result(NTE_FAIL);
    // Only the salted verifier is stored, not the PIN itself.
    card.pinVerifier = PinVerifier(pin, card.pinSalt);
    if (card.pinVerifier.empty())
        return Result(NTE_FAIL);
    return SaveCard(store, card) ? 0 : Result(GetLastError());
} catch (...) {
    return guard::SCardFailure("JexCreateStoreCard");
}

LONG JexDeleteStoreCard(const std::wstring& number)
try {
    const guard::InLayer inLayer;
    // The card is taken out of every reader before its folder goes, so no placement is left naming
    // it.
    for (const auto& reader : JexStoreCardReaders())
        if (JexStoreCardInReader(reader) == number)
            JexRemoveStoreCard(reader);
    std::error_code ec;
    const std::filesystem::path dir = ContainerStore(storecard::StoreOf(number)).Dir();
    // Cards others are deleting right now go anyway.
    RemoveFoldersNamed(dir.parent_path(), kDeletionPrefix);
    // A card folder that is already gone counts as deleted.
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec)))
        return 0;
    // The card goes whole: a kill never leaves half a card behind.
    return RemoveFolderWhole(dir) ? 0 : Result(ERROR_ACCESS_DENIED);
} catch (...) {
    return guard::SCardFailure("JexDeleteStoreCard");
}

bool JexReadStoreCardSettings(const std::wstring& number, StoreCardSettings& settings)
try {
    const guard::InLayer inLayer;
    CardFile card;
    if (!ValidNumber(number) || !LoadCard(storecard::StoreOf(number), card))
        return false;
    settings = card.settings;
    return true;
} catch (...) {
    return guard::Win32Failure<bool>("JexReadStoreCardSettings", false);
}

LONG JexInsertStoreCard(const std::wstring& reader, const std::wstring& number, StoreCardSlot slot)
try {
    const guard::InLayer inLayer;
    if (reader.empty() || reader.find(L'\\') != std::wstring::npos)
        return Result(SCARD_E_INVALID_VALUE);
    CardFile card;
    // An invalid number or a card that cannot be loaded gives ERROR_FILE_NOT_FOUND. A card type
    // with no ATR in the database gives SCARD_E_UNKNOWN_CARD.
    if (!ValidNumber(number) || !LoadCard(storecard::StoreOf(number), card))
        return Result(ERROR_FILE_NOT_FOUND);
    Bytes atr;
    if (!AtrOfCardType(card.settings.cardName, atr))
        return Result(SCARD_E_UNKNOWN_CARD);
    // One card is in one reader at a time.
    for (const auto& other : JexStoreCardReaders())
        if (JexStoreCardInReader(other) == number)
            JexRemoveStoreCard(other);
    // Any card the target reader held is removed as well, so its old placement and virtual ATR do
    // not survive.
    JexRemoveStoreCard(reader);
    RegKey key;
    if (LONG r = key.Create(std::wstring(kStoreCardReaders) + L"\\" + reader))
        return Result(static_cast<DWORD>(r));
    if (LONG r = RegSetStringValue(key.get(), L"Card", number))
        return Result(static_cast<DWORD>(r));
    if (LONG r = RegSetDwordValue(key.get(), L"Slot", slot == StoreCardSlot::Pcsc ? 1 : 0))
        return Result(static_cast<DWORD>(r));
    // A virtual slot also creates the layer reader and inserts the type's ATR into it. A pcscd
    // slot only records the placement and relies on pcscd to report the card.
    if (slot == StoreCardSlot::Virtual) {
        if (LONG r = JexAddVirtualReader(reader))
            return r;
        if (LONG r = JexInsertVirtualCard(reader, atr))
            return r;
    }
    // The generation is bumped last, so sessions opened on the card before this insertion become
    // invalid.
    return Result(Bump(number));
} catch (...) {
    return guard::SCardFailure("JexInsertStoreCard");
}

LONG JexRemoveStoreCard(const std::wstring& reader)
try {
    const guard::InLayer inLayer;
    Placement p;
    // A reader with no placement is already empty, so the call succeeds.
    if (!ReadPlacement(reader, p))
        return 0;
    RegKey key;
    if (key.Open(kStoreCardReaders, KEY_ALL_ACCESS) == ERROR_SUCCESS)
        RegDeleteTreeW(key.get(), reader.c_str());
    // Only a virtual slot has a layer ATR to eject; a pcscd reader is left to pcscd.
    if (p.slot == StoreCardSlot::Virtual)
        JexEjectVirtualCard(reader);
    {
        std::lock_guard<std::mutex> guard(g_sessionMutex);
        g_verified.erase(p.number);
    }
    return 0;
} catch (...) {
    return guard::SCardFailure("JexRemoveStoreCard");
}

std::wstring JexStoreCardInReader(const std::wstring& reader)
{
    const guard::InLayer inLayer;
    LastErrorKeeper keep;
    Placement p;
    // Gives the number only while the card really shows in the reader; the caller's last error is
    // kept.
    return CardInReader(reader, p) ? p.number : std::wstring();
}

std::vector<std::wstring> JexStoreCardReaders()
{
    const guard::InLayer inLayer;
    LastErrorKeeper keep;
    std::vector<std::wstring> readers;
    // Placements whose card no longer shows are skipped, but they stay in the registry.
    for (const auto& reader : SubKeys(kStoreCardReaders)) {
        Placement p;
        if (CardInReader(reader, p))
            readers.push_back(reader);
    }
    return readers;
}

LONG JexResetStoreCard(const std::wstring& reader)
try {
    const guard::InLayer inLayer;
    // Resetting bumps the generation without moving the card, which ends every session on it and
    // clears its verified PIN.
    std::wstring number = JexStoreCardInReader(reader);
    if (number.empty())
        return Result(SCARD_E_NO_SMARTCARD);
    return Result(Bump(number));
} catch (...) {
    return guard::SCardFailure("JexResetStoreCard");
}

std::filesystem::path ProgramLibraryFolder()
{
    // Fixed by the build or by where the program is, never read from the
    // user's settings: a module is code, and the card database lives in a
    // file the user can write. The build tree's programs (the program and
    // the test programs) load the build's modules; an installed program
    // only those of its own folder, so a moved installation keeps working
    // and never reaches back into a build folder.
    static const std::filesystem::path folder = [] {
        std::error_code error;
        // Computed once per process and cached in the static.
        const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", error);
        const std::filesystem::path build = std::filesystem::weakly_canonical(JEX_PROGRAM_BUILD_DIR, error);
        if (std::string(JEX_PROGRAM_BUILD_DIR).empty())
            return std::filesystem::path(JEX_PROGRAM_LIBRARY_DIR);
        if (exe.empty())
            return std::filesystem::path();  // no module is loaded
        // The program counts as inside the build tree when the build folder's components are a
        // leading part of the executable's path. For example, build /src/out matches program
        // /src/out/tests/run, but not /src/output/run.
        const auto inBuild = std::mismatch(build.begin(), build.end(), exe.begin(), exe.end()).first == build.end();
        return inBuild ? std::filesystem::path(JEX_PROGRAM_LIBRARY_DIR) : exe.parent_path();
    }();
    return folder;
}

bool LoadCardModuleForReader(const std::wstring& reader)
try {
    const guard::InLayer inLayer;
    LastErrorKeeper keep;
    Placement p;
    CardFile card;
    if (!CardInReader(reader, p) || !LoadCard(storecard::StoreOf(p.number), card))
        return false;
    DWORD cch = 0;
    const std::wstring& type = card.settings.cardName;
    // Two calls are made: the first learns the length including the NUL, and the second fills the
    // buffer. A card type without a module name loads nothing.
    if (SCardGetCardTypeProviderNameW(0, type.c_str(), SCARD_PROVIDER_CARD_MODULE, nullptr, &cch) || cch == 0)
        return false;
    std::wstring module(cch, L'\0');
    if (SCardGetCardTypeProviderNameW(0, type.c_str(), SCARD_PROVIDER_CARD_MODULE, module.data(), &cch))
        return false;
    module.resize(std::wcslen(module.c_str()));
    // A bare file name, resolved in the program's library folder only.
    if (module.empty() || module.find_first_of(L"/\\") != std::wstring::npos || module == L"." || module == L"..")
        return false;
    if (ProgramLibraryFolder().empty())
        return false;
    const std::filesystem::path path = ProgramLibraryFolder() / ToPath(module);
    static std::mutex mutex;
    static std::map<std::string, HMODULE> loaded;  // one reference per module for the life of the process
    std::lock_guard<std::mutex> guard(mutex);
    // A module already loaded for any reader counts as success without touching the file again.
    if (loaded.count(path.string()))
        return true;
    // Checked before loading, so a missing module file returns false without a load attempt.
    if (!FileExists(path))
        return false;
    HMODULE h = LoadLibraryA(path.string().c_str());
    if (!h)
        return false;
    loaded[path.string()] = h;
    return true;
} catch (...) {
    return guard::Win32Failure<bool>("LoadCardModuleForReader", false);
}

// --- What the card providers ask ------------------------------------------------------------

namespace storecard {

std::string StoreOf(const std::wstring& number)
{
    // Store names are the card number encoded by keys::EncodeName behind a fixed prefix;
    // IsStoreCard relies on that prefix.
    return "storecard-" + keys::EncodeName(number);
}

bool IsStoreCard(const std::string& store)
{
    // Both the prefix and an existing card file are required; a store with the prefix but no card
    // file is not a store card.
    return store.rfind("storecard-", 0) == 0 && FileExists(CardPath(store));
}

std::string StoreForReader(const std::wstring& reader)
{
    LastErrorKeeper keep;
    Placement p;
    return CardInReader(reader, p) ? StoreOf(p.number) : std::string();
}

std::vector<std::wstring> CardReaders()
{
    LastErrorKeeper keep;
    std::vector<std::wstring> readers;
    // A virtual reader qualifies whenever it holds any ATR. A pcscd reader qualifies only through
    // a placement whose card shows there.
    for (const auto& r : JexListVirtualReaders())
        if (!r.atr.empty())
            readers.push_back(r.name);
    for (const auto& reader : SubKeys(kStoreCardReaders)) {
        Placement p;
        if (ReadPlacement(reader, p) && p.slot == StoreCardSlot::Pcsc && PcscdShowsCard(reader, p.number))
            readers.push_back(reader);
    }
    return readers;
}

std::wstring CardNumber(const std::string& store)
{
    CardFile card;
    return IsStoreCard(store) && LoadCard(store, card) ? card.settings.number : std::wstring();
}

DWORD ESignClass(EVP_PKEY* key)
{
    // Any key that is not RSA falls in the ECC class. RSA keys above 2048 bits fall in the 4096
    // class, so a 3072-bit key counts there.
    if (!keys::IsRsa(key))
        return ESIGN_CLASS_ECC;
    return keys::KeyBits(key) > 2048 ? ESIGN_CLASS_RSA_4096 : ESIGN_CLASS_RSA_2048;
}

DWORD CheckNewContainer(const std::string& store)
{
    CardFile card;
    if (!IsStoreCard(store) || !LoadCard(store, card))
        return 0;
    // Stores that are not store cards have no limit here. A store card refuses a new container
    // once it holds maxContainers containers.
    return ContainerStore(store).Count() >= card.settings.maxContainers ? SCARD_E_WRITE_TOO_MANY : 0;
}

DWORD CheckRoom(const std::string& store, std::size_t added, std::size_t removed)
{
    CardFile card;
    // Only growth is checked: when the new bytes do not exceed the replaced ones, no limit
    // applies.
    if (!IsStoreCard(store) || !LoadCard(store, card) || added <= removed)
        return 0;
    Usage u = UsageOf(store);
    // removed is capped at the current use so the subtraction cannot wrap. Example: memory 1000,
    // use 900, replacing 100 bytes with 250 gives 900 - 100 + 250 = 1050, which exceeds 1000 and
    // is refused.
    return u.memory - std::min(u.memory, removed) + added > card.settings.memory ? SCARD_E_WRITE_TOO_MANY : 0;
}

DWORD AdmitNewKey(const std::string& store, KeyMeta& meta, EVP_PKEY* key, bool generated, bool makerSpecs)
{
    CardFile card;
    if (!IsStoreCard(store) || !LoadCard(store, card))
        return 0;
    bool eSign =
        makerSpecs ? IsMakerESignSpec(meta.spec) : meta.spec == AT_SIGNATURE && card.defaultSignatureKeyType != 0;
    Usage u = UsageOf(store);
    // Only the key's own cost is checked here; certificates are checked when AdmitCertificate
    // admits them.
    if (u.memory + KeyCost(KeyBytes(key)) > card.settings.memory)
        return SCARD_E_WRITE_TOO_MANY;
    if (eSign) {
        DWORD cls = ESignClass(key);
        // eSignSlots is indexed by the class value, so each class has its own limit.
        if (u.eSign[cls] >= card.settings.eSignSlots[cls])
            return SCARD_E_WRITE_TOO_MANY;
    }
    meta.eSign = eSign;
    // Only generated keys get a key-origin proof; imported keys are admitted without one.
    if (generated) {
        meta.proof = MakeProof(card, key);
        if (meta.proof.empty())
            return NTE_FAIL;
    }
    return 0;
}

DWORD AdmitCertificate(const std::string& store, X509* cert, std::size_t derSize, std::size_t replacing)
{
    if (!IsStoreCard(store))
        return 0;
    // A certificate on a store card must be issued by the card's root, or ERROR_NOT_FOUND is
    // returned. Only then is its size checked against the card's memory, less the certificate it
    // replaces.
    if (!IssuedByCardRoot(store, cert))
        return ERROR_NOT_FOUND;
    return CheckRoom(store, derSize, replacing);
}

}  // namespace storecard

namespace {

// The table starts with kCardTransportVersion, followed by the entry points in the order
// JexCardTransport declares them.
const JexCardTransport kTransport{kCardTransportVersion, TOpen,        TClose,       TAuthenticate,
                                  TDeauthenticate,       TGetProperty, TSetProperty, TGetContainerProperty,
                                  TSetContainerProperty};

}  // namespace

const JexCardTransport* StoreCardTransport()
{
    return &kTransport;
}

}  // namespace win
