/*
 * Lists PC/SC readers and finds the cards present in them. Each card is named from its ATR through
 * the smart-card database, and the CSP and KSP registered for that name are read from the
 * registry. Card owns one PC/SC context, which Init establishes when first needed and the
 * destructor releases. GetInsertedCards goes through GetListReaders (unless a reader filter is
 * set), SCardGetStatusChange and GetCardByATR, and makes one CardIdentifierWin per card and
 * provider. Failures of the context, the reader list and the status query raise 206, while ATR
 * lookups log and return empty.
 */
#include "pki/src/Card/Windows/Card.h"

#include <cwchar>

#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"
#include "platform/win_error.h"
#include "platform/win_registry.h"
#include "platform/win_string.h"

namespace DuzERA2Lib {

namespace {

constexpr int kPcscError = 206;
constexpr std::size_t kAtrSize = win::SCARD_READERSTATE_ATR_SIZE;
constexpr const wchar_t* kSmartCardsKey = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";

// Gives lower-case hex with no prefix or padding, e.g. 255 gives "ff". Sixteen wide characters
// hold the 8 digits of any 32-bit value plus the terminator.
std::wstring Hex(win::DWORD value)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%x", static_cast<unsigned>(value));
    return text;
}

// Closes the registry key when the scope ends, including when a raise leaves
// GetCardProviderFromReg early.
class KeyCloser {
public:
    explicit KeyCloser(win::HKEY key) : m_key(key) { }
    ~KeyCloser() { win::RegCloseKey(m_key); }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    win::HKEY m_key;
};

// Splits a PC/SC multi-string: each string ends at a NUL, and the list ends at an empty string or
// at the buffer end. Example: "A\0B\0\0" gives {"A", "B"}, and a last string without its NUL is
// still taken.
std::vector<std::wstring> SplitMultiString(const std::vector<wchar_t>& buffer)
{
    std::vector<std::wstring> out;
    std::size_t pos = 0;
    while (pos < buffer.size() && buffer[pos] != L'\0') {
        std::size_t end = pos;
        while (end < buffer.size() && buffer[end] != L'\0')
            ++end;
        out.emplace_back(buffer.data() + pos, end - pos);
        pos = end + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

CardIdentifierWin::CardIdentifierWin(const std::wstring& readerName, const std::wstring& cardName,
                                     const std::wstring& providerName, const std::vector<unsigned char>& atr,
                                     IProvider* provider)
    : m_atr(atr)
{
    m_readerName = readerName;
    m_cardName = cardName;
    m_providerName = providerName;
    m_provider = provider;
    // Pads a short ATR with zeros and cuts a longer one to kAtrSize, so IsSameCard always compares
    // vectors of equal size.
    m_atr.resize(kAtrSize, 0);
}

// The base is default-constructed, so the copy has m_valid true whatever other holds.
CardIdentifierWin::CardIdentifierWin(const CardIdentifierWin& other) : CardIdentifier(), m_atr(other.m_atr)
{
    m_readerName = other.m_readerName;
    m_cardName = other.m_cardName;
    m_providerName = other.m_providerName;
    m_provider = other.m_provider;
}

CardIdentifierWin::~CardIdentifierWin() = default;

bool CardIdentifierWin::IsSameCard(CardIdentifier& other)
{
    // A CardIdentifier of any other type is never the same card as this one.
    auto* win = dynamic_cast<CardIdentifierWin*>(&other);
    if (!win || win->m_atr != m_atr)
        return false;
    // Reader names are compared without case. With an equal ATR in the same reader, no card number
    // is read.
    if (win::EqualsNoCase(m_readerName, win->m_readerName))
        return true;
    // The same card moved to another reader still has its number.
    const std::wstring& mine = GetCardNumber();
    // An empty number on this side never matches, so two cards whose numbers cannot be read count
    // as different.
    return !mine.empty() && mine == win->GetCardNumber();
}

bool CardIdentifierWin::IsKnownJexCard()
{
    // m_knownCard holds 1 only after a positive answer; 0 means not yet asked or last answered
    // false.
    if (m_knownCard)
        return true;
    bool known = CardIdentifier::IsKnownJexCard();
    m_knownCard = known ? 1 : 0;
    return known;
}

// ---------------------------------------------------------------------------

Card::Card() = default;

Card::~Card()
{
    // 0 marks no context, so a Card whose Init never succeeded releases nothing.
    if (m_context != 0)
        win::SCardReleaseContext(m_context);
}

std::wstring Card::FormatSCardError(const std::wstring& call, win::DWORD status)
{
    return call + L": failed: " + Hex(status) + L". ";
}

win::SCARDCONTEXT Card::Init()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::Card::Init");
    if (m_context != 0) {
        Log::Debug() << "CardContext is established, returning it now.";
        return m_context;
    }
    win::SCARDCONTEXT context = 0;
    auto status =
        static_cast<win::DWORD>(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context));
    // A zero handle is refused even with a success status, because 0 is the marker Init and the
    // destructor use for no context.
    if (status != 0 || context == 0) {
        Log::Debug() << "SCardEstablishContext failed with code: " << status;
        RaiseDuzERA2Exception(kPcscError, L"Card::Init():" + FormatSCardError(L"SCardEstablishContext()", status),
                              status);
    }
    m_context = context;
    Log::Debug() << "Context successfuly established, returing it.";
    return m_context;
}

std::vector<std::wstring> Card::GetListReaders()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::Card::GetListReaders");
    const win::SCARDCONTEXT context = Init();
    // Any non-zero status raises 206; the no-readers status gets its own message without the code.
    auto check = [](win::DWORD status) {
        if (status == win::SCARD_E_NO_READERS_AVAILABLE)
            RaiseDuzERA2Exception(kPcscError, L"SCardListReaders(): Cannot find a smart card reader.");
        if (status != 0) {
            Log::Debug() << FormatSCardError(L"SCardListReaders()", status);
            RaiseDuzERA2Exception(kPcscError, L"GetListReaders():" + FormatSCardError(L"SCardListReaders()", status),
                                  status);
        }
    };
    win::DWORD length = 0;
    // With no buffer, the first call only reports the needed length in characters, counting the
    // terminating NULs.
    auto status = static_cast<win::DWORD>(win::SCardListReadersW(context, nullptr, nullptr, &length));
    Log::Debug() << "SCardListReadersW() returns status: " << Hex(status);
    check(status);
    if (length == 0)
        RaiseDuzERA2Exception(kPcscError, L"GetListReaders(): Cannot find a smart card reader.");

