// The page bindings of the browser view: the home, profile-choice and
// selection pages, the data-page dispatcher, the qualified and personal
// data pages, the CSP select and the appliers of the configuration's
// datapages rules. They plug into the view's binding table and read and
// write the page only through the document interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/html/PageDocument.h"
#include "app/request/TCertRequest.h"

class CJexUlventView;
class ICspServices;

class TPageBindings {
public:
    // What the bindings read of the main frame's renewal workflow; an empty
    // hook answers "nothing".
    struct Hooks {
        std::function<std::vector<TCertInfo>()> getRenewCertificates;
        std::function<std::wstring()> getLoadedRequestText;
        std::function<std::wstring()> getLoadedRequestTypeText;
    };

    TPageBindings(CJexUlventView& view, ICspServices& csp, Hooks hooks = {});

    // Registers the bindings and the provider-change keyword in the view.
    void Install();

    // Home, profile-choice and selection pages.
    int SyncHomePage(bool set);
    int SyncSelProfilePage(bool set);
    int SyncSelCertRenewPage(bool set, TCertRequest* request);
    int SyncSelProfileRenewPage(bool set, TCertRequest* request);
    int SyncDataPage(bool set, TCertRequest* request, const std::wstring& pageKey);
    int SyncDataSsPage(bool set, TCertRequest& r);
    int SyncSendCertReviewPage(bool set);

    // Data pages.
    int SyncDataQcPage(bool set, TCertRequest& r);
    int SyncDataPersInfPage(bool set, TCertRequest& r);
    // Commercial, SSL, mandated and renewal data pages (their own files).
    int SyncDataScExpPage(bool set, TCertRequest& r);
    int SyncDataScPage(bool set, TCertRequest& r);
    int SyncDataSslPage(bool set, TCertRequest& r);
    int SyncDataQmcPage(bool set, TCertRequest& r);
    int SyncDataRenewPage(bool set, TCertRequest& r);

    // The CSP select: set gives the index of the selected entry, get the
    // index read; -1 when none or when the CSP is fixed.
    int FillCspSelect(bool set, IPageDocument* doc, TCertRequest& r);
    // URL_ONCHANGE_CSP_: the key settings that follow the chosen CSP.
    int OnChangeCsp(unsigned long index);
    void BindSignatureAlgorithm(bool set, IPageDocument* doc, TCertRequest& r);

    // The configuration's datapages rules, in file order, against a copy of
    // the main frame's request.
    void ApplyFieldTexts();
    void ApplyValidationRules();
    void ApplyFieldStates();
    void ApplyCollapsableTables();
    void ApplyFormVisibility();

private:
    IPageDocument* Document();
    bool HaveMainWindow() const;
    // The request a binding works on: the one handed in, else a copy of the
    // main frame's (kept in `copy`); null when there is none.
    TCertRequest* WorkingRequest(TCertRequest* request, TCertRequest& copy);
    bool CallScript(const std::wstring& function, const std::vector<std::wstring>& args);
    template <class Fn>
    void ForEachMatchingDataField(Fn&& fn);

    // Steps of the qualified data page.
    void QcSlovakIdentifier(bool set, IPageDocument* doc, TCertRequest& r);
    void QcSubject(bool set, IPageDocument* doc, TCertRequest& r);
    void QcOrganization(bool set, IPageDocument* doc, TCertRequest& r);
    void QcAddress(bool set, IPageDocument* doc, TCertRequest& r);
    void QcGovernmentUse(bool set, IPageDocument* doc, TCertRequest& r);
    void QcKeySettings(bool set, IPageDocument* doc, TCertRequest& r);
    void QcKeyValidity(bool set, IPageDocument* doc, TCertRequest& r);
    void QcSlovakOrganizationIds(bool set, IPageDocument* doc, TCertRequest& r);

    // Shared by several data pages.
    void BindPseudonym(bool set, IPageDocument* doc, TCertRequest& r);
    // Titles before and after, given name and surname.
    void BindPersonName(bool set, IPageDocument* doc, TCertRequest& r);
    // Locality, city, street, house number, postcode and the "address in
    // the request" box.
    void BindAddressLines(bool set, IPageDocument* doc, TCertRequest& r);
    // Opens the address table when the request holds any address line.
    void ShowFilledAddress(bool set, IPageDocument* doc, const TCertRequest& r);
    // The configuration's field states, collapsable tables and form
    // visibility, in that order.
    void ApplyClosingRules();

    // Shared by the commercial and SSL pages.
    void BindStringType(bool set, IPageDocument* doc, TCertRequest& r);
    void ShowKeyLengthText(IPageDocument* doc, const TCertRequest& r);
    void BindCspAndSettings(bool set, IPageDocument* doc, TCertRequest& r);
    void FinishCommercialPage(IPageDocument* doc, const TCertRequest& r);
    // The subject of the commercial pages; the expert page names the
    // person block differently and may hide the smart-card logon.
    void CommercialSubject(bool set, IPageDocument* doc, TCertRequest& r, bool expertPage);
    void CommercialOrganization(bool set, IPageDocument* doc, TCertRequest& r, const wchar_t* blockId);
    void CommercialKeyValidity(bool set, IPageDocument* doc, TCertRequest& r);

    CJexUlventView& m_view;
    ICspServices& m_csp;
    Hooks m_hooks;
};
