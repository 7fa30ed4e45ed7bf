// Windows base types and constants of the platform layer.
//
// The names keep their Windows spelling but live in namespace win, so they
// never clash with pcsc-lite's or PKCS#11's own DWORD/LONG/BOOL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using INT = int;
using UINT = unsigned int;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using QWORD = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using SECURITY_STATUS = LONG;
using LSTATUS = LONG;
using REGSAM = DWORD;

using CHAR = char;
using WCHAR = wchar_t;  // 32-bit on Linux: wide text is UTF-32 throughout
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPCCH = const char*;
using LPCWCH = const wchar_t*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using LPCBYTE = const BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPBOOL = BOOL*;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;

using HANDLE = void*;
// Each handle kind points to its own incomplete struct, so an HKEY and an HINSTANCE never convert
// into each other, and neither converts into HANDLE's void* without a cast.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
// HMODULE is the same type as HINSTANCE, so the two pass for each other with no cast.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

// pcsc-lite and GLib define TRUE/FALSE as macros with the same values.
#ifndef TRUE
constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
constexpr BOOL FALSE = 0;
#endif

// A pointer with every bit set, made from the integer -1. reinterpret_cast is not allowed in a
// constant expression, so this is an inline const rather than a constexpr: one object shared by
// every translation unit.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
// All 32 bits set, 4294967295; as a timeout it is the conventional wait without a limit.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// Windows' path limit in characters, counting the terminating zero; it is only a buffer size, and
// a Linux path can be longer than this.
constexpr DWORD MAX_PATH = 260;

// ---------------------------------------------------------------------------
// Error codes. All of them are DWORD, because the layer reports them through
// the thread's last error; an HRESULT variable compares with
// static_cast<DWORD>(hr).
// ---------------------------------------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
// Same value as ERROR_SUCCESS; either name compares equal to a cleared last error.
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
// 87 is 0x57, so HRESULT_FROM_WIN32 turns it into 0x80070057, the value of E_INVALIDARG below.
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
// Through HRESULT_FROM_WIN32 this becomes 0x8007007A: 122 is 0x7A in the low 16 bits under
// 0x80070000.
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// COM / automation
constexpr DWORD S_OK = 0;
constexpr DWORD S_FALSE = 1;
constexpr DWORD E_NOTIMPL = 0x80004001u;
constexpr DWORD E_NOINTERFACE = 0x80004002u;
constexpr DWORD E_POINTER = 0x80004003u;
constexpr DWORD E_ABORT = 0x80004004u;
constexpr DWORD E_FAIL = 0x80004005u;
constexpr DWORD E_UNEXPECTED = 0x8000FFFFu;
// E_ACCESSDENIED, E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG are Win32 codes 5, 6, 14 and 87 passed
// through HRESULT_FROM_WIN32, so either spelling of one failure can be compared after conversion.
constexpr DWORD E_ACCESSDENIED = 0x80070005u;
constexpr DWORD E_HANDLE = 0x80070006u;
constexpr DWORD E_OUTOFMEMORY = 0x8007000Eu;
constexpr DWORD E_INVALIDARG = 0x80070057u;
constexpr DWORD CTL_E_OBJECT_DOES_NOT_SUPPORT = 0x800A01B6u;  // "Object doesn't support this property or method"

// CryptoAPI / CNG
constexpr DWORD NTE_BAD_UID = 0x80090001u;
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_KEY = 0x80090003u;
constexpr DWORD NTE_BAD_LEN = 0x80090004u;
constexpr DWORD NTE_BAD_DATA = 0x80090005u;
constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006u;
constexpr DWORD NTE_BAD_VER = 0x80090007u;
constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000Bu;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000Cu;
constexpr DWORD NTE_NO_KEY = 0x8009000Du;
constexpr DWORD NTE_NO_MEMORY = 0x8009000Eu;
constexpr DWORD NTE_EXISTS = 0x8009000Fu;
constexpr DWORD NTE_PERM = 0x80090010u;
constexpr DWORD NTE_NOT_FOUND = 0x80090011u;
constexpr DWORD NTE_BAD_PROVIDER = 0x80090013u;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016u;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015u;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017u;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019u;
constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001Au;
constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001Fu;
constexpr DWORD NTE_FAIL = 0x80090020u;
constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022u;
constexpr DWORD NTE_TOKEN_KEYSET_STORAGE_FULL = 0x80090023u;
constexpr DWORD NTE_INVALID_HANDLE = 0x80090026u;
constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027u;
constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028u;
constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029u;
constexpr DWORD NTE_NO_MORE_ITEMS = 0x8009002Au;
constexpr DWORD NTE_UI_REQUIRED = 0x8009002Eu;

