// The two pages of the new-request road that code fills rather than field
// bindings: the summary (a generated recapitulation of what will go into
// the request, with the companion certificates beside the first) and the
// appendix (where the request texts went and which notes apply). They only
// fill their pages; they never read them back.
#pragma once

#include <ostream>
#include <vector>

#include "app/shell/TextUtils.h"

class CJexUlventView;
class IPageDocument;
class TCertRequest;

// The rows of one certificate: request rows (settings of the request and
// its key) and subject rows (subject attributes and alternative names).
// Values are ready for HTML: texts of the request are escaped.
void BuildSummaryRows(const TCertRequest& request, std::vector<IdText>& requestRows, std::vector<IdText>& subjectRows);

class TSummaryPages {
public:
    explicit TSummaryPages(CJexUlventView& view);

    // Registers the two bindings in the view.
    void Install();

    // set false: 1, nothing done. set true: 0 without a main window, a page
    // document or a request; else the summary written into the page, 1.
    int SyncSummaryPage(bool set);
    // request: a copy, whose type word changes while the companions' rows
    // are built.
    void BuildSummaryHtml(TCertRequest& request, std::wostream& out);
    int SyncAppendixPage(bool set);

private:
    // Both pages' preconditions: true when the main window, the page
    // document and the main frame's request all exist (doc and request
    // are given back as found either way).
    bool PageAndRequest(IPageDocument*& doc, const TCertRequest*& request);

    CJexUlventView& m_view;
};
