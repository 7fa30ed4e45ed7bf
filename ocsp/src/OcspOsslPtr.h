// Owners for the C objects the OCSP library holds while it works. One deleter
// type, so an owner is made from the pointer alone.
#pragma once

#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace JexOcsp2Lib::ossl {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};

template <class T, auto F>
using Owner = std::unique_ptr<T, Free<F>>;

// Results the common and extension libraries hand out with malloc.
inline void MallocFree(void* p)
{
    std::free(p);
}
template <class T = char>
using MallocPtr = std::unique_ptr<T, Free<MallocFree>>;

using BioPtr = Owner<BIO, BIO_free>;
using PkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owner<X509, X509_free>;

}  // namespace JexOcsp2Lib::ossl
