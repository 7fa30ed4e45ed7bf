// Helpers shared by the verifier tests that sign messages in code: owners of
// the OpenSSL objects they hold and a printable failure (code, detail).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

namespace verifytest {

template <auto F>
struct Del {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Del<CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Del<BIO_free>>;
// Frees the stack only: its certificates stay with their owners.
inline void FreeCertStack(STACK_OF(X509) * certs)
{
    sk_X509_free(certs);
}
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Del<FreeCertStack>>;

struct Failure {
    int code = 0;
    std::wstring detail;
    bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Failure& f)
{
    return os << f.code << " \"" << std::string(f.detail.begin(), f.detail.end()) << '"';
}

}  // namespace verifytest
