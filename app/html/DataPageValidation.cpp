/*
 * Checks the data-page fields against the configuration's text rules, reading the live page
 * through the view. ValidateDataPage goes through the rules that match the request. It builds each
 * rule's expected texts with ComposeRuleText. When a list of a rule fails, it calls
 * SetErrHighlight, and the user's answer decides whether checking goes on.
 */
#include "app/html/DataPageValidation.h"

#include "app/html/JexUlventView.h"
#include "app/html/THtmlExt.h"
#include "app/request/TCertRequest.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/shell/TConfig.h"
#include "app/shell/TextUtils.h"

namespace {

enum class Match { Begins, Ends, Contains };

// Begins and Ends check the sizes first, so compare never reads past the value. An empty expected
// text matches any value in all three modes.
bool Matches(Match how, const std::wstring& value, const std::wstring& expected)
{
    switch (how) {
    case Match::Begins:
        return value.size() >= expected.size() && value.compare(0, expected.size(), expected) == 0;
    case Match::Ends:
        return value.size() >= expected.size() &&
               value.compare(value.size() - expected.size(), expected.size(), expected) == 0;
    case Match::Contains:
        return value.find(expected) != std::wstring::npos;
    }
    return false;
}

}  // namespace

TDataPageValidation::TDataPageValidation(CJexUlventView& view, const TCertRequest& request)
    : m_view(view), m_request(request)
{
}

bool TDataPageValidation::ValidateDataPage()
{
    IPageDocument* doc = m_view.GetHtmlDocument2();
    if (!doc)
        return false;
    const TConfig& config = *GetConfiguration();

    bool ok = true;
    // One list of a rule: passes when any entry matches, else one message.
    auto checkList = [&](const DataFieldRule& rule, const std::vector<TextCheck>& list, const std::wstring& value,
                         Match how, unsigned errorText, unsigned warningText) {
        // An empty list imposes nothing.
        if (list.empty())
            return;
        bool isError = false;
        std::vector<std::wstring> expectedTexts;
        for (const TextCheck& check : list) {
            std::vector<std::wstring> parts;
            SplitText(check.text, L"+", parts);
            std::wstring expected;
            // An entry whose text cannot be built is skipped and appears in no message.
            if (!ComposeRuleText(parts, expected))
                continue;
            // The first matching entry passes the whole list.
            if (Matches(how, value, expected))
                return;
            expectedTexts.push_back(expected);
        }
        // The message counts as an error if any entry of the list is marked so, including entries
        // that failed to compose.
        for (const TextCheck& check : list)
            if (check.isError)
                isError = true;
        std::wstring message = LoadResString(isError ? errorText : warningText);
        for (const std::wstring& expected : expectedTexts)
            message += expected + L"\n";
        // ok takes the user's answer; false stops the remaining lists and rules.
        ok = SetErrHighlight(rule.fieldName, message, isError);
    };

    for (const DataFieldRule& rule : config.m_dataFields) {
        if (!ok)
            break;
        // Rules whose type, profile, expert and device conditions don't match the request are
        // skipped.
        if (!m_request.MatchesCondition(rule.certType, rule.profile, rule.expert, rule.signDev))
            continue;
        std::wstring value;
        THtmlExt::GetValue(doc, rule.fieldName, value);  // a missing field reads as empty
        // The begins, ends and contains lists are checked in that order, each with its own error
        // and warning texts.
        checkList(rule, rule.beginsWith, value, Match::Begins, 33185, 33189);
        if (ok)
            checkList(rule, rule.endsWith, value, Match::Ends, 33186, 33190);
        if (ok)
            checkList(rule, rule.contains, value, Match::Contains, 33187, 33191);
    }
    return ok;
}

bool TDataPageValidation::ComposeRuleText(const std::vector<std::wstring>& parts, std::wstring& out)
{
    IPageDocument* doc = m_view.GetHtmlDocument2();
    if (!doc)
        return false;
    for (const std::wstring& part : parts) {
        if (part.empty())
            continue;
        // Quoted parts are literals with every quote removed; other parts name page fields. For
        // example, parts RA_NAME, RA_SURNAME, RA_TITLE2 with values X, Y, Z give "X Y, Z". An
        // empty field adds nothing, not even a space.
        if (part[0] == L'"') {
            std::wstring literal = part;
            EraseAll(L"\"", literal);
            if (!out.empty())
                out += L' ';
            out += literal;
            continue;
        }
        std::wstring value;
        THtmlExt::GetValue(doc, part, value);
        if (value.empty())
            continue;
        if (!out.empty())
            out += part == L"RA_TITLE2" ? L", " : L" ";
        out += value;
    }
    return true;
}

bool TDataPageValidation::SetErrHighlight(const std::wstring& fieldId, const std::wstring& message, bool isError)
{
    // The field is highlighted before any message box appears.
    m_view.CallJScript(L"SetErrHighlight", {fieldId, L"TRUE"});
    if (isError) {
        ErrorBox(message.c_str(), 0, 0, 0);
        return false;
    }
    const std::wstring text = message + L"\n" + LoadResString(33130);
    // Only Yes goes on; No and Cancel both stop the check.
    return ShowMessageBox(text, MB_YESNOCANCEL | MB_ICONEXCLAMATION) == IDYES;
}
