// The library's owners of OpenSSL objects are the core's.
#pragma once

#include "certcore/Owners.h"

namespace JexTsp2Lib {
namespace ossl = certcore::ossl;
}  // namespace JexTsp2Lib
