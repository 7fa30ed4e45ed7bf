/*
 * Wraps a PKCS#11 library loaded with dlopen. PKCS11Module loads it, fetches its function list,
 * optionally calls C_Initialize and caches the C_GetInfo texts that tell whether it is the store
 * library. Reader objects are built from its slot list, a Session opens on a reader's slot, and a
 * Card owns one session. Sessions route each call's result through CheckResult, which marks the
 * session dead on device or session loss so later calls throw instead of using the stale handle.
 * The module's destructor releases readers and extensions before C_Finalize and dlclose.
 */
#include "certmgrc/Module.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Extensions/SorvatModule.h"
#include "log/JexLog.h"
#include "platform/win_codepage.h"

namespace JexCertMgrc {

namespace {

// Windows' ERROR_PROC_NOT_FOUND stands for a symbol dlsym cannot find.
constexpr std::uint32_t kProcNotFound = 127;
// C_FindObjects returns at most this many handles per call; larger results are fetched by further
// calls.
constexpr CK_ULONG kFindBatch = 10;

// Together with the description below, the C_GetInfo texts that identify the store library,
// compared after trimming.
const wchar_t* const kStoreManufacturer = L"Jex";
const wchar_t* const kStoreDescription = L"Jex Sorvat PKCS#11 Library";

[[noreturn]] void ThrowUnhandled(CK_RV rv, const wchar_t* function)
{
    // ThrowForReturnValue throws for the values it knows; only a value it lets through reaches the
    // InternalError.
    Exceptions::ThrowForReturnValue(rv, true);
    throw Exceptions::InternalError(std::wstring(L"Unhandled return value of ") + function, static_cast<int>(rv));
}

void CheckOk(CK_RV rv, const wchar_t* function)
{
    if (rv != CKR_OK)
        ThrowUnhandled(rv, function);
}

// C_GetInfo's fixed fields are UTF-8 padded with blanks; trimmed, they compare
// as the texts they carry.
std::wstring PaddedText(const CK_UTF8CHAR* field, std::size_t size)
{
    std::size_t length = size;
    // Trailing blanks and NULs are dropped: a 32-byte field holding "Jex" followed by 29 blanks
    // trims to length 3.
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0'))
        --length;
    if (length == 0)
        return std::wstring();
    return ConvertCharsetToWide(reinterpret_cast<const char*>(field), length, "UTF-8");
}

std::uint32_t VersionNumber(const CK_VERSION& version)
{
    // Version 2.40 gives 2 * 256 + 40 = 552.
    return static_cast<std::uint32_t>(version.major) * 256u + version.minor;
}

bool IsSessionFatal(CK_RV rv)
{
    // After any of these the session handle can no longer be used.
    return rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_TOKEN_NOT_PRESENT;
}

}  // namespace

// --- PKCS11Module ---------------------------------------------------------

PKCS11Module::PKCS11Module(const std::wstring& libraryPath, bool initialize) : m_libraryName(libraryPath)
{
    // A caller names the library file itself; a bare name would make dlopen
    // search the library path, so only absolute paths are taken.
    if (libraryPath.empty() || libraryPath[0] != L'/')
        throw Exceptions::InvalidArgument(CKR_ARGUMENTS_BAD, L"libraryPath", L"PKCS#11 library path must be absolute");
    const std::string path = win::WideToUtf8(libraryPath);
    // RTLD_NOW resolves every symbol at load time, so an incomplete library fails here rather than
    // on a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
    m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
        const char* error = dlerror();
        const std::string text = error ? error : "";
        JexLog::ErrorStream() << "PKCS11Module: cannot load " << path << ": " << text;
        throw Exceptions::LibraryError(libraryPath, L"dlopen", ConvertCharsetToWideString(text, "char"));
    }
    try {
        using GetFunctionListFn = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
        // GetVendorFunction throws FuncLoadFailed for a missing symbol, which the catch below
        // handles.
        auto getFunctionList = reinterpret_cast<GetFunctionListFn>(GetVendorFunction("C_GetFunctionList"));
        CheckOk(getFunctionList(&m_functions), L"C_GetFunctionList");
        if (m_functions == nullptr)
            throw Exceptions::InternalError(L"C_GetFunctionList gave no function list");
        if (initialize) {
            const CK_RV rv = m_functions->C_Initialize(nullptr);
            // Initialised by another user in this process: usable, but not ours to finalise.
            if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
                CheckOk(rv, L"C_Initialize");
                m_initialised = true;
            }
        }
        // Called after initialisation, because C_GetInfo needs an initialised library.
        ReadInfo();
    } catch (...) {
        // The destructor does not run for a throwing constructor, so initialisation is undone here
        // only if it was ours, the library is unloaded and the error is rethrown.
        if (m_initialised)
            m_functions->C_Finalize(nullptr);
        dlclose(m_library);
        throw;
    }
}

PKCS11Module::~PKCS11Module()
{
    // Readers and extensions may hold addresses inside the library.
    m_readers.clear();
    DestroyExtensions();
    // An owner that skipped Finalize must not leave an initialised library
    // behind when it is unloaded.
    if (m_initialised)
        m_functions->C_Finalize(nullptr);
    if (m_library != nullptr)
        dlclose(m_library);
}

