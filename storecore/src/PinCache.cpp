/*
 * Keeps one PIN per slot under a single mutex. A background thread, started by the first Set,
 * wipes each PIN once its age reaches the time-out. Set, Get and Clear act only on the active
 * slot. Empty swaps in a fresh vector, so the freed bytes are overwritten by the wiping allocator.
 */
#include "storecore/src/PinCache.h"

#include <openssl/crypto.h>

#include <algorithm>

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

PinCache::~PinCache()
{
    {
        std::lock_guard lock(m_mutex);
        // The flag is set under the lock so the expiry thread sees it when it wakes; the join then
        // waits for the thread to leave before the members it uses are destroyed.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_expiry.joinable())
        m_expiry.join();
}

void PinCache::SelectSlot(int slot)
{
    std::lock_guard lock(m_mutex);
    // Any nonzero number selects slot 1.
    m_active = slot == 0 ? 0 : 1;
}

bool PinCache::Expired(const Slot& slot, std::chrono::steady_clock::time_point now) const
{
    // A PIN exactly as old as the time-out counts as expired.
    return now - slot.set >= m_timeout;
}

void PinCache::ExpiryLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        const auto now = std::chrono::steady_clock::now();
        bool pending = false;
        // Sleeps until the earliest remaining deadline, or with no limit when no slot holds a PIN;
        // Set wakes the loop so a new deadline is taken into account.
        auto next = now + m_timeout;
        for (Slot& slot : m_slots) {
            if (slot.pin.empty())
                continue;
            if (Expired(slot, now)) {
                Empty(slot);
            } else {
                pending = true;
                next = std::min(next, slot.set + m_timeout);
            }
        }
        if (pending)
            m_wake.wait_until(lock, next);
        else
            m_wake.wait(lock);
    }
}

bool PinCache::IsWiped()
{
    std::lock_guard lock(m_mutex);
    return m_slots[0].pin.empty() && m_slots[1].pin.empty();
}

void PinCache::Empty(Slot& slot)
{
    // Swapping with an empty vector hands the old buffer to the wiping allocator.
    SecretBytes().swap(slot.pin);
}

void PinCache::Set(const unsigned char* pin, std::size_t length)
{
    std::unique_lock lock(m_mutex);
    if (!m_expiry.joinable())
        m_expiry = std::thread(&PinCache::ExpiryLoop, this);
    Slot& slot = m_slots[m_active];
    Empty(slot);
    if (pin && length)
        slot.pin.assign(pin, pin + length);
    slot.set = std::chrono::steady_clock::now();
    lock.unlock();
    m_wake.notify_all();
}

bool PinCache::Get(SecretBytes& out)
{
    std::lock_guard lock(m_mutex);
    Slot& slot = m_slots[m_active];
    if (slot.pin.empty())
        return false;
    if (Expired(slot, std::chrono::steady_clock::now())) {
        Empty(slot);
        return false;
    }
    out.assign(slot.pin.begin(), slot.pin.end());
    return true;
}

bool PinCache::HasPin()
{
    SecretBytes probe;
    // Goes through Get, so an expired PIN is wiped here too.
    return Get(probe);
}

void PinCache::Clear()
{
    {
        std::lock_guard lock(m_mutex);
        Empty(m_slots[m_active]);
    }
    CoreLogger().Info("PinCache::Clear()");
}

}  // namespace Sorvat::Core
