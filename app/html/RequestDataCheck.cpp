/*
 * Checks the request data when the data page's buttons are pressed, before the summary page (or
 * the renewal summary) is shown. Each handler first copies the page's values into the shared
 * TCertRequest and normalizes them. It then runs the checks in a fixed order: the provider and
 * key-length check, stray line breaks, page validation, renewal names, address and titles, and
 * finally the identifiers that depend on the request type. CheckRequest also changes the shared
 * key-provider state: it selects the CSP, sets the reader, clears the cache and resets the card,
 * and marks that no card has been chosen. Every failing check tells the user why and stops the
 * handler, which leaves the user on the current page.
 */
#include "app/html/RequestDataCheck.h"

#include <cwctype>

#include "app/html/CspServices.h"
#include "app/html/JexUlventView.h"
#include "app/request/FieldValidators.h"
#include "app/request/KeyProviderAccess.h"
#include "app/request/SubjectAttributes.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"
#include "app/shell/TLogFile.h"
#include "app/shell/TextUtils.h"

namespace {

// The low 16 bits hold the minimum length (5) and the high 16 bits hold the maximum (20), giving
// 0x00140005; it is passed only with FC_LENGTH_RANGE.
constexpr std::int32_t kLength5To20 = 5 | (20 << 16);
constexpr std::int32_t kLength10To20 = 10 | (20 << 16);

// Reorders the arguments for ValidateFieldWithLabel; the title checks pass label 0.
bool Check(const std::wstring& value, std::uint32_t flags, std::int32_t argument, unsigned label)
{
    return ValidateFieldWithLabel(value, label, flags, argument);
}

// An error box with the message's error-code line, filled with one text.
void MessageError(int number, const std::wstring& argument)
{
    const std::wstring text = FormatMessageText(number, 1, argument.c_str());
    ErrorBox(text.c_str(), 0, 0, 0);
}

void Exclamation(unsigned id)
{
    ShowMessageBox(LoadResString(id), MB_ICONEXCLAMATION);
}

bool AskToContinue(const std::wstring& text)
{
    return ShowMessageBox(text, MB_YESNOCANCEL | MB_ICONQUESTION) == IDYES;
}

// Object identifiers are ASCII.
std::string Narrow(const std::wstring& text)
{
    // Any non-ASCII character becomes '?', so an OID containing one matches no algorithm in
    // IsAlgorithmSupported or in IsKeylenSupported's comparison.
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    return CompareNoCase(a.c_str(), b) == 0;
}

// Found: the name does not begin with white space and the subject holds it.
bool NameFound(const std::wstring& subject, const std::wstring& name)
{
    // An empty name is never found. The match is a plain substring search, so "Jan" is also found
    // inside "Jana".
    return !name.empty() && !std::iswspace(name[0]) && subject.find(name) != std::wstring::npos;
}

}  // namespace

TRequestDataCheck::TRequestDataCheck(CJexUlventView& view, TCertRequest& request, ICspServices& csp,
                                     IKeyProviderAccess& providers)
    : m_view(view), m_request(request), m_csp(csp), m_providers(providers), m_validation(view, request)
{
}

void TRequestDataCheck::Install()
{
    // Both commands run the same checks; mode 1 (renewal) adds the renewal-name check and ends in
    // the renewal summary instead of a page change.
    m_view.SetCommandHandler(L"URL_DATACHECK", [this](const std::wstring&) { OnURL_DataCheck(0); });
    m_view.SetCommandHandler(L"URL_CREATE_RENEW_REQ", [this](const std::wstring&) { OnURL_DataCheck(1); });
    m_view.SetCommandHandler(L"URL_PERSINFCHECK", [this](const std::wstring&) { OnURL_PersInfCheck(); });
}

// Returns the label of the first field, in table order, that holds a CR or LF, or 0 when none
// does. The two e-mail fields share a label, as do street and house number.
unsigned TRequestDataCheck::FindLineBreakField(const TCertRequest& r)
{
    const struct {
        const std::wstring* value;
        unsigned label;
    } fields[] = {
        {&r.m_revoke_passwd, 33055},
        {&r.m_ans_email, 33068},
        {&r.m_email, 33068},
        {&r.m_country, 33059},
        {&r.m_title1, 33290},
        {&r.m_name, 33066},
        {&r.m_surname, 33058},
        {&r.m_title2, 33291},
        {&r.m_birth_number, 33136},
        {&r.m_street, 33094},
        {&r.m_house_num, 33094},
        {&r.m_city, 33261},
        {&r.m_psc, 33250},
        {&r.m_cn_corp, 33062},
        {&r.m_o, 33231},
        {&r.m_mandatary_sn_value, 33198},
        {&r.m_mandatary_sn2_value, 33200},
    };
    for (const auto& f : fields)
        if (f.value->find_first_of(L"\r\n") != std::wstring::npos)
            return f.label;
    return 0;
}

