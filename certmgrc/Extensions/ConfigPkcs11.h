// The extension library's settings: the store core's ini plus the core's log level.
#pragma once

#include "storecore/src/Config.h"

namespace JexCertMgrc {

class ConfigPkcs11 : public Sorvat::Core::ConfigBase {
public:
    // The base's ini location, then "LogLevelCore" of section "Pkcs11" (default 0).
    void Read(const char* modulePath = nullptr) override;
    int GetLogLevelCore() const { return m_logLevelCore; }

private:
    int m_logLevelCore = 0;
};

}  // namespace JexCertMgrc
