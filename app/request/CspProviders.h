#pragma once
// The installed providers held against the configuration's CSP map: the CSP
// list offered for a request and the default CSP.

#include <string>
#include <vector>

#include "app/reqtypes/TCSPManager.h"
#include "app/request/TCryptoapi.h"

class TCryptProvider;

// A copy of the map (a handful of entries) with the provider operations
// that read it; made where it is needed from the configuration's map.
class TCspProviders : public TCryptoapi, public TCSPManager {
public:
    TCspProviders() = default;
    explicit TCspProviders(const TCSPManager& map) : TCSPManager(map) { }

    // Appends the CSPs to offer for the wanted mask (0xFF: every installed
    // CSP): type 1 first, then type 24. checkHash: the key provider must do
    // SHA-256; require2048: its key-exchange and signature algorithms must
    // reach 2048 bits. The list's size.
    int GetCryptoCSPList(std::vector<TCryptProvider>& out, int mask, bool checkHash, bool require2048);
    // The key provider of the CSP's name and type supports the hash of
    // `signatureOid` (SHA-256 when empty).
    bool CheckCspWithProvider(const TCryptProvider& csp, const std::wstring& signatureOid);
    // GetProviderByName, then CheckCspWithProvider; false when not installed.
    bool CheckCspByName(const std::wstring& name, const std::wstring& signatureOid);
    // No card type of the smart-card database names this CSP. When the
    // database cannot be reached the configuration decides (CSPF_CARD).
    bool IsSoftwareCsp(const TCryptProvider& csp);
    // The first of the five default candidates that the map allows for
    // (mask | CSPF_DEFAULT) and that is installed; `out` unchanged otherwise.
    bool GetDefaultCsp(int mask, TCryptProvider& out);
};
