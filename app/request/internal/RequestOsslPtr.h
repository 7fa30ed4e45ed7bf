#pragma once
// Owners of the OpenSSL objects the request model holds.

#include <memory>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace reqossl {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};

using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using CertPoliciesPtr = std::unique_ptr<CERTIFICATEPOLICIES, Free<CERTIFICATEPOLICIES_free>>;

}  // namespace reqossl
