/*
 * Loads libcurl at run time with dlopen and resolves the calls the HTTPS exchange uses into one
 * Api table. Library() does this under a mutex, fills a local table first and copies it into the
 * shared one only when every symbol was found, so callers never see a partly filled table. A
 * failed load throws HTTPSException and leaves the loaded flag false, so the next call tries
 * again.
 */
#include "app/html/raclient/internal/CurlLibrary.h"

#include "app/html/raclient/RaClient.h"
#include "app/html/raclient/internal/RaErrors.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace ra::curl {

namespace {

constexpr char kLibraryName[] = "libcurl.so.4";

template <class F>
bool Find(void* library, const char* name, F& function, std::string& missing)
{
    function = reinterpret_cast<F>(::dlsym(library, name));
    // Only the first missing name is kept, so the message names one call even when several are
    // absent.
    if (!function && missing.empty())
        missing = name;
    return function != nullptr;
}

// Empty when every call was found; else why the library cannot be used.
std::string Load(Api& api)
{
    // Kept loaded for the process: libcurl's global state lives in it.
    void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        return why ? why : "not found";
    }
    // Every lookup runs even after one fails; the message is decided from the first name Find
    // recorded.
    std::string missing;
    Find(library, "curl_global_init", api.global_init, missing);
    Find(library, "curl_easy_init", api.easy_init, missing);
    Find(library, "curl_easy_cleanup", api.easy_cleanup, missing);
    Find(library, "curl_easy_setopt", api.easy_setopt, missing);
    Find(library, "curl_easy_perform", api.easy_perform, missing);
    Find(library, "curl_easy_getinfo", api.easy_getinfo, missing);
    Find(library, "curl_easy_strerror", api.easy_strerror, missing);
    Find(library, "curl_slist_append", api.slist_append, missing);
    Find(library, "curl_slist_free_all", api.slist_free_all, missing);
    return missing.empty() ? std::string() : "it has no " + missing;
}

}  // namespace

const Api& Library()
{
    static std::mutex mutex;
    static Api api{};
    static bool loaded = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded) {
        Api found{};
        const std::string why = Load(found);
        if (!why.empty())
            throw HTTPSException(kErrorInternal,
                                 std::string("The HTTPS library ") + kLibraryName + " cannot be used (" + why + ")");
        api = found;
        loaded = true;
    }
    // The reference stays valid for the process, because api is a function-level static.
    return api;
}

}  // namespace ra::curl
