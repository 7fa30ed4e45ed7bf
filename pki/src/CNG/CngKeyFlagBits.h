// The library key flag bits the CNG provider and its keys being made read
// (the full list is in pki/src/Certificates/KeyFlags.h).
#pragma once

namespace DuzERA2Lib::cngflags {

constexpr unsigned kSignature = 0x1;
constexpr unsigned kExchange = 0x2;
constexpr unsigned kESign6 = 0x8;
constexpr unsigned kESign10 = 0x10;
constexpr unsigned kExportable = 0x20;
constexpr unsigned kStrongProtection = 0x40;
constexpr unsigned kUserProtected = 0x80;
constexpr unsigned kMachineKey = 0x100;
constexpr unsigned kOverwrite = 0x200;
constexpr unsigned kPlaintextExport = 0x400;
constexpr unsigned kKeyAgreement = 0x800;
constexpr unsigned kAllUsages = 0x1000;
constexpr unsigned kLegacyStore = 0x2000;

}  // namespace DuzERA2Lib::cngflags
