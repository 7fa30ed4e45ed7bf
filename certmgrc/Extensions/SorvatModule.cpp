/*
 * Wraps the store library's PKCS#11 module: its vendor functions, and the PIN-pad notice the
 * library shows, routed through SPEDlgAdapter to the application's PINPadDialog. SetPINPadDialog
 * sets the adapter's target and then installs the adapter in the library; SorvatModuleCore also
 * installs it in the in-process core. The destructors uninstall the adapter only where it is still
 * installed. Module factories are kept in a list of their own.
 */
#include "certmgrc/Extensions/SorvatModule.h"

#include "certmgrc/Module.h"

namespace JexCertMgrc {
namespace Extensions {
namespace Starcos {

SPEDlgAdapter::Notice SPEDlgAdapter::MapNoticeKind(std::uint32_t coreKind)
{
    // Step (0 enter, 1 current, 2 unblock, 3 new) and code (1 PIN, 2 PUK, 4 StoragePIN).
    static const Notice table[10] = {{0, 1}, {0, 4}, {0, 1}, {3, 2}, {3, 1}, {3, 4}, {1, 1}, {1, 4}, {2, 1}, {2, 4}};
    // Kinds out of range fall back to entry 0; for example coreKind 12 gives table[0], which is
    // step 0 (enter) with code 1 (PIN).
    return coreKind < 10 ? table[coreKind] : table[0];
}

void SPEDlgAdapter::Show(std::uint32_t kind, std::uint32_t, Sorvat::Core::NativeWindow)
{
    // With no target set, notices are dropped; imageId and parent are not used.
    if (m_target == nullptr)
        return;
    const Notice notice = MapNoticeKind(kind);
    m_target->Show(notice.kind, notice.flags);
}

void SPEDlgAdapter::Hide()
{
    if (m_target != nullptr)
        m_target->Hide();
}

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
    // Clone and Raise copy and throw the exception as this type, so it keeps its type when it is
    // stored and rethrown.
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
    // C_SetCorePINPadDialog is looked up with FindVendorFunction and may stay null, in which case
    // SetCorePINPadDialog throws VersionMismatchException.
    module->ClearLastError();
    m_fnSetCorePINPadDialog =
        reinterpret_cast<SetCorePINPadDialogFn>(module->FindVendorFunction("C_SetCorePINPadDialog"));
}

SorvatModule::~SorvatModule()
{
    // The library must not keep an adapter that goes with this extension.
    if (m_adapterInstalled && m_fnSetCorePINPadDialog != nullptr)
        m_fnSetCorePINPadDialog(nullptr);
}

CK_RV SorvatModule::GetSlotListEx(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count, CK_BBOOL flag)
{
    if (m_fnGetSlotListExPtr == nullptr)
        throw VersionMismatchException(L"m_fnGetSlotListExPtr");
    return m_fnGetSlotListExPtr(tokenPresent, list, count, flag);
}

void SorvatModule::SetCorePINPadDialog(Sorvat::Core::SPEDlgImpl* dialog)
{
    if (m_fnSetCorePINPadDialog == nullptr)
        throw VersionMismatchException(L"m_fnSetCorePINPadDialog");
    m_fnSetCorePINPadDialog(dialog);
    // Counts as installed only when it is this module's own adapter; passing null or another
    // dialog clears the flag.
    m_adapterInstalled = dialog == &m_adapter;
}

void SorvatModule::SetPINPadDialog(PINPadDialog* dialog)
{
    m_adapter.SetTarget(dialog);
    // The target is set before the install and stays set even when the library lacks the vendor
    // function.
    try {
        SetCorePINPadDialog(dialog != nullptr ? &m_adapter : nullptr);
    } catch (const VersionMismatchException&) {
        // A library without the vendor function keeps its own notice.
    }
}

SorvatModuleCore::~SorvatModuleCore()
{
    // Clears the core's notice only if it still points at this adapter, so another module's
    // adapter is left in place.
    if (&Sorvat::Core::GetSPEDlg() == &m_adapter)
        Sorvat::Core::SetSPEDlg(nullptr);
}

void SorvatModuleCore::SetPINPadDialog(PINPadDialog* dialog)
{
    SorvatModule::SetPINPadDialog(dialog);
    // Follows the adapter's target, not the library call, so the core's notice is set even when
    // the vendor function was missing.
    Sorvat::Core::SetSPEDlg(m_adapter.GetTarget() != nullptr ? &m_adapter : nullptr);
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
