/*
 * Implements the start sequence's decisions as functions of plain inputs, with no window or global
 * state of their own. The command-line helpers turn the program's arguments into one quoted line,
 * split it back into tokens and then into name/value pairs, and hide secret values when an
 * argument is logged. The help, status-text and key-error functions map a key, a request state or
 * an error code to a resource or message number, and BuildStatusText's result also serves as the
 * argument of error pages that DecideStartPage chooses. The configuration-folder and locale
 * helpers pick paths and names from what exists on disk or is configured.
 */
#include "app/shell/StartSequence.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "app/reqtypes/RequestTypes.h"
#include "app/shell/Base64Pem.h"
#include "app/shell/FileUtils.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

// ---- Command line -------------------------------------------------------

std::vector<std::wstring> TokenizeCommandLine(const std::wstring& line)
{
    std::vector<std::wstring> tokens;
    std::wstring token;
    // The quote state carries across the whole line, so an unmatched quote keeps the rest of the
    // line, blanks included, in one token.
    bool quoted = false;
    for (wchar_t c : line) {
        if (c == L'"') {
            quoted = !quoted;
        } else if (c == L' ' && !quoted) {
            // Only a space separates tokens; a tab stays inside the token. For example, a "b c" d
            // yields the three tokens a, b c and d.
            if (!token.empty())
                tokens.push_back(token);
            token.clear();
        } else {
            // A quote character is never added to the token, so ab"cd"ef becomes the single token
            // abcdef.
            token += c;
        }
    }
    if (!token.empty())
        tokens.push_back(token);
    return tokens;
}

std::wstring ArgumentsToCommandLine(const std::vector<std::wstring>& args)
{
    std::wstring line;
    for (const std::wstring& arg : args) {
        if (!line.empty())
            line += L' ';
        line += L'"';
        // Quotes inside an argument are dropped because the tokenizer would take them as toggles.
        // An empty argument becomes "" and yields no token once tokenized.
        for (wchar_t c : arg)
            if (c != L'"')
                line += c;
        line += L'"';
    }
    return line;
}

std::vector<std::pair<std::wstring, std::wstring>> SplitParameters(const std::vector<std::wstring>& tokens)
{
    std::vector<std::pair<std::wstring, std::wstring>> params;
    // One pair is made per token, so the pairs keep the order of the tokens, and a repeated name
    // appears more than once.
    params.reserve(tokens.size());
    for (const std::wstring& token : tokens)
        params.push_back(SplitAt(token, L"="));
    return params;
}

bool IsMaskedParameter(const std::wstring& name)
{
    // The revocation password and the holder's personal data (address, birth
    // number, names, e-mail, identifiers of the mandate parties).
    static const std::array<const wchar_t*, 8> kMasked = {
        L"passwd",
        L"mandatary_sn_value",
        L"mandatary_sn2_value",
        L"mandatary_sn3_o_value",
        L"mandator_sn_value",
        L"mandatary_idc_sp",
        L"qssk_primary_sn_value",
        L"qssk_optional_sn_value",
    };
    // A name starting with z_ is masked whatever follows, e.g. z_anything.
    if (name.rfind(L"z_", 0) == 0)
        return true;
    // Names are compared exactly and with their case, so Passwd is not masked.
    return std::any_of(kMasked.begin(), kMasked.end(), [&](const wchar_t* n) { return name == n; });
}

std::wstring MaskArgumentForLog(const std::wstring& argument)
{
    // Quotes are removed before looking for '=' so a quoted argument such as "passwd=abc" is
    // recognised; it comes back as passwd=*** without its quotes.
    std::wstring plain;
    for (wchar_t c : argument)
        if (c != L'"')
            plain += c;
    const auto eq = plain.find(L'=');
    // An argument without '=' has no value to hide and is returned as given, quotes included.
    if (eq == std::wstring::npos)
        return argument;
    if (!IsMaskedParameter(plain.substr(0, eq)))
        return argument;
    // The name and '=' are kept and only the value is replaced.
    return plain.substr(0, eq + 1) + kMaskedValue;
}

// ---- Help ---------------------------------------------------------------

