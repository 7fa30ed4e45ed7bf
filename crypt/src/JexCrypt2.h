// Start-up, log set-up and clean-up of the crypto library. All report by
// their bool result and never throw.
#pragma once

#include <cstdint>
#include <string>

#include "log/LoggerInterface.h"

// OpenSSL, both engines, the extension methods and the time-stamp library.
bool JexCrypt2_Initialize();
// Connects the library (and with passOn the CRL, OCSP and time-stamp code) to
// the host's logger.
bool JexCrypt2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record, bool passOn);
bool JexCrypt2_ReleaseLog();
bool JexCrypt2_Cleanup();
// Appends the library's version text; true when it is not empty.
bool JexCrypt2_GetVersionInfo(std::wstring& out);
// True when the "capi" and "cng" engines are initialised.
bool JexCrypt2_LoadEngines();
// True unless the "capi" engine is missing.
bool JexCrypt2_UnloadEngines();

namespace JexCrypt2Lib {

// The current time in seconds since 1970 (frozen in tests through jex::Clock).
std::int64_t Now();

// The ENGINE ex_data index whose value marks an engine this library
// initialised (-1 until the first load).
int EngineMarkerIndex();

}  // namespace JexCrypt2Lib
