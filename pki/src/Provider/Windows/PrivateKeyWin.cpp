/*
 * Binds a key to its Windows provider; the provider's name and type code are copied into the key,
 * so those values are read once here rather than on each later use.
 */
#include "pki/src/Provider/Windows/PrivateKeyWin.h"

#include <cstdint>

#include "pki/src/Provider/Windows/IProviderWin.h"
#include "pki/src/framework/DuzERA2Exception.h"

namespace DuzERA2Lib {

void PrivateKeyWin::SetProvider(IProviderWin* provider)
{
    if (!provider)
        RaiseDuzERA2Exception(101, L"Setting provider to key failed, provider pointer is NULL.");
    m_owner = provider;
    m_provider = provider;
    m_providerName = provider->GetProviderName();
    // The type code is narrowed to 16 bits, so only its low 16 bits are kept in the key.
    m_providerTypeCode = static_cast<std::int16_t>(provider->GetProviderTypeCode());
}

}  // namespace DuzERA2Lib
