/*
 * Answers PC/SC questions through the Windows smart-card API. Each query opens its own user-scope
 * context through ContextHolder and releases it on return, so this code only releases a TSCard's
 * m_context in the destructor and never queries with it. Lists come back as multi-strings that the
 * API allocates itself (SCARD_AUTOALLOCATE); PcscMemory owns that block and Split cuts it into
 * names. GetReaderStates passes each present card's ATR to GetCardCsps, which lists the card types
 * of that ATR and asks the registry's smart-card database, through GetCardCsp, for each type's
 * CSP. ClassifyCsp runs the same walk with no ATR. Failures are logged and reported by return
 * value.
 */
#include "app/request/TSCard.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "app/shell/TLogFile.h"
#include "platform/win_error.h"
#include "platform/win_registry.h"

namespace {

constexpr std::size_t kAtrSize = win::SCARD_READERSTATE_ATR_SIZE;
constexpr const wchar_t* kSmartCardsKey = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
// Windows reads "Crypto Provider" into 512 bytes, i.e. 256 UTF-16 units;
// the same number of characters here, where wchar_t is 4 bytes.
constexpr std::size_t kCspBufferChars = 256;

// Logs the call's name, the status in hex and the system's text for that status.
void LogFailure(const wchar_t* call, win::DWORD status)
{
    std::wstring format = std::wstring(call) + L": failed 0x%x, %s";
    GetLogFile()->Log(format.c_str(), static_cast<unsigned>(status), win::SystemErrorText(status).c_str());
}

// Releases a context at the end of a query.
class ContextHolder {
public:
    // Opens a fresh context on construction; 0 when that fails, and every caller checks for 0
    // before use.
    ContextHolder() : m_context(TSCard::EstablishContext()) { }
    ~ContextHolder()
    {
        if (m_context != 0)
            win::SCardReleaseContext(m_context);
    }
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
    win::SCARDCONTEXT get() const { return m_context; }

private:
    win::SCARDCONTEXT m_context;
};

// Owns a block that an auto-allocating PC/SC call allocates, and frees it with the context it came
// from. Each caller declares it after its ContextHolder, so it is destroyed first, while that
// context is still open. target() passes the address of m_memory, cast to the string type, and the
// call stores the new block's address there.
class PcscMemory {
public:
    explicit PcscMemory(win::SCARDCONTEXT context) : m_context(context) { }
    ~PcscMemory()
    {
        if (m_memory)
            win::SCardFreeMemory(m_context, m_memory);
    }
    PcscMemory(const PcscMemory&) = delete;
    PcscMemory& operator=(const PcscMemory&) = delete;
    // The address the auto-allocating calls write to.
    wchar_t* target() { return reinterpret_cast<wchar_t*>(&m_memory); }
    const wchar_t* text() const { return m_memory; }

private:
    win::SCARDCONTEXT m_context;
    wchar_t* m_memory = nullptr;
};

// Cuts a multi-string into names: each name ends in a null, and an empty name ends the list;
// length counts wchar_t units. Stops at the empty name, at the end of length or on a null pointer.
// For example, "A\0B\0\0" with length 5 gives {A, B}.
std::vector<std::wstring> Split(const wchar_t* multi, win::DWORD length)
{
    std::vector<std::wstring> out;
    const wchar_t* end = multi + length;
    for (const wchar_t* p = multi; p && p < end && *p; p += std::wcslen(p) + 1)
        out.emplace_back(p);
    return out;
}

}  // namespace

TSCard::~TSCard()
{
    if (m_context != 0)
        win::SCardReleaseContext(m_context);
}

win::SCARDCONTEXT TSCard::EstablishContext()
{
    win::SCARDCONTEXT context = 0;
    auto status =
        static_cast<win::DWORD>(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context));
    // A non-zero status is an SCARD error; returning 0 lets callers test for failure.
    if (status != 0) {
        LogFailure(L"SCardEstablishContext()", status);
        return 0;
    }
    return context;
}

bool TSCard::GetReaderList(std::vector<std::wstring>& readers)
{
    ContextHolder context;
    if (context.get() == 0)
        return false;
    PcscMemory names(context.get());
    // This length asks the service to allocate the list; on return it holds the list's length in
    // characters, which Split needs.
    win::DWORD length = win::SCARD_AUTOALLOCATE;
    auto status = static_cast<win::DWORD>(win::SCardListReadersW(context.get(), nullptr, names.target(), &length));
    // Having no readers gets its own log line and counts as failure; readers is left untouched.
    if (status == win::SCARD_E_NO_READERS_AVAILABLE) {
        GetLogFile()->Log(L"SCardListReaders(): Cannot find a smart card reader.");
        return false;
    }
    if (status != 0) {
        LogFailure(L"SCardListReaders()", status);
        return false;
    }
    // Names are appended, so entries already in readers are kept.
    for (const std::wstring& name : Split(names.text(), length)) {
        GetLogFile()->Debug(L"GetReaderList(): reader '%s'", name.c_str());
        readers.push_back(name);
    }
    return true;
}

