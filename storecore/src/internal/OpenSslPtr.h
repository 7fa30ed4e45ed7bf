// Owners of the OpenSSL objects the store core holds.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace Sorvat::Core {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};

using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;

}  // namespace Sorvat::Core
