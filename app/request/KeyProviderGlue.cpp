/*
 * Translates the request model's CryptoAPI values for the PKI library: key specs and
 * CryptGenKey-style flag words become library key flags, and binary data becomes 76-column Base64.
 * SelectProviderCard answers the card question on the ProviderManager singleton's provider. It
 * calls ChooseCard only when no card is current, then resets the card afterwards when it was
 * chosen silently. ChooseCard swallows only the user-cancel error; everything else it throws ends
 * in SelectProviderCard's catch-all as false.
 */
#include "app/request/KeyProviderGlue.h"

#include <cstdlib>
#include <memory>

#include "app/shell/TextUtils.h"
#include "common/src/jex_common.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/framework/DuzERA2Exception.h"

namespace {

constexpr const wchar_t* kStoreProductCsp = L"SorvatCSP";
constexpr const wchar_t* kSmartCardCsp = L"Microsoft Base Smart Card Crypto Provider";
// The library's number for a dialog the user cancelled.
constexpr int kUserCancelled = 224;

// Gives the provider a card when it has none: the user's choice, or the
// first card in the filtered readers.
void ChooseCard(DuzERA2Lib::IProvider& provider, const std::wstring& readerFilter, int* cancelled, bool useChooser)
{
    // With the chooser the library asks the user for a card. A cancel (224) leaves the provider
    // without a card and sets *cancelled; every other library error is rethrown.
    if (useChooser) {
        try {
            provider.SetCard(provider.GetCard(readerFilter));
        } catch (const DuzERA2Lib::DuzERA2Exception& e) {
            if (e.GetErrorNumber() != kUserCancelled)
                throw;
            if (cancelled)
                *cancelled = 1;
        }
        return;
    }
    DuzERA2Lib::CardList cards = provider.GetCards(readerFilter);
    // An empty list ends the question like any other failure.
    provider.SetCard(std::move(cards.at(0)));
}

}  // namespace

unsigned MapKeyTypeToLibFlags(int keySpec)
{
    switch (keySpec) {
    case 1:
        return 0x2;
    case 2:
        return 0x1;
    case 3:
        return 0x4;
    case 6:
        return 0x8;
    case 10:
        return 0x10;
    default:
        return 0;
    }
}

// Example: 0x08000003 gives keyFlags 0x20 | 0x80 = 0xA0 and keyLength 0x0800 = 2048. Other bits
// below 16 are ignored.
void SplitKeyGenFlags(unsigned flagWord, unsigned& keyFlags, unsigned& keyLength)
{
    keyFlags = 0;
    if (flagWord & 0x1)
        keyFlags |= 0x20;
    if (flagWord & 0x2)
        keyFlags |= 0x80;
    keyLength = flagWord >> 16;
}

bool SelectProviderCard(const std::wstring& cspName, const std::wstring& readerFilter, int* cancelled, bool useChooser)
{
    if (cspName == kStoreProductCsp)
        return true;
    // Any other CSP name, or a cancel already recorded by an earlier call, answers false before
    // any provider is touched.
    if (cspName != kSmartCardCsp || (cancelled && *cancelled))
        return false;
    try {
        DuzERA2Lib::IProvider* provider = DuzERA2Lib::ProviderManager::Instance().GetProvider(cspName);
        if (!provider)
            return false;
        // Recorded before ChooseCard, so the reset below only removes a card that this call
        // selected.
        const bool hadCard = provider->GetCurrentCard() != nullptr;
        if (!hadCard)
            ChooseCard(*provider, readerFilter, cancelled, useChooser);
        // Both a current card and a minidriver provider are needed; a card held by a provider
        // without a minidriver still answers false.
        const bool result = provider->GetCurrentCard() != nullptr && provider->IsMinidriverProvider();
        // A question asked without the chooser leaves no card behind.
        if (!hadCard && !useChooser)
            provider->ResetCard();
        return result;
    } catch (...) {
        return false;
    }
}

int Base64Encode76(const unsigned char* data, std::size_t length, std::wstring& out)
{
    // The limit keeps the int length passed to the encoder, and the returned length, in range. An
    // input of INT32_MAX/2 bytes encodes to about two thirds of INT32_MAX characters.
    if (!data || length == 0 || length > static_cast<std::size_t>(INT32_MAX / 2))
        return 0;
    // The encoder's buffer is owned here and released with std::free when text leaves scope, also
    // on the early returns below.
    std::unique_ptr<char, decltype(&std::free)> text(JEX_Base64Encode(data, static_cast<int>(length), 76, "\n"),
                                                     &std::free);
    if (!text)
        return 0;
    // The returned count is only the characters appended by this call, not the new length of out.
    const std::wstring wide = AnsiToWide(text.get());
    out += wide;
    return static_cast<int>(wide.size());
}

int Base64EncodeVector(const std::vector<unsigned char>& data, std::wstring& out)
{
    return Base64Encode76(data.data(), data.size(), out);
}