void InitHelpMap(HelpMap& map)
{
    // The page keys start with '/' and live in the same map as the field keys; two pages share the
    // id 4052.
    static const std::pair<const wchar_t*, int> kEntries[] = {
        {L"NAME", 4000},
        {L"ACADEMIC_TITLE", 4001},
        {L"STREET", 4002},
        {L"EMAIL", 4003},
        {L"REVOKE_PASSWD", 4004},
        {L"VALIDITY", 4005},
        {L"SNP", 4006},
        {L"RENEW_SN", 4007},
        {L"CSP_LIST", 4008},
        {L"KEY_EXPORT", 4009},
        {L"KEY_STRONGPROT", 4010},
        {L"COMPANY_NAME", 4011},
        {L"ORG_UNIT", 4012},
        {L"KEY_LENVALIDITY", 4013},
        {L"KEY_USAGE", 4014},
        {L"REQ_CN", 4015},
        {L"REQ_L", 4016},
        {L"REQ_ST", 4017},
        {L"REQ_O", 4018},
        {L"REQ_OU", 4019},
        {L"REQ_C", 4020},
        {L"REQ_I", 4021},
        {L"REQ_GQ", 4022},
        {L"REQ_PS", 4023},
        {L"KEY_NONREP", 4024},
        {L"KEY_DIGSIG", 4025},
        {L"KEY_KEYENC", 4026},
        {L"KEY_DATAENC", 4027},
        {L"KEY_SIGNING", 4028},
        {L"KEY_ENCRYPTION", 4029},
        {L"SC_CHARSET", 4030},
        {L"KEY_KEYAGR", 4031},
        {L"EXTKEY_SERVERAUTH", 4032},
        {L"EXTKEY_CLIENTAUTH", 4033},
        {L"EXTKEY_CODESIGN", 4034},
        {L"EXTKEY_EMAILPROT", 4035},
        {L"EXTKEY_SMARTCARDLOGIN", 4036},
        {L"EMAILRFC822", 4037},
        {L"GOVSK_CERT", 4038},
        {L"IKMPSV_CERT", 4040},
        {L"REQ_CN_QSCSK", 4042},
        {L"ORG_ID", 4043},
        {L"SN2", 4044},
        {L"ORG_ID_COUNTRY", 4045},
        {L"REQ_C_LEGAL", 4046},
        {L"REQ_CN_QES", 4047},
        {L"/home.htm", 4050},
        {L"/selprofilsc.htm", 4051},
        {L"/selprofilqc.htm", 4052},
        {L"/selprofilqd.htm", 4052},
        {L"/summary.htm", 4054},
        {L"/data_sc.htm", 4055},
        {L"/data_sc_exp.htm", 4056},
        {L"/data_ss.htm", 4057},
        {L"/data_qc.htm", 4058},
        {L"REQ_CN_SC", 4059},
        {L"/data_ssl.htm", 4060},
        {L"/selprofilssl.htm", 4061},
    };
    // Assignment overwrites, so calling this on a map already filled updates the ids and keeps any
    // other keys.
    for (const auto& [key, id] : kEntries)
        map[key] = id;
}

int ResolveHelpContext(const HelpMap& map, const std::wstring& key, const HelpRequestState& request)
{
    const auto it = map.find(key);
    // A key missing from the map gets 4039 before the substitutions, and 4039 is not substituted.
    int id = it == map.end() ? 4039 : it->second;
    // Only one substitution applies, chosen by the id from the map. For example, COMPANY_NAME
    // gives 4011 and becomes 4041 when the profile is 0.
    if (id == 4011 && request.profile == 0)
        id = 4041;
    else if (id == 4015 && reqtype::TypeOf(request.flags) == 0x401)
        id = 4042;
    else if (id == 4020 && request.organizationSubject)
        id = 4046;
    return id;
}

std::wstring HelpBookPath(const std::wstring& helpDir, const std::wstring& language, const std::wstring& moduleDir,
                          const std::wstring& extension)
{
    // helpDir is joined without a separator, so it must end with one; moduleDir gets "/" added.
    const std::wstring name = L"jexulvent_" + language + extension;
    const std::wstring first = helpDir + name;
    // An empty helpDir would name a file relative to the current folder, so it goes straight to
    // the executable's folder.
    if (!helpDir.empty() && FileExists(first))
        return first;
    return moduleDir + L"/" + name;
}

// ---- Status text --------------------------------------------------------

