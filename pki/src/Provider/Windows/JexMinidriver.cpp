/*
 * Drives the store card's minidriver module through the CARD_DATA function table that module
 * fills. The module is found once per process among the loaded modules, and a card context is
 * loaded per reader through the module's exported getContext. Every card or container property
 * read or write goes through four wrappers that reload and retry once after a lost context. The
 * card-level operations map onto named card properties, some inside a LoginGuard that
 * authenticates with a session PIN and logs out on scope exit. Load, release and reload keep one
 * CARD_DATA object alive, so a guard holding its address stays valid across a reload.
 */
#include "pki/src/Provider/Windows/JexMinidriver.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

#include "jexstd/JexException.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_loader.h"
#include "platform/win_storecard.h"

namespace DuzERA2Lib {

namespace {

using win::kCcpCertRequest;
using win::kCcpContainerIsESign;
using win::kCcpKeyCertificate;
using win::kCcpKeyOriginProof;
using win::kCpContainerIndex;
using win::kCpDefaultContainer;
using win::kCpDefaultSignatureKeyType;
using win::kCpDeletePartnerCert;
using win::kCpDeleteRootCert;
using win::kCpExtendedPinCacheMode;
using win::kCpFreeESignSlots;
using win::kCpImportPartnerCert;
using win::kCpImportRootCertDer;
using win::kCpImportRootCertJcf;
using win::kCpInvalidateCardData;
using win::kCpPartnerCerts;

// This is the first size for property buffers that arrive empty; a larger property is reread at
// the size the card reports.
constexpr std::size_t kDefaultBufferSize = 1024;
// The key-origin proof is retried at this size when the card could not report the size it needs.
constexpr std::size_t kProofRetrySize = 5120;
constexpr std::size_t kDefaultContainerBufferSize = 80;
// SetDefaultSignatureKeyTypeWinKeySpec returns this once the card has taken the new default type.
constexpr win::DWORD kAtSignature = 2;

// The card context is gone (card reset, service restarted, card removed and
// put back): one reload and one more try.
// A CARD_DATA the module has filled (a failed load leaves it empty).
bool IsFilled(const win::CARD_DATA* cardData)
{
    // All six function pointers that the wrappers and LoginGuard call must be set. A zeroed
    // CARD_DATA, as left by a failed load, counts as empty.
    return cardData && cardData->pfnCardGetProperty && cardData->pfnCardSetProperty &&
           cardData->pfnCardGetContainerProperty && cardData->pfnCardSetContainerProperty &&
           cardData->pfnCardAuthenticateEx && cardData->pfnCardDeauthenticateEx;
}

bool IsLostContext(win::DWORD status)
{
    // These four statuses make the property wrappers reload the card context and repeat the call
    // once; any other status goes on to the normal handling.
    return status == win::SCARD_E_INVALID_HANDLE || status == win::SCARD_E_NO_SERVICE ||
           status == win::SCARD_E_SERVICE_STOPPED || status == win::SCARD_W_REMOVED_CARD;
}

std::wstring Hex(std::uintptr_t value)
{
    std::wostringstream text;
    text << std::hex << value;
    return text.str();
}

// Wide text with its NUL, as the bytes of the property buffer.
JexMinidriver::Bytes WideWithNul(const std::wstring& text)
{
    // Example: with a 2-byte wchar_t, "AB" becomes 6 bytes, the last two zero.
    const auto* first = reinterpret_cast<const unsigned char*>(text.c_str());
    return JexMinidriver::Bytes(first, first + (text.size() + 1) * sizeof(wchar_t));
}

std::uint32_t ReadUInt32(const JexMinidriver::Bytes& bytes, std::size_t offset)
{
    // Reads little-endian. Bytes past the end of the buffer count as zero, so a short reply gives
    // a smaller value instead of a read out of range. Example: 03 00 00 00 gives 3.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i)
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

std::wstring ToWide(const std::string& text)
{
    return ConvertToWString(text, "UTF-8");
}

// ---- the module, kept for the life of the process ----

struct ModuleReference {
    // The handle lives in a function-local static, so the extra module reference taken in
    // FindMinidriverModule is dropped only at process exit.
    win::HMODULE module = nullptr;
    ~ModuleReference()
    {
        if (module)
            win::FreeLibrary(module);
    }
};

std::mutex& ModuleMutex()
{
    // Guards the handle in Module() for the constructor's one-time lookup and for MinidriverModule
    // reads.
    static std::mutex mutex;
    return mutex;
}

ModuleReference& Module()
{
    static ModuleReference reference;
    return reference;
}

// The store card's module: on Windows "JexSorvatMinidriver.dll" (with the
// debug "d" and 64-bit "_64" forms); here the same base name as a shared
// object ("libJexSorvatMinidriver.so"), searched in the module's file name.
const std::regex& ModuleNamePattern()
{
    static const std::regex pattern(win::kStoreCardModulePattern, std::regex::ECMAScript);
    return pattern;
}

// The full file name of a loaded module; empty (with a warning) on failure.
std::string ModuleFileName(win::HMODULE module)
{
    // The buffer starts at 260 characters and doubles on truncation (260, 520, 1040…) until the
    // name fits.
    std::string buffer(260, '\0');
    for (;;) {
        // The error is cleared first so that a stale error from an earlier call cannot look like
        // truncation of a good read.
        win::SetLastError(0);
        const win::DWORD length =
            win::GetModuleFileNameA(module, buffer.data(), static_cast<win::DWORD>(buffer.size()));
        const win::DWORD error = win::GetLastError();
        if (length != 0 && error != win::ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(length);
            return buffer;
        }
        // A zero length or any other error gives up with an empty name, which the caller skips.
        if (length == 0 || error != win::ERROR_INSUFFICIENT_BUFFER) {
            Log::Warning() << "GetModuleFileName failed with module: 0x"
                           << Hex(reinterpret_cast<std::uintptr_t>(module)) << ", SystemError: 0x" << Hex(error);
            return std::string();
        }
        buffer.assign(buffer.size() * 2, '\0');
    }
}

std::vector<win::HMODULE> ProcessModules()
{
    // The vector starts with room for 16 handles. needed is in bytes, so count is the number of
    // modules. Example: with 40 modules, 40 > 16, so the vector grows to 40 and the enumeration
    // runs again, this time complete.
    std::vector<win::HMODULE> modules(16);
    for (;;) {
        win::DWORD needed = 0;
        if (!win::K32EnumProcessModules(win::GetCurrentProcess(), modules.data(),
                                        static_cast<win::DWORD>(modules.size() * sizeof(win::HMODULE)), &needed))
            RaiseDuzERA2ExceptionLogged(204, L"Minidriver not found in the current process", win::GetLastError());
        const std::size_t count = needed / sizeof(win::HMODULE);
        const bool complete = count <= modules.size();
        modules.resize(count);
        if (complete)
            return modules;
    }
}

bool InProgramLibraryFolder(const std::string& path)
{
    std::error_code error;
    // Both paths are canonicalized so that links and relative parts cannot hide the folder; an
    // error reported by the conversion gives false.
    const std::filesystem::path folder = std::filesystem::weakly_canonical(win::ProgramLibraryFolder(), error);
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
    return !error && file.parent_path() == folder;
}

// Reading the card through the Microsoft provider makes the layer load the
// card's module (by the name the card database gives, from the program's
// library folder); that module is referenced once more here so that it
// outlives the provider's use.
win::HMODULE FindMinidriverModule(IProvider* provider, const std::wstring& reader)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetMinidriverModule");
    // Called only for its effect of making the layer load the module; the card number is dropped.
    provider->GetCardNumber(reader);
    for (win::HMODULE module : ProcessModules()) {
        const std::string path = ModuleFileName(module);
        // Only the file-name part is matched against the pattern, not the folder.
        if (path.empty() || !std::regex_search(std::filesystem::path(path).filename().string(), ModuleNamePattern()))
            continue;
        // A module of that name loaded from anywhere else is not the card's.
        if (!InProgramLibraryFolder(path)) {
            Log::Warning() << "Minidriver module outside the program's library folder skipped: " << path;
            continue;
        }
        // Loading an already loaded module returns its handle with one more reference, which
        // Module() keeps until process exit. The first match in the library folder wins.
        win::HMODULE loaded = win::LoadLibraryA(path.c_str());
        if (!loaded)
            RaiseDuzERA2ExceptionLogged(204, L"LoadLibraryA failed: " + ToWide(path), win::GetLastError());
        return loaded;
    }
    // Reached when no loaded module matches, for example when reading the card number did not make
    // the layer load it.
    RaiseDuzERA2ExceptionLogged(204, L"Minidriver not found in the current process");
}

win::HMODULE MinidriverModule()
{
    // Read under the lock because a constructor on another thread may be setting it.
    std::lock_guard<std::mutex> lock(ModuleMutex());
    return Module().module;
}

}  // namespace

// ---- construction ----

JexMinidriver::JexMinidriver(IProvider* provider, const std::wstring& readerName)
    : m_provider(provider), m_readerName(readerName)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::JexMinidriver");
    // The provider is needed here to find the module and later to resolve the reader.
    if (!provider)
        RaiseDuzERA2ExceptionLogged(204, L"Provider pointer in minidriver is NULL");
    std::lock_guard<std::mutex> lock(ModuleMutex());
    // The lookup runs once per process. Later minidrivers, of any provider, reuse the stored
    // handle, and their reader plays no part in it.
    if (!Module().module)
        Module().module = FindMinidriverModule(provider, readerName);
}