void TRequestDataCheck::OnURL_DataCheck(int mode)
{
    // Without a loaded HTML document nothing is synchronized or checked.
    if (!m_view.GetHtmlDocument2())
        return;
    TLogFile* log = GetLogFile();
    log->Log(L"OnURL_DataCheck(): mode %d", mode);
    // Every check below reads m_request, so the page's current values are brought into it first.
    m_view.SynchronizeHtmlData(false, &m_request);
    const std::uint32_t w = m_request.m_flags;
    // Container names are regenerated only when automatic key names are on and at least one holds:
    // flag 0x100000, type 0x12, or non-expert mode.
    if (m_request.m_auto_key_name && ((w & 0x100000) || reqtype::TypeOf(w) == 0x12 || m_request.m_expert == 0))
        m_request.MakeContainerNames();
    m_request.NormalizeTexts();

    int checked = 0;
    try {
        // A KeyProviderError numbered 224 is treated as the user cancelling and is only logged.
        // Any other error is shown under message 4010. In both cases the handler stops.
        checked = CheckRequest(m_request);
    } catch (const KeyProviderError& e) {
        if (e.Number() == 224) {
            log->Log(L"CheckRequest():guiUserCancel");
        } else {
            const std::wstring text = FormatMessageText(4010, 0, e.FullText().c_str());
            ErrorBox(text.c_str(), 0, 1, 0);
        }
        return;
    }
    // A result of 0 means the user has already been told why, or declined to continue.
    if (!checked)
        return;

    if (const unsigned label = FindLineBreakField(m_request)) {
        const std::wstring labelText = LoadResString(label);
        log->Log(L"OnURL_DataCheck(): line break in '%s'", labelText.c_str());
        ShowMessageBox(FormatText(33289, labelText.c_str()), MB_ICONEXCLAMATION);
        return;
    }

    // The page, renewal-name and address checks all run even after one fails, so the user may see
    // several messages. The title checks run only while everything has passed.
    bool valid = ValidateDataPage();
    const TConfig& config = *GetConfiguration();
    if (mode == 1 && config.m_zav && !CheckRenewalNames())
        valid = false;
    if (config.m_zav && !(w & 0x20000) && !CheckAddressCompleteness())
        valid = false;
    if (valid && !m_request.m_title1.empty())
        valid = Check(m_request.m_title1, FC_TITLE_BEFORE | FC_ASK_TO_CONTINUE, 0, 0);
    if (valid && !m_request.m_title2.empty())
        valid = Check(m_request.m_title2, FC_TITLE_AFTER | FC_ASK_TO_CONTINUE, 0, 0);
    if (!valid)
        return;

    // Runs only with m_skid set, for flags exactly 0x1 or 0x81 or any flags with bit 0x100000, and
    // never for an organization subject. Type "PNO" requires a birth number in m_numid;
    // m_numid_spec is limited to 4 allowed characters.
    if (m_request.m_skid && (w == 0x1 || w == 0x81 || (w & 0x100000)) && !m_request.IsOrganizationSubject()) {
        if (m_request.m_typeid == L"PNO" &&
            !Check(m_request.m_numid, FC_MANDATORY | FC_BIRTH_NUMBER | FC_ASK_TO_CONTINUE, 0, 33136))
            return;
        if (!Check(m_request.m_numid_spec, FC_MAX_LENGTH | FC_ALLOWED_CHARS, 4, 33138))
            return;
    }
    if (((w & 0x200) || reqtype::TypeOf(w) == 0x4002 || reqtype::TypeOf(w) == 0x8002) && !CheckPersonalIds())
        return;
    if (reqtype::TypeOf(w) == 0x401 && !CheckSealIds())
        return;

    // In renewal mode with no callback set, the handler ends without any visible step.
    if (mode == 1) {
        if (m_showRenewSummary)
            m_showRenewSummary();
        return;
    }
    // The applicant's own data, when the subject is not a person, come on a
    // page of their own after every check of the data page has passed.
    m_view.Go2Res(NeedsPersonalInfoPage() ? L"data_persinf.htm" : L"summary.htm", true);
}

