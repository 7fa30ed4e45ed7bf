#include "certmgrc/Extensions/Startup.h"

#include "certmgrc/Extensions/ConfigPkcs11.h"
#include "certmgrc/Extensions/Interfaces.h"
#include "certmgrc/Extensions/SorvatModule.h"
#include "certmgrc/Module.h"
#include "storecore/src/Config.h"
#include "storecore/src/Core.h"
#include "storecore/src/Logger.h"

namespace JexCertMgrc {
namespace Extensions {

namespace {
int g_logLevelCore = 0;
}  // namespace

int LogLevelCore()
{
    return g_logLevelCore;
}

void RegisterStoreCardFactories()
{
    // Reader, card and module extensions of the store card, in lookup order.
    RegisterStoreFactories();
}

}  // namespace Extensions
}  // namespace JexCertMgrc

extern "C" void JexCertMgrcExt_Initialize()
{
    namespace Core = Sorvat::Core;
    const bool extensions = Core::Initialize(nullptr);

    // The ini beside the program (or the user's fallback), as the core finds it.
    JexCertMgrc::ConfigPkcs11 config;
    config.Read(nullptr);
    JexCertMgrc::Extensions::g_logLevelCore = config.GetLogLevelCore();

    // Named and levelled only now: what the core logged while starting is
    // written only when an earlier start had already given a level.
    Core::Logger& log = Core::CoreLogger();
    log.SetName("MgrcExt-core");
    log.SetPath(Core::GlobalConfig().GetLogFile());
    log.SetLevel(JexCertMgrc::Extensions::g_logLevelCore);
    // Only now: a first start's log has no level before this point.
    if (!extensions)
        log.Error("OpenSSL extension registration failed");

    JexCertMgrc::Extensions::RegisterStoreCardFactories();
}

extern "C" void JexCertMgrcExt_Terminate()
{
    Sorvat::Core::Terminate();
}
