/*
 * Drives certificate renewal from the HTML pages. Install binds page keywords to handlers.
 * ListRenewableCerts filters the user's MY store into m_renewalCerts, OnURL_GetRenewCert copies
 * the chosen entry into the request, and ShowRenewSummary has the createRequest hook make the new
 * key and PEM request, plus the pair partner's. When renewals are signed, OnURL_SignRenewCert
 * wraps each request in the XML document from BuildRenewalRequestXml, signs it as CMS through
 * IRenewalSigner, and saves or sends the framed text; otherwise the request is stored as a new
 * one. OnURL_SendRenewCert and OnURL_HttpsSendRenewCert load a saved renewal from a file and send
 * it later. The request, the certificate list and the kind choice are references held, not owned.
 */
#include "app/html/RenewalWorkflow.h"

#include <algorithm>
#include <cwchar>
#include <exception>

#include <wx/app.h>
#include <wx/window.h>

#include "app/html/HtmlText.h"
#include "app/html/JexUlventView.h"
#include "app/html/LongOperation.h"
#include "app/html/RequestTypeChoice.h"
#include "app/html/SharedBindings.h"
#include "app/html/StoredRenewal.h"
#include "app/html/THtmlExt.h"
#include "app/html/raclient/RaClient.h"
#include "app/request/KeyProviderAccess.h"
#include "app/request/KeyProviderGlue.h"
#include "app/request/RenewalSigner.h"
#include "app/request/TCryptoapi.h"
#include "app/shell/Configuration.h"
#include "app/shell/FileUtils.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/Messages.h"
#include "app/shell/ProgressWnd.h"
#include "app/shell/TConfig.h"
#include "app/shell/TLogFile.h"
#include "app/shell/TextUtils.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"

