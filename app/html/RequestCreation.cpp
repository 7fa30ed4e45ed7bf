/*
 * Makes the PKCS#10 requests for the request being filled and hands their texts to
 * TRequestStoring. OnURL_CreateRequest either wraps a request made on the server side, or makes
 * the first request and then either the mandate companions or the second certificate's request.
 * Each request passes through PrepareRequestData, which turns the TCertRequest into RequestParams,
 * and CreatePKCS10. CreatePKCS10 checks the card, switches the provider, describes subject and
 * extensions to an IRequestBuilder, opens or generates the key, signs, and frames the result as
 * PEM. The companions and the second request briefly replace m_request.m_flags with their own type
 * word and restore it afterwards. When any step fails, nothing is stored, and the user may delete
 * each key the attempt generated.
 */
#include "app/html/RequestCreation.h"

#include <cwchar>

#include "app/html/JexUlventView.h"
#include "app/html/LongOperation.h"
#include "app/html/RequestStoring.h"
#include "app/request/KeyProviderGlue.h"
#include "app/request/SubjectAttributes.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/ProgressWnd.h"
#include "app/shell/StartSequence.h"
#include "app/shell/TConfig.h"
#include "app/shell/TLogFile.h"
#include "app/shell/TextUtils.h"
#include "platform/win_error.h"

