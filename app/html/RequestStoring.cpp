/*
 * Keeps a finished request's texts and stores them. StoreRequest logs each text masked and copies
 * the texts into the request's three result records. Then, following the save_request bits, it
 * saves each record through AskRequestFileName and hands it to a provider through RequestImport.
 * The m_stored and m_imported marks let a repeated call skip records already done. Only when every
 * non-empty record is stored as asked does it close the program for a preset request, or otherwise
 * open appendix.htm.
 */
#include "app/html/RequestStoring.h"

#include <wx/app.h>
#include <wx/window.h>

#include "app/html/JexUlventView.h"
#include "app/html/LongOperation.h"
#include "app/request/KeyProviderGlue.h"
#include "app/request/RequestKeys.h"
#include "app/request/TCertRequest.h"
#include "app/shell/Configuration.h"
#include "app/shell/FileUtils.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"
#include "app/shell/TLogFile.h"
#include "app/shell/TextUtils.h"

namespace {

// Bits of m_saveRequest; both may be set, and a value with neither stores nothing.
constexpr int kSaveToFile = 0x1;
constexpr int kImportIntoProvider = 0x2;

// Keys of the enrolment block whose values never reach the log: the
// revocation password and the person's identifiers (birth number, Slovak
// identifier, document numbers).
const wchar_t* const kMaskedKeys[] = {L"ChallengePassword=", L"OP_RDC=", L"SK_IDENT=", L"OP_COP=", L"OP_DOKLADY="};

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The library's type code that belongs to a CSP type; -1 for none.
int ProviderTypeCode(int cspType)
{
    if (cspType == 1)
        return 0;
    if (cspType == 24)
        return 1;
    return -1;
}

// "desc|pattern|desc|pattern||" (string 33075) as pairs.
std::vector<std::pair<std::wstring, std::wstring>> ParseFilter(const std::wstring& filter)
{
    // Pairs are taken while a description is non-empty and a pattern follows it, so an empty part,
    // as at the closing '||', ends the list.
    std::vector<std::wstring> parts;
    SplitText(filter, L"|", parts);
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (std::size_t i = 0; i + 1 < parts.size() && !parts[i].empty(); i += 2)
        out.emplace_back(parts[i], parts[i + 1]);
    return out;
}

void PostCloseToApplication()
{
    if (!wxTheApp)
        return;
    // CallAfter defers the close until the current handler has returned, and the top window is
    // looked up only then.
    wxTheApp->CallAfter([] {
        if (wxWindow* top = wxTheApp->GetTopWindow())
            top->Close();
    });
}

}  // namespace

std::wstring MakeRequestFileName(std::time_t time)
{
    std::tm local{};
    localtime_r(&time, &local);
    wchar_t name[64] = L"";
    // If the name does not fit into 63 characters, wcsftime returns 0 and only the extension is
    // proposed.
    if (std::wcsftime(name, 63, L"%Y%m%d%H%M%S.req", &local) == 0)
        return L".req";
    return name;
}

std::wstring MaskRequestTextForLog(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    SplitText(text, L"\n", lines);
    std::wstring out;
    bool inPem = false;
    std::size_t base64 = 0;
    auto put = [&](const std::wstring& line) {
        if (!out.empty())
            out += L'\n';
        out += line;
    };
    // Example: a BEGIN line, two body lines of 64 characters and an END line come out as the BEGIN
    // line, '[Base64, 128 characters]' and the END line.
    for (const std::wstring& line : lines) {
        if (inPem) {
            if (line.find(L"-----END ") == std::wstring::npos) {
                base64 += line.size();
                continue;
            }
            put(L"[Base64, " + std::to_wstring(base64) + L" characters]");
            put(line);
            inPem = false;
            continue;
        }
        if (line.find(L"-----BEGIN ") != std::wstring::npos) {
            put(line);
            inPem = true;
            base64 = 0;
            continue;
        }
        // Masking needs the key at the very start of the line: 'ChallengePassword=abc' becomes
        // 'ChallengePassword=***'.
        bool masked = false;
        for (const wchar_t* key : kMaskedKeys) {
            if (StartsWith(line, key)) {
                put(std::wstring(key) + L"***");
                masked = true;
                break;
            }
        }
        if (!masked)
            put(line);
    }
    // A block whose END line never came still gets its count, so its body is never logged.
    if (inPem)
        put(L"[Base64, " + std::to_wstring(base64) + L" characters]");
    return out;
}

TRequestStoring::TRequestStoring(CJexUlventView& view, TCertRequest& request, IRequestKeyProviders& providers)
    : m_view(view), m_request(request), m_providers(providers), m_closeApplication(&PostCloseToApplication)
{
}

