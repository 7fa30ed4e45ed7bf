#include "certmgrc/Extensions/SorvatModule.h"

#include "certmgrc/Module.h"

namespace JexCertMgrc {
namespace Extensions {
namespace Starcos {

SorvatModule::VersionMismatchException::VersionMismatchException(const std::wstring& missingMember)
    : JexException(100, (L"missing function " + missingMember).c_str())
{
}
std::wstring SorvatModule::VersionMismatchException::GetDefaultMessage() const
{
    return m_message;
}
SorvatModule::VersionMismatchException* SorvatModule::VersionMismatchException::Clone() const
{
    return new VersionMismatchException(*this);
}
void SorvatModule::VersionMismatchException::Raise() const
{
    throw *this;
}

SorvatModule::SorvatModule(PKCS11Module* module) : Extension<PKCS11Module>(module)
{
    if (!module->IsSorvatLibrary())
        throw Exceptions::InvalidArgument(0, L"module", L"Module is not Sorvat PKCS#11");
    m_fnGetSlotListExPtr = reinterpret_cast<GetSlotListExFn>(module->GetVendorFunction("C_GetSlotListEx"));
    // Required although nothing calls it: it marks a library version with PIN-pad support.
    m_fnPINPadPseudoLogin = module->GetVendorFunction("C_PINPadPseudoLogin");
    module->ClearLastError();
    m_fnSetCorePINPadDialog = module->FindVendorFunction("C_SetCorePINPadDialog");
}

SorvatModule::~SorvatModule() = default;

CK_RV SorvatModule::GetSlotListEx(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count, CK_BBOOL flag)
{
    if (m_fnGetSlotListExPtr == nullptr)
        throw VersionMismatchException(L"m_fnGetSlotListExPtr");
    return m_fnGetSlotListExPtr(tokenPresent, list, count, flag);
}

}  // namespace Starcos

namespace {
std::vector<SorvatModuleFactory>& ModuleFactoryList()
{
    static std::vector<SorvatModuleFactory> list;
    return list;
}
}  // namespace

void AddSorvatModuleFactory(SorvatModuleFactory factory)
{
    ModuleFactoryList().push_back(std::move(factory));
}
const std::vector<SorvatModuleFactory>& SorvatModuleFactories()
{
    return ModuleFactoryList();
}

}  // namespace Extensions
}  // namespace JexCertMgrc
