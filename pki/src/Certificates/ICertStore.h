// A certificate store of the PKI library (memory, CryptoAPI handle or system
// store). The provider base only passes these on; the operations come with
// the certificate model.
#pragma once

namespace DuzERA2Lib {

class ICertStore {
public:
    virtual ~ICertStore() = default;
};

}  // namespace DuzERA2Lib
