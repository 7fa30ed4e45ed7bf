#include "crypt/src/internal/engines/jex_engines.h"

#include <cstring>

namespace JexCrypt2Lib::Engines {

namespace {

// A structural reference to the listed engine with this id, or null; looks
// only at the list, so no dynamic engine load is attempted.
ENGINE* ListedEngine(const char* id)
{
    for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e)) {
        if (std::strcmp(ENGINE_get_id(e), id) == 0)
            return e;  // the walk's reference passes to the caller
    }
    return nullptr;
}

}  // namespace

bool IsInEngineList(const char* id)
{
    ENGINE* e = ListedEngine(id);
    ENGINE_free(e);
    return e != nullptr;
}

bool KeepOutOfDefaults(ENGINE* e)
{
    return ENGINE_set_flags(e, ENGINE_get_flags(e) | ENGINE_FLAGS_NO_REGISTER_ALL) == 1;
}

bool RegisterCapiStandIn()
{
    // One already listed (by an earlier start-up or by another part of the
    // process) is given the flag too: start-up gives it our RSA method next.
    if (ENGINE* listed = ListedEngine("capi")) {
        const bool ok = KeepOutOfDefaults(listed);
        ENGINE_free(listed);
        return ok;
    }
    ENGINE* e = ENGINE_new();
    if (!e)
        return false;
    // The flag before ENGINE_add: from then on any OPENSSL_init_crypto that
    // names an engine registers the whole list.
    const bool ok =
        ENGINE_set_id(e, "capi") && ENGINE_set_name(e, "CryptoAPI ENGINE") && KeepOutOfDefaults(e) && ENGINE_add(e);
    ENGINE_free(e);
    return ok;
}

}  // namespace JexCrypt2Lib::Engines
