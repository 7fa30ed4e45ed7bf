// What the page bindings and the request-type handlers ask about the
// installed providers, the smart-card readers and object identifiers. One
// seam, so the bindings run against fake provider lists and readers in
// tests and against the request model's provider classes in the program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/request/TCertRequest.h"
#include "app/request/TSCard.h"

class ICspServices {
public:
    virtual ~ICspServices() = default;

    // The CSPs to offer for the mask (CSPF bits, 0xFF all), appended to out;
    // the size of out.
    virtual int GetCryptoCSPList(std::vector<TCryptProvider>& out, int mask, bool checkHash, bool require2048) = 0;
    // The installed CSP of that exact name.
    virtual bool GetProviderByName(const std::wstring& name, TCryptProvider& out) = 0;
    // The configured default CSP for the mask; out unchanged when none.
    virtual bool GetDefaultCsp(int mask, TCryptProvider& out) = 0;
    // False when a card type of the smart-card database names the CSP.
    virtual bool IsSoftwareCsp(const TCryptProvider& csp) = 0;
    // The CSP's key provider can do the signature's hash (SHA-256 for an
    // empty OID); false when the CSP is not installed.
    virtual bool CheckCspByName(const std::wstring& name, const std::wstring& signatureOid) = 0;
    // The CSP is the store product's, or the smart-card CSP with a card its
    // minidriver drives.
    virtual bool SelectProviderCard(const std::wstring& cspName, const std::wstring& readerFilter, int* cancelled,
                                    bool useChooser) = 0;
    // The friendly name of an OID ("sha256RSA"); empty when none is known.
    virtual std::wstring GetOidFriendlyName(const std::wstring& oid) = 0;
    // Every reader with its present flag and card map; false when the
    // readers or their states cannot be listed.
    virtual bool GetReaderStates(std::vector<TSCardReader>& readers) = 0;
};

// The program's services over the request model's provider classes.
std::unique_ptr<ICspServices> MakeCspServices();
