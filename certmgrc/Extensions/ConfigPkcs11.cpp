/*
 * Reads the base ini settings, then the Pkcs11 section's LogLevelCore from that same file.
 */
#include "certmgrc/Extensions/ConfigPkcs11.h"

#include "platform/win_codepage.h"
#include "platform/win_profile.h"

namespace JexCertMgrc {

void ConfigPkcs11::Read(const char* modulePath)
{
    ConfigBase::Read(modulePath);
    // Reset so that a later Read without an ini drops the old level.
    m_logLevelCore = 0;
    if (m_iniPath.empty())
        return;
    m_logLevelCore = static_cast<int>(
        win::GetPrivateProfileIntW(L"Pkcs11", L"LogLevelCore", 0, win::Utf8ToWide(m_iniPath).c_str()));
}

}  // namespace JexCertMgrc
