#include "crypt/src/internal/engines/jex_engines.h"

#include <cstring>

namespace JexCrypt2Lib::Engines {

bool IsInEngineList(const char* id)
{
    bool found = false;
    for (ENGINE* e = ENGINE_get_first(); e;) {
        if (!found && std::strcmp(ENGINE_get_id(e), id) == 0)
            found = true;
        e = ENGINE_get_next(e);  // drops the reference to the previous one
    }
    return found;
}

bool RegisterCapiStandIn()
{
    if (IsInEngineList("capi"))
        return true;
    ENGINE* e = ENGINE_new();
    if (!e)
        return false;
    const bool ok = ENGINE_set_id(e, "capi") && ENGINE_set_name(e, "CryptoAPI ENGINE") && ENGINE_add(e);
    ENGINE_free(e);
    return ok;
}

}  // namespace JexCrypt2Lib::Engines
