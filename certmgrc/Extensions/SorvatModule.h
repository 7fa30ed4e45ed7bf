// The extension of the store card's own PKCS#11 library: its vendor slot
// listing. Null for every other library.
#pragma once

#include <functional>
#include <string>

#include "certmgrc/Extensions/Factory.h"
#include "certmgrc/Pkcs11.h"

namespace JexCertMgrc {

class PKCS11Module;

namespace Extensions {
namespace Starcos {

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

    // Refuses a library that is not the store's (InvalidArgument) or lacks a
    // required vendor function (FuncLoadFailed).
    explicit SorvatModule(PKCS11Module* module);
    ~SorvatModule() override;

    virtual bool HandlesPINPadDialog() const { return true; }

    // The vendor slot listing; its result comes back unchanged.
    CK_RV GetSlotListEx(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count, CK_BBOOL flag);

protected:
    GetSlotListExFn m_fnGetSlotListExPtr = nullptr;
    void* m_fnPINPadPseudoLogin = nullptr;
    void* m_fnSetCorePINPadDialog = nullptr;
};

}  // namespace Starcos

// Module factories, registered once at start-up; each gives the store
// extension of a module or null.
using SorvatModuleFactory = std::function<Starcos::SorvatModule*(PKCS11Module*)>;
void AddSorvatModuleFactory(SorvatModuleFactory factory);
const std::vector<SorvatModuleFactory>& SorvatModuleFactories();

}  // namespace Extensions
}  // namespace JexCertMgrc