JexMinidriver::~JexMinidriver()
{
    // Releasing the card context may throw, but a destructor must not, so the failure is only
    // logged.
    try {
        DestroyCardContext();
    } catch (const jexstd::JexException& e) {
        Log::Error() << "JexMinidriver: releasing the card context failed: " << e.GetMessage();
    } catch (...) {
        Log::Error() << "JexMinidriver: releasing the card context failed.";
    }
}

// ---- card context ----

void JexMinidriver::LoadCardContext(const std::wstring& readerName)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::LoadCardContext");
    // Readers are tried in this order: the argument, the previous context's reader, the provider's
    // current reader, then the reader of the provider's first card. Resolution must finish before
    // ReleaseCardContext, which clears m_readerName.
    std::wstring reader = readerName;
    if (reader.empty())
        reader = m_readerName;
    if (reader.empty())
        reader = m_provider->GetCurrentReaderName();
    if (reader.empty()) {
        std::unique_ptr<CardIdentifier> card = m_provider->GetCard(std::wstring());
        if (card)
            reader = card->GetReaderName();
    }
    const std::string utf8Reader = ConvertFromWString(reader, "UTF-8");
    if (!m_getContext) {
        // Resolved once and cached for later loads.
        m_getContext = reinterpret_cast<GetContextFunction>(win::GetProcAddress(MinidriverModule(), win::kStoreCardGetContextExport));
        if (!m_getContext)
            RaiseDuzERA2ExceptionLogged(204, L"Failed to get the getContext function from the minidriver module");
    }
    // A reload keeps the CARD_DATA where it is: a login guard of the
    // interrupted operation still holds its address.
    std::unique_ptr<win::CARD_DATA> cardData = ReleaseCardContext();
    if (!cardData)
        cardData = std::make_unique<win::CARD_DATA>();
    *cardData = win::CARD_DATA{};
    // The reader is recorded before the call, so it stays set even when loading fails.
    m_cardData = std::move(cardData);
    m_readerName = reader;
    const win::DWORD status = m_getContext(utf8Reader.c_str(), m_cardData.get());
    if (status != 0) {
        // The structure stays allocated (see above), empty: the next
        // operation tries to load a context again.
        *m_cardData = win::CARD_DATA{};
        RaiseDuzERA2ExceptionLogged(204, L"Failed to acquire context for reader '" + reader + L"'", status);
    }
}

