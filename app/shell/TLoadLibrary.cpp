/*
 * Opens a shared library with every symbol bound at load, and closes it with its holder.
 */
#include "app/shell/TLoadLibrary.h"

#include <dlfcn.h>

TLoadLibrary::TLoadLibrary(const char* path)
{
    if (path)
        m_hModule = dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

TLoadLibrary::~TLoadLibrary()
{
    if (m_hModule)
        dlclose(m_hModule);
    m_hModule = nullptr;
}
