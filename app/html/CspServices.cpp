#include "app/html/CspServices.h"

#include "app/request/CspProviders.h"
#include "app/request/KeyProviderGlue.h"
#include "app/shell/Configuration.h"
#include "app/shell/TConfig.h"

namespace {

// The request model's provider classes: the CSP map of the configuration
// against the installed providers, the key-provider glue and the readers.
class RequestModelCspServices final : public ICspServices {
public:
    int GetCryptoCSPList(std::vector<TCryptProvider>& out, int mask, bool checkHash, bool require2048) override
    {
        return Csps().GetCryptoCSPList(out, mask, checkHash, require2048);
    }
    bool GetProviderByName(const std::wstring& name, TCryptProvider& out) override
    {
        return Csps().GetProviderByName(name, out);
    }
    bool GetDefaultCsp(int mask, TCryptProvider& out) override { return Csps().GetDefaultCsp(mask, out); }
    bool IsSoftwareCsp(const TCryptProvider& csp) override { return Csps().IsSoftwareCsp(csp); }
    bool CheckCspByName(const std::wstring& name, const std::wstring& signatureOid) override
    {
        return Csps().CheckCspByName(name, signatureOid);
    }
    bool SelectProviderCard(const std::wstring& cspName, const std::wstring& readerFilter, int* cancelled,
                            bool useChooser) override
    {
        return ::SelectProviderCard(cspName, readerFilter, cancelled, useChooser);
    }
    std::wstring GetOidFriendlyName(const std::wstring& oid) override { return Csps().GetOidFriendlyName(oid); }
    bool GetReaderStates(std::vector<TSCardReader>& readers) override
    {
        TSCard card;
        if (!card.GetReaders(readers))
            return false;
        // False here only says that no reader holds a card.
        card.GetReaderStates(readers);
        return true;
    }

private:
    // The providers held against the configuration's map as it is now.
    static TCspProviders Csps() { return TCspProviders(GetConfiguration()->m_cspManager); }
};

}  // namespace

std::unique_ptr<ICspServices> MakeCspServices()
{
    return std::make_unique<RequestModelCspServices>();
}
