// The extension of the store card's own PKCS#11 library: its vendor slot
// listing and the PIN-pad notice it shows. Null for every other library.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "certmgrc/Extensions/Factory.h"
#include "certmgrc/Pkcs11.h"
#include "storecore/src/SPEDlg.h"

namespace JexCertMgrc {

class PKCS11Module;
class PINPadDialog;

namespace Extensions {
namespace Starcos {

// The store core's notice interface, forwarded to the application's PIN-pad
// dialog.
class SPEDlgAdapter : public Sorvat::Core::SPEDlgImpl {
public:
    // The PIN-pad dialog's (kind, flags) of a core notice kind; kinds outside
    // 0 to 9 count as 0.
    struct Notice {
        int kind;
        int flags;
    };
    static Notice MapNoticeKind(std::uint32_t coreKind);

    void Show(std::uint32_t kind, std::uint32_t imageId, Sorvat::Core::NativeWindow parent) override;
    void Hide() override;

    PINPadDialog* GetTarget() const { return m_target; }
    void SetTarget(PINPadDialog* target) { m_target = target; }

private:
    PINPadDialog* m_target = nullptr;
};

class SorvatModule : public Extension<PKCS11Module> {
public:
    // The store library lacks a member function this version needs.
    class VersionMismatchException : public jexstd::JexException {
    public:
        explicit VersionMismatchException(const std::wstring& missingMember);
        std::wstring GetDefaultMessage() const override;
        VersionMismatchException* Clone() const override;
        [[noreturn]] void Raise() const override;
    };

    using GetSlotListExFn = CK_RV (*)(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count, CK_BBOOL flag);
    using SetCorePINPadDialogFn = CK_RV (*)(Sorvat::Core::SPEDlgImpl* dialog);

    // Refuses a library that is not the store's (InvalidArgument) or lacks a
    // required vendor function (FuncLoadFailed).
    explicit SorvatModule(PKCS11Module* module);
    ~SorvatModule() override;

    virtual bool HandlesPINPadDialog() const { return true; }
    // The application's PIN-pad dialog (null: none) becomes the one the store
    // library shows.
    virtual void SetPINPadDialog(PINPadDialog* dialog);

    // The vendor slot listing; its result comes back unchanged.
    CK_RV GetSlotListEx(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count, CK_BBOOL flag);
    // The vendor function's result is not looked at.
    void SetCorePINPadDialog(Sorvat::Core::SPEDlgImpl* dialog);

    SPEDlgAdapter& GetAdapter() { return m_adapter; }

protected:
    SPEDlgAdapter m_adapter;
    GetSlotListExFn m_fnGetSlotListExPtr = nullptr;
    void* m_fnPINPadPseudoLogin = nullptr;
    SetCorePINPadDialogFn m_fnSetCorePINPadDialog = nullptr;
    // The adapter was handed to the library's core.
    bool m_adapterInstalled = false;
};

// The module extension that also sets the in-process store core's notice.
class SorvatModuleCore : public SorvatModule {
public:
    explicit SorvatModuleCore(PKCS11Module* module) : SorvatModule(module) { }
    ~SorvatModuleCore() override;
    void SetPINPadDialog(PINPadDialog* dialog) override;
};

}  // namespace Starcos

// Module factories, registered once at start-up; each gives the store
// extension of a module or null.
using SorvatModuleFactory = std::function<Starcos::SorvatModule*(PKCS11Module*)>;
void AddSorvatModuleFactory(SorvatModuleFactory factory);
const std::vector<SorvatModuleFactory>& SorvatModuleFactories();

}  // namespace Extensions
}  // namespace JexCertMgrc