void JexMinidriver::DestroyCardContext()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::DestroyCardContext");
    ReleaseCardContext();
}

std::unique_ptr<win::CARD_DATA> JexMinidriver::ReleaseCardContext()
{
    // The reader is cleared even when there is no context, so a load after a release cannot fall
    // back to it.
    m_readerName.clear();
    if (!m_cardData)
        return nullptr;
    if (!m_destroyContext) {
        m_destroyContext = reinterpret_cast<DestroyContextFunction>(
            win::GetProcAddress(MinidriverModule(), win::kStoreCardDestroyContextExport));
        if (!m_destroyContext)
            RaiseDuzERA2ExceptionLogged(204, L"Failed to get the del function from the minidriver module.");
    }
    std::unique_ptr<win::CARD_DATA> cardData = std::move(m_cardData);
    // The module's destroy function runs only on a filled structure; an empty one, as after a
    // failed load, is returned untouched.
    if (IsFilled(cardData.get()))
        m_destroyContext(cardData.get());
    // The caller decides whether the memory is reused (LoadCardContext) or freed
    // (DestroyCardContext dropping the result).
    return cardData;
}

bool JexMinidriver::HasCardContext() const
{
    return IsFilled(m_cardData.get());
}

win::CARD_DATA* JexMinidriver::CardData()
{
    // Loads lazily: the first operation after construction, a release or a failed load loads a
    // context for the resolved reader.
    if (!HasCardContext())
        LoadCardContext(std::wstring());
    return m_cardData.get();
}

