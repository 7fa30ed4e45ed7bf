// The card-change channel: a small segment shared by the user's processes
// holding one change counter per card, so that a process learns that another
// one has changed a card and drops what it cached of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "jexstd/JexException.h"

namespace Sorvat::Core {

// Values the core configuration fills; the defaults are the channel's own.
struct CardChangeSettings {
    // Per-user folder of the channel's two files; empty: DefaultCardChangeFolder().
    std::string folder;
    // Every lock on an inter-process mutex gives up after this long.
    std::chrono::milliseconds lockTimeout{15000};
    std::chrono::milliseconds heartbeatInterval{60000};
    // Pause of the stuck-creator check before it looks at the progress.
    std::chrono::milliseconds stuckCheckDelay{1000};
};

// $XDG_RUNTIME_DIR/jex-sorvat, else /tmp/jex-sorvat-<uid>.
std::string DefaultCardChangeFolder();

// Failures of the channel (the inter-process errors).
class CardChangeException : public jexstd::JexException {
public:
    explicit CardChangeException(const std::string& message);
    std::wstring GetDefaultMessage() const override;
    CardChangeException* Clone() const override;
    [[noreturn]] void Raise() const override;
    const std::string& What() const { return m_what; }

private:
    std::string m_what;
};

class CardChangeDetector {
public:
    virtual ~CardChangeDetector();
    // True when another detector of the card has changed it since this one
    // last looked, or when the channel had to be rebuilt.
    virtual bool HasChanged() = 0;
    virtual void Acknowledge() = 0;
    // Tells every process that the card changed; returns the new count.
    virtual std::uint32_t NotifyChange() = 0;
};

// "cardCtr" followed by each byte of the identifier, as a signed char widened
// to int, in lowercase hexadecimal of at least two digits.
std::string CardCounterName(const std::string& cardIdentifier);

// Throws CardChangeException when the channel is not available.
std::unique_ptr<CardChangeDetector> CreateCardChangeDetector(const std::string& cardIdentifier);

struct CardChangeCounter;

// The process's connection to the channel (one instance per process).
class CardChangeCommunicatorImpl {
public:
    // Taken by the next instance built; Init after Terminate picks up a change.
    static void Configure(const CardChangeSettings& settings);
    static CardChangeSettings Settings();

    static void Init();
    static void Terminate();
    static std::shared_ptr<CardChangeCommunicatorImpl> GetInstance();
    static void Reinitialize();

    // With recreate, the segment is removed first: the one `previous` used when
    // given, else whatever is there.
    explicit CardChangeCommunicatorImpl(bool recreate, const CardChangeCommunicatorImpl* previous = nullptr);
    ~CardChangeCommunicatorImpl();
    CardChangeCommunicatorImpl(const CardChangeCommunicatorImpl&) = delete;
    CardChangeCommunicatorImpl& operator=(const CardChangeCommunicatorImpl&) = delete;

    // The named card counter, created at 0 when missing, with one more user;
    // null on failure. Every counter taken is given back with
    // ReleaseChangeDetector.
    CardChangeCounter* GetChangeDetector(const std::string& counterName);
    // One user less; when the segment's free memory is below half, counters
    // without users are reclaimed.
    void ReleaseChangeDetector(CardChangeCounter& counter);
    bool IsValid() const;
    // Marks the segment invalid for every process.
    void Invalidate();
    void WriteHeartbeat();

    static std::uint32_t Count(const CardChangeCounter& counter);
    static std::uint32_t Increment(CardChangeCounter& counter);

private:
    struct State;
    std::unique_ptr<State> m;
};

}  // namespace Sorvat::Core
