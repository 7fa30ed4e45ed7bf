// The last PIN entered for a card, kept for a limited time and wiped from
// memory whenever it is cleared, replaced, expired or destroyed.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Sorvat::Core {

void WipeMemory(void* data, std::size_t length);

// Every buffer this allocator gives back is overwritten first, so vectors that
// grow or are replaced leave no PIN bytes behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        WipeMemory(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

class PinCache {
public:
    // "CacheTimeout" of the core configuration.
    explicit PinCache(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
    ~PinCache();
    PinCache(const PinCache&) = delete;
    PinCache& operator=(const PinCache&) = delete;

    // Which of the two slots is active.
    void SelectSlot(int slot);
    int ActiveSlot() const { return m_active; }

    // Replaces the active slot's PIN; the old one is wiped.
    void Set(const unsigned char* pin, std::size_t length);
    // The active slot's PIN while it is younger than the time-out; an expired
    // PIN is wiped and nothing is returned.
    bool Get(SecretBytes& out);
    bool HasPin();
    // Empties the active slot.
    void Clear();
    // True when neither slot holds PIN bytes in memory any more.
    bool IsWiped();

private:
    struct Slot {
        SecretBytes pin;
        std::chrono::steady_clock::time_point set;
    };
    static void Empty(Slot& slot);
    bool Expired(const Slot& slot, std::chrono::steady_clock::time_point now) const;
    // Wipes each PIN once it is older than the time-out, even if never asked for again.
    void ExpiryLoop();

    std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_expiry;
    std::array<Slot, 2> m_slots;
    int m_active = 0;
};

}  // namespace Sorvat::Core
