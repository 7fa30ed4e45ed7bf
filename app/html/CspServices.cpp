#include "app/html/CspServices.h"

#include "app/request/KeyProviderGlue.h"
#include "app/shell/Configuration.h"
#include "app/shell/TConfig.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"

namespace {

// The friendly name of an algorithm OID: the OID table first, then the
// SHA-2 names the table may lack.
std::wstring OidFriendlyName(const std::wstring& oid)
{
    const std::string key = win::WideToUtf8(oid);
    if (const win::CRYPT_OID_INFO* info = win::CryptFindOIDInfo(win::CRYPT_OID_INFO_OID_KEY, key.c_str(), 0))
        if (info->pwszName && *info->pwszName)
            return info->pwszName;
    static const struct {
        const wchar_t* oid;
        const wchar_t* name;
    } kNames[] = {
        {L"2.16.840.1.101.3.4.2.1", L"sha256NoSign"}, {L"2.16.840.1.101.3.4.2.2", L"sha384NoSign"},
        {L"2.16.840.1.101.3.4.2.3", L"sha512NoSign"}, {L"1.2.840.113549.1.1.11", L"sha256RSA"},
        {L"1.2.840.113549.1.1.12", L"sha384RSA"},     {L"1.2.840.113549.1.1.13", L"sha512RSA"},
    };
    for (const auto& n : kNames)
        if (oid == n.oid)
            return n.name;
    return {};
}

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
    std::wstring GetOidFriendlyName(const std::wstring& oid) override { return OidFriendlyName(oid); }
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
    static TCSPManager& Csps() { return GetConfiguration()->m_cspManager; }
};

}  // namespace

std::unique_ptr<ICspServices> MakeCspServices()
{
    return std::make_unique<RequestModelCspServices>();
}
