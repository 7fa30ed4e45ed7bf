/*
 * Implements the wide-character PC/SC calls by joining pcsc-lite, reached through the pcsclite
 * bridge, with readers the layer keeps itself in the registry, and keeps the smart-card database
 * as registry keys. A context is a handle in g_contexts that records whether a daemon context
 * stands behind it. Reader calls look that handle up first, then answer virtual readers from
 * JexListVirtualReaders and pass the rest to the daemon. Card-database calls ignore the context
 * and work on values under each card's key. Each entry point holds a guard::InLayer and turns
 * escaped exceptions into guard::SCardFailure.
 */
#include "platform/win_scard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/pcsclite_bridge.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/internal/RegistryHelpers.h"
#include "platform/win_registry.h"
#include "platform/win_string.h"

namespace win {

namespace {

using regutil::QueryBinary;
using regutil::RegKey;
using regutil::SubKeys;

constexpr const wchar_t* kCardDatabase = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr const wchar_t* kVirtualReaders = L"SOFTWARE\\Jex\\Platform\\VirtualReaders";

// Returns the status unchanged as a LONG. It records the status as the thread's last error only on
// failure, so success leaves any earlier last error in place.
LONG Result(DWORD status)
{
    if (status != 0)
        SetLastError(status);
    return static_cast<LONG>(status);
}

// ---------------------------------------------------------------------------
// Contexts: our handle -> the pcsc-lite context behind it (none when pcscd
// could not be reached and only the layer's readers serve).
// ---------------------------------------------------------------------------
struct ContextEntry {
    // False when pcscd was unreachable and the context serves only virtual readers; daemonContext
    // then stays 0 and is never passed to the bridge.
    bool hasDaemon = false;
    std::uint64_t daemonContext = 0;
};

// Guards g_contexts and g_nextContext. It is held only around map access and never across a bridge
// call.
std::mutex g_contextMutex;
std::map<SCARDCONTEXT, ContextEntry> g_contexts;
// Each new context takes the next value. A released handle is erased from the map, so later calls
// with it fail with SCARD_E_INVALID_HANDLE.
SCARDCONTEXT g_nextContext = 0x4A580001;  // never 0

// Copies the entry out so the caller can use it after the lock is dropped, even if another thread
// releases the context meanwhile.
bool FindContext(SCARDCONTEXT context, ContextEntry& entry)
{
    std::lock_guard<std::mutex> lock(g_contextMutex);
    auto it = g_contexts.find(context);
    if (it == g_contexts.end())
        return false;
    entry = it->second;
    return true;
}

// ---------------------------------------------------------------------------
// Registry helpers.
// ---------------------------------------------------------------------------
std::wstring CardKeyPath(LPCWSTR cardName)
{
    return std::wstring(kCardDatabase) + L"\\" + cardName;
}

const wchar_t* ProviderValueName(DWORD providerId)
{
    // Maps a provider kind to its value name under the card key. SCARD_PROVIDER_PRIMARY and
    // unknown kinds give null, which callers reject as an invalid parameter.
    switch (providerId) {
    case SCARD_PROVIDER_CSP:
        return L"Crypto Provider";
    case SCARD_PROVIDER_KSP:
        return L"Smart Card Key Storage Provider";
    case SCARD_PROVIDER_CARD_MODULE:
        return L"80000001";
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Multi-strings.
// ---------------------------------------------------------------------------
std::wstring MultiString(const std::vector<std::wstring>& names)
{
    // Each name ends in a NUL and one more NUL ends the list, so {"A","B"} becomes A\0B\0\0, five
    // characters.
    std::wstring out;
    for (const auto& n : names) {
        out += n;
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    // An empty list still yields two characters, \0\0, the usual form of an empty multi-string.
    if (names.empty())
        out.push_back(L'\0');
    return out;
}

// Hands the multi-string out the Windows way: size query, caller's buffer,
// or SCARD_AUTOALLOCATE.
LONG ReturnMultiString(const std::wstring& text, LPWSTR buffer, LPDWORD cch)
{
    // needed counts every character including both final NULs, so it is exactly what a caller must
    // allocate.
    if (cch == nullptr)
        return Result(SCARD_E_INVALID_PARAMETER);
    const DWORD needed = static_cast<DWORD>(text.size());
    // With SCARD_AUTOALLOCATE the buffer argument is really an LPWSTR*. The copy is made with
    // malloc so that SCardFreeMemory can release it with free.
    if (*cch == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr)
            return Result(SCARD_E_INVALID_PARAMETER);
        auto* memory = static_cast<wchar_t*>(std::malloc(text.size() * sizeof(wchar_t)));
        if (memory == nullptr)
            return Result(SCARD_E_NO_MEMORY);
        std::memcpy(memory, text.data(), text.size() * sizeof(wchar_t));
        *reinterpret_cast<LPWSTR*>(buffer) = memory;
        *cch = needed;
        return 0;
    }
    // A null buffer is a size query: the call succeeds with *cch set to the needed count.
    if (buffer == nullptr) {
        *cch = needed;
        return 0;
    }
    // A buffer that is too small is left untouched, and the needed size is reported so the caller
    // can retry.
    if (*cch < needed) {
        *cch = needed;
        return Result(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
    *cch = needed;
    return 0;
}

// Reader names compare without regard to case, and the first match is copied out.
bool IsVirtualReader(const std::vector<JexVirtualReader>& list, const std::wstring& name, JexVirtualReader* found)
{
    for (const auto& r : list) {
        if (EqualsNoCase(r.name, name)) {
            if (found)
                *found = r;
            return true;
        }
    }
    return false;
}

// Two ATRs match only at equal lengths, and an empty known ATR never matches. Mask bytes beyond
// the mask's length count as 0xFF, so a short or empty mask compares those bytes exactly. Example:
// given 3B 0A, known 3B 0F, mask FF F0 matches, because 0A&F0 and 0F&F0 are both 00.
bool AtrMatches(const std::vector<BYTE>& given, const std::vector<BYTE>& known, const std::vector<BYTE>& mask)
{
    if (known.empty() || given.size() != known.size())
        return false;
    for (std::size_t i = 0; i < known.size(); ++i) {
        BYTE m = i < mask.size() ? mask[i] : 0xFF;
        if ((given[i] & m) != (known[i] & m))
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

DWORD ScardAtrLength(LPCBYTE atr, DWORD size)
{
    // Walks the ATR structure. The high nibble of T0 tells which interface bytes follow, and its
    // low nibble gives the count of historical bytes; each TD byte repeats the pattern for the
    // next group. Example: 3B 0A followed by ten bytes has no interface bytes, so its length is 2
    // + 10 = 12.
    if (atr == nullptr || size < 2)
        return 0;
    DWORD pos = 2;
    BYTE y = static_cast<BYTE>(atr[1] >> 4);
    const DWORD historical = atr[1] & 0x0F;
    bool checkByte = false;
    for (;;) {
        // Skips the TA, TB and TC bytes the current nibble announces. TD, bit 0x8, is read
        // separately below.
        pos += ((y >> 0) & 1) + ((y >> 1) & 1) + ((y >> 2) & 1);  // TA, TB, TC
        if ((y & 0x8) == 0)
            break;
        // A TD byte at or beyond size means the ATR does not fit, which is reported as 0.
        if (pos >= size)
            return 0;
        BYTE td = atr[pos++];
        // A TCK check byte follows once any TD names a protocol other than T=0.
        if ((td & 0x0F) != 0)
            checkByte = true;  // any protocol but T=0 adds TCK
        y = static_cast<BYTE>(td >> 4);
    }
    pos += historical + (checkByte ? 1 : 0);
    // The total must fit within size; otherwise the result is 0, so a truncated ATR never gets a
    // length.
    return pos <= size ? pos : 0;
}

LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
try {
    const guard::InLayer inLayer;
    // The output is zeroed before any check, so a failed call never leaves an old handle in it.
    if (context == nullptr)
        return Result(SCARD_E_INVALID_PARAMETER);
    *context = 0;
    // The scope is only validated; pcsc-lite is asked for a context the same way for every scope.
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM && scope != SCARD_SCOPE_TERMINAL)
        return Result(SCARD_E_INVALID_VALUE);
    ContextEntry entry;
    // Only SCARD_E_NO_SERVICE with at least one virtual reader is tolerated, and the context then
    // has no daemon behind it. Any other daemon failure is returned as it is.
    std::uint32_t status = pcsclite::EstablishContext(entry.daemonContext);
    if (status == 0) {
        entry.hasDaemon = true;
    } else if (status != SCARD_E_NO_SERVICE || JexListVirtualReaders().empty()) {
        // Without pcscd the layer's own readers still serve; with none of
        // them either, "the resource manager is not running" is the answer.
        return Result(status);
    }
    // The handle is taken and stored under one lock, so two threads never receive the same value.
    std::lock_guard<std::mutex> lock(g_contextMutex);
    SCARDCONTEXT handle = g_nextContext++;
    g_contexts[handle] = entry;
    *context = handle;
    return 0;
} catch (...) {
    return guard::SCardFailure("SCardEstablishContext");
}

LONG SCardReleaseContext(SCARDCONTEXT context)
try {
    const guard::InLayer inLayer;
    ContextEntry entry;
    {
        std::lock_guard<std::mutex> lock(g_contextMutex);
        auto it = g_contexts.find(context);
        if (it == g_contexts.end())
            return Result(SCARD_E_INVALID_HANDLE);
        entry = it->second;
        g_contexts.erase(it);
    }
    if (entry.hasDaemon)
        pcsclite::ReleaseContext(entry.daemonContext);
    return 0;
} catch (...) {
    return guard::SCardFailure("SCardReleaseContext");
}

LONG SCardIsValidContext(SCARDCONTEXT context)
try {
    const guard::InLayer inLayer;
    ContextEntry entry;
    return FindContext(context, entry) ? 0 : Result(SCARD_E_INVALID_HANDLE);
} catch (...) {
    return guard::SCardFailure("SCardIsValidContext");
}

// Lists daemon readers first, converted from UTF-8, then virtual readers whose names are not
// already listed (compared without case). Groups are ignored.
LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR, LPWSTR readers, LPDWORD cchReaders)
try {
    const guard::InLayer inLayer;
    ContextEntry entry;
    if (!FindContext(context, entry))
        return Result(SCARD_E_INVALID_HANDLE);
    std::vector<std::wstring> names;
    if (entry.hasDaemon) {
        std::vector<std::string> daemonReaders;
        std::uint32_t status = pcsclite::ListReaders(entry.daemonContext, daemonReaders);
        // No daemon readers is not a failure here, since virtual readers may still fill the list.
        if (status != 0 && status != SCARD_E_NO_READERS_AVAILABLE)
            return Result(status);
        for (const auto& r : daemonReaders)
            names.push_back(Utf8ToWide(r));
    }
    for (const auto& v : JexListVirtualReaders()) {
        bool known =
            std::any_of(names.begin(), names.end(), [&](const std::wstring& n) { return EqualsNoCase(n, v.name); });
        if (!known)
            names.push_back(v.name);
    }
    // The empty case is caught here, so this call never hands out the two-NUL empty form.
    if (names.empty())
        return Result(SCARD_E_NO_READERS_AVAILABLE);
    return ReturnMultiString(MultiString(names), readers, cchReaders);
} catch (...) {
    return guard::SCardFailure("SCardListReadersW");
}

// Virtual readers are answered at once from the registry. All other readers are gathered into one
// bridge call, and daemonIndex remembers each one's position in states so each answer goes back to
// its own entry.
LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeoutMs, LPSCARD_READERSTATEW states, DWORD count)
try {
    const guard::InLayer inLayer;
    ContextEntry entry;
    if (!FindContext(context, entry))
        return Result(SCARD_E_INVALID_HANDLE);
    if (count > 0 && states == nullptr)
        return Result(SCARD_E_INVALID_PARAMETER);
    // Read once, so every entry in this call sees the same set of virtual readers.
    const std::vector<JexVirtualReader> virtualReaders = JexListVirtualReaders();

    std::vector<pcsclite::ReaderState> daemonStates;
    std::vector<DWORD> daemonIndex;
    bool virtualChanged = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATEW& s = states[i];
        if (s.szReader == nullptr)
            return Result(SCARD_E_INVALID_VALUE);
        JexVirtualReader vr;
        if (IsVirtualReader(virtualReaders, s.szReader, &vr)) {
            DWORD event = vr.atr.empty() ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
            // Only the EMPTY and PRESENT bits of the caller's known state are compared. For
            // example, a caller passing UNAWARE (0) for a reader holding a card gets
            // PRESENT|CHANGED.
            DWORD known = s.dwCurrentState & (SCARD_STATE_EMPTY | SCARD_STATE_PRESENT);
            if (known != event) {
                event |= SCARD_STATE_CHANGED;
                virtualChanged = true;
            }
            s.dwEventState = event;
            // cbAtr keeps the full length even when only the first SCARD_READERSTATE_ATR_SIZE
            // bytes fit.
            s.cbAtr = static_cast<DWORD>(vr.atr.size());
            std::memset(s.rgbAtr, 0, sizeof s.rgbAtr);
            // An empty reader has no ATR, and its data() may be null.
            if (!vr.atr.empty())
                std::memcpy(s.rgbAtr, vr.atr.data(), std::min<std::size_t>(vr.atr.size(), sizeof s.rgbAtr));
            continue;
        }
        // A non-virtual reader cannot be answered at all when no daemon stands behind the context.
        if (!entry.hasDaemon)
            return Result(SCARD_E_UNKNOWN_READER);
        pcsclite::ReaderState ds;
        ds.reader = WideToUtf8(s.szReader);
        ds.currentState = s.dwCurrentState;
        daemonStates.push_back(std::move(ds));
        daemonIndex.push_back(i);
    }
    if (!daemonStates.empty()) {
        // When a virtual reader already changed, the daemon is polled with a zero timeout so the
        // call returns at once, and a timeout from that poll is not a failure.
        std::uint32_t status =
            pcsclite::GetStatusChange(entry.daemonContext, virtualChanged ? 0 : timeoutMs, daemonStates);
        if (status == SCARD_E_TIMEOUT && virtualChanged)
            status = 0;
        if (status != 0)
            return Result(status);
        for (std::size_t k = 0; k < daemonStates.size(); ++k) {
            SCARD_READERSTATEW& s = states[daemonIndex[k]];
            s.dwEventState = daemonStates[k].eventState;
            s.cbAtr = static_cast<DWORD>(daemonStates[k].atr.size());
            // The buffer is cleared first so bytes past the ATR never carry an earlier answer.
            std::memset(s.rgbAtr, 0, sizeof s.rgbAtr);
            if (!daemonStates[k].atr.empty())
                std::memcpy(s.rgbAtr, daemonStates[k].atr.data(), daemonStates[k].atr.size());
        }
    } else if (count > 0 && !virtualChanged && timeoutMs != 0) {
        // Virtual readers change only through this process's own calls; there is
        // nothing to wait for.
        return Result(SCARD_E_TIMEOUT);
    }
    // Also reached with count 0, or with a zero timeout when nothing changed; both return success
    // at once.
    return 0;
} catch (...) {
    return guard::SCardFailure("SCardGetStatusChangeW");
}

// The context is not used, so the card database can be read without pcscd. The given ATR is cut to
// its structural length within the 36-byte buffer, so zero padding after it does not spoil a
// match.
LONG SCardListCardsW(SCARDCONTEXT, LPCBYTE atr, LPCVOID interfaces, DWORD interfaceCount, LPWSTR cards,
                     LPDWORD cchCards)
try {
    const guard::InLayer inLayer;
    if (interfaces != nullptr || interfaceCount != 0)
        return Result(SCARD_E_INVALID_PARAMETER);
    std::vector<BYTE> given;
    if (atr != nullptr) {
        DWORD length = ScardAtrLength(atr, SCARD_READERSTATE_ATR_SIZE);
        if (length == 0)
            return Result(SCARD_E_INVALID_VALUE);
        given.assign(atr, atr + length);
    }
    std::vector<std::wstring> names;
    // A card key without an ATR value is skipped. A missing ATRMask leaves the mask empty, so
    // every bit counts.
    for (const auto& name : SubKeys(kCardDatabase)) {
        if (atr == nullptr) {
            names.push_back(name);
            continue;
        }
        RegKey key;
        if (key.Open(CardKeyPath(name.c_str()), KEY_QUERY_VALUE) != ERROR_SUCCESS)
            continue;
        std::vector<BYTE> known, mask;
        if (!QueryBinary(key.get(), L"ATR", known))
            continue;
        QueryBinary(key.get(), L"ATRMask", mask);
        if (AtrMatches(given, known, mask))
            names.push_back(name);
    }
    // With a null ATR an empty database is not an error; an empty multi-string is returned.
    if (names.empty() && atr != nullptr)
        return Result(SCARD_E_UNKNOWN_CARD);
    return ReturnMultiString(MultiString(names), cards, cchCards);
} catch (...) {
    return guard::SCardFailure("SCardListCardsW");
}

// Releases memory handed out with SCARD_AUTOALLOCATE, which was taken with malloc.
LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID memory)
try {
    const guard::InLayer inLayer;
    std::free(const_cast<void*>(memory));
    return 0;
} catch (...) {
    return guard::SCardFailure("SCardFreeMemory");
}

// Writes ATR, and ATRMask when a mask is given, each atrLength bytes long, under the card's key;
// the key is created if needed.
LONG SCardIntroduceCardTypeW(SCARDCONTEXT, LPCWSTR cardName, LPCVOID primaryProvider, LPCVOID interfaces,
                             DWORD interfaceCount, LPCBYTE atr, LPCBYTE atrMask, DWORD atrLength)
try {
    const guard::InLayer inLayer;
    if (cardName == nullptr || *cardName == 0 || atr == nullptr || atrLength == 0 || primaryProvider != nullptr ||
        interfaces != nullptr || interfaceCount != 0)
        return Result(SCARD_E_INVALID_PARAMETER);
    RegKey key;
    LONG r = key.Create(CardKeyPath(cardName));
    if (r != ERROR_SUCCESS)
        return Result(static_cast<DWORD>(r));
    r = RegSetValueExW(key.get(), L"ATR", 0, REG_BINARY, atr, atrLength);
    if (r == ERROR_SUCCESS && atrMask != nullptr)
        r = RegSetValueExW(key.get(), L"ATRMask", 0, REG_BINARY, atrMask, atrLength);
    // Introducing a card again without a mask deletes any earlier ATRMask, so an old mask never
    // applies to the new ATR.
    if (r == ERROR_SUCCESS && atrMask == nullptr)
        RegDeleteValueW(key.get(), L"ATRMask");
    return r == ERROR_SUCCESS ? 0 : Result(static_cast<DWORD>(r));
} catch (...) {
    return guard::SCardFailure("SCardIntroduceCardTypeW");
}

LONG SCardSetCardTypeProviderNameW(SCARDCONTEXT, LPCWSTR cardName, DWORD providerId, LPCWSTR provider)
try {
    const guard::InLayer inLayer;
    // The card key must already exist, since it is opened and not created. A provider can
    // therefore be set only for an introduced card, and otherwise SCARD_E_UNKNOWN_CARD is
    // returned.
    const wchar_t* valueName = ProviderValueName(providerId);
    if (cardName == nullptr || provider == nullptr || valueName == nullptr)
        return Result(SCARD_E_INVALID_PARAMETER);
    RegKey key;
    if (key.Open(CardKeyPath(cardName), KEY_SET_VALUE) != ERROR_SUCCESS)
        return Result(SCARD_E_UNKNOWN_CARD);
    LONG r = RegSetStringValue(key.get(), valueName, provider);
    return r == ERROR_SUCCESS ? 0 : Result(static_cast<DWORD>(r));
} catch (...) {
    return guard::SCardFailure("SCardSetCardTypeProviderNameW");
}

LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT, LPCWSTR cardName, DWORD providerId, LPWSTR provider,
                                   LPDWORD cchProvider)
try {
    const guard::InLayer inLayer;
    const wchar_t* valueName = ProviderValueName(providerId);
    if (cardName == nullptr || cchProvider == nullptr || valueName == nullptr)
        return Result(SCARD_E_INVALID_PARAMETER);
    RegKey key;
    if (key.Open(CardKeyPath(cardName), KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return Result(SCARD_E_UNKNOWN_CARD);
    // The first query learns the type and the byte size; only REG_SZ values are accepted.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return Result(SCARD_E_UNKNOWN_CARD);
    // size is in bytes, so a 10-byte value gives 5 characters.
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (size > 0 && RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                                     &size) != ERROR_SUCCESS)
        return Result(SCARD_E_UNKNOWN_CARD);
    // Trimmed at the first NUL, since the stored bytes may or may not include a terminator. One
    // NUL is then added back, and needed counts it.
    text.resize(std::wcslen(text.c_str()));
    std::wstring withNul = text + L'\0';
    const DWORD needed = static_cast<DWORD>(withNul.size());
    if (provider == nullptr) {
        *cchProvider = needed;
        return 0;
    }
    if (*cchProvider < needed) {
        *cchProvider = needed;
        return Result(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(provider, withNul.data(), withNul.size() * sizeof(wchar_t));
    *cchProvider = needed;
    return 0;
} catch (...) {
    return guard::SCardFailure("SCardGetCardTypeProviderNameW");
}

LONG SCardForgetCardTypeW(SCARDCONTEXT, LPCWSTR cardName)
try {
    const guard::InLayer inLayer;
    if (cardName == nullptr || *cardName == 0)
        return Result(SCARD_E_INVALID_PARAMETER);
    RegKey key;
    if (key.Open(kCardDatabase, KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return Result(SCARD_E_UNKNOWN_CARD);
    // Any failure, including a card name that is not there, is reported as an unknown card.
    LONG r = RegDeleteTreeW(key.get(), cardName);  // the key with its values
    return r == ERROR_SUCCESS ? 0 : Result(SCARD_E_UNKNOWN_CARD);
} catch (...) {
    return guard::SCardFailure("SCardForgetCardTypeW");
}

// ---------------------------------------------------------------------------
// The layer's readers.
// ---------------------------------------------------------------------------

LONG JexAddVirtualReader(const std::wstring& reader)
try {
    const guard::InLayer inLayer;
    // Empty names and names with a backslash are refused, so each name maps to exactly one subkey
    // under the readers key.
    if (reader.empty() || reader.find(L'\\') != std::wstring::npos)
        return Result(SCARD_E_INVALID_VALUE);
    RegKey key;
    LONG r = key.Create(std::wstring(kVirtualReaders) + L"\\" + reader);
    return r == ERROR_SUCCESS ? 0 : Result(static_cast<DWORD>(r));
} catch (...) {
    return guard::SCardFailure("JexAddVirtualReader");
}

LONG JexRemoveVirtualReader(const std::wstring& reader)
try {
    const guard::InLayer inLayer;
    RegKey key;
    if (key.Open(kVirtualReaders, KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return Result(SCARD_E_UNKNOWN_READER);
    // Deletes the reader together with its ATR, so a card in it goes too. A reader that is not
    // there gives SCARD_E_UNKNOWN_READER.
    LONG r = RegDeleteTreeW(key.get(), reader.c_str());
    return r == ERROR_SUCCESS ? 0 : Result(SCARD_E_UNKNOWN_READER);
} catch (...) {
    return guard::SCardFailure("JexRemoveVirtualReader");
}

LONG JexInsertVirtualCard(const std::wstring& reader, const std::vector<BYTE>& atr)
try {
    const guard::InLayer inLayer;
    // An empty ATR is refused because JexListVirtualReaders reads an empty ATR as no card.
    if (atr.empty())
        return Result(SCARD_E_INVALID_VALUE);
    RegKey key;
    // The reader must already exist, since it is opened and not created, so inserting a card never
    // adds a reader.
    if (key.Open(std::wstring(kVirtualReaders) + L"\\" + reader, KEY_SET_VALUE) != ERROR_SUCCESS)
        return Result(SCARD_E_UNKNOWN_READER);
    LONG r = RegSetValueExW(key.get(), L"ATR", 0, REG_BINARY, atr.data(), static_cast<DWORD>(atr.size()));
    return r == ERROR_SUCCESS ? 0 : Result(static_cast<DWORD>(r));
} catch (...) {
    return guard::SCardFailure("JexInsertVirtualCard");
}

LONG JexEjectVirtualCard(const std::wstring& reader)
try {
    const guard::InLayer inLayer;
    RegKey key;
    if (key.Open(std::wstring(kVirtualReaders) + L"\\" + reader, KEY_SET_VALUE) != ERROR_SUCCESS)
        return Result(SCARD_E_UNKNOWN_READER);
    LONG r = RegDeleteValueW(key.get(), L"ATR");
    // Ejecting from an empty reader succeeds, because a missing ATR value already is the ejected
    // state.
    return (r == ERROR_SUCCESS || r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) ? 0 : Result(static_cast<DWORD>(r));
} catch (...) {
    return guard::SCardFailure("JexEjectVirtualCard");
}

std::vector<JexVirtualReader> JexListVirtualReaders()
{
    const guard::InLayer inLayer;
    LastErrorKeeper keep;  // a missing folder is not an error of the caller's call
    std::vector<JexVirtualReader> list;
    for (const auto& name : SubKeys(kVirtualReaders)) {
        JexVirtualReader r;
        r.name = name;
        RegKey key;
        // A reader whose key cannot be opened or that has no ATR is still listed, with an empty
        // ATR: present, but holding no card.
        if (key.Open(std::wstring(kVirtualReaders) + L"\\" + name, KEY_QUERY_VALUE) == ERROR_SUCCESS)
            QueryBinary(key.get(), L"ATR", r.atr);
        list.push_back(std::move(r));
    }
    return list;
}

}  // namespace win
