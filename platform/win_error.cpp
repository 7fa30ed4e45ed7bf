/*
 * Keeps a per-thread last-error code, translates errno values into Win32 codes, and looks up
 * English message texts for codes in a fixed table. Setters and readers share only one
 * thread_local slot, so one thread's error never shows through another thread's GetLastError. The
 * errno helpers go through ErrnoToWin32 and then SetLastError, so the code they return is the one
 * they store. A hash map is built from the table on first use, and both text functions read that
 * map; SystemErrorText puts a fixed string where LookupSystemErrorText reports a miss.
 */
#include "platform/win_error.h"

#include <cerrno>
#include <unordered_map>

namespace win {

namespace {
// Each thread starts at 0 (ERROR_SUCCESS) and sees only its own value, so reads and writes need no
// locking.
thread_local DWORD t_lastError = 0;

// One row of the message table: a code and a pointer to a static wide literal. Rows own nothing,
// so the map below can keep the bare pointer for the life of the process.
struct TextEntry {
    DWORD code;
    const wchar_t* text;
};

// English system texts of the codes the layer and its callers produce.
constexpr TextEntry kTexts[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, L"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, L"The data is invalid."},
    {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, L"The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, L"There are no more files."},
    {ERROR_WRITE_PROTECT, L"The media is write protected."},
    {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, L"The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, L"Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, L"The request is not supported."},
    {ERROR_FILE_EXISTS, L"The file exists."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, L"The pipe has been ended."},
    {ERROR_DISK_FULL, L"There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, L"The directory is not empty."},
    {ERROR_BAD_PATHNAME, L"The specified path is invalid."},
    {ERROR_BUSY, L"The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, L"The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, L"The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, L"More data is available."},
    {ERROR_NO_MORE_ITEMS, L"No more data is available."},
    {ERROR_INVALID_FLAGS, L"Invalid flags."},
    {ERROR_BADDB, L"The configuration registry database is corrupt."},
    {ERROR_BADKEY, L"The configuration registry key is invalid."},
    {ERROR_CANTOPEN, L"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, L"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, L"The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_NO_UNICODE_TRANSLATION, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_IO_DEVICE, L"The request could not be performed because of an I/O device error."},
    {ERROR_NOT_FOUND, L"Element not found."},
    {ERROR_CANCELLED, L"The operation was canceled by the user."},
    {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, L"The name of the file cannot be resolved by the system."},
    {E_NOTIMPL, L"Not implemented"},
    {E_NOINTERFACE, L"No such interface supported"},
    {E_POINTER, L"Invalid pointer"},
    {E_ABORT, L"Operation aborted"},
    {E_FAIL, L"Unspecified error"},
    {E_UNEXPECTED, L"Catastrophic failure"},
    {E_ACCESSDENIED, L"Access is denied."},
    {E_HANDLE, L"The handle is invalid."},
    {E_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, L"The parameter is incorrect."},
    {CTL_E_OBJECT_DOES_NOT_SUPPORT, L"Object doesn't support this property or method"},
    {NTE_BAD_UID, L"Bad UID."},
    {NTE_BAD_HASH, L"Bad Hash."},
    {NTE_BAD_KEY, L"Bad Key."},
    {NTE_BAD_LEN, L"Bad Length."},
    {NTE_BAD_DATA, L"Bad Data."},
    {NTE_BAD_SIGNATURE, L"Invalid Signature."},
    {NTE_BAD_VER, L"Bad Version of provider."},
    {NTE_BAD_ALGID, L"Invalid algorithm specified."},
    {NTE_BAD_FLAGS, L"Invalid flags specified."},
    {NTE_BAD_TYPE, L"Invalid type specified."},
    {NTE_BAD_KEY_STATE, L"Key not valid for use in specified state."},
    {NTE_BAD_HASH_STATE, L"Hash not valid for use in specified state."},
    {NTE_NO_KEY, L"Key does not exist."},
    {NTE_NO_MEMORY, L"Insufficient memory available for the operation."},
    {NTE_EXISTS, L"Object already exists."},
    {NTE_PERM, L"Access denied."},
    {NTE_NOT_FOUND, L"Object was not found."},
    {NTE_BAD_PROVIDER, L"Invalid provider specified."},
    {NTE_BAD_PROV_TYPE, L"Invalid provider type specified."},
    {NTE_BAD_PUBLIC_KEY, L"Provider's public key is invalid."},
    {NTE_BAD_KEYSET, L"Keyset does not exist"},
    {NTE_KEYSET_ENTRY_BAD, L"Keyset as registered is invalid."},
    {0x8009001Bu, L"Provider type does not match registered value."},
    {120, L"This function is not supported on this system."},
    {NTE_PROV_TYPE_NOT_DEF, L"Provider type not defined."},
    {NTE_KEYSET_NOT_DEF, L"The keyset is not defined."},
    {NTE_BAD_KEYSET_PARAM, L"The Keyset parameter is invalid."},
    {NTE_FAIL, L"An internal error occurred."},
    {NTE_SILENT_CONTEXT, L"Provider could not perform the action since the context was acquired as silent."},
    {NTE_TOKEN_KEYSET_STORAGE_FULL,
     L"The security token does not have storage space available for an additional container."},
    {NTE_INVALID_HANDLE, L"The supplied handle is invalid."},
    {NTE_INVALID_PARAMETER, L"The parameter is incorrect."},
    {NTE_BUFFER_TOO_SMALL, L"The buffer supplied to a function was too small."},
    {NTE_NOT_SUPPORTED, L"The requested operation is not supported."},
    {NTE_NO_MORE_ITEMS, L"No more data is available."},
    {NTE_UI_REQUIRED, L"Validation of the user interface is required."},
    {0x80100001u, L"An internal consistency check failed."},
    {0x80100002u, L"The action was cancelled by an SCardCancel request."},
    {0x80100003u, L"The supplied handle was invalid."},
    {0x80100004u, L"One or more of the supplied parameters could not be properly interpreted."},
    {0x80100006u, L"Not enough memory available to complete this command."},
    {0x80100008u, L"The data buffer to receive returned data is too small for the returned data."},
    {0x80100009u, L"The specified reader name is not recognized."},
    {0x8010000Au, L"The user-specified timeout value has expired."},
    {0x8010000Bu, L"The smart card cannot be accessed because of other connections outstanding."},
    {0x8010000Cu, L"The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {0x8010000Du, L"The specified smart card name is not recognized."},
    {0x8010000Fu, L"The requested protocols are incompatible with the protocol currently in use with the smart card."},
    {0x80100010u, L"The reader or smart card is not ready to accept commands."},
    {0x80100011u, L"One or more of the supplied parameters values could not be properly interpreted."},
    {0x80100013u, L"An internal communications error has been detected."},
    {0x80100014u, L"An internal error has been detected, but the source is unknown."},
    {0x80100017u, L"The specified reader is not currently available for use."},
    {0x8010001Du, L"The Smart Card Resource Manager is not running."},
    {0x8010001Eu, L"The Smart Card Resource Manager has shut down."},
    {0x8010001Fu, L"An unexpected card error has occurred."},
    {0x80100022u, L"This smart card does not support the requested feature."},
    {0x80100023u, L"The identified directory does not exist in the smart card."},
    {0x80100024u, L"The identified file does not exist in the smart card."},
    {0x80100027u, L"Access is denied to this file."},
    {0x80100028u, L"The smartcard does not have enough memory to store the information."},
    {0x8010002Au, L"The supplied PIN is incorrect."},
    {0x8010002Eu, L"Cannot find a smart card reader."},
    {0x80100030u, L"The requested key container does not exist on the smart card."},
    {0x80100065u, L"The reader cannot communicate with the smart card, due to ATR configuration conflicts."},
    {0x80100066u, L"The smart card is not responding to a reset."},
    {0x80100069u, L"The smart card has been removed, so that further communication is not possible."},
    {0x8010006Au, L"Access was denied because of a security violation."},
    {0x8010006Bu, L"The card cannot be accessed because the wrong PIN was presented."},
    {0x8010006Cu, L"The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {0x8010006Eu, L"The action was cancelled by the user."},
    {0x8010006Fu, L"No PIN was presented to the smart card."},
};

// Builds the lookup map once, on the first call, from kTexts. The language runs a function-local
// static's initialiser exactly once, even when several threads make the first call at the same
// time, so no extra lock is needed.
const std::unordered_map<DWORD, const wchar_t*>& TextMap()
{
    static const std::unordered_map<DWORD, const wchar_t*> map = [] {
        std::unordered_map<DWORD, const wchar_t*> m;
        // emplace never overwrites a key already present, so where two rows share a code, the
        // earlier row's text wins and table order decides the result.
        for (const auto& e : kTexts)
            m.emplace(e.code, e.text);
        return m;
    }();
    // The reference stays valid until the program exits, because the map is a function-local
    // static that is never changed after it is built.
    return map;
}
}  // namespace

// Nothing here clears the slot, so a success path that does not call SetLastError leaves the
// previous failure visible to the caller.
DWORD GetLastError()
{
    return t_lastError;
}

// Overwrites only the calling thread's slot; LastErrorKeeper relies on this to restore a saved
// value when its scope ends.
void SetLastError(DWORD code)
{
    t_lastError = code;
}

// Several errno values fold into one code (EACCES, EPERM and EISDIR all give ERROR_ACCESS_DENIED;
// ENOSPC and EDQUOT both give ERROR_DISK_FULL), so the mapping cannot be reversed. Any errno that
// is not listed, such as ENOEXEC, falls through to ERROR_GEN_FAILURE rather than failing.
DWORD ErrnoToWin32(int err)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // A directory met where a file was expected is reported as denied access rather than as a path
    // error.
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
        return ERROR_BUSY;
    // EEXIST gives ERROR_FILE_EXISTS, not ERROR_ALREADY_EXISTS; a caller that needs the latter has
    // to set it itself, as CreateOwnerDirectory does.
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EIO:
        return ERROR_IO_DEVICE;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ENOSYS:
    // Both the missing-call and the unsupported-operation errno share the single not-supported
    // code.
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EILSEQ:
        return ERROR_NO_UNICODE_TRANSLATION;
    case ECANCELED:
        return ERROR_CANCELLED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Maps the value and stores it in one step, then returns the stored code so the caller can both
// record it and pass it on; for example, ENOENT sets and returns 2.
DWORD SetLastErrorFromErrno(int err)
{
    DWORD code = ErrnoToWin32(err);
    SetLastError(code);
    return code;
}

// Reads errno at the moment of the call, so it must run before anything else that could change
// errno, such as close().
DWORD SetLastErrorFromErrno()
{
    return SetLastErrorFromErrno(errno);
}

// On a miss it returns false and leaves text as it was, so the caller can keep its own default. On
// a hit the table's static characters are copied into the caller's string.
bool LookupSystemErrorText(DWORD code, std::wstring& text)
{
    const auto& map = TextMap();
    auto it = map.find(code);
    if (it == map.end())
        return false;
    text = it->second;
    return true;
}

// Always returns a non-empty string, because any code without a row, including unlisted HRESULT
// values, becomes the fixed fallback text.
std::wstring SystemErrorText(DWORD code)
{
    std::wstring text;
    if (!LookupSystemErrorText(code, text))
        text = L"Unknown error";
    return text;
}

}  // namespace win