// ---- properties ----

void JexMinidriver::GetCardProperty(const std::wstring& name, Bytes& buffer, win::DWORD flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetCardProperty");
    // Called for its effect of making sure a context is loaded before m_cardData is dereferenced.
    CardData();
    if (buffer.empty())
        buffer.assign(kDefaultBufferSize, 0);
    win::DWORD length = 0;
    auto call = [&] {
        return m_cardData->pfnCardGetProperty(m_cardData.get(), name.c_str(), buffer.data(),
                                              static_cast<win::DWORD>(buffer.size()), &length, flags);
    };
    win::DWORD status = call();
    if (IsLostContext(status)) {
        // LoadCardContext reuses the same CARD_DATA, so the lambda's m_cardData still works after
        // the reload.
        LoadCardContext(std::wstring());
        status = call();
    }
    // Example: a 1500-byte property read into the 1024-byte default buffer fails and reports 1500.
    // The buffer becomes 1500 bytes and the call is repeated once.
    if (status == win::SCARD_E_INSUFFICIENT_BUFFER) {
        if (length == 0)
            RaiseDuzERA2ExceptionLogged(204, L"Unknown buffer size.");
        buffer.assign(length, 0);
        status = call();
    }
    if (status != 0)
        RaiseDuzERA2ExceptionLogged(204, L"MiniDriver GetCardProperty with minidriver option '" + name + L"' failed!",
                                    status);
    // The buffer is trimmed to what the card wrote but never grown here.
    if (length < buffer.size())
        buffer.resize(length);
}

void JexMinidriver::GetContainerProperty(unsigned char index, const std::wstring& name, Bytes& buffer,
                                         win::DWORD flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetContainerProperty");
    CardData();
    if (buffer.empty())
        buffer.assign(kDefaultBufferSize, 0);
    win::DWORD length = 0;
    auto call = [&] {
        return m_cardData->pfnCardGetContainerProperty(m_cardData.get(), index, name.c_str(), buffer.data(),
                                                       static_cast<win::DWORD>(buffer.size()), &length, flags);
    };
    win::DWORD status = call();
    if (IsLostContext(status)) {
        LoadCardContext(std::wstring());
        status = call();
    }
    if (status == win::SCARD_E_INSUFFICIENT_BUFFER) {
        // The status travels with the error, so a caller can retry larger.
        if (length == 0)
            RaiseDuzERA2ExceptionLogged(204, L"Unknown buffer size.", win::SCARD_E_INSUFFICIENT_BUFFER);
        buffer.assign(length, 0);
        status = call();
    }
    if (status != 0)
        RaiseDuzERA2ExceptionLogged(
            204, L"MiniDriver GetContainerProperty with minidriver option '" + name + L"' failed!", status);
    if (length < buffer.size())
        buffer.resize(length);
}

