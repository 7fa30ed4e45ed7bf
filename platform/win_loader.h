// Loaded-module lookup: GetModuleHandleA and GetProcAddress over the
// dynamic loader. Only modules already in the process are found; nothing
// is loaded by name here.
//
// A Windows module name "name.dll" stands for the shared object "name.so"
// or "libname.so" (letter case ignored, as module names on Windows).
#pragma once

#include "platform/win_types.h"

namespace win {

using FARPROC = void (*)();

// Null name: the program itself. A module that is not loaded: null with
// ERROR_MOD_NOT_FOUND. The handle adds no reference, as on Windows.
HMODULE GetModuleHandleA(LPCSTR moduleName);
// Null with ERROR_PROC_NOT_FOUND when the module has no such export.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

}  // namespace win
