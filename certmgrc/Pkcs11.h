// The PKCS#11 interface of the card object model: the standard header that
// p11-kit ships (Debian libp11-kit-dev), in its compatibility form with the
// standard's names (CK_ATTRIBUTE, pValue, CK_FUNCTION_LIST ...).
// CK_ULONG is unsigned long: 8 bytes on Linux x86-64, never assume 4.
#pragma once

#include <p11-kit/pkcs11.h>