void JexMinidriver::SetCardProperty(const std::wstring& name, const Bytes& data, win::DWORD flags,
                                    bool ignoreFailure)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::SetCardProperty");
    CardData();
    // The card function takes a mutable pointer, so it is given a copy and the caller's data stays
    // as it was. Empty data goes as a null pointer with length zero.
    Bytes copy = data;
    auto call = [&] {
        return m_cardData->pfnCardSetProperty(m_cardData.get(), name.c_str(), copy.empty() ? nullptr : copy.data(),
                                              static_cast<win::DWORD>(copy.size()), flags);
    };
    win::DWORD status = call();
    if (IsLostContext(status)) {
        LoadCardContext(std::wstring());
        status = call();
    }
    if (status == 0)
        return;
    // Only the PIN cache mode setter asks for this, and its failure is logged and dropped.
    if (ignoreFailure) {
        Log::Warning() << "Minidriver failed to set property '" << name << "'";
        return;
    }
    RaiseDuzERA2ExceptionLogged(204, L"MiniDriver SetCardProperty with minidriver option '" + name + L"' failed!",
                                status);
}

void JexMinidriver::SetContainerProperty(unsigned char index, const std::wstring& name, const Bytes& data,
                                         win::DWORD flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::SetContainerProperty");
    CardData();
    Bytes copy = data;
    auto call = [&] {
        return m_cardData->pfnCardSetContainerProperty(m_cardData.get(), index, name.c_str(),
                                                       copy.empty() ? nullptr : copy.data(),
                                                       static_cast<win::DWORD>(copy.size()), flags);
    };
    win::DWORD status = call();
    if (IsLostContext(status)) {
        LoadCardContext(std::wstring());
        status = call();
    }
    if (status != 0)
        RaiseDuzERA2ExceptionLogged(
            204, L"MiniDriver SetContainerProperty with minidriver option '" + name + L"' failed!", status);
}

unsigned char JexMinidriver::GetContainerIndex(const std::wstring& container)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetContainerIndex");
    Log::Debug() << "Looking for index of container '" << container << "'";
    // The same buffer carries the container name in and the index out, as its first byte. Padding
    // to 1024 bytes gives the reply room. Example: "AB" becomes 6 bytes, then is padded to 1024.
    Bytes buffer = WideWithNul(container);
    if (buffer.size() < kDefaultBufferSize)
        buffer.resize(kDefaultBufferSize, 0);
    GetCardProperty(kCpContainerIndex, buffer, 0);
    // An empty reply has no index byte to return.
    if (buffer.empty())
        throw jexstd::StdLibException(100);
    Log::Debug() << "Container index found: " << static_cast<int>(buffer[0]);
    return buffer[0];
}

// ---- card-level operations ----

std::wstring JexMinidriver::GetDefaultContainer()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetDefaultContainer");
    Bytes buffer(kDefaultContainerBufferSize, 0);
    GetCardProperty(kCpDefaultContainer, buffer, 0);
    std::wstring name;
    // Wide characters are copied until the first zero or the end of the 80-byte buffer; with a
    // 2-byte wchar_t that is at most 40 characters.
    for (std::size_t at = 0; at + sizeof(wchar_t) <= buffer.size(); at += sizeof(wchar_t)) {
        wchar_t c = 0;
        std::memcpy(&c, buffer.data() + at, sizeof(wchar_t));
        if (c == 0)
            break;
        name.push_back(c);
    }
    return name;
}

void JexMinidriver::SetAsDefaultContainer(const std::wstring& container)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::SetAsDefaultContainer");
    SetCardProperty(kCpDefaultContainer, WideWithNul(container), 0);
}

unsigned char JexMinidriver::GetDefaultSignatureKeyType()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetDefaultSignatureKeyType");
    Bytes buffer(1, 0);
    GetCardProperty(kCpDefaultSignatureKeyType, buffer, 0);
    // An empty reply reads as type 0.
    return buffer.empty() ? 0 : buffer[0];
}

