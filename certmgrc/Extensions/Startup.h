// The store-card extension library's entry points, called by the PKI
// library's initialise and uninitialise: they start and release the store
// core and register the store-card extension factories.
#pragma once

extern "C" {
// Starts the store core (configuration, OpenSSL extensions, reader monitor,
// card-change channel), names and levels its log ("MgrcExt-core",
// "LogLevelCore" of section "Pkcs11") and appends the extension factories.
// Reports nothing; may be called again.
void JexCertMgrcExt_Initialize();
// Releases the store core (task pool, reader monitor, card-change channel).
void JexCertMgrcExt_Terminate();
}

namespace JexCertMgrc {
namespace Extensions {

// The log level read for the extension library by the last start-up.
int LogLevelCore();
// Appends the store-card extensions' factories, in their fixed order; every
// start-up appends them once more.
void RegisterStoreCardFactories();

}  // namespace Extensions
}  // namespace JexCertMgrc
