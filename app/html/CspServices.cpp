#include "app/html/CspServices.h"

namespace {

// Until the request model's CSP list arrives, no CSP is offered: the data
// pages then answer with message 4031.
class PendingCspServices final : public ICspServices {
public:
    int GetCryptoCSPList(std::vector<TCryptProvider>& out, int, bool, bool) override
    {
        return static_cast<int>(out.size());
    }
    bool GetProviderByName(const std::wstring&, TCryptProvider&) override { return false; }
    bool GetDefaultCsp(int, TCryptProvider&) override { return false; }
    bool IsSoftwareCsp(const TCryptProvider& csp) override
    {
        return TSCard::ClassifyCsp(csp.m_name) == TSCard::CspKind::Software;
    }
    bool CheckCspByName(const std::wstring&, const std::wstring&) override { return false; }
    bool SelectProviderCard(const std::wstring&, const std::wstring&, bool*, bool) override { return false; }
    std::wstring GetOidFriendlyName(const std::wstring&) override { return {}; }
    bool GetReaderStates(std::vector<TSCardReader>& readers) override
    {
        TSCard card;
        return card.GetReaders(readers) && card.GetReaderStates(readers);
    }
};

}  // namespace

std::unique_ptr<ICspServices> MakeCspServices()
{
    return std::make_unique<PendingCspServices>();
}
