#include "storecore/src/PinCache.h"

#include <openssl/crypto.h>

#include "storecore/src/Logger.h"

namespace Sorvat::Core {

void WipeMemory(void* data, std::size_t length)
{
    if (data && length)
        OPENSSL_cleanse(data, length);
}

PinCache::PinCache(std::chrono::milliseconds timeout) : m_timeout(timeout)
{
}

void PinCache::SelectSlot(int slot)
{
    m_active = slot == 0 ? 0 : 1;
}

void PinCache::Empty(Slot& slot)
{
    // Swapping with an empty vector hands the old buffer to the wiping allocator.
    SecretBytes().swap(slot.pin);
}

void PinCache::Set(const unsigned char* pin, std::size_t length)
{
    Slot& slot = m_slots[m_active];
    Empty(slot);
    if (pin && length)
        slot.pin.assign(pin, pin + length);
    slot.set = std::chrono::steady_clock::now();
}

bool PinCache::Get(SecretBytes& out)
{
    Slot& slot = m_slots[m_active];
    if (slot.pin.empty())
        return false;
    if (std::chrono::steady_clock::now() - slot.set >= m_timeout) {
        Empty(slot);
        return false;
    }
    out.assign(slot.pin.begin(), slot.pin.end());
    return true;
}

bool PinCache::HasPin()
{
    SecretBytes probe;
    return Get(probe);
}

void PinCache::Clear()
{
    Empty(m_slots[m_active]);
    CoreLogger().Info("PinCache::Clear()");
}

} // namespace Sorvat::Core
