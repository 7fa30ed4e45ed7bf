// Helpers of the CAdES attribute and message tests: owners, failure capture,
// DER from the openssl command (cms -sign, asn1parse -genconf).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"

namespace CadesTest {

// The crypto library's own deleter.
template <auto F>
using Del = JexCrypt2Lib::ossl::Free<F>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Del<CMS_ContentInfo_free>>;
using AttrPtr = std::unique_ptr<X509_ATTRIBUTE, Del<X509_ATTRIBUTE_free>>;
using Bytes = std::vector<unsigned char>;

// A default Failure (code 0, empty detail) means no CryptException was thrown, so tests can
// compare with Failure{} or with an expected code and text through the defaulted ==.
struct Failure {
    int code = 0;
    std::wstring detail;
    bool operator==(const Failure&) const = default;
};

inline Failure CryptFailure(const std::function<void()>& f)
{
    // Only CryptException is caught, so any other exception still leaves this helper and fails the
    // test on its own.
    try {
        f();
    } catch (const JexCrypt2Lib::CryptException& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    return {};
}

inline Bytes ReadBytes(const std::string& path)
{
    const std::string s = JexTestKit::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    JexTestKit::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// DER made by "openssl asn1parse -genconf" from the configuration text.
inline Bytes GenConf(const JexTestKit::TempDir& dir, const std::string& name, const std::string& config)
{
    // The configuration is written beside the output file in dir, so both share the name stem.
    dir.Write(name + ".cnf", config);
    std::string out;
    // A nonzero exit of the openssl command gives empty Bytes rather than a test failure; out
    // takes its output but is not returned.
    if (JexTestKit::RunOpenssl({"asn1parse", "-genconf", dir.File(name + ".cnf"), "-out", dir.File(name + ".der")},
                               &out) != 0)
        return {};
    return ReadBytes(dir.File(name + ".der"));
}

inline CmsPtr DecodeCms(const Bytes& der)
{
    const unsigned char* p = der.data();
    // d2i advances p past the decoded bytes; on malformed DER it returns null, so the returned
    // pointer is empty.
    return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

inline Bytes AttributeDer(const X509_ATTRIBUTE* attr)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509_ATTRIBUTE(attr, &der);
    // A length of zero or below yields an empty vector instead of reading from a null buffer.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

inline Bytes Sha(const EVP_MD* md, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    // len is set by EVP_Digest to the digest size of md, for example 32 bytes for SHA-256.
    return Bytes(out, out + len);
}

inline Bytes CertDer(X509* cert)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

}  // namespace CadesTest