std::wstring BuildStatusText(const TConfig& config, const StatusRequestState& request)
{
    // The checks run in order and the first that applies decides. A header caption overrides
    // everything, even a request with no flags.
    if (!request.headerCaption.empty())
        return request.headerCaption;
    if (request.flags == 0)
        return {};
    if (reqtype::IsRenewal(request.flags))
        return LoadResString(33101);
    // Profile 10 is checked before the request type is looked up, so it never gets the type and
    // comfort texts.
    if (request.profile == 10)
        return LoadResString(request.providerOperConfigured ? 33033 : 33032);

    const RequestTypeInfo* type = config.FindRequestType(request.flags);
    // A request type that is not configured is treated like a text id of 0: no type text, but the
    // profile and comfort parts are still added.
    const int textId = type ? type->requestTextId : 0;
    if (textId == -1)
        return LoadResString(33027);
    // For example, type text 33020, profile text 33037 and no comfort give "Request for a
    // qualified certificate for an individual - standard".
    std::wstring text = textId > 0 ? LoadResString(static_cast<unsigned>(textId)) : std::wstring();
    const int profileTextId = config.GetProfileValue(request.profile);
    // A profile value of 0 adds nothing, so no stray blank is left before the " - " suffix.
    if (profileTextId != 0)
        text += L" " + LoadResString(static_cast<unsigned>(profileTextId));
    text += L" - " + LoadResString(request.comfort ? 33035 : 33036);
    return text;
}

// ---- Failed key operations ----------------------------------------------

int KeyErrorMessageId(std::uint32_t error, const std::wstring& providerName, int defaultId)
{
    struct Row {
        std::uint32_t error;
        int id;
    };
    // The same error can map to different messages per table, e.g. 0x80090020 gives 4022, 4021 or
    // 4026 depending on the provider.
    static const Row kVelbrin[] = {{0x80090016, 4019}, {87, 4045},         {0x80090020, 4022}, {0x80090023, 4021},
                                   {0x8009002E, 4020}, {0x800A01B6, 4024}, {0x8010006E, 4023}};
    static const Row kPellox[] = {{0x8009000F, 4019}, {0x80090016, 4019}, {0x80090020, 4021}, {0x80090023, 4021},
                                  {0x8009002E, 4020}, {0x80100027, 4023}, {0x8010006E, 4023}};
    static const Row kOther[] = {{0x8009000F, 4019}, {0x80090016, 4019}, {0x80090020, 4026},
                                 {0x80090023, 4021}, {0x8009002E, 4020}, {0x8010006E, 4023}};
    // The first row whose error matches wins; the tables hold no duplicate errors, so the order of
    // their rows does not change the result.
    auto look = [&](const auto& table) {
        for (const Row& row : table)
            if (row.error == error)
                return row.id;
        return defaultId;
    };
    // The provider name is matched as a substring, and the first check decides when a name would
    // contain both strings.
    if (providerName.find(L"Velbrin CSP") != std::wstring::npos)
        return look(kVelbrin);
    if (providerName.find(L"Jex Pellox CSP v1.0") != std::wstring::npos)
        return look(kPellox);
    return look(kOther);
}

// ---- Start page ---------------------------------------------------------

namespace {

using Action = StartPageDecision::Action;

// A ShowPage decision with no message or argument.
StartPageDecision Page(const wchar_t* page)
{
    StartPageDecision d;
    d.action = Action::ShowPage;
    d.page = page;
    return d;
}

// Fills a decision of any action; the defaults leave messageId 0, an empty argument and no system
// error.
StartPageDecision Make(Action action, int messageId = 0, std::wstring argument = {}, bool withSystemError = false)
{
    StartPageDecision d;
    d.action = action;
    d.messageId = messageId;
    d.argument = std::move(argument);
    d.withSystemError = withSystemError;
    return d;
}

// CheckAndGoDataPage: a decision, or None when the profile page is to follow.
StartPageDecision CheckDataPage(const StartPageInputs& in)
{
    // All three conditions must hold for the profile page to be skipped; otherwise None tells the
    // caller to show that page.
    if (!in.hasView || !in.skipProfile || !in.hasProfileParameter)
        return {};
    if (in.typeAllowedByProfile)
        return Make(Action::DataPage);
    // A profile that does not allow the type is reported on the error page with the status text as
    // its argument, so the program stays open.
    return Make(Action::ErrorPage, 4057, in.statusText);
}

StartPageDecision DataPageOr(const StartPageInputs& in, const wchar_t* profilePage)
{
    StartPageDecision d = CheckDataPage(in);
    // Turns None into the given profile page, so this never returns None.
    return d.action == Action::None ? Page(profilePage) : d;
}

}  // namespace

