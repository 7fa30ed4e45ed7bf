// Making the requests of the summary page's "URL_CREATE_REQ": for the first
// certificate and each companion the request type needs, a key (new, or an
// existing container) in the chosen provider and a PKCS#10 request signed
// with it, wrapped in the enrolment block; the texts then go to request
// storing. Requests are never sent from here. The renewal summary uses
// PrepareRequestData and CreatePKCS10 the same way, with the subject of the
// certificate being renewed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/request/RequestKeys.h"
#include "app/request/TCertRequest.h"

class CJexUlventView;
class TRequestStoring;

// One certificate's request data, from the request model to CreatePKCS10.
struct RequestParams {
    RequestParams();
    void Clear();
    // 6 (SSCD) or 10 for a signature key on a card the maker's minidriver
    // drives, else m_keySpec.
    int GetKeyMode(IRequestKeyProviders& providers) const;

    std::vector<TRDNAttr> m_subject;
    // m_oid: CERT_ALT_NAME_* as decimal text, or the otherName's OID when
    // m_altother_name is 1.
    std::vector<TRDNAttr> m_altNames;
    std::vector<TRDNAttr> m_extKeyUsages;
    // "\\.\" + reader + "\" (with a reader) followed by the container name.
    std::wstring m_containerPath;
    // The key actually used: its reported name, or the container path.
    std::wstring m_keyName;
    int m_keyGenerated = 0;
    std::wstring m_cspName;
    int m_cspType = 1;
    // Key length << 16 | 0x2 user protected | 0x1 exportable.
    int m_keyGenFlags = 0;
    int m_keySpec = 0;  // 1 key exchange, 2 signature
    int m_sscd = 0;
    int m_keyUsage = 0;
    int m_newKey = 0;
    int m_sha2 = 0;
    std::wstring m_signatureOid;
    // The key generated for this request, kept so that a failure of the
    // attempt can offer to delete it.
    RequestKeyPtr m_key;
};

class TRequestCreation {
public:
    TRequestCreation(CJexUlventView& view, TCertRequest& request, IRequestKeyProviders& providers,
                     TRequestStoring& storing);

    // Registers "URL_CREATE_REQ".
    void Install();

    void OnURL_CreateRequest();
    // Fills params from request; fromRenewedCert takes the subject, names and
    // extended key usages from the certificate being renewed, second selects
    // the companion certificate's key.
    void PrepareRequestData(TCertRequest& request, RequestParams& params, int fromRenewedCert, int second);
    // 1 with pem = the PEM request (Base64 in 76-character lines, ending
    // "\n"); 0 after the user was told why (and, when a key made here
    // exists, asked whether to delete it).
    int CreatePKCS10(RequestParams& params, std::wstring& pem);

    // The key-usage mask (bit 0x1 digitalSignature ... 0x20 keyCertSign) as
    // the first byte of the keyUsage bit string.
    static std::uint32_t KeyUsageBits(int mask);
    // The ASN.1 string tag of a subject attribute (or otherName value) of
    // that OID and CERT_RDN_* type.
    static int SubjectItemTag(const std::wstring& oid, int rdnType);
    // The GeneralName choice of a CERT_ALT_NAME_* number.
    static int AltNameType(int altNameChoice);

private:
    // One press of the button: the texts so far and the requests made.
    struct Attempt {
        std::wstring text1;
        std::wstring text2;
        std::wstring text3;
        bool firstExisted = false;
        // Every request made in this attempt, so that a later failure can
        // offer to delete the keys made for them.
        std::vector<RequestParams> made;
    };
    // The steps of OnURL_CreateRequest; false after a failure's message.
    void TakeServerRequest(Attempt& attempt);
    bool MakeFirstRequest(Attempt& attempt);
    bool MakeMandateCompanions(Attempt& attempt);
    bool MakeSecondRequest(Attempt& attempt);

    // The card step of the handler and of CreatePKCS10: the card the
    // maker's provider works on, and its number into the request.
    void SelectCard(const std::wstring& cspName);
    // Asks whether to delete the key generated for params, and deletes it
    // on Yes.
    void AskDeleteGeneratedKey(RequestParams& params);
    // Creates the request for one certificate and returns it wrapped in its
    // enrolment block; 0 after a message.
    int CreateEnrolled(RequestParams& params, std::wstring& block);
    void SetResult(TRequestResult& record, const RequestParams& params);

    // The steps of CreatePKCS10; each that fails has told the user why.
    // The card the request needs is there and may make this key.
    bool CheckCard(const RequestParams& params);
    // The provider of the CSP asked for is the frame's current one.
    bool UseRequestProvider(const RequestParams& params);
    // Null after its message when the provider has no request builder.
    std::unique_ptr<IRequestBuilder> NewBuilder();
    // Key usage, extended key usages, subject and alternative names.
    bool DescribeRequest(IRequestBuilder& builder, const RequestParams& params);
    void AddExtKeyUsages(IRequestBuilder& builder, const RequestParams& params);
    void AddSubject(IRequestBuilder& builder, const RequestParams& params);
    void AddAltNames(IRequestBuilder& builder, const RequestParams& params);
    // The existing container's key, or a new one; null after the message.
    RequestKeyPtr OpenRequestKey(IRequestBuilder& builder, RequestParams& params);
    RequestKeyPtr GenerateRequestKey(IRequestBuilder& builder, RequestParams& params, int keyMode);
    bool AddCardAttribute(IRequestBuilder& builder, IRequestKey& key, const RequestParams& params);
    std::wstring SignRequest(IRequestBuilder& builder, const RequestKeyPtr& key, const RequestParams& params);
    // The PEM of the signed request, or the signing error.
    int FinishRequest(const std::wstring& base64, RequestParams& params, std::wstring& pem);

    CJexUlventView& m_view;
    TCertRequest& m_request;
    IRequestKeyProviders& m_providers;
    TRequestStoring& m_storing;
};
