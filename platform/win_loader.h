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

// Loads a module by its path (dlopen, one more reference); null with
// ERROR_MOD_NOT_FOUND. A card module (win_cardmod.h) is handed the layer's
// card transport.
HMODULE LoadLibraryA(LPCSTR fileName);
// Drops one reference.
BOOL FreeLibrary(HMODULE module);
// The modules of the process (the program first, then the shared objects in
// load order). cb is the size of `modules` in bytes; *cbNeeded the bytes
// needed for all of them.
BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD cbNeeded);
// Full path of a module (null: the program) in UTF-8; the sizing rules of
// GetModuleFileNameW (a short buffer: nSize-1 characters, result nSize,
// ERROR_INSUFFICIENT_BUFFER). Unknown module: 0 with ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD nSize);
// The pseudo handle of the running process.
HANDLE GetCurrentProcess();

}  // namespace win
