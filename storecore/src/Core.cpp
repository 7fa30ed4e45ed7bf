/*
 * Owns the store core's process-wide singletons and its start and stop. Each getter holds a
 * function-local static, and the namespace-scope references below force every one of them to be
 * built during static initialisation in the listed order. Initialize then reads both
 * configurations, sets log rotation, starts OpenSSL's extensions, replaces the reader monitor and
 * opens the card-change channel. Terminate stops the pool, the monitor and the channel.
 */
#include "storecore/src/Core.h"

#include <exception>
#include <memory>

#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_obj.h"
#include "storecore/src/AsyncThreadPool.h"
#include "storecore/src/CACertStorage.h"
#include "storecore/src/CardChange.h"
#include "storecore/src/Logger.h"
#include "storecore/src/ReaderMonitor.h"
#include "storecore/src/WinSCard.h"

namespace Sorvat::Core {

namespace {

std::unique_ptr<ReaderMonitor>& MonitorSlot()
{
    static std::unique_ptr<ReaderMonitor> slot;
    return slot;
}

}  // namespace

ConfigBase& ConfigLocator()
{
    static ConfigBase locator;
    return locator;
}

CACertStorage& TrustedCAStore()
{
    static CACertStorage store(CACertStorageSettings::FromEnvironment());
    return store;
}

ConfigCore& CoreConfig()
{
    static ConfigCore config;
    return config;
}

ConfigGlobal& GlobalConfig()
{
    static ConfigGlobal config;
    return config;
}

namespace {

// The core's process-wide objects, built before main in this order (and so
// destroyed in the reverse order at exit). Above all the trusted-CA store
// reads its lists at program start, before any entry point runs.
[[maybe_unused]] ConfigBase& g_locator = ConfigLocator();
// Built from CACertStorageSettings::FromEnvironment, before Initialize has read any ini.
[[maybe_unused]] CACertStorage& g_trustedCAs = TrustedCAStore();
[[maybe_unused]] ConfigCore& g_coreConfig = CoreConfig();
[[maybe_unused]] ConfigGlobal& g_globalConfig = GlobalConfig();
[[maybe_unused]] Logger& g_logger = CoreLogger();
[[maybe_unused]] AsyncThreadPool& g_taskPool = TaskPool();
[[maybe_unused]] std::unique_ptr<ReaderMonitor>& g_monitorSlot = MonitorSlot();
[[maybe_unused]] IWinSCard& g_winSCard = GetWinSCard();

}  // namespace

bool OpenSslStartup()
{
    JEX_OpenSSL_Crypto_Startup();
    return JEX_X509Ext_AddAll() == 0;
}

bool Initialize(const char* modulePath)
{
    GlobalConfig().Read(modulePath);
    CoreConfig().Read(modulePath);
    // Rotation uses values of CoreConfig, so it must follow CoreConfig().Read.
    CoreLogger().SetRotation(CoreConfig().maxLogFileSizeMiB, CoreConfig().maxLogBackups);

    const bool extensions = OpenSslStartup();

    std::unique_ptr<ReaderMonitor>& slot = MonitorSlot();
    slot.reset();  // stops the old one first
    slot = std::make_unique<ReaderMonitor>();

    // A throwing channel start is logged and swallowed, so the return value still reflects only
    // the OpenSSL step.
    try {
        CardChangeCommunicatorImpl::Init();
    } catch (...) {
        CoreLogger().Error("Change communicator initialization failed");
    }
    return extensions;
}

void Terminate()
{
    StopTaskPool();
    MonitorSlot().reset();
    CardChangeCommunicatorImpl::Terminate();
}

bool HasReaderMonitor()
{
    return MonitorSlot() != nullptr;
}

}  // namespace Sorvat::Core
