/*
 * Keeps the test hook state in one State, created on first use and guarded by its mutex: a queue
 * of injected faults, replaceable provider and storage-provider lists, and a bounded call journal.
 * InjectFault queues a status for a function name, optionally for one provider. TakeFault then
 * returns it to matching calls, up to count times, in queue order. g_pendingFaults mirrors the
 * queue size so TakeFault can skip the lock when nothing is queued. Reset restores every default
 * and turns the journal off.
 */
#include "platform/win_testhooks.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/win_string.h"

namespace win::testhooks {

// The journal switch uses relaxed stores; the journal itself changes only under the mutex.
std::atomic<bool> detail::journalOn{false};

namespace {

// One queued fault. An empty provider matches any provider, and count is how many more calls
// receive status.
struct Fault {
    std::string function;
    std::wstring provider;
    DWORD status;
    int count;
};

// Default provider list in this order. SetProvider replaces a match in place, so the order is
// kept.
std::vector<ProviderSettings> DefaultProviders()
{
    std::vector<ProviderSettings> list;
    auto add = [&list](std::wstring name, DWORD type) -> ProviderSettings& {
        ProviderSettings s;
        s.name = std::move(name);
        s.type = type;
        list.push_back(s);
        return list.back();
    };
    add(L"Microsoft Base Smart Card Crypto Provider", 1).cardBacked = true;
    add(L"Microsoft Enhanced Cryptographic Provider v1.0", 1).oaepSha1Only = true;
    add(L"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13);
    add(L"Microsoft Enhanced RSA and AES Cryptographic Provider", 24);
    add(L"Microsoft Strong Cryptographic Provider", 1).oaepSha1Only = true;
    ProviderSettings& maker = add(L"SorvatCSP", 1);
    maker.cardBacked = true;
    maker.maker = true;
    maker.version = 0x0240;  // 2.64
    maker.supportsCertStore = true;
    maker.freeESignSlots = 2;
    return list;
}

std::vector<StorageProviderSettings> DefaultStorageProviders()
{
    // Three default storage providers; the third opens with the status in its own comment.
    std::vector<StorageProviderSettings> list(3);
    list[0].name = L"Microsoft Software Key Storage Provider";
    list[0].comment = L"Software keys of the current user";
    list[1].name = L"Microsoft Smart Card Key Storage Provider";
    list[1].comment = L"Keys on the card in a reader";
    list[1].cardBacked = true;
    list[2].name = L"Microsoft Platform Crypto Provider";
    list[2].comment = L"Keys in the platform's TPM";
    list[2].openStatus = 0x80090030u;  // NTE_DEVICE_NOT_READY: no TPM here
    return list;
}

struct State {
    std::mutex mutex;
    std::deque<Fault> faults;
    std::vector<ProviderSettings> providers = DefaultProviders();
    std::vector<StorageProviderSettings> storageProviders = DefaultStorageProviders();
    std::deque<JournalEntry> journal;
};

// Faults waiting: every layer call asks, so the answer "none" needs no lock.
std::atomic<std::size_t> g_pendingFaults{0};

State& S()
{
    // A function-local static, initialized once in a thread-safe way on the first call.
    static State state;
    return state;
}

}  // namespace

void InjectFault(const std::string& function, DWORD status, int count, const std::wstring& provider)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().faults.push_back({function, provider, status, count});
    g_pendingFaults.store(S().faults.size(), std::memory_order_release);
}

// Returns the status of the first queued fault for this function whose provider is empty or equal
// ignoring case, else 0. Each hit decrements count and removes the fault at 0, so count 2 answers
// two calls. A count of 0 or less still answers once.
DWORD TakeFault(std::string_view function, std::wstring_view provider)
{
    if (g_pendingFaults.load(std::memory_order_acquire) == 0)
        return 0;
    std::lock_guard<std::mutex> lock(S().mutex);
    auto& faults = S().faults;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->function != function)
            continue;
        if (!it->provider.empty() && !EqualsNoCase(it->provider, provider))
            continue;
        DWORD status = it->status;
        if (--it->count <= 0) {
            faults.erase(it);
            g_pendingFaults.store(faults.size(), std::memory_order_release);
        }
        return status;
    }
    return 0;
}

std::vector<ProviderSettings> Providers()
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().providers;
}

std::optional<ProviderSettings> FindProvider(const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    for (const auto& p : S().providers)
        if (EqualsNoCase(p.name, name))
            return p;
    return std::nullopt;
}

// Replaces the first entry with the same name ignoring case, otherwise appends.
void SetProvider(const ProviderSettings& settings)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    for (auto& p : S().providers) {
        if (EqualsNoCase(p.name, settings.name)) {
            p = settings;
            return;
        }
    }
    S().providers.push_back(settings);
}

void RemoveProvider(const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    auto& v = S().providers;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const ProviderSettings& p) { return EqualsNoCase(p.name, name); }),
            v.end());
}

std::vector<StorageProviderSettings> StorageProviders()
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().storageProviders;
}

std::optional<StorageProviderSettings> FindStorageProvider(const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    for (const auto& p : S().storageProviders)
        if (EqualsNoCase(p.name, name))
            return p;
    return std::nullopt;
}

void SetStorageProvider(const StorageProviderSettings& settings)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    for (auto& p : S().storageProviders) {
        if (EqualsNoCase(p.name, settings.name)) {
            p = settings;
            return;
        }
    }
    S().storageProviders.push_back(settings);
}

void RemoveStorageProvider(const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    auto& v = S().storageProviders;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const StorageProviderSettings& p) { return EqualsNoCase(p.name, name); }),
            v.end());
}

void Reset()
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().faults.clear();
    g_pendingFaults.store(0, std::memory_order_release);
    S().providers = DefaultProviders();
    S().storageProviders = DefaultStorageProviders();
    S().journal.clear();
    detail::journalOn.store(false, std::memory_order_relaxed);
}

void SetJournalOn(bool on)
{
    detail::journalOn.store(on, std::memory_order_relaxed);
}

// The entry is built before locking. At kJournalCapacity the oldest entry is dropped, so the
// journal keeps the most recent calls.
void RecordEntry(std::string_view function, std::wstring_view provider, std::wstring_view container, DWORD flags,
                 DWORD param, std::wstring_view detail)
{
    JournalEntry entry{std::string(function), std::wstring(provider), std::wstring(container), flags, param,
                       std::wstring(detail)};
    std::lock_guard<std::mutex> lock(S().mutex);
    auto& journal = S().journal;
    if (journal.size() >= kJournalCapacity)
        journal.pop_front();
    journal.push_back(std::move(entry));
}

std::vector<JournalEntry> Journal()
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // Returns a copy in recording order, so callers can read it without the lock.
    return {S().journal.begin(), S().journal.end()};
}

void ClearJournal()
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().journal.clear();
}

}  // namespace win::testhooks