// Smart cards. pcsc-lite defines the same names as LONG macros with the same
// values; when pcsclite.h came first its macros stand in for these.
#ifndef SCARD_S_SUCCESS
constexpr DWORD SCARD_S_SUCCESS = 0;
#endif
#ifndef SCARD_F_INTERNAL_ERROR
// Each constant is guarded by its own name, so a pcsc-lite macro replaces just that one. Which
// definition is in force depends on include order, not on this header.
constexpr DWORD SCARD_F_INTERNAL_ERROR = 0x80100001u;
#endif
#ifndef SCARD_E_CANCELLED
constexpr DWORD SCARD_E_CANCELLED = 0x80100002u;
#endif
#ifndef SCARD_E_INVALID_HANDLE
constexpr DWORD SCARD_E_INVALID_HANDLE = 0x80100003u;
#endif
#ifndef SCARD_E_INVALID_PARAMETER
constexpr DWORD SCARD_E_INVALID_PARAMETER = 0x80100004u;
#endif
#ifndef SCARD_E_NO_MEMORY
constexpr DWORD SCARD_E_NO_MEMORY = 0x80100006u;
#endif
#ifndef SCARD_E_INSUFFICIENT_BUFFER
constexpr DWORD SCARD_E_INSUFFICIENT_BUFFER = 0x80100008u;
#endif
#ifndef SCARD_E_UNKNOWN_READER
constexpr DWORD SCARD_E_UNKNOWN_READER = 0x80100009u;
#endif
#ifndef SCARD_E_TIMEOUT
constexpr DWORD SCARD_E_TIMEOUT = 0x8010000Au;
#endif
#ifndef SCARD_E_SHARING_VIOLATION
constexpr DWORD SCARD_E_SHARING_VIOLATION = 0x8010000Bu;
#endif
#ifndef SCARD_E_NO_SMARTCARD
constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000Cu;
#endif
#ifndef SCARD_E_UNKNOWN_CARD
constexpr DWORD SCARD_E_UNKNOWN_CARD = 0x8010000Du;
#endif
#ifndef SCARD_E_PROTO_MISMATCH
constexpr DWORD SCARD_E_PROTO_MISMATCH = 0x8010000Fu;
#endif
#ifndef SCARD_E_NOT_READY
constexpr DWORD SCARD_E_NOT_READY = 0x80100010u;
#endif
#ifndef SCARD_E_INVALID_VALUE
constexpr DWORD SCARD_E_INVALID_VALUE = 0x80100011u;
#endif
#ifndef SCARD_F_COMM_ERROR
constexpr DWORD SCARD_F_COMM_ERROR = 0x80100013u;
#endif
#ifndef SCARD_F_UNKNOWN_ERROR
constexpr DWORD SCARD_F_UNKNOWN_ERROR = 0x80100014u;
#endif
#ifndef SCARD_E_READER_UNAVAILABLE
constexpr DWORD SCARD_E_READER_UNAVAILABLE = 0x80100017u;
#endif
#ifndef SCARD_E_NO_SERVICE
constexpr DWORD SCARD_E_NO_SERVICE = 0x8010001Du;
#endif
#ifndef SCARD_E_SERVICE_STOPPED
constexpr DWORD SCARD_E_SERVICE_STOPPED = 0x8010001Eu;
#endif
#ifndef SCARD_E_UNEXPECTED
constexpr DWORD SCARD_E_UNEXPECTED = 0x8010001Fu;
#endif
#ifndef SCARD_E_UNSUPPORTED_FEATURE
constexpr DWORD SCARD_E_UNSUPPORTED_FEATURE = 0x80100022u;
#endif
#ifndef SCARD_E_DIR_NOT_FOUND
constexpr DWORD SCARD_E_DIR_NOT_FOUND = 0x80100023u;
#endif
#ifndef SCARD_E_FILE_NOT_FOUND
constexpr DWORD SCARD_E_FILE_NOT_FOUND = 0x80100024u;
#endif
#ifndef SCARD_E_NO_ACCESS
constexpr DWORD SCARD_E_NO_ACCESS = 0x80100027u;
#endif
#ifndef SCARD_E_WRITE_TOO_MANY
constexpr DWORD SCARD_E_WRITE_TOO_MANY = 0x80100028u;
#endif
#ifndef SCARD_E_INVALID_CHV
constexpr DWORD SCARD_E_INVALID_CHV = 0x8010002Au;
#endif
#ifndef SCARD_E_NO_READERS_AVAILABLE
constexpr DWORD SCARD_E_NO_READERS_AVAILABLE = 0x8010002Eu;
#endif
#ifndef SCARD_E_NO_KEY_CONTAINER
constexpr DWORD SCARD_E_NO_KEY_CONTAINER = 0x80100030u;
#endif
#ifndef SCARD_W_UNSUPPORTED_CARD
constexpr DWORD SCARD_W_UNSUPPORTED_CARD = 0x80100065u;
#endif
#ifndef SCARD_W_UNRESPONSIVE_CARD
constexpr DWORD SCARD_W_UNRESPONSIVE_CARD = 0x80100066u;
#endif
#ifndef SCARD_W_REMOVED_CARD
constexpr DWORD SCARD_W_REMOVED_CARD = 0x80100069u;
#endif
#ifndef SCARD_W_SECURITY_VIOLATION
constexpr DWORD SCARD_W_SECURITY_VIOLATION = 0x8010006Au;
#endif
#ifndef SCARD_W_WRONG_CHV
constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006Bu;
#endif
#ifndef SCARD_W_CHV_BLOCKED
constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006Cu;
#endif
#ifndef SCARD_W_CANCELLED_BY_USER
constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006Eu;
#endif
#ifndef SCARD_W_CARD_NOT_AUTHENTICATED
constexpr DWORD SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006Fu;
#endif