void TRequestStoring::StoreRequest(std::wstring text1, std::wstring text2, std::wstring text3)
{
    TLogFile* log = GetLogFile();
    // The first text is always trimmed and logged, even when empty; the others only when
    // non-empty. The records receive the trimmed texts.
    std::wstring* texts[] = {&text1, &text2, &text3};
    for (std::wstring* text : texts) {
        if (text != &text1 && text->empty())
            continue;
        TrimSpaces(*text);
        log->Debug(L"OnURL_CreateRequest(): req\n%s", MaskRequestTextForLog(*text).c_str());
    }
    TRequestResult* records[] = {&m_request.m_req, &m_request.m_req_enc, &m_request.m_req_aut};
    for (int i = 0; i < 3; ++i)
        records[i]->m_text = *texts[i];

    const int save = GetConfiguration()->m_saveRequest;
    // With neither bit set, message 4081 reports the value and the current page stays.
    if (!(save & (kSaveToFile | kImportIntoProvider))) {
        // Nothing would keep the texts: never the closing page as if they were.
        log->Log(L"OnURL_CreateRequest(): save_request %d stores nothing", save);
        const std::wstring message = FormatMessageText(4081, 1, save);
        ErrorBox(message.c_str(), 0, 0, 0);
        return;
    }

    bool ok = true;
    if (save & kSaveToFile) {
        // Only non-empty records not yet saved are asked for; a cancelled dialog or failed write
        // leaves m_stored at 0, which the second loop turns into a failure.
        for (TRequestResult* r : records)
            if (!r->m_text.empty() && r->m_stored == 0)
                r->m_stored = AskRequestFileName(r->m_text, r->m_file);
        for (const TRequestResult* r : records)
            if (!r->m_text.empty() && r->m_stored == 0)
                ok = false;
    }
    if (save & kImportIntoProvider) {
        for (TRequestResult* r : records)
            if (!r->m_text.empty() && r->m_imported == 0)
                r->m_imported = RequestImport(*r, r->m_text);
        for (const TRequestResult* r : records)
            if (!r->m_text.empty() && r->m_imported == 0)
                ok = false;
    }
    if (!ok)
        return;
    if (m_request.m_preset) {
        if (m_closeApplication)
            m_closeApplication();
        return;
    }
    m_view.ClearPageHistory();
    m_view.Go2Res(L"appendix.htm", false);
}

int TRequestStoring::AskRequestFileName(const std::wstring& text, std::wstring& fileName)
{
    TLogFile* log = GetLogFile();
    // A name kept from an earlier call is reused without a dialog.
    if (fileName.empty()) {
        log->Log(L"OnURL_CreateRequest(): filedlg to get a fname");
        SaveFileRequest request;
        request.filters = ParseFilter(LoadResString(33075));
        request.defaultExtension = L"req";
        request.proposedName = MakeRequestFileName(std::time(nullptr));
        wxWindow* owner = wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
        std::wstring chosen;
        if (GetFileDialogs().SaveFile(owner, request, chosen))
            fileName = chosen;
    }
    if (fileName.empty())
        return 0;
    log->Log(L"OnURL_CreateRequest(): save to fname '%s'", fileName.c_str());
    // After a failed write the record keeps its file name, so a later call writes there again
    // without asking.
    if (!WriteBinaryFile(fileName, text, L"wb")) {
        ErrorBox(nullptr, 4003, 1, 0);
        return 0;
    }
    return 1;
}

int TRequestStoring::RequestImport(TRequestResult& record, const std::wstring& text)
{
    TLogFile* log = GetLogFile();
    log->Log(L"RequestImport(): '%s',0x%x,'%s',0x%x", record.m_csp_name.c_str(), record.m_csp_type,
             record.m_container.c_str(), record.m_key_spec);

    // The lambda only records the outcome and the error detail; logging and messages follow once
    // RunLongOperation has returned.
    enum class Outcome { Imported, NoProvider, NoKey, ImportFailed };
    Outcome outcome = Outcome::Imported;
    std::wstring detail;
    const std::string ansi = ToAnsi(text);
    RunLongOperation(33147, [&] {
        bool found = false;
        try {
            // An exception while choosing the provider or opening the key counts as not found.
            // Only CSP types 1 and 24 map to a library code, so any other type ends as NoProvider.
            found = m_providers.UseProvider(record.m_csp_name);
        } catch (const KeyProviderError&) {
            found = false;
        }
        const int code = ProviderTypeCode(record.m_csp_type);
        if (!found || code < 0 || m_providers.ProviderTypeCode() != code) {
            outcome = Outcome::NoProvider;
            return;
        }
        RequestKeyPtr key;
        try {
            key = m_providers.OpenKey(record.m_container, MapKeyTypeToLibFlags(record.m_key_spec));
        } catch (const KeyProviderError&) {
            key = nullptr;
        }
        if (!key) {
            outcome = Outcome::NoKey;
            return;
        }
        try {
            key->ImportRequest(ansi);
        } catch (const KeyProviderError& e) {
            outcome = Outcome::ImportFailed;
            detail = e.FullText();
        }
    });

    switch (outcome) {
    case Outcome::Imported:
        return 1;
    case Outcome::NoProvider:
        log->Log(L"RequestImport():GetProvider(%s): error", record.m_csp_name.c_str());
        ErrorBox(nullptr, 4054, 1, 0);
        return 0;
    case Outcome::NoKey:
        log->Log(L"RequestImport():GetKey(): error");
        ErrorBox(nullptr, 4054, 1, 0);
        return 0;
    case Outcome::ImportFailed:
    default: {
        log->Log(L"RequestImport():RequestImport(): error");
        const std::wstring message = FormatMessageText(4055, 1, detail.c_str());
        ErrorBox(message.c_str(), 0, 0, 0);
        return 0;
    }
    }
}