void PKCS11Module::ReadInfo()
{
    CK_INFO info{};
    CheckOk(m_functions->C_GetInfo(&info), L"C_GetInfo");
    m_cryptokiVersion = VersionNumber(info.cryptokiVersion);
    m_manufacturerId = PaddedText(info.manufacturerID, sizeof(info.manufacturerID));
    m_libraryDescription = PaddedText(info.libraryDescription, sizeof(info.libraryDescription));
    m_libraryVersion = VersionNumber(info.libraryVersion);
}

bool PKCS11Module::IsSorvatLibrary() const
{
    // Both texts must match exactly after trimming.
    return m_manufacturerId == kStoreManufacturer && m_libraryDescription == kStoreDescription;
}

Extensions::Starcos::SorvatModule* PKCS11Module::GetSorvatModule()
{
    using Extensions::Starcos::SorvatModule;
    // A cached extension is used first, then each registered factory in order, the first non-null
    // one winning, and finally GetOrCreate.
    if (auto* cached = FindExtension(typeid(SorvatModule)))
        return static_cast<SorvatModule*>(cached);
    for (const auto& factory : Extensions::SorvatModuleFactories())
        if (SorvatModule* extension = factory(this))
            return extension;
    return Extensions::GetOrCreate<SorvatModule>(this);
}

CK_RV PKCS11Module::ListSlots(CK_SLOT_ID* list, CK_ULONG* count, bool flag)
{
    // The store library lists slots through its extended call, which also takes flag; other
    // libraries get plain C_GetSlotList.
    if (Extensions::Starcos::SorvatModule* store = GetSorvatModule())
        return store->GetSlotListEx(CK_FALSE, list, count, flag ? CK_TRUE : CK_FALSE);
    return m_functions->C_GetSlotList(CK_FALSE, list, count);
}

std::vector<std::unique_ptr<Reader>>& PKCS11Module::GetReaders(bool refresh, bool flag)
{
    if (!refresh)
        return m_readers;
    CK_ULONG count = 0;
    CheckOk(ListSlots(nullptr, &count, flag), L"C_GetSlotList");
    // Cleared only after the first call succeeds; a failure further on leaves the list empty.
    m_readers.clear();
    if (count == 0)
        return m_readers;
    std::vector<CK_SLOT_ID> slots(count);
    CK_RV rv = ListSlots(slots.data(), &count, flag);
    // Slots may appear between the two calls: list again with the new count.
    while (rv == CKR_BUFFER_TOO_SMALL) {
        slots.assign(count, 0);
        rv = ListSlots(slots.data(), &count, flag);
    }
    CheckOk(rv, L"C_GetSlotList");
    // The count can shrink between calls, so the vector is cut to what the library reported.
    slots.resize(std::min<CK_ULONG>(count, slots.size()));
    for (CK_SLOT_ID slot : slots)
        m_readers.push_back(std::make_unique<Reader>(slot, this));
    return m_readers;
}

void PKCS11Module::Finalize()
{
    // Does nothing when the library was not initialised here; a failing C_Finalize leaves
    // m_initialised set, so the destructor tries again.
    if (!m_initialised)
        return;
    CheckOk(m_functions->C_Finalize(nullptr), L"C_Finalize");
    m_initialised = false;
}

void* PKCS11Module::FindVendorFunction(const std::string& name)
{
    // The pending error is cleared first, so the message read below belongs to this lookup.
    dlerror();
    void* address = dlsym(m_library, name.c_str());
    if (address == nullptr) {
        const char* error = dlerror();
        m_lastError = kProcNotFound;
        JexLog::InfoStream() << "PKCS11Module: no function " << name << " in " << win::WideToUtf8(m_libraryName)
                             << (error ? ": " : "") << (error ? error : "");
    } else {
        m_lastError = 0;
    }
    return address;
}

void* PKCS11Module::GetVendorFunction(const std::string& name)
{
    // Resets the last error before the lookup.
    ClearLastError();
    void* address = FindVendorFunction(name);
    if (address == nullptr)
        throw Exceptions::FuncLoadFailed(static_cast<int>(m_lastError), name);
    return address;
}

// --- Session ----------------------------------------------------------------

Session::Session(Reader* reader, bool readWrite) : m_reader(reader)
{
    if (reader == nullptr)
        throw Exceptions::InvalidArgument(CKR_ARGUMENTS_BAD, L"reader");
    // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE handle = 0;
    CheckOk(
        reader->GetModule()->GetFunctionList()->C_OpenSession(reader->GetSlotId(), flags, nullptr, nullptr, &handle),
        L"C_OpenSession");
    m_handle = handle;
}

Session::~Session()
{
    // A dead session has no valid handle to close.
    if (!IsDead())
        m_reader->GetModule()->GetFunctionList()->C_CloseSession(m_handle);
}

