// Card objects read through the real reading path: a session's search and
// ObjectLoader / ReadFromCard over a PKCS#11 module whose answers come from
// the input (fuzz_card_loader_module.cpp describes the script): two-pass
// reads, lengths, results, buffers too small. Every object read is turned
// back into a template, as a caller that searches with it would.
#include "certmgrc/Module.h"
#include "jexstd/JexException.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

namespace {

using namespace JexCertMgrc;

using ScriptFn = void (*)(const uint8_t*, size_t);

// The module beside this program, loaded once.
struct Rig {
    std::unique_ptr<PKCS11Module> module;
    ScriptFn script = nullptr;
    Rig()
    {
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        const std::filesystem::path library = self.parent_path() / "libfuzz_card_loader_module.so";
        module = std::make_unique<PKCS11Module>(library.wstring());
        script = reinterpret_cast<ScriptFn>(module->GetVendorFunction("FuzzCardScript"));
    }
};

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = TheRig();
    rig.script(data, size);
    Reader reader(1, rig.module.get());
    try {
        Session session(&reader, false);
        EnumAttribute<ObjectClass::Class> certificates(CKA_CLASS, ObjectClass::Certificate);
        for (const auto& object : session.FindObjects({&certificates})) {
            std::vector<const AttributeBase*> templ;
            object->GetAttributes(templ);
            for (const AttributeBase* attribute : templ) {
                try {
                    CK_ATTRIBUTE encoded = attribute->Clone()->Encode();
                    std::free(encoded.pValue);
                } catch (const jexstd::JexException&) {
                }
            }
        }
    } catch (const jexstd::JexException&) {
    } catch (const std::bad_alloc&) {
        // CKR_HOST_MEMORY from the module is reported as bad_alloc.
    }
    rig.script(nullptr, 0);
    return 0;
}
