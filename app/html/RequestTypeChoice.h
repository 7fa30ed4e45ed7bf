// The main frame's road from the choice of a request type to its data page:
// the request-type keyword, the profile pages' form action, the data-page
// routing and the CSPs offered for the request. They work on the frame's
// request, which the application object hands in.
#pragma once

#include <functional>
#include <string>

#include "app/request/TCertRequest.h"

class CJexUlventView;
class ICspServices;

// First occurrence of key in text: out is the text after it up to the next
// "&" (or the end). False and out unchanged when the key is absent.
bool GetUrlParam(const std::wstring& text, const std::wstring& key, std::wstring& out);

class TRequestTypeChoice {
public:
    // The renewal workflow's list of renewable certificates.
    using ListRenewableCerts = std::function<void()>;

    TRequestTypeChoice(CJexUlventView& view, TCertRequest& request, ICspServices& csp);

    // Registers the "URL_REQ_" and "action=" handlers in the view.
    void Install();
    void SetListRenewableCerts(ListRenewableCerts fn) { m_listRenewableCerts = std::move(fn); }

    void OnURL_RequestType(const std::wstring& name);
    void OnFormAction(const std::wstring& url);
    void Go2DataPage();
    // 1 when the offered CSPs are ready; 0 after an error box.
    int PrepareCSP();
    int SelectCSP(const TCryptProvider& csp);

    // Which renewal the user asked for.
    int m_renewPair = 0;
    int m_renewQualified = 0;
    int m_renewStandard = 0;

private:
    int CspCondition() const;
    bool SelectCspOfInsertedCard();
    void GoMandatePage();
    void GoErrorMessage(int messageId, const std::wstring& argument = {});

    CJexUlventView& m_view;
    TCertRequest& m_request;
    ICspServices& m_csp;
    ListRenewableCerts m_listRenewableCerts;
};
