/*
 * Implements the store library's reader and card extensions on top of the store core's reader-card
 * pair. Each PIN operation takes the reader's locked pair from SorvatBase, opens it, hands the
 * core the PIN as UTF-8 bytes and turns the core's result into an exception, while ClosingPair
 * closes and unlocks the pair on every way out. IngenicoReader passes every operation to the plain
 * PINUtils of the same reader with empty texts. SorvatAuthenticator chooses between a
 * reader-verified marker, the PIN pad and the application's PIN dialog before logging the pair in.
 */
#include "certmgrc/Extensions/PINUtils.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Extensions/SorvatModule.h"
#include "certmgrc/Module.h"
#include "storecore/src/CardRecordAccess.h"

namespace JexCertMgrc {
namespace Extensions {

// Encodes each code point in one to four bytes by its range; for example U+00E9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Surrogate halves (0xD800 to 0xDFFF) and
// values above 0x10FFFF throw CKR_PIN_INVALID, and the reserve covers the four-byte worst case.
Sorvat::Core::SecretBytes PinToUtf8(const std::wstring& pin)
{
    Sorvat::Core::SecretBytes out;
    out.reserve(pin.size() * 4);
    for (wchar_t wc : pin) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<unsigned char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
            out.push_back(static_cast<unsigned char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c >= 0x10000 && c <= 0x10FFFF) {
            out.push_back(static_cast<unsigned char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            throw Exceptions::InvalidArgument(CKR_PIN_INVALID, L"PIN/PUK", L"PIN is not valid text");
        }
    }
    return out;
}

void WipeText(std::wstring& text)
{
    // Overwrites the characters first, because clear() only resets the length and leaves the old
    // characters in the buffer.
    Sorvat::Core::WipeMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

namespace Starcos {

namespace {

const unsigned char* PinData(const Sorvat::Core::SecretBytes& pin)
{
    return pin.empty() ? nullptr : pin.data();
}

std::int64_t SystemClock()
{
    using namespace std::chrono;
    // Dividing nanoseconds by 100 gives the 100-ns units that the Clock type uses, counted from
    // the system clock's epoch.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// Atomic, so a test can swap the clock while another thread reads it in IsPINChangeDue.
std::atomic<PINUtils::Clock> g_clock{nullptr};

SorvatBase* BaseOf(Reader* reader)
{
    return GetOrCreate<SorvatBase>(reader);
}

// Closes the pair and releases the lock on every way out.
struct ClosingPair {
    ReaderCardPairLock lock;
    // ClosePair takes the lock over and unlocks it after closing; a lock that was already moved
    // away is skipped.
    ~ClosingPair()
    {
        if (lock)
            ClosePair(std::move(lock));
    }
};

}  // namespace

void PINUtils::SetClockForTest(Clock clock)
{
    g_clock = clock;
}

// The check is made once here, and TakePair repeats it on every call because it looks up the base
// extension anew each time.
PINUtils::PINUtils(Reader* reader) : Extensions::PINUtils(reader)
{
    if (BaseOf(reader) == nullptr)
        throw Exceptions::InvalidArgument(0, L"reader", L"Reader is not managed using SorvatCore");
}

ReaderCardPairLock PINUtils::TakePair()
{
    SorvatBase* base = BaseOf(m_target);
    if (base == nullptr)
        throw Exceptions::InvalidArgument(0, L"reader", L"Reader is not managed using SorvatCore");
    return base->GetReaderCardPair();
}

void PINUtils::InitPIN(int authType, const std::wstring& pin)
{
    // If Open fails, OpenPair throws and the lock unlocks without a close; once the pair is open,
    // ClosingPair closes it even when PinToUtf8 throws for bad text.
    ClosingPair pair{OpenPair(TakePair())};
    const Sorvat::Core::SecretBytes code = PinToUtf8(pin);
    const std::uint32_t result =
        pair.lock->InitAuthCode(static_cast<std::uint32_t>(authType), PinData(code), code.size());
    Exceptions::ThrowForCoreResult(static_cast<int>(result), L"ReaderCardPair::InitAuthCode", 1);
}

void PINUtils::ChangePIN(int authType, const std::wstring& oldPin, const std::wstring& newPin)
{
    ClosingPair pair{OpenPair(TakePair())};
    const Sorvat::Core::SecretBytes oldCode = PinToUtf8(oldPin);
    const Sorvat::Core::SecretBytes newCode = PinToUtf8(newPin);
    const std::uint32_t result = pair.lock->ChangeAuthCode(static_cast<std::uint32_t>(authType), PinData(oldCode),
                                                           oldCode.size(), PinData(newCode), newCode.size());
    Exceptions::ThrowForCoreResult(static_cast<int>(result), L"ReaderCardPair::ChangeAuthCode", authType);
}

void PINUtils::UnblockPIN(int authType, const std::wstring& puk, const std::wstring& newPin)
{
    ClosingPair pair{OpenPair(TakePair())};
    const Sorvat::Core::SecretBytes unblockCode = PinToUtf8(puk);
    const Sorvat::Core::SecretBytes newCode = PinToUtf8(newPin);
    const std::uint32_t result =
        pair.lock->UnblockAuthCode(static_cast<std::uint32_t>(authType), PinData(unblockCode), unblockCode.size(),
                                   PinData(newCode), newCode.size(), 1);
    Exceptions::ThrowForCoreResult(static_cast<int>(result), L"ReaderCardPair::UnblockAuthCode", 2);
}

// Only mode 0 can succeed here, and then the caller's fallback decides; the operation argument is
// ignored.
bool PINUtils::IsSupported(int mode, int, bool fallback)
{
    return mode == 0 && fallback;
}

bool PINUtils::IsPINChangeDue(int authType)
{
    if (authType != 1)
        return false;
    ReaderCardPairLock pair = TakePair();
    const auto info = pair->GetCardInfo(0);
    // No card, no card information: nothing is due.
    if (!info || !info->pinPadIndicator || (info->pins[0].flags & 2) == 0)
        return false;
    // One day in 100-ns units: 86,400 s × 10,000,000.
    constexpr std::int64_t kDay = 864000000000LL;
    const Clock clock = g_clock.load();
    const std::int64_t now = clock ? clock() : SystemClock();
    const std::int64_t validity = Sorvat::Core::ValidityToUnix100ns(info->validity.c_str());
    // Due when the time since the card's validity date exceeds dayCount days. With dayCount 90 and
    // a validity 91 days back, 91 days of units exceed 90 days of units, so the result is true. A
    // dayCount of 0 makes any positive age due.
    return now - validity > static_cast<std::int64_t>(info->pins[0].dayCount) * kDay;
}

bool PINUtils::IsCardKindSupported()
{
    ReaderCardPairLock pair = TakePair();
    return pair->GetCardKind() != 4;
}

IngenicoReader::IngenicoReader(Reader* reader) : PINUtils(reader)
{
    ReaderCardPairLock pair = TakePair();
    const std::uint32_t kind = pair->GetReaderKind();
    if (kind != 6 && kind != 7)
        throw Exceptions::InvalidArgument(0, L"reader", L"Reader is not Ingenico");
}

PINUtils& IngenicoReader::Plain()
{
    // The plain extension of the same reader, made or reused by GetOrCreate; its constructor
    // checks for the store's base extension.
    PINUtils* plain = GetOrCreate<PINUtils>(m_target);
    if (plain == nullptr)
        throw Exceptions::InvalidArgument(0, L"reader", L"Reader is not managed using SorvatCore");
    return *plain;
}

void IngenicoReader::InitPIN(int authType, const std::wstring&)
{
    // The typed PIN is dropped: an empty text reaches the core as null with length 0, so the PIN
    // is entered on the reader's pad.
    Plain().InitPIN(authType, std::wstring());
}

void IngenicoReader::ChangePIN(int authType, const std::wstring&, const std::wstring&)
{
    Plain().ChangePIN(authType, std::wstring(), std::wstring());
}

void IngenicoReader::UnblockPIN(int authType, const std::wstring&, const std::wstring&)
{
    Plain().UnblockPIN(authType, std::wstring(), std::wstring());
}

bool IngenicoReader::IsSupported(int mode, int operation, bool fallback)
{
    // Mode 0 needs no pad support and leaves the answer to fallback; any other mode asks the pair
    // whether the pad supports this operation.
    if (mode == 0)
        return fallback;
    ReaderCardPairLock pair = TakePair();
    return pair->SupportsPinPadOperation(static_cast<std::uint32_t>(operation), static_cast<std::uint32_t>(mode));
}

bool IngenicoReader::IsCardKindSupported()
{
    return Plain().IsCardKindSupported();
}

ReaderInfo::ReaderInfo(Reader* reader) : Extensions::ReaderInfo(reader)
{
    SorvatBase* base = BaseOf(reader);
    if (base == nullptr)
        throw Exceptions::InvalidArgument(0, L"reader", L"Reader is not managed using SorvatCore");
    ReaderCardPairLock pair = base->GetReaderCardPair();
    // Read once at construction; later ReaderVerifiesPIN calls return the cached value without
    // touching the pair.
    m_readerVerifiesPIN = pair->ReaderVerifiesPIN();
}

SorvatAuthenticator::SorvatAuthenticator(Card* card) : Extension<Card>(card)
{
    // Refused without a reader, or when that reader has no store base extension, so Authenticate
    // can call BaseOf without a null check.
    if (card->GetReader() == nullptr || BaseOf(card->GetReader()) == nullptr)
        throw Exceptions::InvalidArgument(0, L"card", L"Card not managed by Sorvat libraries");
}

void SorvatAuthenticator::Authenticate(ReaderCardPairLock& out, ReaderCardPairLock& pair, int authType, int kind,
                                       int flags)
{
    Reader* reader = m_target->GetReader();
    {
        ReaderCardPairLock own = BaseOf(reader)->GetReaderCardPair();
        if (own.Get() != pair.Get())
            throw Exceptions::InvalidArgument(0, L"pair", L"Pair is not from the same card as this authenticator");
    }
    if (flags == 1 && pair->ReaderVerifiesPIN()) {
        // The reader checks the PIN itself; the card takes this marker in its place.
        static const unsigned char kReaderVerifies[] = {'n', 'o', 'n', 'e'};
        out = OpenAndLogin(std::move(pair), authType, kReaderVerifies, sizeof(kReaderVerifies));
        return;
    }
    const Sorvat::Core::ReaderInfo* info = pair->GetReaderInfo();
    // For PIN-pad readers, when the module's store extension handles the notice, the library shows
    // it and nothing is shown here. Otherwise the card's PINPadDialog is shown around the login
    // and hidden on both success and failure.
    if (info != nullptr && info->pinPadPresent) {
        Extensions::Starcos::SorvatModule* store = reader->GetModule()->GetSorvatModule();
        PINPadDialog* shown = nullptr;
        if (store == nullptr || !store->HandlesPINPadDialog()) {
            shown = m_target->GetPINPadDialog();
            if (shown == nullptr)
                throw Exceptions::InvalidOperation(L"Card has no PINPadDialog");
            shown->Show(kind, flags);
        }
        try {
            // Null with length 0, so the PIN is typed on the pad.
            out = OpenAndLogin(std::move(pair), authType, nullptr, 0);
        } catch (...) {
            if (shown)
                shown->Hide();
            throw;
        }
        if (shown)
            shown->Hide();
        return;
    }
    PINDialog* dialog = m_target->GetPINDialog();
    if (dialog == nullptr)
        throw Exceptions::InvalidOperation(L"Card has no PINDialog");
    if (!dialog->Ask(kind, flags))
        throw Exceptions::UserCancelled();
    std::wstring text = dialog->GetPIN();
    Sorvat::Core::SecretBytes pin;
    // The text is wiped whether or not the conversion throws; the converted bytes are wiped when
    // pin is released.
    try {
        pin = PinToUtf8(text);
    } catch (...) {
        WipeText(text);
        throw;
    }
    WipeText(text);
    out = OpenAndLogin(std::move(pair), authType, PinData(pin), pin.size());
}

}  // namespace Starcos
}  // namespace Extensions
}  // namespace JexCertMgrc
