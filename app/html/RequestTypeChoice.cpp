/*
 * Turns the chosen request type and its profile form into request settings and opens the matching
 * data page. OnURL_RequestType resets the request and sends it to a profile page or a data page;
 * for renewals it sets the renewal switches and calls m_listRenewableCerts. OnFormAction reads the
 * form's query into the request and calls Go2DataPage, which first runs PrepareCSP. PrepareCSP
 * fills m_csp_list for the CspCondition mask and chooses the request's provider through SelectCSP.
 */
#include "app/html/RequestTypeChoice.h"

#include <sstream>

#include "app/html/CspServices.h"
#include "app/html/JexUlventView.h"
#include "app/request/RequestOptions.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"
#include "app/shell/TLogFile.h"
#include "app/shell/TextUtils.h"

// The value runs to the next '&' or the end: in 'SC=2&CARD=1', key 'CARD=' gives '1'.
bool GetUrlParam(const std::wstring& text, const std::wstring& key, std::wstring& out)
{
    const auto pos = text.find(key);
    if (pos == std::wstring::npos)
        return false;
    const auto start = pos + key.size();
    const auto end = text.find(L'&', start);
    out = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    return true;
}

TRequestTypeChoice::TRequestTypeChoice(CJexUlventView& view, TCertRequest& request, ICspServices& csp)
    : m_view(view), m_request(request), m_csp(csp)
{
}

void TRequestTypeChoice::Install()
{
    m_view.SetCommandHandler(L"URL_REQ_", [this](const std::wstring& name) { OnURL_RequestType(name); });
    m_view.SetCommandHandler(L"action=", [this](const std::wstring& url) { OnFormAction(url); });
}

void TRequestTypeChoice::GoErrorMessage(int messageId, const std::wstring& argument)
{
    // Numbers above 4000 are messages; the string table's own ids lie above those.
    if (messageId >= 30000)
        m_view.GoErrorPage(LoadResString(static_cast<unsigned>(messageId)));
    else
        m_view.GoErrorPage(FormatMessageText(messageId, 0, argument.c_str()));
}

void TRequestTypeChoice::OnURL_RequestType(const std::wstring& name)
{
    TConfig& config = *GetConfiguration();
    m_request.Reset();
    // The type is set before container names, profile and overrides are applied, so these can
    // change what the type preset.
    m_request.SetRequestType(config.GetRequestTypeCode(name), 1);
    m_request.MakeContainerNames();
    // The command-line profile is applied again over the type's presets.
    m_request.LoadProfile();
    config.ApplyParamOverrides();

    const std::uint32_t w = m_request.m_flags;
    GetLogFile()->Log(L"OnURL_RequestType(): %d, '%s'", static_cast<int>(w), name.c_str());
    const std::uint32_t type = reqtype::TypeOf(w);
    // Branches are tested in this order, so a word with several bits takes the first match. Only
    // the renewal branches reach m_listRenewableCerts; the pair branch leaves m_renewQualified and
    // m_renewStandard as they were.
    if ((w & REQTYPE_RENEWAL) && (w & 0x80)) {
        m_renewPair = 1;
    } else if (w & REQTYPE_RENEWAL) {
        const bool qualified = (w & 0x1) && type != 0x6 && type != 0x41 && type != 0x401;
        m_renewQualified = qualified ? 1 : 0;
        m_renewStandard = qualified ? 0 : 1;
        m_renewPair = 0;
    } else if (w & (0x800 | 0x1000)) {
        m_view.Go2Res(L"selprofiles.htm", true);
        return;
    } else if (w & 0x20000) {
        m_view.Go2Res(L"selprofilssl.htm", true);
        return;
    } else if (w & 0x2) {
        m_view.Go2Res(L"selprofilsc.htm", true);
        return;
    } else if (type == 0x401) {
        Go2DataPage();
        return;
    } else if (w & 0x100180) {
        m_view.Go2Res(L"selprofilqd.htm", true);
        return;
    } else if (m_request.IsMandateType()) {
        Go2DataPage();
        return;
    } else if (w & 0x1) {
        m_view.Go2Res(L"selprofilqc.htm", true);
        return;
    } else {
        GoErrorMessage(33027);
        return;
    }
    if (m_listRenewableCerts)
        m_listRenewableCerts();
}

