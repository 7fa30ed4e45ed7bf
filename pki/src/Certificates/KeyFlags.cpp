/*
 * Converts between the library's key flag bits and the numeric key-spec and provider-type codes,
 * in both directions. Each conversion raises the logged error 102 for an input it does not know,
 * except the default-spec conversion, which answers 0 instead.
 */
#include "pki/src/Certificates/KeyFlags.h"

#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

unsigned ConvertKeyFlagsToKeySpec(unsigned flags)
{
    // The tests run from the highest kind bit down, so flags with several kind bits yield one
    // spec: 0x12 matches 0x10 first and gives 10. Flags with only non-kind bits, such as 0x20,
    // reach the raise.
    if (flags & 0x10)
        return 10;
    if (flags & 0x8)
        return 6;
    if (flags & 0x4)
        return 3;
    if (flags & 0x2)
        return 1;
    if (flags & 0x1)
        return 2;
    if (flags == 0)
        return 0;
    RaiseDuzERA2ExceptionLogged(102, L"Wrong KeySpec!");
}

unsigned ConvertKeySpecToKeyFlags(unsigned keySpec)
{
    switch (keySpec) {
    case 0:
        return 0;
    case 1:
        return 0x2;
    case 2:
        return 0x1;
    case 3:
        return 0x4;
    case 6:
        return 0x8;
    case 10:
        return 0x10;
    default:
        RaiseDuzERA2ExceptionLogged(102, L"Invalid keySpec.");
    }
}

unsigned ConvertProviderTypeToProvType(int typeCode)
{
    switch (typeCode) {
    case 0:
        return 1;
    case 1:
        return 24;
    case 2:
        return 0;
    default:
        RaiseDuzERA2ExceptionLogged(102, L"Invalid prov type");
    }
}

int ConvertProvTypeToProviderType(unsigned provType)
{
    switch (provType) {
    case 1:
        return 0;
    case 24:
        return 1;
    case 0:
        return 2;
    default:
        RaiseDuzERA2ExceptionLogged(102, L"Invalid prov type");
    }
}

unsigned ConvertKeyFlagsToDefaultWindowsKeySpec(unsigned flags)
{
    unsigned spec = 0;
    // Unlike the conversion above, 0x4 alone gives 0 here, as do flags without a kind bit, and
    // nothing is raised.
    if (flags & (0x10 | 0x8))
        spec = 2;
    else if (flags & 0x2)
        spec = 1;
    else if (flags & 0x1)
        spec = 2;
    Log::Debug() << "ConvertKeyFlagsToDefaultWindowsKeySpec: from " << flags << " to " << spec;
    return spec;
}

}  // namespace DuzERA2Lib
