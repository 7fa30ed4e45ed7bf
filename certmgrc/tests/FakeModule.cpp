// Test-only PKCS#11 module scripted by the tests: attribute answers, slot
// counts and search results that a real token does not give on demand.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeModuleControl.h"

#ifndef FAKE_STORE_EXPORTS
// Export level of the optional vendor entry points: 1 adds C_GetSlotListEx and 2 also adds
// C_PINPadPseudoLogin, as the #if blocks below test.
#define FAKE_STORE_EXPORTS 0
#endif

namespace {

// One scripted answer for one attribute of one object. F_GetAttributeValue checks claims first,
// then rv, and only then serves bytes.
struct FakeAttribute {
    CK_RV rv = CKR_OK;
    std::vector<unsigned char> bytes;
    // A faulty module: lengths answered with CKR_OK, one per call (the last
    // repeats), nothing written.
    std::vector<CK_ULONG> claims;
    // Index into claims, held at the last entry. With claims {4, 4096} the first call answers 4
    // and every later call answers 4096.
    std::size_t claimCall = 0;
};

// All scripted answers and counters, in one instance shared by every entry point. fake_reset
// replaces it whole, so counters, search position and the initialized flag all restart.
struct State {
    std::string manufacturer = "Test maker";
    std::string description = "Scripted PKCS#11 module";
    // NextSlotCount reads index size() - 1, so this list must hold at least one count.
    std::vector<CK_ULONG> slotCounts{1};
    std::size_t slotCall = 0;
    std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, FakeAttribute>> objects;
    std::vector<CK_OBJECT_HANDLE> findHandles;
    // A 1-based call number compared against counters.find, which counts every C_FindObjects since
    // the last reset rather than per search. 0 disables the failure.
    int findFailAt = 0;
    CK_RV findFailRv = CKR_OK;
    std::size_t findPos = 0;
    bool findActive = false;
    bool initialized = false;
    // When not CKR_OK, any template of more than one entry fails with that value and each entry
    // marked unavailable. Single-entry templates are still answered.
    CK_RV templateRefusal = CKR_OK;
    // Records the size of every C_GetAttributeValue call before any check, so failed calls are
    // logged too.
    std::vector<CK_ULONG> templateSizes;
    FakeCounters counters{};
};

State& S()
{
    static State state;
    return state;
}

// The only session handle F_OpenSession hands out. F_GetAttributeValue and F_FindObjectsInit
// reject any other.
constexpr CK_SESSION_HANDLE kSession = 7;

// Blank-pads a fixed-size info field with no terminator, cutting longer text at size. "Jex" in a
// 32-byte field becomes "Jex" followed by 29 spaces.
void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Each call consumes one scripted count, and the last one repeats. With {2, 3, 4, 4} successive
// calls get 2, 3, 4, 4, 4 and so on.
CK_ULONG NextSlotCount()
{
    State& s = S();
    const CK_ULONG count = s.slotCounts[std::min(s.slotCall, s.slotCounts.size() - 1)];
    ++s.slotCall;
    return count;
}

// A size query (null list) and a fill both draw a fresh count, so slots can appear between them.
// With {2, 3, 4, 4}, a query gets 2 and a fill sized for 2 gets CKR_BUFFER_TOO_SMALL with count 3.
// Slot ids are 100 plus the slot's index.
CK_RV ListSlots(CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    const CK_ULONG actual = NextSlotCount();
    if (list != nullptr && *count < actual) {
        *count = actual;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list != nullptr)
        for (CK_ULONG i = 0; i < actual; ++i)
            list[i] = 100 + i;
    *count = actual;
    return CKR_OK;
}

extern "C" {

// Counts refused calls too. A second call without a finalize in between answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED.
CK_RV F_Initialize(CK_VOID_PTR)
{
    ++S().counters.initialize;
    if (S().initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    S().initialized = true;
    return CKR_OK;
}

CK_RV F_Finalize(CK_VOID_PTR)
{
    ++S().counters.finalize;
    if (!S().initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    S().initialized = false;
    return CKR_OK;
}

// Zeroing first leaves the flags and reserved bytes at zero. The versions are fixed at 2.40 and
// 1.2, and only the two texts come from the script.
CK_RV F_GetInfo(CK_INFO_PTR info)
{
    std::memset(info, 0, sizeof(*info));
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof(info->manufacturerID), S().manufacturer);
    Pad(info->libraryDescription, sizeof(info->libraryDescription), S().description);
    info->libraryVersion = {1, 2};
    return CKR_OK;
}

CK_RV F_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    ++S().counters.getSlotList;
    return ListSlots(list, count);
}

// The slot and flags are ignored, and every session gets kSession, so closing a session never
// invalidates the handle.
CK_RV F_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    ++S().counters.openSessions;
    *session = kSession;
    return CKR_OK;
}

CK_RV F_CloseSession(CK_SESSION_HANDLE)
{
    return CKR_OK;
}
CK_RV F_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return CKR_OK;
}
CK_RV F_Logout(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

// The template size is logged first, then session, object and refusal are checked before any
// entry. Each failing entry overwrites result, so the last one's code is returned. {LABEL
// readable, SUBJECT sensitive, ID missing} returns CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV F_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    ++S().counters.getAttributeValue;
    S().templateSizes.push_back(count);
    if (session != kSession)
        return CKR_SESSION_HANDLE_INVALID;
    auto object = S().objects.find(handle);
    if (object == S().objects.end())
        return CKR_OBJECT_HANDLE_INVALID;
    if (count > 1 && S().templateRefusal != CKR_OK) {
        for (CK_ULONG i = 0; i < count; ++i)
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return S().templateRefusal;
    }
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& entry = templ[i];
        auto attribute = object->second.find(entry.type);
        if (attribute == object->second.end()) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // Claims answer CKR_OK with only a length and write nothing, leaving result unchanged.
        if (!attribute->second.claims.empty()) {
            FakeAttribute& faulty = attribute->second;
            entry.ulValueLen = faulty.claims[std::min(faulty.claimCall, faulty.claims.size() - 1)];
            ++faulty.claimCall;
            continue;
        }
        if (attribute->second.rv != CKR_OK) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = attribute->second.rv;
            continue;
        }
        const std::vector<unsigned char>& bytes = attribute->second.bytes;
        // A null pValue is a length query, so only ulValueLen is set.
        if (entry.pValue != nullptr) {
            if (entry.ulValueLen < bytes.size()) {
                entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            if (!bytes.empty())
                std::memcpy(entry.pValue, bytes.data(), bytes.size());
        }
        entry.ulValueLen = bytes.size();
    }
    return result;
}