StartPageDecision DecideStartPage(const StartPageInputs& in)
{
    if (!in.hasView)
        return {};

    // The provider pre-check runs before the request type is tested, so a missing or unlisted
    // provider closes the program even when the flags are 0.
    if (!in.providerName.empty() || in.profile == 10) {
        if (!in.providerInstalled)
            return Make(Action::MessageClose, 4027, in.providerName);
        if (!in.providerListed)
            return Make(Action::MessageClose, 4028, in.providerName);
        // Profile 10 always ends inside this block: the data page when the provider is configured
        // for it, else a closing message.
        if (in.profile == 10) {
            if (in.providerOperConfigured)
                return Make(Action::DataPage);
            return Make(Action::MessageClose, 4029, in.providerName);
        }
    }

    const std::uint32_t flags = in.flags;
    // Flags of 0 open the home page, and the typeEnabled check is not reached.
    if (flags == 0)
        return Page(L"home.htm");
    if (!in.typeEnabled)
        return Make(Action::ErrorPage, 4032, in.statusText);

    // Renewal is tested before the type bits. A renewal certificate file takes priority over the
    // selection list, and with neither the data page follows.
    if (reqtype::IsRenewal(flags)) {
        if (!in.renewCertFile.empty())
            return Make(Action::RenewFile);
        if (in.renewalListReady)
            return Page(L"selcert_renew.htm");
        return Make(Action::DataPage);
    }

    // The bit tests run in this order and the first match decides. For example, flags 0x3 carry
    // 0x2 and get selprofilsc.htm, never selprofilqc.htm.
    if (flags & 0x100180)
        return DataPageOr(in, L"selprofilqd.htm");
    if (flags & 0x2)
        return DataPageOr(in, L"selprofilsc.htm");
    if (flags & 0x20000)
        return DataPageOr(in, L"selprofilssl.htm");
    // The mandate check comes before bit 0x1, so a mandate type that also has that bit goes
    // straight to the data page.
    if (in.isMandateType)
        return Make(Action::DataPage);
    if (flags & 0x1)
        return DataPageOr(in, L"selprofilqc.htm");
    return Make(Action::ErrorPage, 4041, in.statusText);
}

bool RenewalCertificateText(const std::vector<unsigned char>& bytes, std::wstring& text)
{
    // A one-byte file cannot have a second byte and is taken as text.
    if (bytes.size() > 1 && bytes[1] == 0x82) {
        // DER: encoded from the raw bytes, never through a code page.
        std::wstring encoded;
        // text is left unchanged when encoding fails.
        if (!Base64EncodeToString(bytes.data(), bytes.size(), encoded))
            return false;
        text = encoded;
        return true;
    }
    // The bytes pass through c_str(), so the text ends at the first zero byte.
    text = AnsiToWide(std::string(bytes.begin(), bytes.end()).c_str());
    return true;
}

// ---- Configuration directory --------------------------------------------

std::wstring FindConfigDirectoryIn(const std::wstring& fileName, const std::wstring& currentDir,
                                   const std::wstring& moduleDir)
{
    std::wstring result = currentDir;
    // The current folder is kept when it holds the file, or when neither folder does.
    if (currentDir.empty() || !FileExists(currentDir + L"/" + fileName)) {
        if (FileExists(moduleDir + L"/" + fileName))
            result = moduleDir;
    }
    // The separator is always added. With an empty current folder and no file in the executable's
    // folder the result is just "/".
    return result + L"/";
}

std::wstring FindConfigDirectory(const std::wstring& fileName)
{
    return FindConfigDirectoryIn(fileName, GetCurrentDirectoryText(), GetModuleDirectory());
}

std::string LocaleNameFor(const std::string& configured)
{
    // Only the ASCII letters A to Z are lowered; other bytes are kept as they are.
    std::string lower;
    for (char c : configured)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "czech" || lower == "cz" || lower == "cs")
        return "cs_CZ.UTF-8";
    if (lower == "slovak" || lower == "sk")
        return "sk_SK.UTF-8";
    // An explicit name is returned in its configured case. For example, de_DE and en_US.UTF-8 pass
    // unchanged, while a name shorter than five characters, empty included, falls to C.UTF-8.
    if (configured.size() >= 5 && configured[2] == '_')
        return configured;
    return "C.UTF-8";
}
