// The PKCS#11 module of fuzz_card_loader: every answer of C_FindObjects and
// C_GetAttributeValue is read from the script the target hands over
// (FuzzCardScript) before each input. Format, consumed front to back:
//
//   C_FindObjects, per call: one byte b. b >= 0xF0: error result
//     kResults[b - 0xF0]; otherwise b % 16 handles found (more than asked
//     for is reported as found but never written past the caller's array).
//   C_GetAttributeValue, per template entry: one operation byte,
//     0 value: length byte n, n value bytes
//     1 value: two length bytes (little endian), the value bytes
//     2 CKR_ATTRIBUTE_TYPE_INVALID, 3 CKR_ATTRIBUTE_SENSITIVE (length unavailable)
//     4 CKR_OK with a length of eight bytes taken as it stands, nothing written
//     5 the error result kResults[next byte % 16], length left untouched
//     6 CKR_OK with the length CK_UNAVAILABLE_INFORMATION
//     7 CKR_BUFFER_TOO_SMALL with the needed length in the next byte
//   An exhausted script ends every search and answers CKR_ATTRIBUTE_TYPE_INVALID.
//
// A value is answered as a module should: the length alone for a null
// buffer, CKR_BUFFER_TOO_SMALL for a buffer too small, never a byte written
// past the length the caller gave.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

const CK_RV kResults[16] = {
    CKR_DEVICE_REMOVED,       CKR_SESSION_CLOSED,     CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT,
    CKR_GENERAL_ERROR,        CKR_DEVICE_ERROR,       CKR_FUNCTION_FAILED,        CKR_HOST_MEMORY,
    CKR_BUFFER_TOO_SMALL,     CKR_OBJECT_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN,  CKR_FUNCTION_CANCELED,
    CKR_OPERATION_NOT_INITIALIZED, CKR_DEVICE_MEMORY, CKR_VENDOR_DEFINED + 1,     CKR_ATTRIBUTE_VALUE_INVALID,
};

bool Take(uint8_t& out)
{
    if (g_size == 0)
        return false;
    out = *g_data++;
    --g_size;
    return true;
}

uint8_t Byte()
{
    uint8_t b = 0;
    Take(b);
    return b;
}

CK_RV Value(CK_ATTRIBUTE& entry, size_t length)
{
    length = std::min(length, g_size);
    const uint8_t* value = g_data;
    g_data += length;
    g_size -= length;
    if (entry.pValue == nullptr) {
        entry.ulValueLen = length;
        return CKR_OK;
    }
    if (entry.ulValueLen < length) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length != 0)
        std::memcpy(entry.pValue, value, length);
    entry.ulValueLen = length;
    return CKR_OK;
}

CK_RV AnswerOne(CK_ATTRIBUTE& entry)
{
    uint8_t op = 0;
    if (!Take(op)) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    switch (op % 8) {
    case 0:
        return Value(entry, Byte());
    case 1: {
        const size_t low = Byte();
        return Value(entry, low | static_cast<size_t>(Byte()) << 8);
    }
    case 2:
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    case 3:
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    case 4: {
        CK_ULONG claim = 0;
        for (unsigned i = 0; i < sizeof(claim); ++i)
            claim |= static_cast<CK_ULONG>(Byte()) << (8 * i);
        entry.ulValueLen = claim;
        return CKR_OK;
    }
    case 5:
        return kResults[Byte() % 16];
    case 6:
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    default:
        entry.ulValueLen = Byte();
        return CKR_BUFFER_TOO_SMALL;
    }
}

void Pad(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

CK_RV F_Initialize(CK_VOID_PTR) { return CKR_OK; }
CK_RV F_Finalize(CK_VOID_PTR) { return CKR_OK; }

CK_RV F_GetInfo(CK_INFO_PTR info)
{
    std::memset(info, 0, sizeof(*info));
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof(info->manufacturerID), "Jex fuzz");
    Pad(info->libraryDescription, sizeof(info->libraryDescription), "Scripted card objects");
    return CKR_OK;
}

CK_RV F_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    *session = 1;
    return CKR_OK;
}

CK_RV F_CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV F_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_OK; }

CK_RV F_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG_PTR found)
{
    *found = 0;
    uint8_t b = 0;
    if (!Take(b))
        return CKR_OK;
    if (b >= 0xF0)
        return kResults[b - 0xF0];
    const CK_ULONG count = b % 16;
    for (CK_ULONG i = 0; i < std::min(count, max); ++i)
        handles[i] = 100 + i;
    *found = count;
    return CKR_OK;
}

CK_RV F_FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV F_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_RV rv = AnswerOne(templ[i]);
        if (rv != CKR_OK)
            result = rv;
    }
    return result;
}

CK_FUNCTION_LIST g_functions = [] {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = F_Initialize;
    list.C_Finalize = F_Finalize;
    list.C_GetInfo = F_GetInfo;
    list.C_OpenSession = F_OpenSession;
    list.C_CloseSession = F_CloseSession;
    list.C_FindObjectsInit = F_FindObjectsInit;
    list.C_FindObjects = F_FindObjects;
    list.C_FindObjectsFinal = F_FindObjectsFinal;
    list.C_GetAttributeValue = F_GetAttributeValue;
    return list;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    *list = &g_functions;
    return CKR_OK;
}

// The answers of the next input; the bytes stay the caller's until the next call.
extern "C" __attribute__((visibility("default"))) void FuzzCardScript(const uint8_t* data, size_t size)
{
    g_data = data;
    g_size = size;
}