// The search template is ignored, and every search yields all of findHandles from the start. A
// second init before F_FindObjectsFinal answers CKR_OPERATION_ACTIVE.
CK_RV F_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    ++S().counters.findInit;
    if (session != kSession)
        return CKR_SESSION_HANDLE_INVALID;
    if (S().findActive)
        return CKR_OPERATION_ACTIVE;
    S().findActive = true;
    S().findPos = 0;
    return CKR_OK;
}

// Hands out at most max handles from findPos and ends with an empty batch. A scripted failure
// leaves findActive set, so the caller must still call F_FindObjectsFinal before a new search.
CK_RV F_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR found)
{
    State& s = S();
    ++s.counters.find;
    if (!s.findActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    // With findFailAt 2, the first search's second call fails. The next search's calls are counted
    // 3, 4 and so on, so they succeed.
    if (s.findFailAt != 0 && s.counters.find == s.findFailAt)
        return s.findFailRv;
    CK_ULONG n = 0;
    while (n < max && s.findPos < s.findHandles.size())
        out[n++] = s.findHandles[s.findPos++];
    *found = n;
    return CKR_OK;
}

CK_RV F_FindObjectsFinal(CK_SESSION_HANDLE)
{
    ++S().counters.findFinal;
    if (!S().findActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    S().findActive = false;
    return CKR_OK;
}

// Declared ahead so the table can point at the exported definition outside this namespace.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Built once at load. Entry points not assigned here stay null from value-initialisation.
CK_FUNCTION_LIST g_functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = F_Initialize;
    f.C_Finalize = F_Finalize;
    f.C_GetInfo = F_GetInfo;
    f.C_GetFunctionList = C_GetFunctionList;
    f.C_GetSlotList = F_GetSlotList;
    f.C_OpenSession = F_OpenSession;
    f.C_CloseSession = F_CloseSession;
    f.C_Login = F_Login;
    f.C_Logout = F_Logout;
    f.C_GetAttributeValue = F_GetAttributeValue;
    f.C_FindObjectsInit = F_FindObjectsInit;
    f.C_FindObjects = F_FindObjects;
    f.C_FindObjectsFinal = F_FindObjectsFinal;
    return f;
}();

}  // extern "C"

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    *list = &g_functions;
    return CKR_OK;
}

