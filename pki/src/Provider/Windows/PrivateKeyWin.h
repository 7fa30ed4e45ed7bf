// What a key of a Windows key provider (CNG or CryptoAPI) keeps of its
// owning provider and of how it was found: the provider it belongs to, the
// key's algorithm and the reader of its card.
#pragma once

#include <string>

#include "pki/src/Key/IPrivateKey.h"

namespace DuzERA2Lib {

class IProviderWin;

class PrivateKeyWin : public IPrivateKey {
public:
    using IPrivateKey::IPrivateKey;

    // 101 "Setting provider to key failed, provider pointer is NULL." for null.
    void SetProvider(IProviderWin* provider);
    IProviderWin* GetOwningProvider() const { return m_owner; }
    void SetAlgorithm(int algorithm) { m_algorithm = algorithm; }
    void SetReaderName(const std::wstring& reader) { m_readerName = reader; }

protected:
    IProviderWin* m_owner = nullptr;  // not owned
};

}  // namespace DuzERA2Lib