bool TSCard::GetReaders(std::vector<TSCardReader>& readers)
{
    std::vector<std::wstring> names;
    // Only names are filled in; present, ATR and cards keep their defaults until GetReaderStates
    // runs.
    bool ok = GetReaderList(names);
    for (const std::wstring& name : names) {
        TSCardReader reader;
        reader.name = name;
        readers.push_back(std::move(reader));
    }
    return ok;
}

bool TSCard::GetReaderStates(std::vector<TSCardReader>& readers)
{
    // An empty list returns false without opening a context.
    if (readers.empty())
        return false;
    ContextHolder context;
    if (context.get() == 0)
        return false;
    // szReader points into readers[i].name, so readers must not change until the status call
    // returns.
    std::vector<win::SCARD_READERSTATEW> states(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        states[i] = win::SCARD_READERSTATEW{};
        states[i].szReader = readers[i].name.c_str();
        // UNAWARE together with a timeout of 0 makes the call report the current state at once
        // instead of waiting for a change.
        states[i].dwCurrentState = win::SCARD_STATE_UNAWARE;
    }
    if (win::SCardGetStatusChangeW(context.get(), 0, states.data(), static_cast<win::DWORD>(states.size())) != 0)
        return false;
    bool anyCard = false;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const win::SCARD_READERSTATEW& s = states[i];
        // Keeps the PRESENT bit itself (0x20), or 0, as TSCardReader documents.
        readers[i].present = static_cast<int>(s.dwEventState & win::SCARD_STATE_PRESENT);
        if (!readers[i].present)
            continue;
        anyCard = true;
        // An ATR of 0 bytes or of more than kAtrSize bytes is not copied; the reader still counts
        // as holding a card, but its atr and cards stay as they were.
        if (s.cbAtr >= 1 && s.cbAtr <= kAtrSize) {
            readers[i].atr.assign(s.rgbAtr, s.rgbAtr + s.cbAtr);
            // Zero-padding to kAtrSize keeps every record's ATR either empty or exactly 36 bytes.
            readers[i].atr.resize(kAtrSize, 0);
            // The result is ignored, so a card whose types cannot be listed still makes the method
            // return true.
            GetCardCsps(&readers[i].atr, readers[i].cards);
        }
    }
    return anyCard;
}

bool TSCard::GetCardCsps(const std::vector<unsigned char>* atr, std::map<std::wstring, std::wstring>& cards)
{
    ContextHolder context;
    if (context.get() == 0)
        return false;
    // The ATR is read as far as its own structure says: never past 36 bytes.
    std::vector<unsigned char> padded;
    if (atr) {
        padded = *atr;
        // Only lengthens: a 4-byte ATR becomes 36 bytes with 32 zeros, and a 36-byte one is
        // unchanged.
        padded.resize(std::max(padded.size(), kAtrSize), 0);
    }
    PcscMemory names(context.get());
    win::DWORD length = win::SCARD_AUTOALLOCATE;
    auto status = static_cast<win::DWORD>(
        win::SCardListCardsW(context.get(), atr ? padded.data() : nullptr, nullptr, 0, names.target(), &length));
    if (status != 0) {
        LogFailure(L"SCardListCards()", status);
        return false;
    }
    for (const std::wstring& name : Split(names.text(), length)) {
        std::wstring csp;
        GetCardCsp(name, csp);
        // A type whose CSP cannot be read is still entered, with an empty CSP; a repeated name
        // keeps the last value.
        cards[name] = csp;
    }
    return true;
}

bool TSCard::GetCardCsp(const std::wstring& cardName, std::wstring& csp)
{
    win::HKEY key = nullptr;
    // Each card type has its own subkey, named by appending the type's name to the database key.
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (kSmartCardsKey + cardName).c_str(), 0, win::KEY_READ, &key) !=
        win::ERROR_SUCCESS)
        return false;
    wchar_t buffer[kCspBufferChars] = {};
    // The size is in bytes. A longer value makes the query fail, and the method then returns
    // false.
    win::DWORD size = sizeof buffer;
    win::DWORD type = 0;
    win::LONG status =
        win::RegQueryValueExW(key, L"Crypto Provider", nullptr, &type, reinterpret_cast<win::BYTE*>(buffer), &size);
    win::RegCloseKey(key);
    if (status != win::ERROR_SUCCESS)
        return false;
    // wcsnlen bounds the text when the stored value has no terminating null.
    std::wstring value(buffer, wcsnlen(buffer, kCspBufferChars));
    // One registered name is replaced by a different CSP name; every other value is returned as
    // stored.
    csp = value == L"Jex Pellox v1.0" ? L"Jex Pellox CSP v1.0" : value;
    return true;
}

TSCard::CspKind TSCard::ClassifyCsp(const std::wstring& csp)
{
    // A temporary object with context 0 is enough, because GetCardCsps opens its own context.
    TSCard card;
    std::map<std::wstring, std::wstring> cards;
    // Unknown also covers a card-type listing that fails, not only a context that cannot be
    // opened.
    if (!card.GetCardCsps(nullptr, cards))
        return CspKind::Unknown;
    for (const auto& entry : cards) {
        if (entry.second == csp)
            return CspKind::Card;
    }
    return CspKind::Software;
}