// Person subjects never get the page. Otherwise the request type's name plus a trailing comma is
// searched for in the configured list.
bool TRequestDataCheck::NeedsPersonalInfoPage() const
{
    if (m_request.IsPersonSubject())
        return false;
    const TConfig& config = *GetConfiguration();
    const std::wstring name = config.GetRequestTypeName(m_request.m_flags) + L",";
    return config.m_extPersInfoTypes.find(name) != std::wstring::npos;
}

bool TRequestDataCheck::CheckRenewalNames()
{
    const TCertInfo& cert = m_request.m_renew_cert;
    // A renewed certificate without a given name or surname is not checked.
    if (cert.m_given_name.empty() || cert.m_surname.empty())
        return true;
    std::wstring subject = cert.m_subject;
    std::wstring given = cert.m_given_name;
    std::wstring surname = cert.m_surname;
    bool givenFound = NameFound(subject, given);
    bool surnameFound = NameFound(subject, surname);
    // The diacritics-folded retry happens only with flag 0x2 and only when a name was missing;
    // both names are searched again in the folded subject.
    if (!(givenFound && surnameFound) && (m_request.m_flags & 0x2)) {
        subject = FoldDiacritics(subject);
        given = FoldDiacritics(given);
        surname = FoldDiacritics(surname);
        givenFound = NameFound(subject, given);
        surnameFound = NameFound(subject, surname);
    }
    // The given name is reported first, so at most one message appears.
    if (!givenFound) {
        Exclamation(33262);
        return false;
    }
    if (!surnameFound) {
        Exclamation(33263);
        return false;
    }
    return true;
}

// All fields filled passes. None filled fails only when m_addr_in_req and m_check_empty_addr are
// both set. Example: street and city filled, house number and postcode empty, m_addr_in_req set,
// m_check_empty_addr 0: two of four are filled, so message 33257 appears.
bool TRequestDataCheck::CheckAddressCompleteness()
{
    const TCertRequest& r = m_request;
    std::vector<const std::wstring*> fields = {&r.m_street, &r.m_house_num, &r.m_city, &r.m_psc};
    // With flag 0x2 in expert mode the house number is not counted.
    if ((r.m_flags & 0x2) && r.IsExpertMode())
        fields = {&r.m_street, &r.m_city, &r.m_psc};
    int filled = 0;
    for (const std::wstring* f : fields)
        if (!f->empty())
            ++filled;
    if (filled == static_cast<int>(fields.size()))
        return true;
    if (filled == 0) {
        if (!(r.m_addr_in_req && r.m_check_empty_addr))
            return true;
        Exclamation(33267);
        return false;
    }
    if (!r.m_addr_in_req)
        return true;
    Exclamation(r.m_check_empty_addr ? 33267 : 33257);
    return false;
}

int TRequestDataCheck::CheckRequest(TCertRequest& request)
{
    TLogFile* log = GetLogFile();
    const std::uint32_t w = request.m_flags;
    const std::uint32_t type = reqtype::TypeOf(w);
    // Types 0x6 and 0x41 skip every check below, including the provider selection.
    if (type == 0x6 || type == 0x41)
        return 1;
    if (!request.IsOrganizationSubject() && !request.m_birth_number.empty() &&
        !Check(request.m_birth_number, FC_BIRTH_NUMBER_OR_DATE | FC_ASK_TO_CONTINUE, 0, 33136))
        return 0;
    const int mask = request.GetKeyUsageMask();
    // Only Yes continues; both No and Cancel stop the check.
    if (mask == 0 && !AskToContinue(LoadResString(33155)))
        return 0;
    if (mask == 6 && !AskToContinue(LoadResString(33268)))
        return 0;

    const TCryptProvider& csp = request.m_csp;
    log->Log(L"CheckRequest(): for %s:%d", csp.m_name.c_str(), csp.m_type);
    if (!m_providers.SelectProvider(csp.m_name, csp.m_type)) {
        ErrorBox(nullptr, 4050, 1, 0);
        log->Log(L"CheckRequest():GetProvider(%s): error", csp.m_name.c_str());
        return 0;
    }
    if (!request.m_reader.empty())
        m_providers.SetReaderName(request.m_reader);
    // Clearing the cache, the card and m_card_chosen makes the later card step choose a card again
    // for the newly selected provider.
    m_providers.InvalidateCache();
    m_providers.ResetCard();
    request.m_card_chosen = 0;

    const std::wstring signatureOid = request.GetSignatureAlgorithmOid();
    std::wstring keyOid, hashOid;
    SplitSignatureAlgOid(signatureOid, keyOid, hashOid);
    const std::string keyOidA = Narrow(keyOid);
    // Both the key OID and the hash OID of the signature algorithm must be supported; otherwise
    // message 4051 names the algorithm by its friendly name.
    if (m_providers.IsAlgorithmSupported(keyOidA) && m_providers.IsAlgorithmSupported(Narrow(hashOid))) {
        const int length = request.GetKeyLength();
        int keySpec = 1;
        // With bit 0x80 or 0x100 set, bit 0x1 selects a signature key (2), otherwise key exchange
        // (1). Without them, a usage mask of 3 selects signature. Example: flags 0x81 give 2, and
        // bit 0x80 also triggers the key-exchange check below.
        if (w & 0x180)
            keySpec = (w & 0x1) ? 2 : 1;
        else
            keySpec = mask == 3 ? 2 : 1;
        auto supported = [&](int spec) {
            if (IsKeylenSupported(keyOidA, length, spec))
                return true;
            const std::wstring text = FormatMessageText(4052, 1, length, csp.m_name.c_str());
            ErrorBox(text.c_str(), 0, 0, 0);
            log->Log(L"CheckRequest():IsKeylenSupported(%d): error", length);
            return false;
        };
        if (!supported(keySpec))
            return 0;
        // The Quorel pair's companion key is a key-exchange key.
        if ((w & 0x80) && !supported(1))
            return 0;
        return 1;
    }
    const std::wstring friendly = m_csp.GetOidFriendlyName(signatureOid);
    const std::wstring text = FormatMessageText(4051, 1, friendly.c_str(), csp.m_name.c_str());
    ErrorBox(text.c_str(), 0, 1, 0);
    log->Log(L"CheckRequest():SetSignatureAlgorithmOid(%s): error", signatureOid.c_str());
    return 0;
}

