// Certificates and store walks shared by the store tests and their worker
// processes: small certificates named by their common name, made quickly
// with one EC key, and a store read back as name -> friendly name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win_crypt32.h"

namespace store_test {

using Bytes = std::vector<win::BYTE>;

// DER of a self-signed certificate with the common name `cn`.
Bytes MakeCertificate(const std::string& cn);

// The context's SHA-1 thumbprint in lowercase hexadecimal (a store file's
// name); empty when it cannot be had.
std::string Thumbprint(win::PCCERT_CONTEXT c);

// The certificate's common name, empty when it has none.
std::string CommonName(win::PCCERT_CONTEXT c);

// CERT_FRIENDLY_NAME_PROP_ID as narrow text; "<none>" when absent.
std::string FriendlyName(win::PCCERT_CONTEXT c);
bool SetFriendlyName(win::PCCERT_CONTEXT c, const std::string& text);

win::HCERTSTORE OpenStore(const wchar_t* name, win::DWORD flags = 0);

struct Listing {
    std::map<std::string, std::string> entries;  // common name -> friendly name
    std::vector<std::string> duplicates;         // names seen more than once
    std::vector<std::string> order;              // names in enumeration order
};
Listing List(win::HCERTSTORE store);

// Adds a new certificate with a friendly name; the store's context or null.
win::PCCERT_CONTEXT Add(win::HCERTSTORE store, const std::string& cn, const std::string& friendly);

}  // namespace store_test
