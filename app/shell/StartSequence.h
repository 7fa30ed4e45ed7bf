// The start sequence's decisions as plain functions: the command-line
// tokenizer, the masking of secret parameters, the help map, the status text,
// the message for a failed key operation and the choice of the start page.
// The main frame feeds them from the configuration and the request; tests
// feed them directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class TConfig;

// ---- Command line -------------------------------------------------------

// Splits a command line into tokens: blanks outside double quotes separate,
// a double quote toggles quoting and is dropped, empty tokens are not kept,
// an unmatched quote makes the rest one token.
std::vector<std::wstring> TokenizeCommandLine(const std::wstring& line);

// The program's arguments (without the program itself) as a command line for
// the tokenizer: each argument quoted whole, with its own quote characters
// dropped, so every argument stays one token.
std::wstring ArgumentsToCommandLine(const std::vector<std::wstring>& args);

// name=value split of each token at the first "=" (no "=": value empty).
std::vector<std::pair<std::wstring, std::wstring>> SplitParameters(const std::vector<std::wstring>& tokens);

// Parameters whose value is a secret or personal data: written to the log
// only as kMaskedValue.
bool IsMaskedParameter(const std::wstring& name);
inline constexpr const wchar_t* kMaskedValue = L"***";
// A command-line argument for the log: "name=***" for a masked parameter,
// the argument unchanged otherwise.
std::wstring MaskArgumentForLog(const std::wstring& argument);

// ---- Help ---------------------------------------------------------------

using HelpMap = std::map<std::wstring, int>;
// The 58 help keys and their context ids.
void InitHelpMap(HelpMap& map);

// What the help lookup needs of the request.
struct HelpRequestState {
    int profile = 0;
    std::uint32_t flags = 0;
    bool organizationSubject = false;
};
// The context id for a help key: 4039 for an unknown key, then the
// substitutions 4011 -> 4041 (profile 0), 4015 -> 4042 (type 0x401),
// 4020 -> 4046 (organisation subject).
int ResolveHelpContext(const HelpMap& map, const std::wstring& key, const HelpRequestState& request);

// The help book: `helpDir` + "jexulvent_" + language + extension when that
// file exists, else the executable's folder + "/" + the same name.
std::wstring HelpBookPath(const std::wstring& helpDir, const std::wstring& language, const std::wstring& moduleDir,
                          const std::wstring& extension);

// ---- Status text --------------------------------------------------------

struct StatusRequestState {
    std::wstring headerCaption;
    std::uint32_t flags = 0;
    int profile = 0;
    bool comfort = false;
    bool providerOperConfigured = false;  // the request's CSP is enabled and "oper"
};
// The text of status pane 33000 (and the argument of some error pages).
std::wstring BuildStatusText(const TConfig& config, const StatusRequestState& request);

// ---- Failed key operations ----------------------------------------------

// The message number for Windows error `error` of a key operation on the
// provider `providerName`; `defaultId` when the error is not listed.
int KeyErrorMessageId(std::uint32_t error, const std::wstring& providerName, int defaultId);

// ---- Start page ---------------------------------------------------------

// Everything the start-page choice reads, gathered by the caller.
struct StartPageInputs {
    bool hasView = true;
    std::uint32_t flags = 0;
    int profile = 0;
    std::wstring providerName;
    // Provider pre-check (read only when a provider is named or profile 10).
    bool providerInstalled = true;
    bool providerListed = true;           // the configuration lists it with a flag of 0xFF
    bool providerOperConfigured = false;  // enabled and "oper"
    // Type checks.
    bool typeEnabled = true;
    bool isMandateType = false;
    // CheckAndGoDataPage.
    bool skipProfile = false;
    bool hasProfileParameter = false;
    bool typeAllowedByProfile = false;
    // Renewal.
    std::wstring renewCertFile;
    bool renewalListReady = false;
    std::wstring statusText;  // BuildStatusText, for error-page arguments
};

struct StartPageDecision {
    enum class Action {
        None,          // nothing shown (no view)
        ShowPage,      // page = resource page name
        DataPage,      // the request type's data page
        ErrorPage,     // message on the error page, the program stays
        MessageClose,  // error box, then the program closes
        RenewFile,     // read renewCertFile and continue with DecideRenewalFromFile
    };
    Action action = Action::None;
    std::wstring page;
    int messageId = 0;
    std::wstring argument;
    bool withSystemError = false;
};

StartPageDecision DecideStartPage(const StartPageInputs& in);

// Renewal certificate file read as bytes: DER (second byte 0x82) is
// Base64-encoded from the raw bytes; anything else is taken as text.
// Returns false when a DER file cannot be encoded.
bool RenewalCertificateText(const std::vector<unsigned char>& bytes, std::wstring& text);

// ---- Configuration directory --------------------------------------------

// The folder of `fileName`: the current folder when the file is there, else
// the executable's folder when it is there, else the current folder; with a
// trailing "/".
std::wstring FindConfigDirectory(const std::wstring& fileName);
std::wstring FindConfigDirectoryIn(const std::wstring& fileName, const std::wstring& currentDir,
                                   const std::wstring& moduleDir);

// The process locale name for the configured one: "czech" -> cs_CZ.UTF-8,
// "slovak" -> sk_SK.UTF-8, an explicit "xx_YY..." name as given, else
// C.UTF-8.
std::string LocaleNameFor(const std::string& configured);