// The first algorithm whose OID matches decides, by maxBits >= length. An unknown key spec, or an
// OID missing from the list, gives false.
bool TRequestDataCheck::IsKeylenSupported(const std::string& keyOid, int length, int keySpec)
{
    std::vector<KeyAlgorithmInfo> algorithms;
    if (keySpec == 1) {
        algorithms = m_providers.GetKeyExchangeAlgorithms();
    } else if (keySpec == 2) {
        algorithms = m_providers.GetSignatureAlgorithms();
    } else {
        GetLogFile()->Debug(L"CheckRequest():IsKeylenSupported(%d): unknown KeySpec: %d", length, keySpec);
        return false;
    }
    for (const KeyAlgorithmInfo& algorithm : algorithms)
        if (algorithm.oid == keyOid)
            return algorithm.maxBits >= length;
    return false;
}

// The checks run in order, and the first failure returns 0 after its message. The mandate type
// must be one the configuration accepts in full.
int TRequestDataCheck::CheckPersonalIds()
{
    const TConfig& config = *GetConfiguration();
    const TCertRequest& r = m_request;
    if (!config.IsMandateTypeAll(r.m_mandate_type)) {
        MessageError(4064, r.m_mandate_type);
        return 0;
    }
    if (!Check(r.m_name, FC_MANDATORY | FC_MAX_LENGTH, 64, 33216) ||
        !Check(r.m_surname, FC_MANDATORY | FC_MAX_LENGTH, 64, 33217))
        return 0;
    int pno = 0;
    // A missing "qmc_pno" counts as 0. Only a country of "SK" (any case) with qmc_pno 1 demands a
    // PNO-type identifier holding a birth number.
    if (!config.GetParamInt(L"qmc_pno", pno))
        pno = 0;
    if (EqualsNoCase(r.m_country, L"SK") && pno == 1) {
        if (r.m_mandatary_sn_type != L"PNO") {
            MessageError(4060, r.m_mandatary_sn_type);
            return 0;
        }
        if (!Check(r.m_mandatary_sn_value, FC_MANDATORY | FC_BIRTH_NUMBER | FC_ASK_TO_CONTINUE, 0, 33198))
            return 0;
    }
    unsigned documentLabel = 0;
    // PAS selects one label and IDC or SP another; any other document type is refused with message
    // 4061.
    if (r.m_mandatary_sn2_type == L"PAS") {
        documentLabel = 33199;
    } else if (r.m_mandatary_sn2_type == L"IDC" || r.m_mandatary_sn2_type == L"SP") {
        documentLabel = 33200;
    } else {
        MessageError(4061, r.m_mandatary_sn2_type);
        return 0;
    }
    if (!Check(r.m_mandatary_sn2_value, FC_MANDATORY, 0, documentLabel))
        return 0;
    if (!Check(r.m_country, FC_LENGTH, 2, 33203))
        return 0;

    // The adjusted common name must be present and at most 64 characters. When it differs from the
    // name as entered, the user is shown both and only Yes continues.
    const std::wstring adjusted = r.BuildCommonName(true);
    const std::wstring entered = r.BuildCommonName(false);
    if (!Check(adjusted, FC_MANDATORY | FC_MAX_LENGTH, 64, 33205))
        return 0;
    if (adjusted != entered && !AskToContinue(FormatText(33206, entered.c_str(), adjusted.c_str())))
        return 0;

    // Whether the organization is mandatory also decides whether its identifier is checked. NTR
    // requires 5–20 digits; VAT requires 10–20 digits but lets the user continue past a failure.
    const bool required = r.IsOrganizationMandatory();
    if (!Check(r.m_o, (required ? FC_MANDATORY : 0u) | FC_MAX_LENGTH, 64, 33212))
        return 0;
    if (required) {
        if (r.m_mandatary_org_id_type == L"NTR") {
            if (!Check(r.m_mandatary_org_id_value, FC_DIGITS | FC_LENGTH_RANGE, kLength5To20, 33213))
                return 0;
        } else if (r.m_mandatary_org_id_type == L"VAT") {
            if (!Check(r.m_mandatary_org_id_value, FC_DIGITS | FC_ASK_TO_CONTINUE | FC_LENGTH_RANGE, kLength10To20,
                       33214))
                return 0;
        } else {
            MessageError(4065, r.m_mandatary_org_id_type);
            return 0;
        }
    }
    // The mandator identifier must be of type NTR, with 5–20 digits.
    if (r.m_mandator_sn_type != L"NTR") {
        MessageError(4062, r.m_mandator_sn_type);
        return 0;
    }
    if (!Check(r.m_mandator_sn_value, FC_DIGITS | FC_LENGTH_RANGE, kLength5To20, 33201))
        return 0;
    return Check(r.m_mandator_o, FC_MANDATORY | FC_MAX_LENGTH, 64, 33202) ? 1 : 0;
}

