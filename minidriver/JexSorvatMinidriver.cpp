// The store card's minidriver: the card functions of CARD_DATA over the
// card transport of the layer that loaded the module.
#include <cstring>

#include "platform/win_cardmod.h"

using namespace win;

namespace {

// Handed over by the loading layer before any card context is asked for.
const JexCardTransport* g_transport = nullptr;

// The card handle from the transport's open lives in pvVendorSpecific; a null CARD_DATA gives
// null.
void* CardOf(PCARD_DATA cardData)
{
    return cardData ? cardData->pvVendorSpecific : nullptr;
}

DWORD CardAuthenticateEx(PCARD_DATA cardData, PIN_ID pinId, DWORD flags, PBYTE pinData, DWORD cbPinData,
                         PBYTE* /*sessionPin*/, PDWORD cbSessionPin, PDWORD attemptsRemaining)
{
    // Every card function first needs a card handle and a bound transport; either missing is
    // SCARD_E_INVALID_HANDLE.
    void* card = CardOf(cardData);
    if (!card || !g_transport)
        return SCARD_E_INVALID_HANDLE;
    // Only the two session-PIN flags are accepted; any other bit is refused before the transport
    // is reached.
    if (flags & ~(CARD_AUTHENTICATE_GENERATE_SESSION_PIN | CARD_AUTHENTICATE_SESSION_PIN))
        return SCARD_E_INVALID_PARAMETER;
    // The session stays with the card context: no session PIN goes out.
    if (cbSessionPin)
        *cbSessionPin = 0;
    // The transport decides the result and fills attemptsRemaining.
    return g_transport->authenticate(card, pinId, flags, pinData, cbPinData, attemptsRemaining);
}

DWORD CardDeauthenticateEx(PCARD_DATA cardData, PIN_SET pinSet, DWORD flags)
{
    void* card = CardOf(cardData);
    if (!card || !g_transport)
        return SCARD_E_INVALID_HANDLE;
    return g_transport->deauthenticate(card, pinSet, flags);
}

DWORD CardGetProperty(PCARD_DATA cardData, LPCWSTR property, PBYTE data, DWORD cbData, PDWORD dataLen, DWORD flags)
{
    void* card = CardOf(cardData);
    if (!card || !g_transport)
        return SCARD_E_INVALID_HANDLE;
    // dataLen is required because the size comes back through it; data itself is passed on
    // unchecked.
    if (!property || !dataLen)
        return SCARD_E_INVALID_PARAMETER;
    return g_transport->getProperty(card, property, data, cbData, dataLen, flags);
}

DWORD CardSetProperty(PCARD_DATA cardData, LPCWSTR property, PBYTE data, DWORD cbData, DWORD flags)
{
    void* card = CardOf(cardData);
    if (!card || !g_transport)
        return SCARD_E_INVALID_HANDLE;
    // A zero-length value may come with a null buffer; any nonzero size needs one.
    if (!property || (cbData && !data))
        return SCARD_E_INVALID_PARAMETER;
    return g_transport->setProperty(card, property, data, cbData, flags);
}

DWORD CardGetContainerProperty(PCARD_DATA cardData, BYTE index, LPCWSTR property, PBYTE data, DWORD cbData,
                               PDWORD dataLen, DWORD flags)
{
    void* card = CardOf(cardData);
    if (!card || !g_transport)
        return SCARD_E_INVALID_HANDLE;
    if (!property || !dataLen)
        return SCARD_E_INVALID_PARAMETER;
    return g_transport->getContainerProperty(card, index, property, data, cbData, dataLen, flags);
}

DWORD CardSetContainerProperty(PCARD_DATA cardData, BYTE index, LPCWSTR property, PBYTE data, DWORD cbData,
                               DWORD flags)
{
    void* card = CardOf(cardData);
    if (!card || !g_transport)
        return SCARD_E_INVALID_HANDLE;
    if (!property || (cbData && !data))
        return SCARD_E_INVALID_PARAMETER;
    return g_transport->setContainerProperty(card, index, property, data, cbData, flags);
}

}  // namespace

extern "C" {

// Binds only a transport whose version equals kCardTransportVersion; a null or mismatched one
// leaves any earlier binding in place.
__attribute__((visibility("default"))) void JexCardModule_BindTransport(const JexCardTransport* transport)
{
    if (transport && transport->version == kCardTransportVersion)
        g_transport = transport;
}

// Opens the card for reader through the transport and fills cardData; when open fails, its status
// is returned and cardData is left untouched.
__attribute__((visibility("default"))) DWORD JexSorvatMinidriver_GetCardContext(const char* reader,
                                                                                PCARD_DATA cardData)
{
    if (!reader || !cardData)
        return SCARD_E_INVALID_PARAMETER;
    // SCARD_E_NO_SERVICE when no transport has been bound yet.
    if (!g_transport)
        return SCARD_E_NO_SERVICE;
    void* card = nullptr;
    if (DWORD status = g_transport->open(reader, &card))
        return status;
    cardData->dwVersion = CARD_DATA_CURRENT_VERSION;
    cardData->pfnCardAuthenticateEx = CardAuthenticateEx;
    cardData->pfnCardDeauthenticateEx = CardDeauthenticateEx;
    cardData->pfnCardGetContainerProperty = CardGetContainerProperty;
    cardData->pfnCardSetContainerProperty = CardSetContainerProperty;
    cardData->pfnCardGetProperty = CardGetProperty;
    cardData->pfnCardSetProperty = CardSetProperty;
    // Set only after open succeeded; each card function finds the card through it.
    cardData->pvVendorSpecific = card;
    return 0;
}

// Closes the card when there is one and a transport, then zeroes the whole structure, so later
// card calls on it get a null handle.
__attribute__((visibility("default"))) DWORD JexSorvatMinidriver_DestoryContext(PCARD_DATA cardData)
{
    if (!cardData)
        return SCARD_E_INVALID_PARAMETER;
    if (cardData->pvVendorSpecific && g_transport)
        g_transport->close(cardData->pvVendorSpecific);
    std::memset(cardData, 0, sizeof *cardData);
    return 0;
}

}  // extern "C"