// An HRESULT fails exactly when its sign bit is set, so S_FALSE (1) counts as success as well. The
// codes here are DWORD: 0x80090016 must be cast to HRESULT first, and then it is negative and
// FAILED is true.
constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}
// Zero and codes that already have the high bit set pass through unchanged. Any other code keeps
// its low 16 bits under 0x80070000: 5 gives 0x80070005, 0x12345 gives 0x80072345, and 0x80090016
// stays 0x80090016.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code)
{
    return static_cast<HRESULT>(code == 0 || (code & 0x80000000u) ? code : ((code & 0x0000FFFFu) | 0x80070000u));
}

// ---------------------------------------------------------------------------
// Small helpers of the Windows headers.
// ---------------------------------------------------------------------------
constexpr WORD LOWORD(DWORD v)
{
    // The low 16 bits: LOWORD(0x00010002) is 0x0002.
    return static_cast<WORD>(v & 0xFFFFu);
}
constexpr WORD HIWORD(DWORD v)
{
    // The high 16 bits shifted down: HIWORD(0x00010002) is 0x0001, the major half of a version
    // kept as major in the high word.
    return static_cast<WORD>((v >> 16) & 0xFFFFu);
}
constexpr DWORD MAKELONG(WORD lo, WORD hi)
{
    // The inverse of LOWORD and HIWORD: MAKELONG(0x0002, 0x0001) is 0x00010002.
    return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16);
}

// File attributes (GetFileAttributesW in win_file.h).
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// Each attribute is a single bit and they combine with |: a read-only hidden file is 0x03, and a
// directory that is also a reparse point is 0x410.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
// NORMAL is conventionally used alone, for a file with none of the other attributes set.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

}  // namespace win