// Country, organization and unit are checked first. NTR values in "CZ" (any case) use the
// company-id rule, while other countries need 5–20 digits. "SZ:" uses FC_LENGTH with 15. An
// optional type other than VAT is refused.
int TRequestDataCheck::CheckSealIds()
{
    const TCertRequest& r = m_request;
    // The country's own label names the field.
    if (!Check(r.m_org_skid_country, FC_MANDATORY | FC_LENGTH, 2, 33059) ||
        !Check(r.m_o, FC_MANDATORY | FC_MAX_LENGTH, 64, 33231) || !Check(r.m_ou, FC_MAX_LENGTH, 64, 33232))
        return 0;
    const std::wstring& primary = r.m_org_skid_primary_type;
    if (primary == L"NTR") {
        const bool ok = EqualsNoCase(r.m_org_skid_country, L"CZ")
                            ? Check(r.m_org_skid_primary_value, FC_COMPANY_ID | FC_ASK_TO_CONTINUE, 0, 33233)
                            : Check(r.m_org_skid_primary_value, FC_DIGITS | FC_LENGTH_RANGE, kLength5To20, 33233);
        if (!ok)
            return 0;
    } else if (primary == L"SZ:") {
        if (!Check(r.m_org_skid_primary_value, FC_LENGTH, 15, 33234))
            return 0;
    } else {
        MessageError(4070, primary);
        return 0;
    }
    const std::wstring& optional = r.m_org_skid_optional_type;
    if (!optional.empty()) {
        if (optional != L"VAT") {
            MessageError(4071, optional);
            return 0;
        }
        return Check(r.m_org_skid_optional_value, FC_DIGITS | FC_ASK_TO_CONTINUE | FC_LENGTH_RANGE, kLength10To20,
                     33235)
                   ? 1
                   : 0;
    }
    return 1;
}

// Only the line-break check runs here; none of the data-page validations are repeated before the
// summary.
void TRequestDataCheck::OnURL_PersInfCheck()
{
    if (!m_view.GetHtmlDocument2())
        return;
    GetLogFile()->Log(L"OnURL_PersInfCheck()");
    m_view.SynchronizeHtmlData(false, &m_request);
    m_request.NormalizeTexts();
    if (const unsigned label = FindLineBreakField(m_request)) {
        ShowMessageBox(FormatText(33289, LoadResString(label).c_str()), MB_ICONEXCLAMATION);
        return;
    }
    m_view.Go2Res(L"summary.htm", true);
}