void JexMinidriver::SetDefaultSignatureKeyType(unsigned char type)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::SetDefaultSignatureKeyType");
    Log::Debug() << "Minidriver - Setting default signature key type to: " << static_cast<int>(type);
    SetCardProperty(kCpDefaultSignatureKeyType, Bytes{type}, 0);
}

unsigned char JexMinidriver::ConvertDefaultSignatureKeyTypeWinToMinidriver(std::uint32_t keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::ConvertDefaultSignatureKeyTypeWinToMinidriver");
    // Key spec 6 maps to type 2 and key spec 10 to type 1; any other value raises 204.
    if (keySpec == 6)
        return 2;
    if (keySpec == 10)
        return 1;
    RaiseDuzERA2Exception(204, L"ConvertDefaultSignatureKeyTypeWinToMinidriver wrong keySpec (" +
                                   std::to_wstring(keySpec) + L"), known keySpecs are : 10 or 6");
}

bool JexMinidriver::IsOneOfSignatureKeyTypes(std::uint32_t keySpec)
{
    // The conversion serves as a test: a DuzERA2Exception means the key spec is not one of the
    // two.
    try {
        ConvertDefaultSignatureKeyTypeWinToMinidriver(keySpec);
        return true;
    } catch (const DuzERA2Exception&) {
        return false;
    }
}

std::uint32_t JexMinidriver::SetDefaultSignatureKeyTypeWinKeySpec(std::uint32_t keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::SetDefaultSignatureKeyTypeWinKeySpec");
    // Returns kAtSignature when the card took the converted type. If the conversion or the write
    // throws a DuzERA2Exception, the failure is logged at debug level and the key spec comes back
    // unchanged.
    try {
        SetDefaultSignatureKeyType(ConvertDefaultSignatureKeyTypeWinToMinidriver(keySpec));
        return kAtSignature;
    } catch (const DuzERA2Exception& e) {
        Log::Debug() << e.GetFullDescription();
        return keySpec;
    }
}

void JexMinidriver::GetFreeESignSlots(int slotClass, int* freeSlots, int* totalSlots)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetFreeESignSlots");
    if (!freeSlots || !totalSlots)
        RaiseDuzERA2ExceptionLogged(102, L"Bad parameter: freeSlots or totalSlots is nullptr");
    Bytes buffer(8, 0);
    // The size class travels in the flags argument. The reply holds two little-endian 32-bit
    // counts, the free count first. Example: 03 00 00 00 0A 00 00 00 gives free 3 and total 10.
    GetCardProperty(kCpFreeESignSlots, buffer, static_cast<win::DWORD>(slotClass));
    *freeSlots = static_cast<int>(ReadUInt32(buffer, 0));
    *totalSlots = static_cast<int>(ReadUInt32(buffer, 4));
    Log::Debug() << "FreeSlots: " << *freeSlots << ", TotalSlots: " << *totalSlots;
}

bool JexMinidriver::IsEsignKey(const std::wstring& container)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::IsEsignKey");
    const unsigned char index = GetContainerIndex(container);
    Bytes buffer(4, 0);
    GetContainerProperty(index, kCcpContainerIsESign, buffer, 0);
    // Any non-zero value in the first four bytes counts as e-sign.
    return ReadUInt32(buffer, 0) != 0;
}

JexMinidriver::Bytes JexMinidriver::GetAttributeSmartCardInfo(const std::wstring& container)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetAttributeSmartCardInfo");
    const unsigned char index = GetContainerIndex(container);
    Bytes buffer(kDefaultBufferSize, 0);
    try {
        GetContainerProperty(index, kCcpKeyOriginProof, buffer, 0);
    } catch (const DuzERA2Exception& e) {
        // Only the case where the card could not tell the size it needs is retried, once, with the
        // larger fixed buffer; other failures pass through.
        if (e.GetSystemError() != win::SCARD_E_INSUFFICIENT_BUFFER)
            throw;
        buffer.assign(kProofRetrySize, 0);
        GetContainerProperty(index, kCcpKeyOriginProof, buffer, 0);
    }
    return buffer;
}

