// The last step of making a request: the finished request texts (enrolment
// blocks of a new request, or a signed renewal) are kept in the request's
// result records and stored as the configuration's "save_request" asks -
// saved to files the user chooses, handed to the key's provider as pending
// requests, or both - and then the closing page follows (or, for a request
// preset from the command line, the program closes). Nothing is sent.
#pragma once

#include <ctime>
#include <functional>
#include <string>

class CJexUlventView;
class IRequestKeyProviders;
class TCertRequest;
struct TRequestResult;

// The save dialog's proposed name: local time as "%Y%m%d%H%M%S.req".
std::wstring MakeRequestFileName(std::time_t time);

// A request text as it may go to the log: the values of
// "ChallengePassword=" and of the personal identifiers of the enrolment
// block are masked, and the Base64 body of every PEM block (whose subject
// holds them too) is replaced by its length.
std::wstring MaskRequestTextForLog(const std::wstring& text);

class TRequestStoring {
public:
    TRequestStoring(CJexUlventView& view, TCertRequest& request, IRequestKeyProviders& providers);

    // What closes the program after a preset request was stored; by default
    // a close posted to the application's main window.
    void SetCloseApplication(std::function<void()> close) { m_closeApplication = std::move(close); }

    // Stores one to three texts (the second and third may be empty) into
    // the records m_req, m_req_enc, m_req_aut. Records already saved or
    // imported are not done again, so a second call finishes an interrupted
    // storing. The closing page comes only when every text was stored as
    // asked; otherwise the current page stays, after a message.
    void StoreRequest(std::wstring text1, std::wstring text2, std::wstring text3);
    // 1 when the text was written to fileName (asked for in a save dialog
    // when empty); 0 after a cancelled dialog (no message) or a failed
    // write (message 4003).
    int AskRequestFileName(const std::wstring& text, std::wstring& fileName);
    // 1 when the provider of the record's key took the text as the key's
    // pending request; 0 after message 4054 or 4055.
    int RequestImport(TRequestResult& record, const std::wstring& text);

private:
    CJexUlventView& m_view;
    TCertRequest& m_request;
    IRequestKeyProviders& m_providers;
    std::function<void()> m_closeApplication;
};
