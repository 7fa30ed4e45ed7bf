// The library's owners of OpenSSL objects are the core's.
#pragma once

#include "certcore/Owners.h"

namespace JexHttpClientLib {
namespace ossl = certcore::ossl;
namespace owners = ossl;
}  // namespace JexHttpClientLib