void JexMinidriver::ImportRequest(const Bytes& request, const std::wstring& container)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::ImportRequest");
    SetContainerProperty(GetContainerIndex(container), kCcpCertRequest, request, 0);
}

std::string JexMinidriver::ExportRequest(const std::wstring& container)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::ExportRequest");
    const unsigned char index = GetContainerIndex(container);
    Bytes buffer;
    // The empty buffer starts at the default size and grows to the request's reported length.
    GetContainerProperty(index, kCcpCertRequest, buffer, 0);
    return std::string(buffer.begin(), buffer.end());
}

void JexMinidriver::DeleteRequest(const std::wstring& container)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::DeleteRequest");
    // The index lookup comes first because it also loads the card context that LoginGuard needs
    // filled. The guard's destructor logs out after the empty value has cleared the request.
    const unsigned char index = GetContainerIndex(container);
    LoginGuard login(m_cardData.get());
    SetContainerProperty(index, kCcpCertRequest, Bytes(), 0);
}

void JexMinidriver::ImportCert(const std::wstring& container, const Bytes& certDer, std::uint32_t keySpec)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::ImportCert");
    const unsigned char index = GetContainerIndex(container);
    try {
        SetContainerProperty(index, kCcpKeyCertificate, certDer, keySpec);
    } catch (const DuzERA2Exception& e) {
        // ERROR_NOT_FOUND becomes 221 and SCARD_E_WRITE_TOO_MANY becomes 229; any other failure is
        // rethrown as it came.
        if (e.GetSystemError() == win::ERROR_NOT_FOUND)
            RaiseDuzERA2ExceptionLogged(221, L"Can not import certificate! Need root certificate!",
                                        win::ERROR_NOT_FOUND);
        // A full card is reported as on the providers' own road, so the
        // key's certificate import runs the clean-up and tries once more.
        if (e.GetSystemError() == win::SCARD_E_WRITE_TOO_MANY)
            RaiseDuzERA2ExceptionLogged(
                229, L"Can not import certificate! There is probably not enought free space on card!",
                win::SCARD_E_WRITE_TOO_MANY);
        throw;
    }
}

void JexMinidriver::ImportRootCert(const CertificatesTools::CertBlock& block)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::ImportRootCert");
    // The JCF form is preferred when the block has one; otherwise the DER is written.
    if (block.jcf.empty())
        SetCardProperty(kCpImportRootCertDer, block.der, 0);
    else
        SetCardProperty(kCpImportRootCertJcf, block.jcf, 0);
}

void JexMinidriver::DeleteRootCertificate(const Bytes& certDer)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::DeleteRootCertificate");
    // Makes sure the context is loaded before the guard takes the CARD_DATA address and
    // authenticates.
    CardData();
    LoginGuard login(m_cardData.get());
    SetCardProperty(kCpDeleteRootCert, certDer, 0);
}

std::vector<std::unique_ptr<ICertificate>> JexMinidriver::GetPartnerCerts()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::GetPartnerCerts");
    Bytes message;
    // The property holds a PKCS#7 message, whose certificates are opened as a store.
    GetCardProperty(kCpPartnerCerts, message, 0);
    win::HCERTSTORE store = win::CryptGetMessageCertificates(win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING, 0, 0,
                                                             message.data(), static_cast<win::DWORD>(message.size()));
    if (!store)
        RaiseDuzERA2ExceptionLogged(204, L"Can not get certstore of partner certificates.", win::GetLastError());
    CertStoreWindows partners(store, m_provider);
    win::CertCloseStore(store, 0);
    return partners.EnumerateCerts();
}

void JexMinidriver::ImportPartnerCert(const Bytes& certDer)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::ImportPartnerCert");
    SetCardProperty(kCpImportPartnerCert, certDer, 0);
}

void JexMinidriver::DeletePartnerCert(const Bytes& certDer)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::DeletePartnerCert");
    CardData();
    LoginGuard login(m_cardData.get());
    SetCardProperty(kCpDeletePartnerCert, certDer, 0);
}

void JexMinidriver::InvalidateCardData()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::InvalidateCardData");
    // An empty value is written; the property name alone tells the minidriver what to do.
    SetCardProperty(kCpInvalidateCardData, Bytes(), 0);
}