void TRequestTypeChoice::OnFormAction(const std::wstring& url)
{
    m_view.SynchronizeHtmlData(false, &m_request);
    const auto mark = url.find(L'?');
    const std::wstring query = mark == std::wstring::npos ? std::wstring() : url.substr(mark + 1);
    std::wstring value;

    if (m_request.m_flags & 0x2) {
        if (GetUrlParam(query, L"SC=", value)) {
            // '1', '2' and '3' give 0x6, 0x2002 and 0x12, and any other value gives 0x2. SSL is
            // read afterwards and overrides either type.
            const std::uint32_t word = value == L"1" ? 0x6 : value == L"2" ? 0x2002 : value == L"3" ? 0x12 : 0x2;
            m_request.SetRequestType(word, 1);
        }
    } else if (GetUrlParam(query, L"QC=", value) && (m_request.m_flags & 0x1)) {
        m_request.SetRequestType(0x1, 1);
    }
    if (GetUrlParam(query, L"SSL=", value))
        m_request.SetRequestType(value == L"1" ? 0xA0002 : 0x60002, 1);
    if (GetUrlParam(query, L"FOS=", value)) {
        // A value not starting with a number leaves profile at 0.
        std::wistringstream in(value);
        int profile = 0;
        in >> profile;
        m_request.m_profile = profile;
    }
    if (GetUrlParam(query, L"CARD=", value)) {
        // Any CARD value but '1' clears m_comfort, and for a type with bit 0x2 it also sets
        // m_key_export.
        m_request.m_comfort = value == L"1" ? 1 : 0;
        if (value != L"1" && (m_request.m_flags & 0x2))
            m_request.m_key_export = 1;
    }
    if (GetUrlParam(query, L"ODB=", value) && !m_request.IsIdentityType())
        m_request.m_expert = value == L"1" ? 1 : 0;
    Go2DataPage();
}

void TRequestTypeChoice::Go2DataPage()
{
    // Without a provider list the data page does not open; PrepareCSP has shown its message.
    if (!PrepareCSP())
        return;
    const std::uint32_t w = m_request.m_flags;
    if (w & REQTYPE_RENEWAL) {
        m_request.m_renew_cert.m_given_name.clear();
        m_request.m_renew_cert.m_surname.clear();
        m_view.Go2Res(L"data_renew.htm", true);
    } else if (w & (0x800 | 0x1000)) {
        m_view.Go2Res(L"data_qc.htm", true);
    } else if (w == 0x6 || w == 0x41) {
        m_view.Go2Res(L"data_ss.htm", true);
    } else if (w & 0x20000) {
        m_view.Go2Res(L"data_ssl.htm", true);
    } else if (m_request.IsMandateType()) {
        GoMandatePage();
    } else if (w & 0x1) {
        // m_skid is 1 only with a Slovak configuration, a request that can hold the Slovak
        // identifier and m_comfort set.
        m_request.m_skid =
            (GetConfiguration()->IsSlovak() && m_request.CanHaveSkIdent() && m_request.m_comfort) ? 1 : 0;
        m_view.Go2Res(L"data_qc.htm", true);
    } else if (w & 0x2) {
        m_view.Go2Res(m_request.IsExpertMode() ? L"data_sc_exp.htm" : L"data_sc.htm", true);
    } else {
        GoErrorMessage(33027);
    }
}

void TRequestTypeChoice::GoMandatePage()
{
    const TConfig& config = *GetConfiguration();
    int all = 0;
    // A nonzero mandate_type_all opens the page whatever the configured mandates. Otherwise no
    // mandates gives 4063, and a set mandate type that the configuration does not allow gives 4064
    // naming it.
    if (config.GetParamInt(L"mandate_type_all", all) && all != 0) {
        m_view.Go2Res(L"data_qmc.htm", true);
    } else if (config.m_mandates.empty()) {
        GoErrorMessage(4063);
    } else if (m_request.m_mandate_type.empty() || config.IsMandateTypeAll(m_request.m_mandate_type)) {
        m_view.Go2Res(L"data_qmc.htm", true);
    } else {
        GoErrorMessage(4064, m_request.m_mandate_type);
    }
}

