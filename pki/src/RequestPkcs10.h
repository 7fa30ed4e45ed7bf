// The PKI library's front for one certificate request: fills the PKCS#10
// builder, signs the request with a provider's key through the signing
// bridge, and for keys of a Windows provider leaves a placeholder
// certificate with the key's provider information in the user's "REQUEST"
// store, where the issued certificate finds its key later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki/src/Key/IPrivateKey.h"

namespace jexCertReqPKCS10 {
class Pkcs10;
}

namespace DuzERA2Lib {

class RequestPkcs10 {
public:
    RequestPkcs10();
    virtual ~RequestPkcs10();
    RequestPkcs10(const RequestPkcs10&) = delete;
    RequestPkcs10& operator=(const RequestPkcs10&) = delete;

    // Wide values go to the builder as UTF-8. Builder failures raise the
    // exceptions of CheckResult.
    void SetKeyUsage(std::uint32_t mask, int critical);
    void AddExtKeyUsage(const std::string& oid, int critical);
    void AddSubjectItem(const std::string& field, const std::wstring& value, int stringType);
    void AddSubjectItem(const std::string& field, const std::string& utf8Value, int stringType);
    void AddSubjectAltName(int type, const std::wstring& value, int critical);
    void AddSubjectAltNameOtherName(const std::string& oid, const std::wstring& value, int stringType, int critical);
    void AddSubjectAltNameOtherName(const std::string& oid, const std::string& utf8Value, int stringType,
                                    int critical);
    void AddAttribute(const std::string& oid, const std::vector<unsigned char>& der);
    void Reset();

    // The DER request signed with the key. padding -1 or 1 PKCS#1 v1.5, 6
    // RSASSA-PSS (salt = digest length). keyId, when given, gets the
    // builder's key identifier text.
    std::vector<unsigned char> Create(const IPrivateKeyPtr& key, const std::string& digestName, std::string* keyId,
                                      int padding);
    // The placeholder certificate of the request in "REQUEST".
    void CreateSelfSignedCert(const IPrivateKeyPtr& key, const std::vector<unsigned char>& request);
    // Returns on 0; every other builder code raises.
    static void CheckResult(int code);

    // Days between the placeholder's notBefore and notAfter.
    static constexpr int kPlaceholderDays = 40;

private:
    std::unique_ptr<jexCertReqPKCS10::Pkcs10> m_builder;
};

}  // namespace DuzERA2Lib
