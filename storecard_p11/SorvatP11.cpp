// The store card's PKCS#11 library on Linux: the standard functions are
// SoftHSM2's (or another backend's), the library names itself as the store's,
// and the store's vendor functions are added over a simulated store card per
// token (SimCard.h).
//
// Settings (environment): JEX_SORVAT_P11_BACKEND, the absolute path of the
// backend library (default SoftHSM2's); JEX_SORVAT_CARDS, the folder of the
// card images, one "<token label>.json" per token.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storecard_p11/SimCard.h"
#include "storecore/src/ReaderCardPair.h"
#include "storecore/src/SPEDlg.h"

#define SORVAT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kDefaultBackend[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kManufacturer[] = "Jex";
const char kDescription[] = "Jex Sorvat PKCS#11 Library";

struct Slot {
    Sorvat::Core::ReaderInfo reader;
    std::unique_ptr<Sorvat::Core::ReaderCardPair> pair;
    bool noPair = false;
};

struct Module {
    std::mutex mutex;
    void* backend = nullptr;
    CK_FUNCTION_LIST_PTR backendList = nullptr;
    CK_FUNCTION_LIST list{};
    bool initialised = false;
    std::map<CK_SLOT_ID, Slot> slots;
};

Module& TheModule()
{
    static Module module;
    return module;
}

void FillPadded(CK_UTF8CHAR* field, std::size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

CK_RV OurInitialize(CK_VOID_PTR args)
{
    Module& m = TheModule();
    std::lock_guard<std::mutex> lock(m.mutex);
    const CK_RV rv = m.backendList->C_Initialize(args);
    // Another user of the backend in this process initialised it already.
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        m.initialised = true;
    return rv;
}

CK_RV OurFinalize(CK_VOID_PTR reserved)
{
    Module& m = TheModule();
    std::lock_guard<std::mutex> lock(m.mutex);
    const CK_RV rv = m.backendList->C_Finalize(reserved);
    if (rv == CKR_OK) {
        m.slots.clear();
        m.initialised = false;
    }
    return rv;
}

CK_RV OurGetInfo(CK_INFO_PTR info)
{
    Module& m = TheModule();
    const CK_RV rv = m.backendList->C_GetInfo(info);
    if (rv != CKR_OK)
        return rv;
    FillPadded(info->manufacturerID, sizeof(info->manufacturerID), kManufacturer);
    FillPadded(info->libraryDescription, sizeof(info->libraryDescription), kDescription);
    info->libraryVersion = CK_VERSION{3, 9};
    return CKR_OK;
}

CK_RV OurGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

bool LoadBackend(Module& m)
{
    if (m.backendList)
        return true;
    const char* configured = std::getenv("JEX_SORVAT_P11_BACKEND");
    // Only an absolute path: a bare name would send dlopen down the search path.
    const char* path = configured && configured[0] == '/' ? configured : kDefaultBackend;
    m.backend = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!m.backend)
        return false;
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(m.backend, "C_GetFunctionList"));
    if (!get || get(&m.backendList) != CKR_OK || !m.backendList) {
        m.backendList = nullptr;
        return false;
    }
    m.list = *m.backendList;
    m.list.C_Initialize = OurInitialize;
    m.list.C_Finalize = OurFinalize;
    m.list.C_GetInfo = OurGetInfo;
    m.list.C_GetFunctionList = OurGetFunctionList;
    return true;
}

CK_RV OurGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    Module& m = TheModule();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!LoadBackend(m))
        return CKR_GENERAL_ERROR;
    *list = &m.list;
    return CKR_OK;
}

std::string TokenLabel(Module& m, CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info{};
    if (m.backendList->C_GetTokenInfo(slot, &info) != CKR_OK)
        return {};
    std::string label(reinterpret_cast<const char*>(info.label), sizeof(info.label));
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

// The card image of a token; labels with a path separator have none.
std::filesystem::path CardImage(const std::string& label)
{
    const char* folder = std::getenv("JEX_SORVAT_CARDS");
    if (!folder || folder[0] != '/' || label.empty() || label.find('/') != std::string::npos || label == "." ||
        label == "..")
        return {};
    return std::filesystem::path(folder) / (label + ".json");
}

Slot& SlotOf(Module& m, CK_SLOT_ID id)
{
    auto found = m.slots.find(id);
    if (found != m.slots.end())
        return found->second;
    Slot& slot = m.slots[id];
    const std::filesystem::path image = CardImage(TokenLabel(m, id));
    const sorvatp11::ReaderSetup setup = image.empty() ? sorvatp11::ReaderSetup{} : sorvatp11::ReadReaderSetup(image);
    slot.noPair = setup.noPair;
    slot.reader.name = setup.name;
    slot.reader.pinPadPresent = setup.pinPad;
    std::unique_ptr<Sorvat::Core::CardObject> card;
    if (setup.hasCard)
        card = sorvatp11::MakeSimCard(image, setup);
    slot.pair = std::make_unique<Sorvat::Core::ReaderCardPair>(&slot.reader, setup.kind, setup.pinPad, std::move(card),
                                                               setup.cardKind);
    return slot;
}

}  // namespace

SORVAT_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    return OurGetFunctionList(list);
}

// The slot list with the readers the store library knows (here: the
// backend's slots); flag asks for the library's own reader refresh.
SORVAT_EXPORT CK_RV C_GetSlotListEx(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count, CK_BBOOL)
{
    Module& m = TheModule();
    if (!m.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return m.backendList->C_GetSlotList(tokenPresent, list, count);
}

#ifndef SORVAT_P11_NO_PSEUDO_LOGIN
// Marks a library with PIN-pad support; logging in through the PIN pad goes
// through the reader-card pair instead.
SORVAT_EXPORT CK_RV C_PINPadPseudoLogin(CK_SESSION_HANDLE, CK_USER_TYPE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
#endif

#ifndef SORVAT_P11_NO_CORE_DIALOG
// The notice this library's core shows for PIN-pad entry; null: its own.
SORVAT_EXPORT CK_RV C_SetCorePINPadDialog(Sorvat::Core::SPEDlgImpl* dialog)
{
    Sorvat::Core::SetSPEDlg(dialog);
    return CKR_OK;
}
#endif

// The reader-card pair of a slot, handed out locked.
SORVAT_EXPORT CK_RV C_GetReaderCardPair(CK_SLOT_ID slotId, Sorvat::Core::ReaderCardPair** pair)
{
    if (!pair)
        return CKR_ARGUMENTS_BAD;
    *pair = nullptr;
    Module& m = TheModule();
    Sorvat::Core::ReaderCardPair* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!m.initialised)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_SLOT_INFO info{};
        if (const CK_RV rv = m.backendList->C_GetSlotInfo(slotId, &info); rv != CKR_OK)
            return rv;
        Slot& slot = SlotOf(m, slotId);
        if (slot.noPair)
            return CKR_OK;
        found = slot.pair.get();
    }
    // Locked outside the module's own lock: a thread holding the pair may ask for it again.
    found->Lock();
    *pair = found;
    return CKR_OK;
}

// Deletes a key container by its record number; the extensions reach
// containers through the reader-card pair, so this entry only has to exist.
SORVAT_EXPORT CK_RV C_DeleteContainer(CK_SLOT_ID, CK_ULONG)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