int TRequestTypeChoice::CspCondition() const
{
    const std::uint32_t w = m_request.m_flags;
    const bool comfort = m_request.m_comfort != 0;
    // Renewals and type 0x401 get 0xFF, and profile 10 gets 0x2 before other bits are read. The
    // rest depends on m_comfort; for example bit 0x80 gives 0x14 with comfort and 0x90 without.
    if (w & REQTYPE_RENEWAL)
        return 0xFF;
    if (m_request.m_profile == 10)
        return 0x2;
    if (w & 0x80)
        return comfort ? 0x14 : 0x90;
    if (w & 0x100)
        return comfort ? 0x4 : 0x80;
    if (w & 0x100000)
        return 0x4;
    if (m_request.IsMandateType())
        return comfort ? 0x4 : 0x80;
    if (reqtype::TypeOf(w) == 0x401)
        return 0xFF;
    return comfort ? 0x4 : 0x1;
}

int TRequestTypeChoice::PrepareCSP()
{
    TLogFile* log = GetLogFile();
    const int condition = CspCondition();
    m_request.m_csp_list.clear();
    // The 2048-bit requirement is dropped only for a type with bit 0x2 in expert mode.
    const bool require2048 = !((m_request.m_flags & 0x2) && m_request.m_expert);
    const int n = m_csp.GetCryptoCSPList(m_request.m_csp_list, condition, m_request.IsSha2Required(), require2048);
    log->Log(L"PrepareCSP(): num. csp %d, cond. %d", n, condition);
    if (n == 0) {
        ErrorBox(nullptr, 4031, 0, 0);
        return 0;
    }
    int i = 0;
    for (const TCryptProvider& csp : m_request.m_csp_list)
        log->Debug(L"PrepareCSP(): %02d. '%s' %d", ++i, csp.m_name.c_str(), csp.m_type);

    // A user-fixed provider must be in the new list by name and type; otherwise message 4030 names
    // it and no other provider is tried.
    if (IsUserOptionFixed(L"m_csp")) {
        for (const TCryptProvider& csp : m_request.m_csp_list)
            if (csp.m_name == m_request.m_csp.m_name && csp.m_type == m_request.m_csp.m_type)
                return 1;
        const std::wstring text = FormatMessageText(4030, 1, m_request.m_csp.m_name.c_str());
        ErrorBox(text.c_str(), 0, 0, 0);
        return 0;
    }
    // Otherwise the fallbacks run in order: the current provider, then a provider of an inserted
    // card unless the condition has bit 0x1 or 0x80, then the condition's default.
    const TCryptProvider current = m_request.m_csp;
    if (SelectCSP(current))
        return 1;
    if (!(condition & 0x1) && !(condition & 0x80) && SelectCspOfInsertedCard())
        return 1;
    TCryptProvider fallback;
    if (m_csp.GetDefaultCsp(condition, fallback))
        SelectCSP(fallback);
    return 1;  // also when no CSP could be chosen
}

bool TRequestTypeChoice::SelectCspOfInsertedCard()
{
    std::vector<TSCardReader> readers;
    if (!m_csp.GetReaderStates(readers))
        return false;
    // Readers without a present card are skipped; the first card provider that is installed and in
    // m_csp_list is chosen.
    for (const TSCardReader& reader : readers) {
        if (!reader.present)
            continue;
        for (const auto& [card, cspName] : reader.cards) {
            TCryptProvider installed;
            if (m_csp.GetProviderByName(cspName, installed) && SelectCSP(installed))
                return true;
        }
    }
    return false;
}

int TRequestTypeChoice::SelectCSP(const TCryptProvider& csp)
{
    if (csp.m_name.empty())
        return 0;
    // Name and type must both match a list entry; name, type and algorithms are then copied from
    // the argument, leaving m_csp's other fields as they were.
    for (const TCryptProvider& entry : m_request.m_csp_list) {
        if (entry.m_name == csp.m_name && entry.m_type == csp.m_type) {
            m_request.m_csp.m_name = csp.m_name;
            m_request.m_csp.m_type = csp.m_type;
            m_request.m_csp.m_algs = csp.m_algs;
            return 1;
        }
    }
    return 0;
}
