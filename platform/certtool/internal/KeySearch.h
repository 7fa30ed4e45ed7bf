// The certificate tool's look at keys themselves, beyond the certificate
// stores: the key containers of the user's providers and the key a
// certificate's key-provider information names, read through their public
// halves only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/certtool/CertTool.h"
#include "platform/win_types.h"

namespace certtool {

// A key as a certificate's key-provider information names it.
struct KeyLink {
    std::wstring container;
    std::wstring provider;
    win::DWORD provType = 0;  // 0: a CNG key storage provider
    win::DWORD keySpec = 0;
};

struct ContainerSearch {
    std::optional<KeyLink> found;
    // What was looked through, in order, as the refusal names it: the
    // providers of the software key stores, and each store card with the
    // providers it was read through.
    std::vector<std::string> providers;
    std::vector<std::string> cards;
};

// Looks for the key whose public half is the certificate's: the software
// CSPs (type 24 first), the software key storage providers, then each store
// card in a reader through the providers the card database names for it.
// The first key found wins.
ContainerSearch FindKeyInContainers(const Bytes& certificateDer);

enum class KeyState {
    Present,      // the named key is there and is the certificate's
    Gone,         // no such provider, container or key, or another key in its place
    Unreachable,  // it cannot be checked now (a card not in its reader, a refused folder)
};
KeyState CheckKey(const KeyLink& link, const Bytes& certificateDer);

}  // namespace certtool
