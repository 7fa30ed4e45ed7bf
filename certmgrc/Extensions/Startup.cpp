#include "certmgrc/Extensions/Startup.h"

#include "certmgrc/Extensions/SorvatModule.h"
#include "certmgrc/Module.h"
#include "platform/win_codepage.h"
#include "platform/win_profile.h"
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
    // The store-module factory: the module's store extension, cached per module.
    AddSorvatModuleFactory([](PKCS11Module* module) { return GetOrCreate<Starcos::SorvatModule>(module); });
}

}  // namespace Extensions
}  // namespace JexCertMgrc

extern "C" void JexCertMgrcExt_Initialize()
{
    namespace Core = Sorvat::Core;
    Core::Initialize(nullptr);

    // The ini beside the program (or the user's fallback), as the core found it.
    Core::ConfigBase& locator = Core::ConfigLocator();
    locator.Read(nullptr);
    const std::string& ini = locator.GetIniPath();
    JexCertMgrc::Extensions::g_logLevelCore =
        ini.empty()
            ? 0
            : static_cast<int>(win::GetPrivateProfileIntW(L"Pkcs11", L"LogLevelCore", 0, win::Utf8ToWide(ini).c_str()));

    // Named and levelled only now: what the core logged while starting is
    // written only when an earlier start had already given a level.
    Core::Logger& log = Core::CoreLogger();
    log.SetName("MgrcExt-core");
    log.SetPath(Core::GlobalConfig().GetLogFile());
    log.SetLevel(JexCertMgrc::Extensions::g_logLevelCore);

    JexCertMgrc::Extensions::RegisterStoreCardFactories();
}

extern "C" void JexCertMgrcExt_Terminate()
{
    Sorvat::Core::Terminate();
}
