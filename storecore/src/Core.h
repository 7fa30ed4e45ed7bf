// The store core's life cycle and its process-wide objects. Started and
// released by the store-card extension's entry points; between the two the
// configuration is read, OpenSSL's extensions are registered, an idle reader
// monitor exists and the card-change channel is open.
#pragma once

#include "storecore/src/Config.h"

namespace Sorvat::Core {

// modulePath: the module beside which the ini is looked for (null: the
// running program). Never throws; a channel that cannot start is logged.
// False when OpenSSL's extensions could not be registered (the rest is
// started all the same).
bool Initialize(const char* modulePath = nullptr);
// Stops the task pool, destroys the reader monitor, releases the channel.
void Terminate();
// The OpenSSL extension library's start-up (both steps may run again);
// false when the extensions could not be registered.
bool OpenSslStartup();

// Process-wide settings, read by Initialize.
ConfigBase& ConfigLocator();
ConfigCore& CoreConfig();
ConfigGlobal& GlobalConfig();
bool HasReaderMonitor();

}  // namespace Sorvat::Core
