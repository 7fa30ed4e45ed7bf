// Library key flags and their Windows counterparts: the AT_* key kinds and
// the provider types. Bad values raise 102 (logged).
//
// Flags: 0x1 signature, 0x2 key exchange, 0x4/0x8/0x10 the further key kinds
// (0x4 and 0x8 e-sign), 0x20 exportable, 0x40 strong protection, 0x80 user
// protected, 0x100 machine key, 0x200 overwrite, 0x400 plain-text export,
// 0x800 key agreement, 0x1000 all usages, 0x2000 legacy store.
#pragma once

namespace DuzERA2Lib {

// The highest kind bit decides: 0x10 -> 10, 0x8 -> 6, 0x4 -> 3, 0x2 -> 1,
// 0x1 -> 2; 0 -> 0; no kind bit: 102 "Wrong KeySpec!".
unsigned ConvertKeyFlagsToKeySpec(unsigned flags);
// 0 -> 0, 1 -> 0x2, 2 -> 0x1, 3 -> 0x4, 6 -> 0x8, 10 -> 0x10; else 102
// "Invalid keySpec.".
unsigned ConvertKeySpecToKeyFlags(unsigned keySpec);
// Library type code 0/1/2 -> 1 (PROV_RSA_FULL), 24 (PROV_RSA_AES), 0 (CNG);
// else 102 "Invalid prov type".
unsigned ConvertProviderTypeToProvType(int typeCode);
int ConvertProvTypeToProviderType(unsigned provType);
// AT_SIGNATURE (2) for 0x10 or 0x8, else AT_KEYEXCHANGE (1) for 0x2, else 2
// for 0x1, else 0.
unsigned ConvertKeyFlagsToDefaultWindowsKeySpec(unsigned flags);

}  // namespace DuzERA2Lib
