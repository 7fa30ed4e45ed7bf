// The base extension of a reader of the store library: it hands out the
// store core's reader-card pair of the reader's slot, locked, and the
// operations that open, log in and close such a pair.
#pragma once

#include <cstddef>
#include <utility>

#include "certmgrc/Extensions/Factory.h"
#include "certmgrc/Pkcs11.h"
#include "storecore/src/ReaderCardPair.h"

namespace JexCertMgrc {

class Reader;

namespace Extensions {

// Holds one locked reader-card pair; unlocks it when it goes.
class ReaderCardPairLock {
public:
    ReaderCardPairLock() = default;
    explicit ReaderCardPairLock(Sorvat::Core::ReaderCardPair* pair) : m_pair(pair) { }
    ReaderCardPairLock(ReaderCardPairLock&& other) noexcept : m_pair(std::exchange(other.m_pair, nullptr)) { }
    ReaderCardPairLock& operator=(ReaderCardPairLock&& other) noexcept
    {
        if (this != &other) {
            Unlock();
            m_pair = std::exchange(other.m_pair, nullptr);
        }
        return *this;
    }
    ReaderCardPairLock(const ReaderCardPairLock&) = delete;
    ReaderCardPairLock& operator=(const ReaderCardPairLock&) = delete;
    ~ReaderCardPairLock() { Unlock(); }

    Sorvat::Core::ReaderCardPair* Get() const { return m_pair; }
    Sorvat::Core::ReaderCardPair* operator->() const { return m_pair; }
    explicit operator bool() const { return m_pair != nullptr; }

    void Unlock()
    {
        if (m_pair != nullptr)
            std::exchange(m_pair, nullptr)->Unlock();
    }

private:
    Sorvat::Core::ReaderCardPair* m_pair = nullptr;
};

namespace Starcos {

class SorvatBase : public Extension<Reader> {
public:
    using GetReaderCardPairFn = CK_RV (*)(CK_SLOT_ID slot, Sorvat::Core::ReaderCardPair** pair);

    // Refuses a reader of another library (InvalidArgument) or a library
    // without C_GetReaderCardPair (FuncLoadFailed).
    explicit SorvatBase(Reader* reader);
    ~SorvatBase() override;

    ReaderCardPairLock GetReaderCardPair();

private:
    GetReaderCardPairFn m_fnGetReaderCardPair = nullptr;
};

}  // namespace Starcos

// Each takes over the lock it is given. Open and log-in failures close the
// pair (log-in) and unlock it before the exception leaves.
ReaderCardPairLock OpenPair(ReaderCardPairLock pair);
ReaderCardPairLock LoginPair(ReaderCardPairLock pair, int authType, const unsigned char* pin, std::size_t length);
ReaderCardPairLock OpenAndLogin(ReaderCardPairLock pair, int authType, const unsigned char* pin, std::size_t length);
void ClosePair(ReaderCardPairLock pair);
void LogoutAndClosePair(ReaderCardPairLock pair);

}  // namespace Extensions
}  // namespace JexCertMgrc
