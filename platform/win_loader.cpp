/*
 * Maps the Windows module calls onto the dynamic loader. A Windows module name becomes candidate
 * shared-object base names. The loaded objects are walked with dl_iterate_phdr to find one whose
 * lower-cased base name matches, and a handle is taken with RTLD_NOLOAD, so a lookup never loads
 * anything. Handles are the dlopen handles themselves, cast to HMODULE. Lookups give back their
 * reference at once, so only LoadLibraryA adds one and FreeLibrary drops it. Every exported call
 * except GetCurrentProcess runs under guard::InLayer and turns an exception into a Win32 failure
 * through guard::Win32Failure.
 */
#include "platform/win_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/win_cardmod.h"
#include "platform/win_error.h"
#include "platform/win_module.h"
#include "platform/win_codepage.h"

namespace win {

namespace {

// Each byte goes through unsigned char, because std::tolower on a negative char is undefined. In
// the C locale only ASCII letters change, so the bytes of a UTF-8 name above 0x7F stay as they
// are.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives the part after the last '/', or the whole text when there is none: "/usr/lib/libfoo.so"
// gives "libfoo.so".
std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file names a Windows module name may have here.
std::vector<std::string> Candidates(const std::string& moduleName)
{
    // Case is folded here, and Visit folds every loaded name the same way, so the comparison
    // ignores case on both sides.
    std::string name = Lower(BaseName(moduleName));
    // "Crypt32.DLL" becomes "crypt32", giving "crypt32.so" and "libcrypt32.so". A name already
    // ending in ".so" is its own single candidate. Any other name just gets both suffixes.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0)
        name.resize(name.size() - 4);
    else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        return {name};
    return {name + ".so", "lib" + name + ".so"};
}

// Carries the candidate names into Visit and brings out the full path of the first match.
struct Search {
    std::vector<std::string> names;
    std::string found;
};

// This is the dl_iterate_phdr callback. The main program's entry has an empty name and is skipped.
// Returning 1 stops the walk at the first match, so the earliest loaded object with a matching
// base name wins.
int Visit(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<Search*>(data);
    if (!info->dlpi_name || !*info->dlpi_name)
        return 0;
    const std::string base = Lower(BaseName(info->dlpi_name));
    for (const std::string& name : search->names)
        if (base == name) {
            search->found = info->dlpi_name;
            return 1;
        }
    return 0;
}

// Collects the path of every named loaded object, in the order dl_iterate_phdr reports them.
struct Listing {
    std::vector<std::string> paths;
};

// Returning 0 keeps the walk going to the last object.
int Collect(dl_phdr_info* info, size_t, void* data)
{
    auto* listing = static_cast<Listing*>(data);
    if (info->dlpi_name && *info->dlpi_name)
        listing->paths.emplace_back(info->dlpi_name);
    return 0;
}

// dlopen(nullptr) yields the main program's handle. It is released at once and the pointer is kept
// only as an identity to compare against. The result is null when dlopen fails.
HMODULE Program()
{
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self)
        dlclose(self);
    return static_cast<HMODULE>(self);
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName)
try {
    const guard::InLayer inLayer;
    if (!moduleName)
        return Program();
    // Only objects already mapped into the process can match here.
    Search search{Candidates(moduleName), {}};
    dl_iterate_phdr(Visit, &search);
    // RTLD_NOLOAD returns a handle only for an object that is already loaded. It adds one
    // reference, which the dlclose below gives back.
    void* handle = search.found.empty() ? nullptr : dlopen(search.found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // Covers both cases: no loaded name matched, or the object could not be reopened.
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The module stays loaded by whoever loaded it; the handle keeps no
    // reference of its own.
    dlclose(handle);
    return static_cast<HMODULE>(handle);
} catch (...) {
    return guard::Win32Failure<HMODULE>("GetModuleHandleA", nullptr);
}

HMODULE LoadLibraryA(LPCSTR fileName)
try {
    const guard::InLayer inLayer;
    if (!fileName || !*fileName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOW resolves every symbol now, so a module with unresolved symbols fails here and not
    // at a later call. RTLD_LOCAL keeps its symbols out of the lookups of modules loaded after it.
    void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A card module reaches the cards through this process's layer.
    if (void* bind = dlsym(handle, kCardTransportBindExport))
        reinterpret_cast<PFN_CARD_MODULE_BIND>(bind)(StoreCardTransport());
    return static_cast<HMODULE>(handle);
} catch (...) {
    return guard::Win32Failure<HMODULE>("LoadLibraryA", nullptr);
}

BOOL FreeLibrary(HMODULE module)
try {
    const guard::InLayer inLayer;
    // A null handle and a dlclose error both give ERROR_INVALID_HANDLE; the dlerror text is not
    // kept.
    if (!module || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
} catch (...) {
    return guard::Win32Failure<BOOL>("FreeLibrary", FALSE);
}

// K32EnumProcessModules accepts only this exact value as its process.
HANDLE GetCurrentProcess()
{
    // The pseudo handle of Windows.
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD cbNeeded)
try {
    const guard::InLayer inLayer;
    // Only the calling process can be listed. cbNeeded is required. modules may be null only when
    // cb is 0, which asks for the size alone.
    if (process != GetCurrentProcess() || !cbNeeded || (cb && !modules)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The program goes first under its own handle, because dl_iterate_phdr reports it without a
    // name.
    std::vector<HMODULE> handles{Program()};
    Listing listing;
    dl_iterate_phdr(Collect, &listing);
    for (const std::string& path : listing.paths) {
        // Reopening each path with RTLD_NOLOAD yields the handle dlopen would give. A path that
        // cannot be reopened this way is left out.
        void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!h)
            continue;
        dlclose(h);  // as on Windows, the list holds no references
        // A handle already listed, including the program's own, is not added again, so each
        // appears once.
        if (std::find(handles.begin(), handles.end(), h) == handles.end())
            handles.push_back(static_cast<HMODULE>(h));
    }
    *cbNeeded = static_cast<DWORD>(handles.size() * sizeof(HMODULE));
    // Copies as many whole handles as cb holds and still returns TRUE; the caller compares
    // *cbNeeded with cb to see the list was cut. With 5 modules, 8-byte handles and cb 16:
    // cbNeeded is 40 and two handles are copied.
    std::size_t fit = std::min<std::size_t>(handles.size(), cb / sizeof(HMODULE));
    std::copy(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(fit), modules);
    return TRUE;
} catch (...) {
    return guard::Win32Failure<BOOL>("K32EnumProcessModules", FALSE);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD nSize)
try {
    const guard::InLayer inLayer;
    std::string path;
    // The program's path comes from /proc/self/exe through ModulePath and is converted back to
    // UTF-8.
    if (!module || module == Program()) {
        path = WideToUtf8(ModulePath());
    } else {
        link_map* map = nullptr;
        // dlinfo reads the loader's link map entry. A failure or an empty l_name leaves path
        // empty, which ends in ERROR_MOD_NOT_FOUND.
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
            path = map->l_name;
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // The buffer is checked only after the lookup, so an unknown module reports
    // ERROR_MOD_NOT_FOUND even when no buffer is given.
    if (!buffer || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A 10-byte path with nSize 8 gets 7 bytes and a NUL written, and 8 is returned, which tells
    // the caller the buffer was short.
    if (path.size() >= nSize) {
        std::memcpy(buffer, path.data(), nSize - 1);
        buffer[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
} catch (...) {
    return guard::Win32Failure<DWORD>("GetModuleFileNameA", 0);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
try {
    const guard::InLayer inLayer;
    // With a null module or name dlsym is not called. Every miss is ERROR_PROC_NOT_FOUND.
    void* symbol = module && procName ? dlsym(module, procName) : nullptr;
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
} catch (...) {
    return guard::Win32Failure<FARPROC>("GetProcAddress", nullptr);
}

}  // namespace win
