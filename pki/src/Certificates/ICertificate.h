// A certificate of the PKI library (in memory, or in a system store with the
// key found through the provider). The provider base only passes these on;
// the operations come with the certificate model.
#pragma once

namespace DuzERA2Lib {

class ICertificate {
public:
    virtual ~ICertificate() = default;
};

}  // namespace DuzERA2Lib