namespace {

// For this exact CSP name, AddCardAttribute may add the card's KOV data; the card name below must
// also match.
constexpr const wchar_t* kSmartCardCsp = L"Microsoft Base Smart Card Crypto Provider";
constexpr const wchar_t* kCzechEidCard = L"eOP CZE v2.1";
constexpr const wchar_t* kPemBegin = L"-----BEGIN CERTIFICATE REQUEST-----\n";
constexpr const wchar_t* kPemEnd = L"\n-----END CERTIFICATE REQUEST-----\n";
// The KeyProviderError number for a cancel by the user, which UseRequestProvider only logs without
// showing a message.
constexpr int kUserCancelled = 224;

// A step of CreatePKCS10 that failed after its message was shown.
struct StepFailed { };

// Object identifiers are ASCII.
std::string Narrow(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    // Compares against the prefix's full length, so a shorter text never matches.
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// Values that identify a person (the subject's serial number holds birth
// numbers; otherNames hold identifiers) are not written to the log.
std::wstring LoggedValue(const std::wstring& oid, const std::wstring& value, bool otherName)
{
    return otherName || oid == L"2.5.4.5" ? std::wstring(L"***") : value;
}

// The progress window from the first stage of CreatePKCS10 to its end.
class ProgressScope {
public:
    // CreatePKCS10 has many early returns, and the destructor hides the progress window on each of
    // them.
    explicit ProgressScope(unsigned textId) { ShowProgress(textId); }
    ~ProgressScope() { HideProgress(); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
};

// The builder is reset on every way out.
class BuilderScope {
public:
    explicit BuilderScope(IRequestBuilder& builder) : m_builder(builder) { }
    ~BuilderScope()
    {
        // Reset failures are swallowed, since an exception leaving a destructor during unwinding
        // would end the program.
        try {
            m_builder.Reset();
        } catch (...) {
        }
    }
    BuilderScope(const BuilderScope&) = delete;
    BuilderScope& operator=(const BuilderScope&) = delete;

private:
    IRequestBuilder& m_builder;
};

}  // namespace

// ---- RequestParams --------------------------------------------------------

RequestParams::RequestParams()
{
    Clear();
}

void RequestParams::Clear()
{
    m_subject.clear();
    m_altNames.clear();
    m_extKeyUsages.clear();
    m_containerPath.clear();
    m_keyName.clear();
    m_cspName.clear();
    m_signatureOid.clear();
    // CSP type 1 is the default, the same fallback PrepareRequestData uses when the request names
    // no type.
    m_cspType = 1;
    m_keyGenerated = 0;
    m_keyGenFlags = 0;
    m_keySpec = 0;
    m_sscd = 0;
    m_keyUsage = 0;
    m_newKey = 0;
    m_sha2 = 0;
    // Drops this object's share of the key handle; AskDeleteGeneratedKey offers nothing without
    // it.
    m_key.reset();
}

int RequestParams::GetKeyMode(IRequestKeyProviders& providers) const
{
    // Key spec 2 on a card maker's provider becomes mode 6 with an SSCD or 10 without one. Every
    // other case keeps the key spec, e.g. spec 1 gives 1.
    if (m_keySpec == 2 && providers.SelectProviderCard(m_cspName, L"", nullptr, false))
        return m_sscd ? 6 : 10;
    return m_keySpec;
}

// ---- TRequestCreation -----------------------------------------------------

TRequestCreation::TRequestCreation(CJexUlventView& view, TCertRequest& request, IRequestKeyProviders& providers,
                                   TRequestStoring& storing)
    : m_view(view), m_request(request), m_providers(providers), m_storing(storing)
{
}

void TRequestCreation::Install()
{
    // The lambda captures this, so the object must outlive the view's dispatching of the keyword.
    m_view.SetCommandHandler(L"URL_CREATE_REQ", [this](const std::wstring&) { OnURL_CreateRequest(); });
}

std::uint32_t TRequestCreation::KeyUsageBits(int mask)
{
    // Bit i of the mask selects kBits[i]: mask 3 gives 0x80 | 0x40 = 0xC0, and mask 7 gives 0xE0.
    // Bits above the sixth are ignored.
    static const std::uint32_t kBits[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04};
    std::uint32_t bits = 0;
    for (int i = 0; i < 6; ++i)
        if (mask & (1 << i))
            bits |= kBits[i];
    return bits;
}

int TRequestCreation::SubjectItemTag(const std::wstring& oid, int rdnType)
{
    // For the e-mail address, the country and the serial number, the OID decides the tag before
    // the RDN type is looked at.
    if (oid == L"1.2.840.113549.1.9.1")
        return 22;  // IA5String
    if (oid == L"2.5.4.6" || oid == L"2.5.4.5")
        return 19;  // PrintableString
    // Type 4 maps to the PrintableString tag 19 and type 7 to the IA5String tag 22, as above.
    // Values not listed pass through unchanged.
    switch (rdnType) {
    case 2:
        return 4;
    case 3:
        return 18;
    case 4:
        return 19;
    case 7:
        return 22;
    case 13:
        return 12;
    default:
        return rdnType;
    }
}

int TRequestCreation::AltNameType(int altNameChoice)
{
    // Choices 2, 3, 7 and 8 drop by one, e.g. 3 gives 2; every other value, 1 included, passes
    // unchanged.
    switch (altNameChoice) {
    case 2:
        return 1;  // rfc822Name
    case 3:
        return 2;  // dNSName
    case 7:
        return 6;  // uniformResourceIdentifier
    case 8:
        return 7;  // iPAddress
    default:
        return altNameChoice;
    }
}

void TRequestCreation::SelectCard(const std::wstring& cspName)
{
    const std::wstring reader = m_request.GetReaderPath(false);
    // Does nothing when a card number is already known or the CSP is not a card maker's provider
    // for the reader, so no provider switch happens then.
    if (!m_request.m_card_number.empty() ||
        !m_providers.SelectProviderCard(cspName, reader, &m_request.m_card_chosen, true))
        return;
    // An unavailable provider throws. OnURL_CreateRequest ignores this, and CheckCard reports it.
    if (!m_providers.UseProvider(cspName))
        throw KeyProviderError(0, L"The provider '" + cspName + L"' is not available.");
    m_providers.InvalidateCache();
    // A card is chosen only when the provider has no current one, and its number is then recorded
    // in the request.
    if (!m_providers.HasCurrentCard())
        m_providers.ChooseCard(reader);
    m_request.m_card_number = m_providers.GetCardNumber(L"");
}

void TRequestCreation::OnURL_CreateRequest()
{
    try {
        SelectCard(m_request.m_csp.m_name);
    } catch (...) {
        // The card is asked for again when the key is made.
    }
    if (!m_view.GetHtmlDocument2())
        return;

    // The attempt starts from the texts already in the three records, so requests made by an
    // earlier attempt are kept and not made again.
    Attempt attempt;
    attempt.text1 = m_request.m_req.m_text;
    attempt.text2 = m_request.m_req_enc.m_text;
    attempt.text3 = m_request.m_req_aut.m_text;
    const std::uint32_t type = reqtype::TypeOf(m_request.m_flags);
    bool ok = true;
    // Types 0x6 and 0x41 take the server's request; every other type makes keys here. A mandate
    // with a third certificate makes the companions instead of the second request.
    if (type == 0x6 || type == 0x41) {
        TakeServerRequest(attempt);
    } else {
        ok = MakeFirstRequest(attempt);
        if (ok && m_request.HasMandateThirdCert())
            ok = MakeMandateCompanions(attempt);
        else if (ok)
            ok = MakeSecondRequest(attempt);
    }

    // Hides the progress window the steps may have left up, whatever the outcome.
    HideProgress();
    if (!ok) {
        // Nothing is stored: the keys this attempt made for the requests
        // that did succeed would be left without a request.
        for (RequestParams& params : attempt.made)
            AskDeleteGeneratedKey(params);
        return;
    }
    // Only a full success reaches the storing, with all three texts at once.
    m_storing.StoreRequest(attempt.text1, attempt.text2, attempt.text3);
}

// ---- The steps of OnURL_CreateRequest -------------------------------------------

// A server request was made outside: its text is wrapped as it is.
void TRequestCreation::TakeServerRequest(Attempt& attempt)
{
    TLogFile* log = GetLogFile();
    log->Log(L"OnURL_CreateRequest(): for server");
    // An existing first text is kept; otherwise the server's PEM loses its CR characters before it
    // is wrapped.
    if (attempt.text1.empty()) {
        attempt.text1 = m_request.m_pem_req;
        EraseAll(L"\r", attempt.text1);
        attempt.text1 = m_request.BuildEnrollParameters(attempt.text1);
    } else {
        log->Log(L"OnURL_CreateRequest(): exist");
    }
}

bool TRequestCreation::MakeFirstRequest(Attempt& attempt)
{
    TLogFile* log = GetLogFile();
    // firstExisted tells the companions and the second request whether their blocks are already
    // inside text1.
    attempt.firstExisted = !attempt.text1.empty();
    if (attempt.firstExisted) {
        log->Log(L"OnURL_CreateRequest(): exist");
        return true;
    }
    RequestParams params1;
    PrepareRequestData(m_request, params1, 0, 0);
    log->Log(L"OnURL_CreateRequest(): create");
    std::wstring block;
    if (CreateEnrolled(params1, block) == 0)
        return false;
    attempt.text1 = block;
    // The key record takes the key's provider and container and loses its stored and imported
    // marks.
    SetResult(m_request.m_req, params1);
    // Kept so that a later failure can offer to delete this key.
    attempt.made.push_back(std::move(params1));
    return true;
}

// The Morvel companions' blocks go into the first text, so they exist
// exactly when it existed before this attempt.
bool TRequestCreation::MakeMandateCompanions(Attempt& attempt)
{
    TLogFile* log = GetLogFile();
    const std::uint32_t saved = m_request.m_flags;
    struct Companion {
        int wanted;
        std::uint32_t word;
        const wchar_t* prefix;
        const wchar_t* name;
    };
    // While each companion is made, its word 0x4002 or 0x8002 replaces the request's flags, and
    // its container name gets the prefix SC or SA.
    const Companion companions[] = {{m_request.m_qmc_morvel_sc, 0x4002, L"SC", L"MORVEL-SC"},
                                    {m_request.m_qmc_morvel_aut, 0x8002, L"SA", L"MORVEL-ASC"}};
    bool ok = true;
    for (const Companion& c : companions) {
        if (!c.wanted)
            continue;
        // After a failure, the remaining companions are skipped and only logged.
        if (!ok || attempt.firstExisted) {
            log->Log(L"OnURL_CreateRequest(): %s exist", c.name);
            continue;
        }
        log->Log(L"OnURL_CreateRequest(): %s create", c.name);
        m_request.m_flags = c.word;
        m_request.SetSecondContainerName(c.prefix);
        RequestParams params;
        PrepareRequestData(m_request, params, 0, 1);
        std::wstring block;
        ok = CreateEnrolled(params, block) != 0;
        if (ok) {
            // Each companion's block is appended to text1 on a line of its own; companions get no
            // result record.
            attempt.text1 += L"\n" + block;
            attempt.made.push_back(std::move(params));
        }
    }
    // The caller's flags are restored on every outcome, since PrepareRequestData and the card
    // checks read them.
    m_request.m_flags = saved;
    return ok;
}

// The second certificate of the type (a Quorel pair's): into the first text
// or a text of its own.
bool TRequestCreation::MakeSecondRequest(Attempt& attempt)
{
    TLogFile* log = GetLogFile();
    // Zero means the type has no second certificate.
    const std::uint32_t w2 = m_request.GetSecondRequestType();
    if (w2 == 0)
        return true;
    // Any of the bits 0x100080 puts the block into text1, so it exists exactly when text1 did;
    // otherwise the block has text2 and the m_req_enc record to itself.
    const bool inFirst = (w2 & 0x100080) != 0;
    const bool exists = inFirst ? attempt.firstExisted : !attempt.text2.empty();
    if (exists) {
        log->Log(L"OnURL_CreateRequest(): quorel exist");
        return true;
    }
    log->Log(L"OnURL_CreateRequest(): quorel create");
    const std::uint32_t saved = m_request.m_flags;
    m_request.m_flags = w2;
    RequestParams params2;
    PrepareRequestData(m_request, params2, 0, 1);
    std::wstring block;
    const bool ok = CreateEnrolled(params2, block) != 0;
    if (ok) {
        if (inFirst) {
            attempt.text1 += L"\n" + block;
        } else {
            attempt.text2 = block;
            SetResult(m_request.m_req_enc, params2);
        }
        attempt.made.push_back(std::move(params2));
    }
    m_request.m_flags = saved;
    return ok;
}

int TRequestCreation::CreateEnrolled(RequestParams& params, std::wstring& block)
{
    std::wstring pem;
    if (!CreatePKCS10(params, pem))
        return 0;
    // The PEM is wrapped in the request's enrolment parameters to form the block.
    block = m_request.BuildEnrollParameters(pem);
    return 1;
}

void TRequestCreation::SetResult(TRequestResult& record, const RequestParams& params)
{
    record.m_csp_name = params.m_cspName;
    record.m_csp_type = params.m_cspType;
    record.m_container = params.m_keyName;
    record.m_key_spec = params.m_keySpec;
    record.m_stored = 0;
    record.m_imported = 0;
}

void TRequestCreation::PrepareRequestData(TCertRequest& request, RequestParams& params, int fromRenewedCert, int second)
{
    const std::uint32_t w = request.m_flags;
    const std::uint32_t type = reqtype::TypeOf(w);
    // Server-made types have nothing to prepare, and params stay as they were.
    if (type == 0x6 || type == 0x41)
        return;
    const TConfig& config = *GetConfiguration();
    // storeCsp means the configured CSP has flag 0x40. makerCard means the CSP is a card maker's
    // provider for the request's reader.
    const bool storeCsp = config.m_cspManager.CheckCspFlags(request.m_csp.m_name, 0x40);
    const bool makerCard = m_providers.SelectProviderCard(request.m_csp.m_name, request.GetReaderPath(false),
                                                          &request.m_card_chosen, true);

    // A renewal copies the subject, alternative names and extended key usages from the renewed
    // certificate instead of building them from the page.
    if (fromRenewedCert) {
        params.m_subject = request.m_renew_cert.m_subject_rdns;
        params.m_altNames = request.m_renew_cert.m_san;
        params.m_extKeyUsages = request.m_renew_cert.m_eku;
    } else {
        request.BuildSubjectAttributes(params.m_subject, 0);
        request.BuildSubjectAltNames(params.m_altNames);
        request.GetExtendedKeyUsageOids(params.m_extKeyUsages);
    }

    params.m_cspName = request.m_csp.m_name;
    // A CSP type of 0 falls back to 1.
    params.m_cspType = request.m_csp.m_type != 0 ? request.m_csp.m_type : 1;
    // The key length fills the high bits: length 2048 with strong protection and export gives
    // 0x08000000 | 0x2 | 0x1 = 0x08000003.
    params.m_keyGenFlags =
        (request.GetKeyLength() << 16) | (request.m_key_strongprot ? 0x2 : 0) | (request.m_key_export ? 0x1 : 0);
    params.m_keyUsage = request.GetKeyUsageMask();
    params.m_sha2 = request.IsSha2Signature() ? 1 : 0;
    params.m_signatureOid = request.GetSignatureAlgorithmOid();

    // Nonzero when the key name is chosen automatically; only then is a new key generated rather
    // than an existing one opened.
    params.m_newKey = second ? request.m_auto_keyenc_name : request.m_auto_key_name;

    // For type words with bit 0x80 or 0x100, a first request whose type has bit 0x1 gets key spec
    // 2. Otherwise a first request gets 2 when its key usage mask is 3. Every second request gets
    // 1.
    if (w & 0x180)
        params.m_keySpec = (!second && (w & 0x1)) ? 2 : 1;
    else
        params.m_keySpec = (!second && params.m_keyUsage == 3) ? 2 : 1;
    // A renewed certificate counts as on an SSCD when it carries the QC statement and its CSP is a
    // card maker's provider.
    if (fromRenewedCert) {
        bool qualified = false;
        for (const std::wstring& statement : request.m_renew_cert.m_qc_statements)
            if (statement == L"0.4.0.1862.1.1")
                qualified = true;
        params.m_sscd = qualified && makerCard ? 1 : 0;
    } else {
        // A new request counts as on an SSCD only for types with bit 0x1, not 0x6, 0x41 or 0x401,
        // and a CSP that reports itself as an SSCD.
        params.m_sscd = (w & 0x1) && type != 0x6 && type != 0x41 && type != 0x401 && request.IsCspSscd() ? 1 : 0;
    }

    params.m_containerPath = request.GetReaderPath(true);
    const bool automaticStoreKey = params.m_newKey && storeCsp;
    // Each key of a Quorel pair goes into a container of its own, named from
    // the clock: without a name a software provider puts both keys into its
    // default container (named after the user), and the next pair of the
    // same key store would find that container taken.
    const bool pair = (w & 0x80) != 0;
    // The key name is appended to the reader path for pairs, bit 0x100000, type 0x12 or non-expert
    // users. The exception is an automatically named key on a storing CSP.
    if (!automaticStoreKey && (pair || (w & 0x100000) || type == 0x12 || request.m_expert == 0))
        params.m_containerPath += second ? request.m_keyenc_name : request.m_key_name;
}

void TRequestCreation::AskDeleteGeneratedKey(RequestParams& params)
{
    // Only a key this attempt generated, with a name and a handle still held, is offered for
    // deletion.
    if (!params.m_keyGenerated || params.m_keyName.empty() || !params.m_key)
        return;
    TLogFile* log = GetLogFile();
    const std::wstring question = FormatText(33146, params.m_cspName.c_str(), params.m_keyName.c_str());
    log->Log(L"CreatePKCS10(): '%s'", question.c_str());
    // Only Yes deletes; No, Cancel or closing the box keeps the key.
    if (ShowMessageBox(question, MB_YESNOCANCEL | MB_ICONEXCLAMATION) != IDYES)
        return;
    log->Log(L"CreatePKCS10():KeyContainerDelete(): '%s'", params.m_keyName.c_str());
    try {
        // After a successful delete the handle and the mark are cleared, so a repeated call asks
        // nothing. A failed delete is only logged, and the key stays recorded.
        params.m_key->DeleteKey();
        params.m_key.reset();
        params.m_keyGenerated = 0;
    } catch (...) {
        log->Log(L"CreatePKCS10():KeyContainerDelete(): error");
    }
}

int TRequestCreation::CreatePKCS10(RequestParams& params, std::wstring& pem)
{
    TLogFile* log = GetLogFile();
    ProgressScope progress(33073);
    // Computed before the card and provider checks, and passed on to key generation.
    const int keyMode = params.GetKeyMode(m_providers);
    log->Log(L"CreatePKCS10(): '%s','%s',0x%x,0x%x,0x%x,%d,%d", params.m_cspName.c_str(),
             params.m_containerPath.c_str(), params.m_keyGenFlags, params.m_keySpec, params.m_keyUsage, keyMode,
             params.m_sha2);
    // Each step shows its own message before returning false, so the callers only have to clean
    // up.
    if (!CheckCard(params) || !UseRequestProvider(params))
        return 0;
    std::unique_ptr<IRequestBuilder> builder = NewBuilder();
    if (!builder)
        return 0;
    // Declared after the builder exists, so every later return resets it.
    BuilderScope resetBuilder(*builder);
    if (!DescribeRequest(*builder, params))
        return 0;
    // m_newKey 0 opens the key already in the container path; otherwise a new key is generated
    // there.
    const RequestKeyPtr key =
        params.m_newKey == 0 ? OpenRequestKey(*builder, params) : GenerateRequestKey(*builder, params, keyMode);
    if (!key)
        return 0;
    const std::wstring base64 = SignRequest(*builder, key, params);
    // An empty Base64 from SignRequest becomes the error message and the offer to delete the key.
    const int result = FinishRequest(base64, params, pem);
    log->Log(L"CreatePKCS10(): done");
    return result;
}

// ---- The steps of CreatePKCS10 ------------------------------------------------

bool TRequestCreation::CheckCard(const RequestParams& params)
{
    const std::uint32_t w = m_request.m_flags;
    const std::uint32_t type = reqtype::TypeOf(w);
    try {
        SelectCard(params.m_cspName);
    } catch (...) {
        ErrorBox(nullptr, 4020, 1, 0);
        return false;
    }
    const std::wstring& cardNumber = m_request.m_card_number;
    // Type words with bit 0x1 and key usage mask 7 need a card whose number starts with 92030501
    // or 92031501. An empty card number skips this test.
    if (!cardNumber.empty() && (w & 0x1) && params.m_keyUsage == 7 && !StartsWith(cardNumber, L"92030501") &&
        !StartsWith(cardNumber, L"92031501")) {
        const std::wstring text = FormatMessageText(4032, 1, L"");
        ErrorBox(text.c_str(), 0, 0, 0);
        return false;
    }
    // Bit 0x100000 and type 0x12 require IsSupportedCardNumber to accept the card number, which is
    // tested even when empty.
    if (((w & 0x100000) || type == 0x12) && !IsSupportedCardNumber(cardNumber)) {
        const std::wstring text = FormatMessageText(4075, 1, cardNumber.c_str());
        ErrorBox(text.c_str(), 0, 0, 0);
        return false;
    }
    return true;
}

// The frame's provider is the one of the CSP asked for: a provider kept
// from an earlier request of another CSP never makes this one's key.
bool TRequestCreation::UseRequestProvider(const RequestParams& params)
{
    try {
        if (!m_providers.UseProvider(params.m_cspName))
            throw KeyProviderError(0, L"The provider '" + params.m_cspName + L"' is not available.");
        m_providers.InvalidateCache();
        // A card that was chosen but is no longer present resets the choice, so the next attempt
        // asks again.
        if (!m_providers.HasCurrentCard() && m_request.m_card_chosen) {
            m_request.m_card_chosen = 0;
            ErrorBox(nullptr, 4020, 1, 0);
            return false;
        }
    } catch (const KeyProviderError& e) {
        // A cancel by the user ends quietly; other provider errors show their full text.
        if (e.Number() == kUserCancelled) {
            GetLogFile()->Log(L"CheckRequest():guiUserCancel");
        } else {
            const std::wstring text = FormatMessageText(4010, 0, e.FullText().c_str());
            ErrorBox(text.c_str(), 0, 1, 0);
        }
        return false;
    }
    return true;
}

std::unique_ptr<IRequestBuilder> TRequestCreation::NewBuilder()
{
    try {
        // A provider error shows message 4050 and yields null.
        return m_providers.NewRequestBuilder();
    } catch (const KeyProviderError&) {
        ErrorBox(nullptr, 4050, 1, 0);
        return nullptr;
    }
}

bool TRequestCreation::DescribeRequest(IRequestBuilder& builder, const RequestParams& params)
{
    try {
        // The key usage goes first, with the extended key usages.
        builder.SetKeyUsage(KeyUsageBits(params.m_keyUsage), 1);
        AddExtKeyUsages(builder, params);
        AddSubject(builder, params);
        AddAltNames(builder, params);
    } catch (const StepFailed&) {
        return false;
    } catch (const KeyProviderError&) {
        ErrorBox(nullptr, 4050, 1, 0);
        return false;
    }
    return true;
}

void TRequestCreation::AddExtKeyUsages(IRequestBuilder& builder, const RequestParams& params)
{
    TLogFile* log = GetLogFile();
    for (const TRDNAttr& eku : params.m_extKeyUsages) {
        log->Debug(L"CreatePKCS10():RequestedExtension_ExtKeyUsage_AddOid: '%s'", eku.m_oid.c_str());
        try {
            // Each OID is narrowed to ASCII, and the first failing one ends the description.
            builder.AddExtKeyUsage(Narrow(eku.m_oid), 0);
        } catch (const KeyProviderError&) {
            ErrorBox(nullptr, 4050, 1, 0);
            log->Log(L"CreatePKCS10():RequestedExtension_ExtKeyUsage_AddOid: error %s", eku.m_oid.c_str());
            throw StepFailed{};
        }
    }
}

void TRequestCreation::AddSubject(IRequestBuilder& builder, const RequestParams& params)
{
    TLogFile* log = GetLogFile();
    for (const TRDNAttr& item : params.m_subject) {
        const std::wstring logged = LoggedValue(item.m_oid, item.m_value, false);
        log->Debug(L"CreatePKCS10():Attribute %s:%s", item.m_oid.c_str(), logged.c_str());
        try {
            builder.AddSubjectItem(Narrow(item.m_oid), item.m_value, SubjectItemTag(item.m_oid, item.m_type));
        } catch (const KeyProviderError&) {
            ErrorBox(nullptr, 4017, 1, 0);
            log->Log(L"CreatePKCS10():AddSubjAttribute error %s:%s", item.m_oid.c_str(), logged.c_str());
            throw StepFailed{};
        }
    }
}

void TRequestCreation::AddAltNames(IRequestBuilder& builder, const RequestParams& params)
{
    TLogFile* log = GetLogFile();
    for (const TRDNAttr& name : params.m_altNames) {
        const bool otherName = name.m_altother_name == 1;
        const std::wstring logged = LoggedValue(name.m_oid, name.m_value, otherName);
        log->Debug(L"CreatePKCS10():SubjectAltName %s:%s, altother_name %d", name.m_oid.c_str(), logged.c_str(),
                   name.m_altother_name);
        try {
            // For an otherName, m_oid is an OID. Otherwise it holds the name choice as a decimal
            // number, e.g. "3" becomes dNSName 2 through AltNameType.
            if (otherName)
                builder.AddSubjectAltNameOtherName(Narrow(name.m_oid), name.m_value,
                                                   SubjectItemTag(name.m_oid, name.m_type), 0);
            else
                builder.AddSubjectAltName(AltNameType(static_cast<int>(std::wcstol(name.m_oid.c_str(), nullptr, 10))),
                                          name.m_value, 0);
        } catch (const KeyProviderError&) {
            ErrorBox(nullptr, 4018, 1, 0);
            log->Log(L"CreatePKCS10():SubjectAltName error %s:%s", name.m_oid.c_str(), logged.c_str());
            throw StepFailed{};
        }
    }
}

RequestKeyPtr TRequestCreation::OpenRequestKey(IRequestBuilder& builder, RequestParams& params)
{
    TLogFile* log = GetLogFile();
    try {
        log->Debug(L"CreatePKCS10(): exist. key");
        // The existing key is looked up by the container path and the library flags of the key
        // spec.
        RequestKeyPtr key = m_providers.OpenKey(params.m_containerPath, MapKeyTypeToLibFlags(params.m_keySpec));
        if (!key) {
            log->Log(L"CreatePKCS10():KeySelect():GetKey(): error");
            throw StepFailed{};
        }
        // The container path names the key. An opened key is never marked generated, so it is
        // never offered for deletion.
        params.m_keyName = params.m_containerPath;
        // On a card maker's provider the key must supply its SmartCardInfo attribute, and a
        // missing one fails like a missing key.
        if (m_providers.SelectProviderCard(params.m_cspName, L"", nullptr, false)) {
            log->Debug(L"CreatePKCS10(): add. attr. SmartCardInfo");
            std::string oid;
            std::vector<unsigned char> der;
            key->GetAttributeSmartCardInfo(oid, der);
            if (oid.empty() || der.empty()) {
                log->Log(L"CreatePKCS10():KeySelect():GetAttributeSmartCardInfo(): error");
                throw StepFailed{};
            }
            builder.AddAttribute(oid, der);
        }
        return key;
    } catch (...) {
        // Every failure here, StepFailed included, shows message 4040 and yields null.
        ErrorBoxId(4040, 1);
        log->Log(L"CreatePKCS10():KeySelect(): error");
        return nullptr;
    }
}

RequestKeyPtr TRequestCreation::GenerateRequestKey(IRequestBuilder& builder, RequestParams& params, int keyMode)
{
    TLogFile* log = GetLogFile();
    RequestKeyPtr key;
    bool attributeMissing = false;
    try {
        log->Debug(L"CreatePKCS10():KeyGenerate(): start");
        unsigned flags = 0, length = 0;
        // Splits m_keyGenFlags into library flags and key length, then adds the flags of the key
        // mode.
        SplitKeyGenFlags(static_cast<unsigned>(params.m_keyGenFlags), flags, length);
        const unsigned libraryFlags = flags | MapKeyTypeToLibFlags(keyMode);
        RunLongOperation(33074, [&] {
            key = m_providers.GenerateKeyRSA(static_cast<int>(length), params.m_containerPath, libraryFlags);
        });
        if (!key) {
            log->Log(L"CreatePKCS10():KeyGenerate():GenerateKeyRSA(): error");
            throw StepFailed{};
        }
        // The key is recorded before the attribute step, so every later failure can offer it for
        // deletion.
        params.m_keyGenerated = 1;
        params.m_key = key;
        // Until the key reports its own name, the container asked for names it.
        params.m_keyName = params.m_containerPath;
        attributeMissing = !AddCardAttribute(builder, *key, params);
        if (!attributeMissing) {
            log->Debug(L"CreatePKCS10():KeyGenerate(): done");
            try {
                // If reading the key's own name fails, the container path stays its name and the
                // failure is only logged.
                params.m_keyName = key->GetName();
                log->Debug(L"CreatePKCS10():GetContainerName(): %s done", params.m_keyName.c_str());
            } catch (...) {
                log->Debug(L"CreatePKCS10():GetContainerName(): error");
            }
        }
    } catch (...) {
        // The message is chosen from the last error and the request's CSP, falling back to 4014,
        // with text 33500 appended.
        const int id = KeyErrorMessageId(win::GetLastError(), m_request.m_csp.m_name, 4014);
        const std::wstring text = FormatMessageText(id, 1) + LoadResString(33500);
        ErrorBox(text.c_str(), 0, 1, 0);
        log->Log(L"CreatePKCS10():KeyGenerate(): error");
        AskDeleteGeneratedKey(params);
        return nullptr;
    }
    // A key without its required card attribute is not used: message 4080 is shown, then the offer
    // to delete it.
    if (attributeMissing) {
        ErrorBoxId(4080, 1);
        // The key exists: the user decides whether it stays.
        AskDeleteGeneratedKey(params);
        return nullptr;
    }
    return key;
}

// The card's attribute of a new key (the maker's SmartCardInfo, or the
// Czech eID card's KOV data); false when the card gave none.
bool TRequestCreation::AddCardAttribute(IRequestBuilder& builder, IRequestKey& key, const RequestParams& params)
{
    TLogFile* log = GetLogFile();
    const std::uint32_t w = m_request.m_flags;
    std::string oid;
    std::vector<unsigned char> der;
    // A card maker's provider must deliver SmartCardInfo. The KOV data is added only for the smart
    // card CSP with type word exactly 0x1 or 0x81 and the named card. Any other card or CSP adds
    // nothing and still returns true.
    if (m_providers.SelectProviderCard(params.m_cspName, L"", nullptr, false)) {
        log->Debug(L"CreatePKCS10(): add. attr. SmartCardInfo");
        key.GetAttributeSmartCardInfo(oid, der);
        if (oid.empty() || der.empty()) {
            log->Log(L"CreatePKCS10(): GetAttributeSmartCardInfo(): error");
            return false;
        }
        builder.AddAttribute(oid, der);
    } else if (params.m_cspName == kSmartCardCsp && (w == 0x1 || w == 0x81)) {
        log->Debug(L"CreatePKCS10(): add. attr. eOPCardKOVData");
        if (m_providers.GetCurrentCardName() == kCzechEidCard) {
            key.GetAttribute_eOPCardKOVData(oid, der);
            if (oid.empty() || der.empty()) {
                log->Log(L"CreatePKCS10(): GetAttribute_eOPCardKOVData(): error");
                return false;
            }
            builder.AddAttribute(oid, der);
        }
    }
    return true;
}

// The signed request's DER as Base64; empty when signing failed.
std::wstring TRequestCreation::SignRequest(IRequestBuilder& builder, const RequestKeyPtr& key,
                                           const RequestParams& params)
{
    TLogFile* log = GetLogFile();
    log->Debug(L"CreatePKCS10():CreatePKCS10(): start");
    std::wstring base64;
    std::vector<unsigned char> der;
    std::string keyId;
    bool failed = false;
    try {
        const std::string hashOid = Narrow(GetSignatureHashOid(params.m_signatureOid));
        // Create gets the hash OID of the signature algorithm and -1 as its last argument, and
        // fills keyId.
        RunLongOperation(33072, [&] { der = builder.Create(key, hashOid, keyId, -1); });
    } catch (...) {
        failed = true;
    }
    // An exception, an empty DER or an empty key id all give an empty Base64, which FinishRequest
    // reports.
    if (failed || der.empty() || keyId.empty()) {
        log->Log(L"CreatePKCS10():CreatePKCS10(): error");
    } else {
        Base64EncodeVector(der, base64);
    }
    log->Debug(L"CreatePKCS10():CreatePKCS10(): done");
    return base64;
}

int TRequestCreation::FinishRequest(const std::wstring& base64, RequestParams& params, std::wstring& pem)
{
    if (base64.empty()) {
        // The message comes from the last error left by the failed signing, falling back to 4016.
        ErrorBoxId(KeyErrorMessageId(win::GetLastError(), m_request.m_csp.m_name, 4016), 1);
        AskDeleteGeneratedKey(params);
        return 0;
    }
    // The Base64 goes between the request markers, and the end marker carries the final line feed.
    pem = kPemBegin + base64 + kPemEnd;
    return 1;
}