namespace {

// Compared by exact text against each entry of a certificate's m_qc_statements; FitsRenewalKind,
// PreparePartner and OnURL_SignRenewCert all split certificates on whether it is present.
const wchar_t kQcCompliance[] = L"0.4.0.1862.1.1";
// A request whose CSP has exactly this name loses its card number before signing, so its renewal
// document gets no CardNumber element.
const wchar_t kAesCsp[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
// Recorded as the request number when the server's answer names no request, so m_request_number is
// never empty after a send that did not throw.
const wchar_t kNoRequestNumber[] = L"No request number returned";
// "The stored renewal request %s cannot be read."
constexpr int kStoredRenewalUnreadable = 4088;
// "Sending the renewal request to the registration server..."
constexpr unsigned kSendingText = 33501;

bool HasQcCompliance(const TCertInfo& cert)
{
    return std::find(cert.m_qc_statements.begin(), cert.m_qc_statements.end(), std::wstring(kQcCompliance)) !=
           cert.m_qc_statements.end();
}

bool Contains(const std::wstring& text, const wchar_t* part)
{
    return text.find(part) != std::wstring::npos;
}

// The certificate operations need no CSP map: a fresh one per use.
TCryptoapi Csp()
{
    return TCryptoapi();
}

// Parent for the certificate dialogs; null when there is no application object or it has no top
// window.
wxWindow* MainWindow()
{
    return wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
}

void ErrorMessage(int number)
{
    ErrorBox(L"", number, 0, 0);
}

// The registration server through the client of the program.
std::vector<std::string> SendWithRaClient(const std::string& url, const std::string& body)
{
    // The second constructor argument is left empty. The answer's request ids come back in the
    // client's order, and SendAndRecord keeps only the first.
    RaClient client(url, std::string());
    std::vector<RaRequestId> ids;
    client.Send(body, ids);
    std::vector<std::string> numbers;
    for (const RaRequestId& id : ids)
        numbers.push_back(id.id);
    return numbers;
}

// Trims blanks (U+0020) at both ends.
std::wstring TrimBlanks(std::wstring text)
{
    // Example: L"  ab c " gives L"ab c"; a text of blanks only, or an empty one, gives an empty
    // text. Tabs and line feeds are not trimmed.
    const auto first = text.find_first_not_of(L' ');
    if (first == std::wstring::npos)
        return {};
    const auto last = text.find_last_not_of(L' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

// ---- The renewal document and the signed text ---------------------------------

std::wstring XmlEscape(const std::wstring& text)
{
    // Each reserved character becomes its entity and everything else passes unchanged, e.g. L"a<b
    // & 'c'" becomes L"a&lt;b &amp; &apos;c&apos;". The reservation is only the lower bound of the
    // result's length.
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::wstring BuildRenewalRequestXml(const std::wstring& request, const std::wstring& password,
                                    const std::wstring& email, const std::wstring& cardNumber, int corporate,
                                    int slovak, std::uint32_t zip)
{
    // The header with its document type and client is fixed. Only the request PEM is always
    // inserted, and each optional element below depends on one argument.
    std::wstring d = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     L"<JEX>\n"
                     L"    <Request product_version=\"9.5\" product_name=\"Certification Authority\">\n"
                     L"        <Header>\n"
                     L"            <Type version=\"4\">renewalrequest</Type>\n"
                     L"            <Client>zevazezor4</Client>\n"
                     L"        </Header>\n"
                     L"        <Body>\n"
                     L"            <KeyAndRequestData>\n"
                     L"                <Request>";
    d += XmlEscape(request);
    d += L"\n                </Request>\n";
    // An empty card number leaves out the whole CardNumber element, not just its value.
    if (!cardNumber.empty())
        d += L"                <CardNumber>\n                    " + XmlEscape(cardNumber) +
             L"\n                </CardNumber>";
    d += L"\n            </KeyAndRequestData>\n\t\t\t<CertificateProperties>\n";
    if (!password.empty())
        d += L"                <ChallengePassword>\n                    " + XmlEscape(password) +
             L"\n                </ChallengePassword>\n";
    // Only the value 1 adds the billing element; OnURL_SignRenewCert forces 0 for certificates
    // with the QC statement.
    if (corporate == 1)
        d += L"                <BillingType>\n                    S-SE\n                </BillingType>\n";
    // Any nonzero zip selects "zip" delivery and zero selects "yes", so exactly one CertSend
    // element is always written.
    d += zip ? L"                <CertSend>\n                    zip\n                </CertSend>\n"
             : L"                <CertSend>\n                    yes\n                </CertSend>\n";
    d += L"            </CertificateProperties>\n";
    if (!email.empty())
        d += L"            <UserData>\n                <Email>\n" + XmlEscape(email) +
             L"\n                </Email>\n            </UserData>\n";
    // The Slovak declaration is a second UserData element after the e-mail one, and its resource
    // text is escaped like the user's values.
    if (slovak)
        d += L"\t\t\t<UserData>\n\t\t\t<Agreements>\n\t\t\t<Papers>" + XmlEscape(LoadResString(33269)) +
             L"</Papers>\n\t\t\t</Agreements>\n\t\t\t</UserData>\n";
    d += L"        </Body>\n    </Request>\n</JEX>";
    return d;
}

std::wstring FrameSignedRenewal(const std::vector<unsigned char>& der)
{
    std::wstring base64;
    Base64EncodeVector(der, base64);
    std::wstring text = L"-----BEGIN PKCS7-----\n" + base64 + L"\n-----END PKCS7-----\n";
    // Drops every CR the Base64 text holds, so each line ends with a line feed alone.
    text.erase(std::remove(text.begin(), text.end(), L'\r'), text.end());
    return text;
}

// The pair test wins when both flags are set: a pair certificate needs m_private_ext and the QC
// statement, and a qualified one needs the QC statement without m_private_ext. The standard kind
// needs no m_private_ext and an issuer containing "tandard", "SSL" or "ublic"; the QC statement is
// not looked at there.
bool FitsRenewalKind(const TCertInfo& cert, bool pair, bool qualified)
{
    if (pair)
        return !cert.m_private_ext.empty() && HasQcCompliance(cert);
    if (qualified)
        return cert.m_private_ext.empty() && HasQcCompliance(cert);
    return cert.m_private_ext.empty() && (Contains(cert.m_issuer, L"tandard") || Contains(cert.m_issuer, L"SSL") ||
                                          Contains(cert.m_issuer, L"ublic"));
}

// ---- The workflow --------------------------------------------------------------

TRenewalWorkflow::TRenewalWorkflow(CJexUlventView& view, TCertRequest& request, std::vector<TCertInfo>& renewalCerts,
                                   TRequestTypeChoice& kinds, IRenewalSigner& signer, Hooks hooks)
    : m_view(view), m_request(request), m_renewalCerts(renewalCerts), m_kinds(kinds), m_signer(signer),
      m_hooks(std::move(hooks))
{
}

// Each lambda captures this, so the workflow must outlive every dispatch the view makes to these
// keywords. The save and send keywords share one handler and differ only in its mode bit. The
// summary binding ignores its request and text arguments.
void TRenewalWorkflow::Install()
{
    m_view.SetCommandHandler(L"URL_GETRENEWCERT", [this](const std::wstring&) { OnURL_GetRenewCert(); });
    m_view.SetCommandHandler(L"URL_GETRENEWPROFILE", [this](const std::wstring&) { OnURL_GetRenewProfile(); });
    m_view.SetCommandHandler(L"URL_SHOWRENEWCERT_", [this](const std::wstring& a) { OnURL_ShowRenewCert(a); });
    m_view.SetCommandHandler(L"URL_SIGNRENEWCERT_SAVE", [this](const std::wstring&) { OnURL_SignRenewCert(1); });
    m_view.SetCommandHandler(L"URL_SIGNRENEWCERT_SEND", [this](const std::wstring&) { OnURL_SignRenewCert(2); });
    m_view.SetCommandHandler(L"URL_SHOWFILEDIALOG", [this](const std::wstring&) { OnURL_ShowFileDialog(); });
    m_view.SetCommandHandler(L"URL_SENDRENEWCERT", [this](const std::wstring&) { OnURL_SendRenewCert(); });
    m_view.SetCommandHandler(L"URL_HTTPSSENDRENEWCERT", [this](const std::wstring&) { OnURL_HttpsSendRenewCert(); });
    m_view.SetPageBinding(L"SyncSummaryRenewPage",
                          [this](bool set, TCertRequest*, const std::wstring&) { return SyncSummaryRenewPage(set); });
}

// Every page handler starts here, so a handler called without the main window or a loaded HTML
// document does nothing.
bool TRenewalWorkflow::HaveView()
{
    return m_view.MainWindowExists() && m_view.GetHtmlDocument2() != nullptr;
}

// Without the hook, the caller's default message id is used as it is.
int TRenewalWorkflow::KeyErrorMessageId(int defaultId) const
{
    return m_hooks.keyErrorMessageId ? m_hooks.keyErrorMessageId(defaultId) : defaultId;
}

void TRenewalWorkflow::ListRenewableCerts()
{
    if (!HaveView())
        return;
    // A new listing starts without the corporate billing choice.
    m_request.m_renew_corporate = 0;
    std::vector<TCertInfo> all;
    Csp().FindUserCertificates(all, L"MY", L"", true);
    // The list is rebuilt from scratch. Its order is the index space that OnURL_GetRenewCert and
    // OnURL_ShowRenewCert read, so the page must be built from this same list.
    m_renewalCerts.clear();
    for (const TCertInfo& cert : all)
        if (FitsRenewalKind(cert, m_kinds.m_renewPair != 0, m_kinds.m_renewQualified != 0))
            m_renewalCerts.push_back(cert);
    GetLogFile()->Debug(L"ListRenewableCerts(): %d of %d certificates", static_cast<int>(m_renewalCerts.size()),
                        static_cast<int>(all.size()));
    m_view.Go2Res(L"selcert_renew.htm", true);
}

// Shows message 4046, then lets the user select a certificate with key usage bit 0x80. Returns
// false when the selection is cancelled or fails, and OnURL_GetRenewCert then stops.
bool TRenewalWorkflow::PickSigningCertificate(TCertInfo& cert)
{
    ErrorMessage(4046);
    RenewChoice choice;
    choice.m_ku_mask = 0x80;
    TCertInfo chosen;
    if (!Csp().SelectCertificate(MainWindow(), choice, chosen))
        return false;
    // The chosen certificate signs; the renewed one stays the certificate c.
    cert.m_base64 = chosen.m_base64;
    return true;
}

void TRenewalWorkflow::OnURL_GetRenewCert()
{
    if (!HaveView())
        return;
    TLogFile* log = GetLogFile();
    // Reads the page back into the request first, so m_renew_index is the user's current choice.
    m_view.SynchronizeHtmlData(false, &m_request);
    const int index = m_request.m_renew_index;
    log->Log(L"OnURL_GetRenewCert(): renewal index %d", index);
    // A negative index, or one past the list (e.g. 3 for a list of three), is rejected with
    // message 4035 before anything is copied.
    if (index < 0 || static_cast<std::size_t>(index) >= m_renewalCerts.size()) {
        ErrorMessage(4035);
        return;
    }
    TCertInfo c;
    c.CopyFrom(m_renewalCerts[static_cast<std::size_t>(index)]);

    TCryptoapi csp = Csp();
    const TConfig& config = *GetConfiguration();
    // Some certificates are not renewed here: those flagged by the CA policy check, and those
    // under the Slovak policy with a serial number unless the configuration sets m_renewSk. For
    // these the notice hook runs and the workflow stops.
    if (csp.CheckCaPolicies(c) || (csp.IsSkPolicyWithSerialNumber(c) && !config.m_renewSk)) {
        if (m_hooks.showRenewalNotice)
            m_hooks.showRenewalNotice();
        return;
    }
    // Another certificate is picked to sign only when renewals are signed and the certificate
    // itself lacks key usage bit 0x80.
    if (config.m_signRenewal && !(c.m_key_usage & 0x80) && !PickSigningCertificate(c))
        return;

    // The kind is 1 when any issuer RDN value contains "ualified", otherwise 2.
    int kind = 2;
    for (const TRDNAttr& attr : c.m_issuer_rdns)
        if (Contains(attr.m_value, L"ualified"))
            kind = 1;
    log->Debug(L"OnURL_GetRenewCert():cn:%s,ku:0x%x,kl:%d,sn:%s,csp:%s", c.m_subject.c_str(), c.m_key_usage,
               c.m_key_length, c.m_serial.c_str(), c.m_prov_name.c_str());

    m_request.m_renew_cert.CopyFrom(c);
    // Example: a qualified issuer in a pair renewal gives 0x10000000 | 1 | 0x80 = 0x10000081, and
    // a standard single renewal gives 0x10000002.
    const std::uint32_t word = 0x10000000u | static_cast<std::uint32_t>(kind) | (m_kinds.m_renewPair ? 0x80u : 0u);
    m_request.SetRequestType(word, 1);
    m_request.SetFromRenewCertificate();
    m_request.NormalizeTexts();
    // With flag 0x2 set and m_zav configured, the user first picks a profile;
    // OnURL_GetRenewProfile then continues to the data page.
    if ((m_request.m_flags & 0x2) && config.m_zav)
        m_view.Go2Res(L"selprofilsc_renew.htm", true);
    else
        m_kinds.Go2DataPage();
}

void TRenewalWorkflow::OnURL_GetRenewProfile()
{
    if (!HaveView())
        return;
    m_view.SynchronizeHtmlData(false, &m_request);
    GetLogFile()->Log(L"OnURL_GetRenewProfile()");
    m_kinds.Go2DataPage();
}

void TRenewalWorkflow::OnURL_ShowRenewCert(const std::wstring& argument)
{
    GetLogFile()->Debug(L"OnURL_ShowRenewCert(): action %s", argument.c_str());
    if (argument.empty())
        return;
    // The argument is read as a decimal index. Text that is not a number yields 0, and a leading
    // minus wraps to a huge value that the range check rejects.
    const unsigned long index = std::wcstoul(argument.c_str(), nullptr, 10);
    if (index >= m_renewalCerts.size()) {
        ErrorMessage(4037);
        return;
    }
    const TCertInfo& cert = m_renewalCerts[index];
    TCryptoapi csp = Csp();
    bool shown = false;
    // A certificate found in its system store is shown through its context, which is freed after
    // the dialog; otherwise its Base64 text is shown.
    if (const win::CERT_CONTEXT* context = csp.FindInSystemStore(cert, cert.m_store)) {
        shown = csp.ShowCertificate(MainWindow(), context);
        win::CertFreeCertificateContext(context);
    } else {
        shown = csp.ShowCertificateText(MainWindow(), cert.m_base64);
    }
    if (!shown)
        ErrorMessage(4034);
}

bool TRenewalWorkflow::PreparePartner(TCertRequest& partner)
{
    std::vector<TCertInfo> all;
    Csp().FindUserCertificates(all, L"MY", L"", true);
    // The partner is the store certificate with the same m_private_ext as the renewed one but
    // without the QC statement. The first match in store order is taken.
    const auto found = std::find_if(all.begin(), all.end(), [this](const TCertInfo& c) {
        return c.m_private_ext == m_request.m_renew_cert.m_private_ext && !HasQcCompliance(c);
    });
    if (found == all.end())
        return false;
    partner.m_renew_cert.CopyFrom(*found);
    // The type word 0x10000082 is what OnURL_GetRenewCert builds for a kind-2 certificate in a
    // pair: the renewal bit, kind 2 and pair bit 0x80.
    partner.SetRequestType(0x10000082u, 1);
    partner.SetFromRenewCertificate();
    partner.NormalizeTexts();
    // The partner's PEM certificate is kept in the main request, where OnURL_SignRenewCert uses it
    // to sign the second document.
    m_request.m_renew_cert2_pem = partner.m_renew_cert_pem;
    m_request.AddRenewGivenNameSurname(partner.m_renew_cert.m_subject_rdns);
    // The partner's key is made with the same CSP, export, protection and key names as the main
    // request's.
    partner.m_csp = m_request.m_csp;
    partner.m_key_export = m_request.m_key_export;
    partner.m_key_strongprot = m_request.m_key_strongprot;
    partner.m_key_name = m_request.m_key_name;
    partner.m_keyenc_name = m_request.m_keyenc_name;
    partner.m_flags |= 0x10000080u;
    return true;
}

void TRenewalWorkflow::ShowRenewSummary()
{
    if (!HaveView())
        return;
    TLogFile* log = GetLogFile();
    log->Log(L"ShowRenewSummary()");
    m_view.SynchronizeHtmlData(false, &m_request);
    const bool pair = m_kinds.m_renewPair != 0;
    // For pairs, qualified renewals and person renewals (flag 0x2 with m_renew_person 1), the
    // subject comes from the editable attributes. Attributes edited earlier overwrite the subject,
    // and a first visit seeds them from the subject.
    if (pair || m_kinds.m_renewQualified || ((m_request.m_flags & 0x2) && m_request.m_renew_person == 1)) {
        TCertInfo& cert = m_request.m_renew_cert;
        if (cert.m_renew_attrs.empty())
            cert.m_renew_attrs = cert.m_subject_rdns;
        else
            cert.m_subject_rdns = cert.m_renew_attrs;
        cert.m_renew_attrs_set = 1;
        m_request.AddRenewGivenNameSurname(cert.m_subject_rdns);
    }

    TCertRequest partner;
    // PreparePartner runs only for pairs; when the partner is missing, the main request's key is
    // not made either.
    if (pair && !PreparePartner(partner)) {
        // Without its partner a pair cannot be renewed: nothing is made.
        log->Log(L"ShowRenewSummary(): the partner certificate is not in the store");
        ErrorMessage(4044);
        return;
    }

    std::wstring text1, text2;
    // The key records let an unsigned renewal's request be imported with
    // its key, as a new request's is.
    bool ok = m_hooks.createRequest && m_hooks.createRequest(m_request, 0, text1, m_request.m_req);
    HideProgress();
    if (ok && pair) {
        ok = m_hooks.createRequest(partner, 1, text2, m_request.m_req_enc);
        HideProgress();
        if (ok)
            m_renewPairText = text2;
    }
    if (!ok)
        return;  // the request creation told the user why

    TCertInfo& cert = m_request.m_renew_cert;
    // The subject is set back from the attributes, which are then emptied so the next summary
    // starts over.
    cert.m_subject_rdns = cert.m_renew_attrs;
    cert.m_renew_attrs.clear();
    // Signed renewals keep both PEM requests for the summary page and for OnURL_SignRenewCert;
    // nothing is stored at this point.
    if (GetConfiguration()->m_signRenewal) {
        m_request.m_renew_request = text1;
        m_renewPairText = text2;
        m_view.Go2Res(L"summary_renew.htm", true);
        return;
    }
    // Unsigned: stored like a new request, the partner's request with it.
    if (m_hooks.storeRequest)
        m_hooks.storeRequest(TrimBlanks(text1), TrimBlanks(text2), L"");
}

int TRenewalWorkflow::SyncSummaryRenewPage(bool set)
{
    // Reading the page back has nothing to do and counts as success.
    if (!set)
        return 1;
    IPageDocument* doc = m_view.GetHtmlDocument2();
    if (!doc || !m_view.MainWindowExists())
        return 0;
    // Works on a copy of the request; this binding only writes the page and never reads from it.
    const TCertRequest r = m_request;
    if (GetConfiguration()->HasParam(L"reqfile"))
        bind::Hide(doc, L"btnSumRenSignSend");
    // The first matching flag picks the title, with 0x80 before 0x2 before 0x1, else 33101; e.g.
    // flags 0x83 give 33112.
    unsigned title = 33101;
    if (r.m_flags & 0x80)
        title = 33112;
    else if (r.m_flags & 0x2)
        title = 33017;
    else if (r.m_flags & 0x1)
        title = 33013;
    std::wstring legend = LoadResString(title) + L" " + LoadResString(33172);
    HtmlEscape(legend);
    THtmlExt::SetInnerHtml(doc, L"RA_REQUEST_TYPE_SUMMARY", legend);
    // Both PEM requests are escaped and shown in one pre block; without a pair the second part is
    // empty.
    std::wstring first = r.m_renew_request, second = m_renewPairText;
    HtmlEscape(first);
    HtmlEscape(second);
    THtmlExt::SetInnerHtml(doc, L"RA_REQUEST", L"<pre>" + first + L"<br/>" + second + L"</pre>");
    // The agreement papers appear only for flag 0x1 with a renewed certificate under the Slovak
    // policy; otherwise the form holding them is hidden.
    if ((r.m_flags & 0x1) && r.RenewCertHasSkPolicy()) {
        std::wstring papers = LoadResString(33269);
        HtmlEscape(papers);
        THtmlExt::SetInnerHtml(doc, L"RA_REQ_AGREEMENT_PAPERS", papers);
    } else {
        bind::Hide(doc, L"dataform2");
    }
    return 1;
}

int TRenewalWorkflow::SignRequest(const std::wstring& certificate, const std::wstring& document,
                                  std::wstring& signedText)
{
    TLogFile* log = GetLogFile();
    // The progress window is not hidden on any return here; OnURL_SignRenewCert hides it once,
    // after both signings.
    ShowProgress(33104);
    log->Log(L"SignRequest():");
    log->Debug(L"SignRequest():start");

    bool haveKey = false;
    try {
        // The key is looked up from the request's CSP and the PEM certificate in ANSI. Any
        // exception counts as a missing key once its number and text are logged.
        haveKey = m_signer.FindKey(m_request.m_csp.m_name, ToAnsi(certificate));
        if (!haveKey)
            log->Log(L"SignRequest():GetKeyByCert: error %s", L"Cannot find object or property.");
    } catch (const KeyProviderError& e) {
        log->Log(L"SignRequest():GetKeyByCert: error 0x%x, %s", e.Number(), e.FullText().c_str());
    } catch (const std::exception& e) {
        log->Log(L"SignRequest():GetKeyByCert: error %s", win::Utf8ToWide(e.what()).c_str());
    }
    if (!haveKey) {
        // CRYPT_E_NO_KEY_PROPERTY: what the key lookup leaves as the last error.
        win::SetLastError(0x8009200Bu);
        ErrorMessage(KeyErrorMessageId(4015));
        return 0;
    }

    std::vector<unsigned char> der;
    try {
        // The document is signed as its UTF-8 bytes. An exception and an empty result are the same
        // failure, reported with the same message as a missing key.
        const std::string utf8 = win::WideToUtf8(document);
        der = m_signer.Sign(utf8);
    } catch (const KeyProviderError& e) {
        log->Log(L"SignRequest():CmsSign: error 0x%x, %s", e.Number(), e.FullText().c_str());
        der.clear();
    } catch (...) {
        log->Log(L"SignRequest():CmsSign: error");
        der.clear();
    }
    log->Debug(L"SignRequest():CmsSign: done");
    if (der.empty()) {
        ErrorMessage(KeyErrorMessageId(4015));
        return 0;
    }
    signedText = FrameSignedRenewal(der);
    return 1;
}

void TRenewalWorkflow::SendAndRecord(const std::wstring& url, const std::wstring& text)
{
    TCertRequest& r = m_request;
    // All three records are marked sent before the exchange, so they stay marked even when it
    // fails.
    for (TRequestResult* rec : {&r.m_req, &r.m_req_enc, &r.m_req_aut})
        rec->m_sent = 1;
    const std::string ansiUrl = ToAnsi(url), body = ToAnsi(text);
    // An empty sendToServer hook falls back to the program's own client.
    const auto send = m_hooks.sendToServer ? m_hooks.sendToServer : SendWithRaClient;
    try {
        // The exchange can last as long as the client's time limits: it runs
        // off the window's thread under the progress window, so the window
        // keeps painting and input made meanwhile never reaches the page.
        std::vector<std::string> ids;
        RunLongOperation(kSendingText, [&] { ids = send(ansiUrl, body); });
        for (TRequestResult* rec : {&r.m_req, &r.m_req_enc, &r.m_req_aut})
            rec->m_done = 1;
        // Only the first id is kept; an answer without ids records kNoRequestNumber.
        r.m_req.m_request_number = ids.empty() ? std::wstring(kNoRequestNumber) : ToWide(ids.front());
        GetLogFile()->Log(L"Send(): request number %s", r.m_req.m_request_number.c_str());
    } catch (const std::exception& e) {
        // A failure clears m_done on all three records and stores the exception's text in place of
        // the request number. Exceptions not derived from std::exception are not caught here.
        for (TRequestResult* rec : {&r.m_req, &r.m_req_enc, &r.m_req_aut})
            rec->m_done = 0;
        r.m_req.m_request_number = ToWide(e.what());
        GetLogFile()->Log(L"Send(): %s", r.m_req.m_request_number.c_str());
    }
}

void TRenewalWorkflow::OnURL_SignRenewCert(int mode)
{
    if (!HaveView())
        return;
    TCertRequest& r = m_request;
    GetLogFile()->Log(L"OnURL_SignRenewCert(): mode %d", mode);
    // Only the CSP named by kAesCsp loses its card number; other CSPs keep it in the document.
    if (!r.m_card_number.empty() && r.m_csp.m_name == kAesCsp)
        r.m_card_number.clear();
    // The QC statement decides three things below: no billing element, the qualified server URL,
    // and the stored text's leading letter.
    const bool qualified = HasQcCompliance(r.m_renew_cert);
    if (qualified)
        r.m_renew_corporate = 0;
    const int slovak = Csp().HasSkPolicy(r.m_renew_cert) ? 1 : 0;
    const bool pair = m_kinds.m_renewPair != 0;

    std::wstring signed1, signed2;
    // Both documents carry the same password, e-mail, card number, billing and delivery values;
    // only the request PEM differs.
    const std::wstring doc1 = BuildRenewalRequestXml(r.m_renew_request, r.m_revoke_passwd, r.m_ans_email,
                                                     r.m_card_number, r.m_renew_corporate, slovak, r.m_zip);
    int ok = SignRequest(r.m_renew_cert_pem, doc1, signed1);
    // The second document is signed with the partner's certificate, and only after the first
    // signing succeeded.
    if (ok && pair) {
        const std::wstring doc2 = BuildRenewalRequestXml(m_renewPairText, r.m_revoke_passwd, r.m_ans_email,
                                                         r.m_card_number, r.m_renew_corporate, slovak, r.m_zip);
        ok = SignRequest(r.m_renew_cert2_pem, doc2, signed2);
    }
    HideProgress();
    if (!ok)
        return;  // the summary stays; the user was told why

    // Only the first signed text is trimmed; the second is appended as it came.
    signed1 = TrimBlanks(signed1);
    // Mode 2 sends both signed texts joined into one body. Mode 1 saves them behind a single
    // leading letter from StoredRenewalLetter.
    if (mode & 2) {
        const TConfig& config = *GetConfiguration();
        SendAndRecord(qualified ? config.GetRaUrlQualified() : config.GetRaUrlStandard(), signed1 + signed2);
    }
    if (mode & 1) {
        const std::wstring letter(1, static_cast<wchar_t>(StoredRenewalLetter(qualified, pair)));
        // A failed or cancelled save leaves the summary page as it is.
        SaveSignedRenewal(letter + signed1 + signed2);
        return;
    }
    // Reached only after a send without a save: the page history is cleared before the closing
    // page.
    m_view.ClearPageHistory();
    m_view.Go2Res(L"appendix.htm", false);
}

bool TRenewalWorkflow::SaveSignedRenewal(const std::wstring& text)
{
    TCertRequest& r = m_request;
    // Only the first record keeps the text; the other two are emptied so no earlier text goes with
    // it.
    r.m_req.m_text = text;
    r.m_req_enc.m_text.clear();
    r.m_req_aut.m_text.clear();
    // Every signing makes a new text, so it is written again even when an
    // earlier one was.
    r.m_req.m_stored = m_hooks.saveToFile ? m_hooks.saveToFile(text, r.m_req.m_file) : 0;
    GetLogFile()->Log(L"SaveSignedRenewal(): %s", r.m_req.m_stored ? L"saved" : L"not saved");
    if (!r.m_req.m_stored)
        return false;
    // A renewal preset from the command line ends the program after a successful save instead of
    // showing the closing page.
    if (r.m_preset && m_hooks.closeApplication) {
        m_hooks.closeApplication();
        return true;
    }
    m_view.ClearPageHistory();
    m_view.Go2Res(L"appendix.htm", false);
    return true;
}

void TRenewalWorkflow::OnURL_ShowFileDialog()
{
    if (!HaveView())
        return;
    std::wstring path;
    // The chosen path goes into the certrenewreq field, which OnURL_SendRenewCert reads; a
    // cancelled dialog leaves the field as it was.
    if (OpenRequestFileDialog(path, MainWindow()))
        THtmlExt::SetValue(m_view.GetHtmlDocument2(), L"certrenewreq", path);
}

void TRenewalWorkflow::OnURL_SendRenewCert()
{
    if (!HaveView())
        return;
    std::wstring path;
    THtmlExt::GetValue(m_view.GetHtmlDocument2(), L"certrenewreq", path);
    GetLogFile()->Log(L"OnURL_SendRenewCert(): file '%s'", path.c_str());
    std::vector<unsigned char> bytes;
    StoredRenewal stored;
    // A failed read and content that cannot be parsed share the message naming the path; only
    // ErrorBox's third argument differs between the two.
    const bool read = ReadBinaryFile(path, bytes);
    if (!read ||
        !ReadStoredRenewal(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), stored)) {
        // Unreadable or empty: the user learns which file it was.
        GetLogFile()->Log(L"OnURL_SendRenewCert(): cannot read '%s'", path.c_str());
        const std::wstring text = FormatMessageText(kStoredRenewalUnreadable, 1, path.c_str());
        ErrorBox(text.c_str(), 0, read ? 0 : 1, 0);
        return;
    }
    // The kind and text are kept for the review page and for OnURL_HttpsSendRenewCert.
    m_loadedRequestKind = stored.kind;
    m_loadedRequestText = ToWide(stored.text);
    m_view.Go2Res(L"sendcert_review.htm", true);
}

void TRenewalWorkflow::OnURL_HttpsSendRenewCert()
{
    if (!HaveView())
        return;
    const TConfig& config = *GetConfiguration();
    // Only the standard kind goes to the standard URL. Any other kind, including 0 before any file
    // was loaded, goes to the qualified one.
    const std::wstring url =
        m_loadedRequestKind == kStoredRenewalStandard ? config.GetRaUrlStandard() : config.GetRaUrlQualified();
    GetLogFile()->Log(L"OnURL_HttpsSendRenewCert(): kind 0x%x", m_loadedRequestKind);
    SendAndRecord(url, m_loadedRequestText);
    m_view.ClearPageHistory();
    // After sending, the request's flags are reset to the bare renewal bit 0x10000000.
    m_request.m_flags = 0x10000000u;
    m_view.Go2Res(L"appendix.htm", false);
}
