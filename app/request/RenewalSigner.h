#pragma once
// The signature of a renewal: the key of the certificate being renewed,
// looked up in the request's key provider, signs the renewal document as
// CMS signed data. One seam, so the renewal workflow runs against a fake
// signer in tests and against the PKI library's providers in the program.

#include <memory>
#include <string>
#include <vector>

class IRenewalSigner {
public:
    virtual ~IRenewalSigner() = default;
    // Finds the key whose public key is the certificate's (PEM text in the
    // ANSI code page) in the provider of that name and keeps it for Sign.
    // False when there is no such provider or no such key. A failure of the
    // PKI library throws KeyProviderError; a certificate that cannot be read
    // throws std::runtime_error.
    virtual bool FindKey(const std::wstring& providerName, const std::string& certificatePem) = 0;
    // The DER of the CMS signed data over `content` (the certificate of the
    // last FindKey as the signer's), empty without a key. A failure of the
    // PKI library (224: the user declined the signature) throws
    // KeyProviderError.
    virtual std::vector<unsigned char> Sign(const std::string& content) = 0;
};

// The PKI library's providers.
std::unique_ptr<IRenewalSigner> MakeRenewalSigner();
