// The main frame's renewal workflow: the certificates offered for renewal,
// the chosen one taken into the request, the new key and request made for
// it, the renewal document signed as CMS with the old key, and the signed
// text saved to a file or sent to the registration server; and the stored
// renewal loaded from a file, shown for review and sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/request/TCertRequest.h"

class CJexUlventView;
class IRenewalSigner;
class TRequestTypeChoice;

// The renewal request document that is signed (UTF-8 once converted). Every
// inserted value is escaped for XML, so no value can change the document's
// structure; valid values come out unchanged. slovak adds the applicant's
// declaration for a certificate under the Slovak national policy.
std::wstring BuildRenewalRequestXml(const std::wstring& request, const std::wstring& password,
                                    const std::wstring& email, const std::wstring& cardNumber, int corporate,
                                    int slovak, std::uint32_t zip);

// "&", "<", ">", '"' and "'" as XML entities.
std::wstring XmlEscape(const std::wstring& text);

// The signed renewal text: Base64 of the DER in lines of 76 characters
// between the PKCS7 markers, ending with a line feed, without any CR.
std::wstring FrameSignedRenewal(const std::vector<unsigned char>& der);

// Whether a certificate of the user's store fits the renewal asked for.
bool FitsRenewalKind(const TCertInfo& cert, bool pair, bool qualified);

class TRenewalWorkflow {
public:
    // What the workflow needs of the rest of the program; the program wires
    // the real steps, tests their stand-ins.
    struct Hooks {
        // The new key and its PEM request for the request (second: the pair
        // partner's); false after the user was told why. keyRecord gets the
        // key's provider, type, container and key spec and loses its stored
        // and imported marks, as for a new request.
        std::function<bool(TCertRequest& request, int second, std::wstring& pem, TRequestResult& keyRecord)>
            createRequest;
        // Stores request texts as a new request's are stored.
        std::function<void(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3)>
            storeRequest;
        // Writes a text to the record's file, asking for the file in a save
        // dialog when none is named yet: 1 when written, 0 after a cancelled
        // dialog or a failed write (the user was told).
        std::function<int(const std::wstring& text, std::wstring& fileName)> saveToFile;
        // Closes the program once a renewal preset from the command line
        // was saved.
        std::function<void()> closeApplication;
        // Posts the body to the registration server at url; the request
        // numbers of its answer. Failures throw std::exception. Empty: the
        // program's registration-server client. Runs on a worker thread
        // under the progress window while the toolkit runs.
        std::function<std::vector<std::string>(const std::string& url, const std::string& body)> sendToServer;
        // The notice pointing to the separate renewal application.
        std::function<void()> showRenewalNotice;
        // The message for a key failure (last error and the request's CSP).
        std::function<int(int defaultId)> keyErrorMessageId;
    };

    TRenewalWorkflow(CJexUlventView& view, TCertRequest& request, std::vector<TCertInfo>& renewalCerts,
                     TRequestTypeChoice& kinds, IRenewalSigner& signer, Hooks hooks);

    // Registers the renewal keywords and the renewal summary's binding.
    void Install();

    void ListRenewableCerts();
    void OnURL_GetRenewCert();
    void OnURL_GetRenewProfile();
    void OnURL_ShowRenewCert(const std::wstring& argument);
    void ShowRenewSummary();
    int SyncSummaryRenewPage(bool set);
    // 1 with the signed text; 0 after the user was told why.
    int SignRequest(const std::wstring& certificate, const std::wstring& document, std::wstring& signedText);
    // mode bits: 1 save, 2 send.
    void OnURL_SignRenewCert(int mode);
    // A signed renewal goes to a file only, never into a key store: its
    // first result record keeps the text and the file; the closing page
    // comes once it was written. False when nothing was written.
    bool SaveSignedRenewal(const std::wstring& text);
    void OnURL_ShowFileDialog();
    void OnURL_SendRenewCert();
    void OnURL_HttpsSendRenewCert();

    const std::wstring& LoadedRequestText() const { return m_loadedRequestText; }
    int LoadedRequestKind() const { return m_loadedRequestKind; }
    const std::wstring& RenewPairText() const { return m_renewPairText; }

private:
    bool HaveView();
    bool PickSigningCertificate(TCertInfo& cert);
    // The pair partner prepared as a second request; false when the store
    // holds no partner.
    bool PreparePartner(TCertRequest& partner);
    // Sends the text and records the answer in the three result records.
    void SendAndRecord(const std::wstring& url, const std::wstring& text);
    int KeyErrorMessageId(int defaultId) const;

    CJexUlventView& m_view;
    TCertRequest& m_request;
    std::vector<TCertInfo>& m_renewalCerts;
    // The renewal kind asked for, and the road on to the data page.
    TRequestTypeChoice& m_kinds;
    IRenewalSigner& m_signer;
    Hooks m_hooks;
    std::wstring m_renewPairText;
    std::wstring m_loadedRequestText;
    int m_loadedRequestKind = 0;
};