#if FAKE_STORE_EXPORTS >= 1
// Draws from the same slotCounts sequence as F_GetSlotList and records the last flag passed.
__attribute__((visibility("default"))) CK_RV C_GetSlotListEx(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count,
                                                             CK_BBOOL flag)
{
    ++S().counters.getSlotListEx;
    S().counters.lastExFlag = flag;
    return ListSlots(list, count);
}
#endif
#if FAKE_STORE_EXPORTS >= 2
__attribute__((visibility("default"))) CK_RV C_PINPadPseudoLogin()
{
    return CKR_OK;
}
#endif

__attribute__((visibility("default"))) void fake_reset()
{
    S() = State();
}

__attribute__((visibility("default"))) void fake_set_info(const char* manufacturer, const char* description)
{
    S().manufacturer = manufacturer;
    S().description = description;
}

__attribute__((visibility("default"))) void fake_set_slot_counts(const CK_ULONG* counts, std::size_t n)
{
    // Restarting slotCall makes the next listing begin at the first new count.
    S().slotCounts.assign(counts, counts + n);
    S().slotCall = 0;
}

__attribute__((visibility("default"))) void fake_set_attr(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                                                          const void* value, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(value);
    // Replaces any earlier answer for this attribute, including claims or a failure code.
    S().objects[handle][type] = FakeAttribute{CKR_OK, std::vector<unsigned char>(bytes, bytes + size)};
}

__attribute__((visibility("default"))) void fake_set_attr_rv(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_RV rv)
{
    S().objects[handle][type] = FakeAttribute{rv, {}};
}

__attribute__((visibility("default"))) void fake_set_attr_claims(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                                                                 const CK_ULONG* lengths, std::size_t n)
{
    FakeAttribute faulty;
    faulty.claims.assign(lengths, lengths + n);
    S().objects[handle][type] = faulty;
}

__attribute__((visibility("default"))) void fake_set_find(const CK_OBJECT_HANDLE* handles, std::size_t n,
                                                          int failAtCall, CK_RV failRv)
{
    // Leaves findPos and findActive alone; F_FindObjectsInit resets them.
    S().findHandles.assign(handles, handles + n);
    S().findFailAt = failAtCall;
    S().findFailRv = failRv;
}

__attribute__((visibility("default"))) void fake_get_counters(FakeCounters* out)
{
    *out = S().counters;
}

__attribute__((visibility("default"))) void fake_refuse_templates(CK_RV rv)
{
    S().templateRefusal = rv;
}

// Returns the total logged while copying at most max entries. A call with max 0 gives the size, as
// the test helper does.
__attribute__((visibility("default"))) std::size_t fake_get_template_sizes(CK_ULONG* out, std::size_t max)
{
    const std::vector<CK_ULONG>& sizes = S().templateSizes;
    for (std::size_t i = 0; i < sizes.size() && i < max; ++i)
        out[i] = sizes[i];
    return sizes.size();
}

}  // extern "C"
