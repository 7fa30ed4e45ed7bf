// The PKI library's six plain entry points. The application calls, in this
// order: DuzERA2_SetLogger, DuzERA2_Initialize, DuzERA2_SetSilent,
// DuzERA2_GetVersion; at exit DuzERA2_Uninitialize and DuzERA2_ReleaseLogger.
#pragma once

#include <cstdint>

#include "log/LoggerInterface.h"

extern "C" {

// 0 with a record; with null, the default logger's result (0 installed or
// not configured, 1 failed). passOn hands the record to the crypto and
// PKCS#10 builder libraries too.
int DuzERA2_SetLogger(const DuzERA2Lib::LoggerInterfaceRecord* record, bool passOn);
// 0 initialised with dialogs, 2 without dialogs, 1 failed.
int DuzERA2_Initialize(std::uint32_t options, int cryptoOption);
// Always 0.
int DuzERA2_SetSilent(bool silent);
// 0 and a malloc'ed copy of the version text (release it with free).
int DuzERA2_GetVersion(char** version);
// 0 when the crypto library's clean-up succeeded, else 1.
int DuzERA2_Uninitialize();
void DuzERA2_ReleaseLogger();

}  // extern "C"

namespace DuzERA2Lib::TestHooks {
// Replaces the crypto library's start-up for tests (null: the real one).
void SetCryptoInitialize(bool (*fn)());
}  // namespace DuzERA2Lib::TestHooks