void JexMinidriver::SetExtendedPinCacheMode(int mode)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::SetExtendedPinCacheMode");
    CardData();
    Log::Debug() << "Minidriver - turning extended pin cache mode " << (mode ? "ON" : "OFF");
    // Any non-zero mode is written as 1, and a failure only gives a warning.
    SetCardProperty(kCpExtendedPinCacheMode, Bytes{static_cast<unsigned char>(mode ? 1 : 0)}, 0, true);
}

// ---- login guard ----

JexMinidriver::LoginGuard::LoginGuard(win::CARD_DATA* cardData) : m_cardData(cardData)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::LoginGuard::LoginGuard");
    Log::Debug() << "Minidriver calling pfnCardAuthenticateEx now.";
    // Throws before the call when the CARD_DATA is empty, so no guard exists without a context and
    // its destructor never runs for it.
    if (!IsFilled(m_cardData))
        RaiseDuzERA2ExceptionLogged(204, L"CardData is not set!!");
    // The card writes the generated session PIN into this 256-byte local buffer, which is not kept
    // after the constructor.
    win::BYTE sessionPin[256] = {};
    win::PBYTE sessionPinPointer = sessionPin;
    win::DWORD sessionPinLength = sizeof(sessionPin);
    const win::DWORD status =
        m_cardData->pfnCardAuthenticateEx(m_cardData, win::ROLE_USER, win::CARD_AUTHENTICATE_GENERATE_SESSION_PIN,
                                          nullptr, 0, &sessionPinPointer, &sessionPinLength, nullptr);
    if (status != 0)
        RaiseDuzERA2ExceptionLogged(204, L"Failed to authenticate to card!", status);
}

JexMinidriver::LoginGuard::~LoginGuard()
{
    try {
        // A JexException from Logout is swallowed here because a destructor must not throw.
        Logout();
    } catch (const jexstd::JexException&) {
        // Logout wrote it to the log already.
    }
}

void JexMinidriver::LoginGuard::Logout()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::JexMinidriver::LoginGuard::Logout");
    Log::Debug() << "Minidriver calling pfnCardDeauthenticateEx now";
    if (!IsFilled(m_cardData))
        RaiseDuzERA2ExceptionLogged(204, L"CardData is not set!!");
    // Deauthenticates the user role's PIN set, undoing the constructor's authentication.
    const win::DWORD status = m_cardData->pfnCardDeauthenticateEx(m_cardData, win::CREATE_PIN_SET(win::ROLE_USER), 0);
    if (status != 0)
        RaiseDuzERA2ExceptionLogged(204, L"Failed to Deauthenticate to card!", status);
}

// ---- default signature key type guard ----

JexMinidriver::DefaultSignatureKeyTypeGuard::DefaultSignatureKeyTypeGuard(JexMinidriver* minidriver,
                                                                          std::uint32_t keySpec)
    : m_minidriver(minidriver), m_keySpec(keySpec)
{
    // With no minidriver, or a key spec other than 6 and 10, the card is left untouched and the
    // destructor does nothing.
    if (!m_minidriver || !IsOneOfSignatureKeyTypes(keySpec))
        return;
    m_previous = m_minidriver->GetDefaultSignatureKeyType();
    // m_keySpec becomes kAtSignature on success, or keeps the given key spec if the write was
    // refused.
    m_keySpec = m_minidriver->SetDefaultSignatureKeyTypeWinKeySpec(keySpec);
    // Set even when the write was refused, so the destructor writes the previous type back in
    // either case.
    m_changed = true;
}

JexMinidriver::DefaultSignatureKeyTypeGuard::~DefaultSignatureKeyTypeGuard()
{
    if (!m_changed)
        return;
    try {
        // The type read in the constructor is written back; a failure is logged, not thrown.
        m_minidriver->SetDefaultSignatureKeyType(m_previous);
    } catch (const jexstd::JexException& e) {
        Log::Error() << "Restoring the card's default signature key type failed: " << e.GetMessage();
    }
}

}  // namespace DuzERA2Lib
