// Stand-ins for functions whose libraries are built later. Each one is
// deleted here when its real body arrives (a duplicate definition at link
// time is the reminder):
// - DeleteCert::Delete: the old-object clean-up; until then a full card is
//   reported as it is, nothing is deleted.
// - JexMinidriver: the store card's minidriver access; until then no module
//   is available, so the Microsoft smart-card providers answer the store
//   card's operations as "not supported" (210), and a direct construction
//   reports the missing module (204).
#include "pki/src/GUI/DeleteCert.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"

namespace JexDeleteOldCertLibNS {

int DeleteCert::Delete(int, const std::wstring&, const std::wstring&, int, int, void*, bool)
{
    DuzERA2Lib::Log::Info() << "DeleteCert::Delete: old-object clean-up is not present; nothing deleted.";
    return 0;
}

}  // namespace JexDeleteOldCertLibNS

namespace DuzERA2Lib {

namespace {

[[noreturn]] void NoModule()
{
    RaiseDuzERA2ExceptionLogged(204, L"Minidriver not found in the current process");
}

}  // namespace

JexMinidriver::JexMinidriver(IProvider* provider, const std::wstring& readerName)
    : m_provider(provider), m_readerName(readerName)
{
    if (!provider)
        RaiseDuzERA2ExceptionLogged(204, L"Provider pointer in minidriver is NULL");
    NoModule();
}

JexMinidriver::~JexMinidriver() = default;

bool JexMinidriver::IsModuleAvailable()
{
    return false;
}

void JexMinidriver::LoadCardContext(const std::wstring&) { NoModule(); }
void JexMinidriver::DestroyCardContext() { }
void JexMinidriver::InvalidateCardData() { NoModule(); }
std::wstring JexMinidriver::GetDefaultContainer() { NoModule(); }
void JexMinidriver::SetAsDefaultContainer(const std::wstring&) { NoModule(); }
void JexMinidriver::GetFreeESignSlots(int, int*, int*) { NoModule(); }
bool JexMinidriver::IsEsignKey(const std::wstring&) { NoModule(); }
JexMinidriver::Bytes JexMinidriver::GetAttributeSmartCardInfo(const std::wstring&) { NoModule(); }
void JexMinidriver::ImportRequest(const Bytes&, const std::wstring&) { NoModule(); }
std::string JexMinidriver::ExportRequest(const std::wstring&) { NoModule(); }
void JexMinidriver::DeleteRequest(const std::wstring&) { NoModule(); }
void JexMinidriver::ImportCert(const std::wstring&, const Bytes&, std::uint32_t) { NoModule(); }
void JexMinidriver::ImportRootCert(const CertificatesTools::CertBlock&) { NoModule(); }
void JexMinidriver::DeleteRootCertificate(const Bytes&) { NoModule(); }
std::vector<std::unique_ptr<ICertificate>> JexMinidriver::GetPartnerCerts() { NoModule(); }
void JexMinidriver::ImportPartnerCert(const Bytes&) { NoModule(); }
void JexMinidriver::DeletePartnerCert(const Bytes&) { NoModule(); }
void JexMinidriver::SetExtendedPinCacheMode(int) { NoModule(); }

JexMinidriver::DefaultSignatureKeyTypeGuard::DefaultSignatureKeyTypeGuard(JexMinidriver* minidriver,
                                                                          std::uint32_t keySpec)
    : m_minidriver(minidriver), m_keySpec(keySpec)
{
}

JexMinidriver::DefaultSignatureKeyTypeGuard::~DefaultSignatureKeyTypeGuard() = default;

}  // namespace DuzERA2Lib
