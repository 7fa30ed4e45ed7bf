// Test hooks of the CryptoAPI / CNG layer: fault injection, per-provider
// settings and a journal of calls with their flags. Production code never
// sets them; the defaults describe the installed providers.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace win::testhooks {

// "The next `count` calls of `function` (optionally only for `provider`)
// fail with `status`." Function names are the layer's ("CryptAcquireContextW",
// "CryptGenKey", "CryptImportKey", "CryptSetKeyParam", ...).
void InjectFault(const std::string& function, DWORD status, int count = 1, const std::wstring& provider = L"");
// Consumes one pending fault of the call; 0 when none (then without a lock).
DWORD TakeFault(std::string_view function, std::wstring_view provider);

struct ProviderSettings {
    std::wstring name;
    DWORD type = 0;
    bool cardBacked = false;  // containers live on the card in a reader
    bool maker = false;       // the maker's CSP with its own parameters
    DWORD version = 0x0200;   // PP_VERSION: byte 1 major, byte 0 minor
    bool oaepSha1Only = false;
    bool supportsCertStore = false;  // PP_USER_CERTSTORE / PP_ROOT_CERTSTORE
    bool duplicateKeyImplemented = true;
    bool keysNeedPin = false;  // card keys that answer NTE_SILENT_CONTEXT to silent use
    std::size_t capacity = 0;  // card providers: containers the card holds (0: unlimited)
    DWORD freeESignSlots = 0;
    std::wstring cardNumber;  // card providers: answer of the card-number parameters
    std::wstring cardName;
};

// The installed providers in system order: the three software CSPs, the
// smart-card CSP, "SorvatCSP" and a DSS/DH provider of type 13.
std::vector<ProviderSettings> Providers();
std::optional<ProviderSettings> FindProvider(const std::wstring& name);
// Replaces or adds the settings of one provider (tests).
void SetProvider(const ProviderSettings& settings);
void RemoveProvider(const std::wstring& name);
// The CNG key storage providers in system order: the software KSP, the
// smart-card KSP and the platform KSP, which fails to open.
struct StorageProviderSettings {
    std::wstring name;
    std::wstring comment;
    bool cardBacked = false;
    DWORD openStatus = 0;        // non-zero: NCryptOpenStorageProvider fails so
    DWORD version = 0x00010000;  // "Version": major high 16 bits, minor low
    bool keysNeedPin = false;    // card keys answer NTE_SILENT_CONTEXT to silent use
    std::size_t capacity = 0;    // card: keys the card holds (0: unlimited)
    std::wstring cardNumber;     // card: "SmartCardGuid" (empty: the reader name)
};
std::vector<StorageProviderSettings> StorageProviders();
std::optional<StorageProviderSettings> FindStorageProvider(const std::wstring& name);
void SetStorageProvider(const StorageProviderSettings& settings);
void RemoveStorageProvider(const std::wstring& name);

// Back to the defaults, no faults, empty journal, journal off.
void Reset();

// The journal records only while a test has switched it on: the layer's
// entry points run in the program too, where it would only grow. Off, a
// call costs one relaxed load and builds no text. At most kJournalCapacity
// entries are kept; the oldest go first.
constexpr std::size_t kJournalCapacity = 4096;
void SetJournalOn(bool on);

namespace detail {
extern std::atomic<bool> journalOn;
}
inline bool JournalOn() noexcept
{
    return detail::journalOn.load(std::memory_order_relaxed);
}

struct JournalEntry {
    std::string function;
    std::wstring provider;
    std::wstring container;
    DWORD flags = 0;
    DWORD param = 0;      // key spec, parameter id or ALG_ID where the call has one
    std::wstring detail;  // CNG: the property or blob type named by the call
};
void RecordEntry(std::string_view function, std::wstring_view provider, std::wstring_view container, DWORD flags,
                 DWORD param, std::wstring_view detail);
inline void Record(std::string_view function, std::wstring_view provider, std::wstring_view container, DWORD flags,
                   DWORD param = 0, std::wstring_view detail = {})
{
    if (JournalOn())
        RecordEntry(function, provider, container, flags, param, detail);
}
std::vector<JournalEntry> Journal();
void ClearJournal();

}  // namespace win::testhooks