void Session::ThrowIfDead() const
{
    if (!IsDead())
        return;
    // Device or token loss becomes CardError; any other cause becomes InvalidCardOperation.
    if (m_deathResult == CKR_DEVICE_REMOVED || m_deathResult == CKR_TOKEN_NOT_PRESENT)
        throw Exceptions::CardError(m_deathResult, L"Session is no longer valid");
    throw Exceptions::InvalidCardOperation(m_deathResult, L"Session is no longer valid");
}

CK_SESSION_HANDLE Session::GetHandle() const
{
    ThrowIfDead();
    return m_handle;
}

CK_FUNCTION_LIST_PTR Session::GetFunctionList() const
{
    ThrowIfDead();
    return m_reader->GetModule()->GetFunctionList();
}

void Session::CheckResult(CK_RV rv, const wchar_t* function)
{
    // The session is marked dead before CheckOk throws, so it stays dead afterwards.
    if (IsSessionFatal(rv)) {
        m_reader = nullptr;
        m_handle = 0;
        m_deathResult = rv;
    }
    CheckOk(rv, function);
}

void Session::Login(CK_USER_TYPE userType, const std::string& pin)
{
    CK_FUNCTION_LIST_PTR functions = GetFunctionList();
    // C_Login takes a non-const pointer, hence the const_cast.
    CheckResult(functions->C_Login(m_handle, userType, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                   static_cast<CK_ULONG>(pin.size())),
                L"C_Login");
}

void Session::Logout()
{
    CK_FUNCTION_LIST_PTR functions = GetFunctionList();
    CheckResult(functions->C_Logout(m_handle), L"C_Logout");
}

namespace {

// Releases the encoded template values on every path.
class EncodedTemplate {
public:
    explicit EncodedTemplate(const std::vector<const AttributeBase*>& templ)
    {
        m_entries.reserve(templ.size());
        try {
            for (const AttributeBase* attribute : templ)
                m_entries.push_back(attribute->Encode());
        } catch (...) {
            // The destructor does not run for a constructor that throws.
            Release();
            throw;
        }
    }
    ~EncodedTemplate() { Release(); }
    EncodedTemplate(const EncodedTemplate&) = delete;
    EncodedTemplate& operator=(const EncodedTemplate&) = delete;

    void Release()
    {
        // Each value from Encode is released with std::free.
        for (CK_ATTRIBUTE& entry : m_entries)
            std::free(entry.pValue);
        m_entries.clear();
    }
    // An empty template passes null with count 0, which PKCS#11 treats as matching every object.
    CK_ATTRIBUTE_PTR Data() { return m_entries.empty() ? nullptr : m_entries.data(); }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_entries.size()); }

private:
    std::vector<CK_ATTRIBUTE> m_entries;
};

}  // namespace

void Session::FindObjectHandles(const std::vector<const AttributeBase*>& templ, std::vector<CK_OBJECT_HANDLE>& out)
{
    EncodedTemplate encoded(templ);
    CK_FUNCTION_LIST_PTR functions = GetFunctionList();
    CheckResult(functions->C_FindObjectsInit(m_handle, encoded.Data(), encoded.Count()), L"C_FindObjectsInit");
    encoded.Release();

    // A search left active would make every later search of the session fail
    // with CKR_OPERATION_ACTIVE: end it on every path while the session lives.
    struct FinalOnExit {
        Session* session;
        CK_FUNCTION_LIST_PTR functions;
        // Cleared before the explicit C_FindObjectsFinal below, so the search is not ended twice.
        bool armed = true;
        ~FinalOnExit()
        {
            if (armed && !session->IsDead())
                functions->C_FindObjectsFinal(session->m_handle);
        }
    } final{this, functions};

    std::array<CK_OBJECT_HANDLE, kFindBatch> batch{};
    for (;;) {
        CK_ULONG found = 0;
        CheckResult(functions->C_FindObjects(m_handle, batch.data(), kFindBatch, &found), L"C_FindObjects");
        if (found == 0)
            break;
        // Guards against a library that reports more handles than the batch holds.
        found = std::min(found, kFindBatch);
        out.insert(out.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(found));
    }
    final.armed = false;
    CheckResult(functions->C_FindObjectsFinal(m_handle), L"C_FindObjectsFinal");
}

std::vector<std::unique_ptr<Object>> Session::FindObjects(const std::vector<const AttributeBase*>& templ)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    FindObjectHandles(templ, handles);
    std::vector<std::unique_ptr<Object>> objects;
    objects.reserve(handles.size());
    for (CK_OBJECT_HANDLE handle : handles)
        objects.push_back(ObjectLoader::Load(handle, this));
    return objects;
}

// --- Card -------------------------------------------------------------------

Card::Card(Reader* reader, bool readWrite) : m_reader(reader), m_session(reader, readWrite)
{
}
Card::~Card()
{
    // Runs before the session member is destroyed, so extensions are gone while the session still
    // exists.
    DestroyExtensions();
}

void WritePkcs11CardIdentifier(std::ostream& out, const std::wstring& firstField, const std::wstring& libraryName,
                               std::uint32_t slot)
{
    // Written as first:library:slot.
    out << win::WideToUtf8(firstField) << ':' << win::WideToUtf8(libraryName) << ':' << slot;
}

}  // namespace JexCertMgrc
