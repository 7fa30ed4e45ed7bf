// The main frame's data check: when the user leaves a data page for the
// summary, the page is read into the request, its texts normalised, the
// chosen provider asked whether it can make the key and the signature, the
// page's configured text rules and the fixed checks of the request type
// run, and the summary opens only when everything passed. Otherwise the
// user stays on the data page, told by a message box what is wrong.
#pragma once

#include <functional>
#include <string>

#include "app/html/DataPageValidation.h"
#include "app/request/TCertRequest.h"

class CJexUlventView;
class ICspServices;
class IKeyProviderAccess;

class TRequestDataCheck {
public:
    // The renewal workflow's summary step.
    using ShowRenewSummary = std::function<void()>;

    TRequestDataCheck(CJexUlventView& view, TCertRequest& request, ICspServices& csp, IKeyProviderAccess& providers);

    // Registers "URL_DATACHECK", "URL_CREATE_RENEW_REQ" and "URL_PERSINFCHECK".
    void Install();
    void SetShowRenewSummary(ShowRenewSummary fn) { m_showRenewSummary = std::move(fn); }

    // mode 0: a new request; 1: a renewal.
    void OnURL_DataCheck(int mode);
    void OnURL_PersInfCheck();
    // 1 when the provider can make the request's key and signature; 0 after
    // a message. May throw KeyProviderError.
    int CheckRequest(TCertRequest& request);
    bool IsKeylenSupported(const std::string& keyOid, int length, int keySpec);
    // The mandate checks and those of the Slovak system type (0x401).
    int CheckPersonalIds();
    int CheckSealIds();
    bool ValidateDataPage() { return m_validation.ValidateDataPage(); }

    // The enrolment block has no escaping, so a value that goes into it must
    // stay on one line: the string id of the first such field's label that
    // holds CR or LF, 0 when none does.
    static unsigned FindLineBreakField(const TCertRequest& request);

    // Steps of the check: the typed names against the renewed certificate's
    // subject, and the completeness of the address; false after a message.
    bool CheckRenewalNames();
    bool CheckAddressCompleteness();

private:
    bool NeedsPersonalInfoPage() const;

    CJexUlventView& m_view;
    TCertRequest& m_request;
    ICspServices& m_csp;
    IKeyProviderAccess& m_providers;
    TDataPageValidation m_validation;
    ShowRenewSummary m_showRenewSummary;
};
