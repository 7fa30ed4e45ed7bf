// The library's owners of OpenSSL objects are the core's.
#pragma once

#include "certcore/Owners.h"

namespace JexOcsp2Lib {
namespace ossl = certcore::ossl;
}  // namespace JexOcsp2Lib
