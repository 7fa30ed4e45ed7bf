/*
 * Holds the lazily created TConfig; deleting it clears the pointer, so a later get makes a fresh
 * one.
 */
#include "app/shell/Configuration.h"

#include "app/shell/TConfig.h"

namespace {
TConfig* g_configuration = nullptr;
}

TConfig* GetConfiguration()
{
    if (!g_configuration)
        g_configuration = new TConfig();
    return g_configuration;
}

void DeleteConfiguration()
{
    delete g_configuration;
    g_configuration = nullptr;
}
