// PIN services of a store-library reader (initialise, change, unblock through
// the store core's reader-card pair; PIN-pad questions; PIN age), its reader
// information, and the card authenticator that logs a pair in.
#pragma once

#include <cstdint>
#include <string>

#include "certmgrc/Extensions/Interfaces.h"
#include "certmgrc/Extensions/SorvatBase.h"
#include "storecore/src/PinCache.h"

namespace JexCertMgrc {
namespace Extensions {

// A PIN as the core takes it: UTF-8 bytes in a buffer wiped when released.
// An empty text is no PIN at all (null with length 0): typed on the PIN pad.
Sorvat::Core::SecretBytes PinToUtf8(const std::wstring& pin);
// Overwrites the text's characters before it is cleared.
void WipeText(std::wstring& text);

namespace Starcos {

class PINUtils : public Extensions::PINUtils {
public:
    // Refuses a reader without the store's base extension.
    explicit PINUtils(Reader* reader);

    void InitPIN(int authType, const std::wstring& pin) override;
    void ChangePIN(int authType, const std::wstring& oldPin, const std::wstring& newPin) override;
    void UnblockPIN(int authType, const std::wstring& puk, const std::wstring& newPin) override;
    bool IsSupported(int mode, int operation, bool fallback) override;
    bool IsPINChangeDue(int authType) override;
    bool IsCardKindSupported() override;

    // The clock of the PIN-age rule, in 100-ns units since 1970 (tests set their own; null: the system's).
    using Clock = std::int64_t (*)();
    static void SetClockForTest(Clock clock);

protected:
    ReaderCardPairLock TakePair();
};

// A reader of the Ingenico kind (6 or 7): every PIN is typed on its PIN pad.
class IngenicoReader : public PINUtils {
public:
    explicit IngenicoReader(Reader* reader);

    void InitPIN(int authType, const std::wstring& pin) override;
    void ChangePIN(int authType, const std::wstring& oldPin, const std::wstring& newPin) override;
    void UnblockPIN(int authType, const std::wstring& puk, const std::wstring& newPin) override;
    bool IsSupported(int mode, int operation, bool fallback) override;
    bool IsCardKindSupported() override;

private:
    PINUtils& Plain();
};

class ReaderInfo : public Extensions::ReaderInfo {
public:
    explicit ReaderInfo(Reader* reader);
    bool ReaderVerifiesPIN() const override { return m_readerVerifiesPIN; }

private:
    bool m_readerVerifiesPIN = false;
};

class SorvatAuthenticator : public Extension<Card> {
public:
    explicit SorvatAuthenticator(Card* card);

    // Leaves `out` holding `pair` opened and logged in (kind: the dialog step,
    // flags: the code, as the PIN dialogs take them).
    void Authenticate(ReaderCardPairLock& out, ReaderCardPairLock& pair, int authType, int kind, int flags);
};

}  // namespace Starcos
}  // namespace Extensions
}  // namespace JexCertMgrc
