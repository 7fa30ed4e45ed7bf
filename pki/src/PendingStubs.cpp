// Stand-ins for functions whose libraries are built later. Each one is
// deleted here when its real body arrives (a duplicate definition at link
// time is the reminder):
// - JexCertMgrcExt_Initialize / _Terminate: card-store extension library
//   (certmgrc); until then the library runs without store-card support.
// - InstallRsaPkeyMethod: OpenSSL signing bridge (pki/src/internal).
// - CreateProviderRegistry / UnloadProviderRegistry: their bodies become
//   ProviderManager::Instance() and ProviderManager::Instance().UnloadProviders()
//   once the provider manager exists (pki/src/Provider).
#include "pki/src/LibraryDependencies.h"
#include "pki/src/framework/Logger.h"

extern "C" void JexCertMgrcExt_Initialize()
{
    DuzERA2Lib::Log::Info() << "JexCertMgrcExt_Initialize: store-card support is not present.";
}

extern "C" void JexCertMgrcExt_Terminate()
{
    DuzERA2Lib::Log::Info() << "JexCertMgrcExt_Terminate: store-card support is not present.";
}

namespace DuzERA2Lib {

int InstallRsaPkeyMethod() { return 1; }

void CreateProviderRegistry() {}

void UnloadProviderRegistry() {}

} // namespace DuzERA2Lib
