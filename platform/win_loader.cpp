#include "platform/win_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace win {

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file names a Windows module name may have here.
std::vector<std::string> Candidates(const std::string& moduleName)
{
    std::string name = Lower(BaseName(moduleName));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0)
        name.resize(name.size() - 4);
    else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        return {name};
    return {name + ".so", "lib" + name + ".so"};
}

struct Search {
    std::vector<std::string> names;
    std::string found;
};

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

}  // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    if (!moduleName) {
        void* self = dlopen(nullptr, RTLD_LAZY);
        if (self)
            dlclose(self);
        return static_cast<HMODULE>(self);
    }
    Search search{Candidates(moduleName), {}};
    dl_iterate_phdr(Visit, &search);
    void* handle = search.found.empty() ? nullptr : dlopen(search.found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The module stays loaded by whoever loaded it; the handle keeps no
    // reference of its own.
    dlclose(handle);
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    void* symbol = module && procName ? dlsym(module, procName) : nullptr;
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

}  // namespace win