    std::vector<wchar_t> buffer(length, L'\0');
    Log::Debug() << "Calling SCardListReadersW() again with allocated vector to size: " << length;
    check(static_cast<win::DWORD>(win::SCardListReadersW(context, nullptr, buffer.data(), &length)));
    // The second call sets length to what it wrote, so the buffer is cut to that before it is
    // split.
    buffer.resize(length);
    std::vector<std::wstring> readers = SplitMultiString(buffer);
    for (const std::wstring& reader : readers)
        Log::Debug() << "GetReaderList(): reader '" << reader << "'";
    return readers;
}

std::vector<std::unique_ptr<CardIdentifier>> Card::GetInsertedCards(win::DWORD timeoutMs)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::Card::GetInsertedCards");
    // A set filter replaces enumeration with that single reader name, which is not checked against
    // the reader list.
    std::vector<std::wstring> readers = m_readerFilter.empty() ? GetListReaders() : std::vector{m_readerFilter};
    if (readers.empty())
        RaiseDuzERA2Exception(kPcscError, L"GetInsertedCards(): readers size is 0!");
    const win::SCARDCONTEXT context = Init();

    // Each state points into the storage of readers[i], so readers must stay unchanged until the
    // states have been read.
    std::vector<win::SCARD_READERSTATEW> states(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        states[i] = win::SCARD_READERSTATEW{};
        states[i].szReader = readers[i].c_str();
        // With SCARD_STATE_UNAWARE, each reader's actual state differs from the stated one, so the
        // call reports the present state instead of waiting for a change.
        states[i].dwCurrentState = win::SCARD_STATE_UNAWARE;
    }
    auto status = static_cast<win::DWORD>(
        win::SCardGetStatusChangeW(context, timeoutMs, states.data(), static_cast<win::DWORD>(states.size())));
    if (status != 0)
        RaiseDuzERA2Exception(kPcscError, L"GetInsertedCards(): " + FormatSCardError(L"SCardGetStatusChange()", status),
                              status);

    std::vector<std::unique_ptr<CardIdentifier>> cards;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const win::SCARD_READERSTATEW& s = states[i];
        // Skips readers with no card, and ATRs that are empty or too long for the fixed-size
        // buffer.
        if (!(s.dwEventState & win::SCARD_STATE_PRESENT) || s.cbAtr == 0 || s.cbAtr > kAtrSize)
            continue;
        std::vector<unsigned char> atr(s.rgbAtr, s.rgbAtr + s.cbAtr);
        atr.resize(kAtrSize, 0);
        std::wstring cardName;
        std::vector<std::wstring> providers = GetCardByATR(&atr, cardName);
        // An unknown card type yields no identifier. A known type with no registered provider
        // yields none either, since the loop below then runs zero times.
        if (cardName.empty())
            continue;
        for (const std::wstring& provider : providers)
            cards.push_back(std::make_unique<CardIdentifierWin>(readers[i], cardName, provider, atr));
    }
    return cards;
}

