// The configuration's text rules on the data-page fields: a field's value
// must begin with, end with or contain one of several texts, each built
// from literals and the values of other fields of the page. A failing rule
// highlights the field and shows a message; an error stops the check, a
// warning lets the user go on.
#pragma once

#include <string>
#include <vector>

class CJexUlventView;
class TCertRequest;

class TDataPageValidation {
public:
    // request: the main frame's request, whose type and profile select the rules.
    TDataPageValidation(CJexUlventView& view, const TCertRequest& request);

    // True when every applicable rule passed or the user chose to go on
    // after each warning; false without a page document, after an error,
    // or when the user declines to go on.
    bool ValidateDataPage();
    // Appends the expected text of one rule (its "+"-separated parts) to
    // out; false without a page document.
    bool ComposeRuleText(const std::vector<std::wstring>& parts, std::wstring& out);
    // Marks the field on the page and shows the message; whether to go on.
    bool SetErrHighlight(const std::wstring& fieldId, const std::wstring& message, bool isError);

private:
    CJexUlventView& m_view;
    const TCertRequest& m_request;
};
