// The store card's PIN: its verifier, the login with a PIN given or asked
// through the prompt (with the extended PIN cache), and the logout.
#include "platform/win_storecard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/HexText.h"
#include "platform/internal/Owners.h"
#include "platform/internal/storecard.h"
#include "platform/internal/storecard_state.h"
#include "platform/win_advapi32.h"
#include "platform/win_cardmod.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_loader.h"
#include "platform/internal/RegistryHelpers.h"
#include "platform/internal/SafeOpen.h"
#include "platform/win_registry.h"
#include "platform/win_root.h"
#include "platform/win_scard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win {

using namespace cardstate;

namespace {

// PBKDF2 iteration count for the verifier. Changing it stops every stored verifier from matching.
constexpr int kPinIterations = 10000;

// Changes the handle's Session user flag under g_sessionMutex, the same mutex its readers hold.
void SetUser(void* handle, bool user)
{
    std::lock_guard<std::mutex> guard(g_sessionMutex);
    static_cast<Session*>(handle)->user = user;
}

}  // namespace

namespace cardstate {

// Derives a 32-byte PBKDF2-HMAC-SHA256 value from the PIN and salt. If the derivation fails, the
// result is an empty vector.
Bytes PinVerifier(const std::string& pin, const Bytes& salt)
{
    Bytes out(32);
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                          kPinIterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
        out.clear();
    return out;
}

}  // namespace cardstate

// Replaces the prompt under g_sessionMutex. TAuthenticate copies it under the same mutex and calls
// the copy without the lock.
void SetStoreCardPinPrompt(StoreCardPinPrompt prompt)
{
    std::lock_guard<std::mutex> guard(g_sessionMutex);
    g_prompt = std::move(prompt);
}

namespace {

// Checks the PIN under the store lock against a freshly loaded card record. Success resets
// triesLeft to settings.pinTries, and failure takes one off; the record is saved only when the
// count changed. With 3 left, a wrong PIN saves 2 and returns SCARD_W_WRONG_CHV; with 1 left, it
// saves 0 and returns SCARD_W_CHV_BLOCKED. CRYPTO_memcmp takes the same time wherever the bytes
// differ.
DWORD VerifyPin(Opened& o, const std::string& pin, PDWORD attemptsRemaining)
{
    ContainerStore cs(o.store);
    ContainerStore::Lock lock(cs);
    if (!lock.held() || !LoadCard(o.store, o.card))
        return SCARD_W_REMOVED_CARD;
    if (o.card.triesLeft == 0)
        return SCARD_W_CHV_BLOCKED;
    Bytes v = PinVerifier(pin, o.card.pinSalt);
    bool ok =
        v.size() == o.card.pinVerifier.size() && CRYPTO_memcmp(v.data(), o.card.pinVerifier.data(), v.size()) == 0;
    DWORD before = o.card.triesLeft;
    o.card.triesLeft = ok ? o.card.settings.pinTries : o.card.triesLeft - 1;
    if (o.card.triesLeft != before && !SaveCard(o.store, o.card))
        return SCARD_F_INTERNAL_ERROR;
    if (attemptsRemaining)
        *attemptsRemaining = o.card.triesLeft;
    if (!ok)
        return o.card.triesLeft == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
    return 0;
}

}  // namespace

namespace cardstate {

// Logs in the user role only. A supplied PIN is verified directly. Without one, the prompt is
// asked unless the card's extended PIN cache is on and this session number was verified before.
// Success adds the session number to g_verified and sets the handle's user flag. Every PIN copy is
// wiped with OPENSSL_cleanse after use.
DWORD TAuthenticate(void* handle, PIN_ID pinId, DWORD flags, const BYTE* pinData, DWORD cbPin, PDWORD attemptsRemaining)
try {
    const guard::InLayer inLayer;
    // The journal takes the role and flags, never the PIN.
    if (DWORD fault = Injected("CardAuthenticateEx", nullptr, flags))
        return fault;
    Opened o;
    if (DWORD s = Enter(handle, o))
        return s;
    if (pinId != ROLE_USER)
        return SCARD_E_INVALID_PARAMETER;
    if (pinData) {
        std::string pin(reinterpret_cast<const char*>(pinData), cbPin);
        DWORD s = VerifyPin(o, pin, attemptsRemaining);
        OPENSSL_cleanse(pin.data(), pin.size());
        if (s)
            return s;
    } else {
        StoreCardPinPrompt prompt;
        bool cached = false;
        {
            std::lock_guard<std::mutex> guard(g_sessionMutex);
            // The prompt is copied so that it runs without g_sessionMutex held.
            cached = o.card.extendedPinCache && g_verified.count(o.session.number);
            prompt = g_prompt;
        }
        if (!cached) {
            if (!prompt)
                return SCARD_W_CARD_NOT_AUTHENTICATED;
            std::string pin;
            bool given = prompt(o.session.reader, o.session.number, pin);
            DWORD s = given ? VerifyPin(o, pin, attemptsRemaining) : SCARD_W_CANCELLED_BY_USER;
            OPENSSL_cleanse(pin.data(), pin.size());
            if (s)
                return s;
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_sessionMutex);
        g_verified.insert(o.session.number);
    }
    SetUser(handle, true);
    return 0;
} catch (...) {
    return guard::CardTransportFailure("TAuthenticate");
}

// Clears the user flag only when PIN_SET_USER is in pinSet. g_verified keeps the session number,
// so a later login without a PIN skips the prompt while the extended cache is on.
DWORD TDeauthenticate(void* handle, PIN_SET pinSet, DWORD flags)
try {
    const guard::InLayer inLayer;
    if (DWORD fault = Injected("CardDeauthenticateEx", nullptr, flags))
        return fault;
    Opened o;
    if (DWORD s = Enter(handle, o))
        return s;
    if (pinSet & PIN_SET_USER)
        SetUser(handle, false);
    return 0;
} catch (...) {
    return guard::CardTransportFailure("TDeauthenticate");
}

}  // namespace cardstate

}  // namespace win
