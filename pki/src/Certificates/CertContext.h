// Owner of a CryptoAPI certificate context: freed with
// CertFreeCertificateContext when the owner goes.
#pragma once

#include <memory>

#include "platform/win_crypt32.h"

namespace DuzERA2Lib {

struct CertContextFree {
    void operator()(win::PCCERT_CONTEXT context) const { win::CertFreeCertificateContext(context); }
};
using CertContextPtr = std::unique_ptr<const win::CERT_CONTEXT, CertContextFree>;

}  // namespace DuzERA2Lib
