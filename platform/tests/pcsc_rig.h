// Test rig with real readers: a private pcscd with Debian's vsmartcard-vpcd
// driver, and virtual cards of our own on loopback that answer a chosen ATR.
//
// pcscd 1.9 has its socket path built in, so it is started socket-activated
// (the listening socket handed over as fd 3, as systemd does), with the
// socket in a private temporary folder; the client library finds it through
// PCSCLITE_CSOCK_NAME, which pcsc-lite reads once per process.
// vpcd makes two readers per channel ("<name> 00 00" and "<name> 00 01") and
// connects to a card on 127.0.0.1 at the channel's port and the next one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pcsc_test {

// Points the process's PC/SC client at a socket in a private folder of its
// own (no pcscd there until a rig starts one). Call before the first PC/SC
// call of the process; later calls return the same path.
const std::filesystem::path& PrivateSocketPath();

class PcscRig {
public:
    static constexpr const char* kReaderBase = "Jex Test Reader";

    PcscRig();
    ~PcscRig();
    PcscRig(const PcscRig&) = delete;
    PcscRig& operator=(const PcscRig&) = delete;

    // True (with the reason) when this machine cannot run the rig: no pcscd,
    // no vpcd driver, or no right to pcscd's run folder. Tests skip then.
    static bool Unavailable(std::string& why);

    // Starts the two cards (one ATR each) and pcscd, and waits until both
    // readers report their card. False with the reason when the machine lacks
    // pcscd or the vpcd driver, or pcscd does not come up.
    bool Start(const std::vector<std::uint8_t>& atr0, const std::vector<std::uint8_t>& atr1, std::string& why);
    // pcscd without any reader.
    bool StartWithoutReaders(std::string& why);
    // Ends pcscd (and waits for it), then the cards. Safe to call twice.
    void Stop();

    static std::string ReaderName(int slot);
    static std::wstring ReaderNameW(int slot);

private:
    class Card;
    bool StartDaemon(bool withReaders, std::string& why);

    std::unique_ptr<Card> cards_[2];
    pid_t daemon_ = -1;
    std::filesystem::path folder_;
};

}  // namespace pcsc_test
