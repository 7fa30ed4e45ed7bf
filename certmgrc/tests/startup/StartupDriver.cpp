// A program of its own per case: the store core's process-wide objects are
// built once, before main, so every start-up case needs a fresh process.
// Prints what it observes, one "key=value" line each, for the test to read.
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/objects.h>

#include "certmgrc/Extensions/SorvatModule.h"
#include "certmgrc/Extensions/Startup.h"
#include "pki/src/DuzERA2.h"
#include "storecore/src/CACertStorage.h"
#include "storecore/src/CardChange.h"
#include "storecore/src/Core.h"
#include "storecore/src/Hash.h"
#include "storecore/src/Logger.h"

namespace {

using namespace Sorvat::Core;

void State(const char* when)
{
    std::printf("%s.monitor=%d\n", when, HasReaderMonitor() ? 1 : 0);
    std::printf("%s.channel=%p\n", when, static_cast<void*>(CardChangeCommunicatorImpl::GetInstance().get()));
    std::printf("%s.factories=%zu\n", when, JexCertMgrc::Extensions::SorvatModuleFactories().size());
    std::printf("%s.level=%d\n", when, CoreLogger().GetLevel());
    std::printf("%s.name=[%s]\n", when, CoreLogger().GetName());
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    // Loaded before main, from the paths of the environment.
    const CACertStorage& cas = TrustedCAStore();
    std::printf("main.ca=%zu\nmain.cacount=%zu\nmain.castatus=%u\n", cas.Size(), cas.GetCaCount(), cas.GetStatus());
    State("main");

    if (mode == "terminate-first") {
        JexCertMgrcExt_Terminate();
        State("terminated");
        return 0;
    }
    if (mode == "pki") {
        std::printf("init1=%d\n", DuzERA2_Initialize(0, 0));
        State("init1");
        HashSha1 logged("abc", 3);  // writes an Info line through the core's log
        std::printf("init2=%d\n", DuzERA2_Initialize(0, 0));
        State("init2");
        std::printf("uninit=%d\n", DuzERA2_Uninitialize());
        State("uninit");
        return 0;
    }
    if (mode == "name-taken") {
        // A private object's name under another OID: the extensions cannot
        // be registered.
        OBJ_create("1.2.3.4.77", nullptr, "Jex Quorel ID");
        std::printf("init1=%d\n", DuzERA2_Initialize(0, 0));
        std::printf("uninit=%d\n", DuzERA2_Uninitialize());
        return 0;
    }
    return 2;
}
