/*
 * Keeps one process-wide list of factories per extension kind and answers each lookup with the
 * first extension that a factory in that list gives for a reader or card. The Add functions append
 * to the lists and the Get functions walk them through FirstOf. RegisterStoreFactories fills the
 * lists for the store library, so a lookup made before it runs finds nothing and returns null.
 */
#include "certmgrc/Extensions/Interfaces.h"

#include "certmgrc/Extensions/PINUtils.h"
#include "certmgrc/Extensions/SorvatModule.h"
#include "certmgrc/Extensions/Storage.h"
#include "certmgrc/Module.h"

namespace JexCertMgrc {
namespace Extensions {

namespace {

// One vector per factory type, built on first use as a function-local static, so registration from
// any start-up code finds it constructed.
template <class F>
std::vector<F>& List()
{
    static std::vector<F> list;
    return list;
}

// The return type is whatever pointer the factory gives, so one template serves both the Reader
// and the Card lookups.
template <class F, class T>
auto FirstOf(T* target) -> decltype(std::declval<F>()(target))
{
    for (const F& factory : List<F>())
        if (auto* extension = factory(target))
            return extension;
    return nullptr;
}

}  // namespace

void AddPINUtilsFactory(PINUtilsFactory factory)
{
    List<PINUtilsFactory>().push_back(std::move(factory));
}
void AddReaderInfoFactory(ReaderInfoFactory factory)
{
    List<ReaderInfoFactory>().push_back(std::move(factory));
}
void AddContainerUtilsFactory(ContainerUtilsFactory factory)
{
    List<ContainerUtilsFactory>().push_back(std::move(factory));
}
void AddCertReqStorageFactory(CertReqStorageFactory factory)
{
    List<CertReqStorageFactory>().push_back(std::move(factory));
}

PINUtils* GetPINUtils(Reader* reader)
{
    return FirstOf<PINUtilsFactory>(reader);
}
ReaderInfo* GetReaderInfo(Reader* reader)
{
    return FirstOf<ReaderInfoFactory>(reader);
}
ContainerUtils* GetContainerUtils(Card* card)
{
    return FirstOf<ContainerUtilsFactory>(card);
}
CertReqStorage* GetCertReqStorage(Card* card)
{
    return FirstOf<CertReqStorageFactory>(card);
}

void RegisterStoreFactories()
{
    // Order decides the winner: the Ingenico factory is asked before the plain PIN utilities, so a
    // reader that yields an IngenicoReader never reaches the plain one. Each call appends again
    // without a duplicate check.
    AddPINUtilsFactory([](Reader* reader) -> PINUtils* { return GetOrCreate<Starcos::IngenicoReader>(reader); });
    AddPINUtilsFactory([](Reader* reader) -> PINUtils* { return GetOrCreate<Starcos::PINUtils>(reader); });
    AddContainerUtilsFactory(
        [](Card* card) -> ContainerUtils* { return GetOrCreate<Starcos::ContainerUtils>(card); });
    AddCertReqStorageFactory(
        [](Card* card) -> CertReqStorage* { return GetOrCreate<Starcos::CertReqStorageAdapter>(card); });
    AddReaderInfoFactory([](Reader* reader) -> ReaderInfo* { return GetOrCreate<Starcos::ReaderInfo>(reader); });
    AddSorvatModuleFactory([](PKCS11Module* module) -> Starcos::SorvatModule* {
        return GetOrCreate<Starcos::SorvatModuleCore>(module);
    });
}

}  // namespace Extensions
}  // namespace JexCertMgrc