std::vector<std::wstring> Card::GetCardByATR(const std::vector<unsigned char>* atr, std::wstring& cardName)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::Card::GetCardByATR");
    // Cleared first so that every early return leaves the caller an empty name.
    cardName.clear();
    if (!atr) {
        Log::Warning() << "Card::GetCardByATR(): atr must be set!";
        return {};
    }
    // A short ATR buffer would be read past its end.
    std::vector<unsigned char> padded(*atr);
    padded.resize(std::max(padded.size(), kAtrSize), 0);

    auto failed = [](win::DWORD status) {
        // Logs the PC/SC status together with the thread's last error; the caller then returns an
        // empty list.
        const win::DWORD lastError = win::GetLastError();
        Log::Warning() << FormatSCardError(L"SCardListCards()", status) << L"Last error: "
                       << GetLastErrorAsWString(lastError) << L" (" << lastError << L")";
    };
    win::DWORD length = 0;
    // Uses two calls as in GetListReaders: the first asks only for the length, the second fills
    // the buffer.
    auto status = static_cast<win::DWORD>(win::SCardListCardsW(m_context, padded.data(), nullptr, 0, nullptr, &length));
    if (status != 0) {
        failed(status);
        return {};
    }
    std::vector<wchar_t> buffer(length, L'\0');
    status =
        static_cast<win::DWORD>(win::SCardListCardsW(m_context, padded.data(), nullptr, 0, buffer.data(), &length));
    if (status != 0) {
        failed(status);
        return {};
    }
    buffer.resize(length);
    std::vector<std::wstring> names = SplitMultiString(buffer);
    // When several card names match the ATR, only the first is used.
    cardName = names.empty() ? std::wstring() : names.front();
    if (cardName.empty()) {
        Log::Warning() << "Card::GetCardByATR(): cardName for ATR: '"
                       << BytesToHex(atr->data(), atr->size(), 0, nullptr) << "' is empty!";
        return {};
    }
    Log::Debug() << "GetListCards(): card '" << cardName << "'";

    std::vector<std::wstring> providers;
    // The CSP value is read before the KSP value, so a card type with both gets its CSP identifier
    // first.
    for (const wchar_t* value : {L"Crypto Provider", L"Smart Card Key Storage Provider"}) {
        std::wstring provider = GetCardProviderFromReg(cardName, value);
        if (!provider.empty())
            providers.push_back(provider);
    }
    return providers;
}

std::wstring Card::GetCardProviderFromReg(const std::wstring& cardName, const std::wstring& valueName)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::Card::GetCardProviderFromReg");
    win::HKEY key = nullptr;
    // Opens HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<cardName> for reading; a
    // missing key means no provider.
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (kSmartCardsKey + cardName).c_str(), 0, win::KEY_QUERY_VALUE,
                           &key) != win::ERROR_SUCCESS)
        return {};
    KeyCloser closer(key);
    win::DWORD type = 0, size = 0;
    if (win::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) != win::ERROR_SUCCESS)
        return {};
    // size is in bytes. One extra wide character gives a terminator when the stored value lacks
    // one. Example: size 10 gives 5 + 1 = 6 characters.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    auto status = static_cast<win::DWORD>(win::RegQueryValueExW(key, valueName.c_str(), nullptr, &type,
                                                                reinterpret_cast<win::BYTE*>(buffer.data()), &size));
    // At this point the value exists but cannot be read, which raises 206 instead of returning
    // empty; closer still closes the key.
    if (status != win::ERROR_SUCCESS)
        RaiseDuzERA2Exception(kPcscError, L"GetCSPNameFromReg(): " + FormatSCardError(L"RegQueryValueEx()", status),
                              win::GetLastError());
    // Building from the pointer stops at the first NUL, which drops the terminator and the
    // padding.
    return std::wstring(buffer.data());
}

}  // namespace DuzERA2Lib
