// Base64, PEM and hex readers: the certificate PEM stripper and the encoder,
// the PEM readers of certificates, requests, PKCS#7 and CMS, the hex and
// backslash unescapers of names.
#include "app/shell/Base64Pem.h"
#include "common/src/jex_common.h"
#include "crypt/src/x509/X509Name.h"
#include "fuzz/fuzz_util.h"
#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_cms.h"
#include "openssl_ext/src/jex_pkcs7.h"
#include "openssl_ext/src/jex_req.h"

#include <openssl/cms.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader functions need a NUL-terminated string; any embedded NUL ends the text they see.
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-ended copy

    // Each byte is widened to a single wchar_t, so PEM text stays readable for the wide stripper.
    std::wstring wide(text.begin(), text.end());
    const std::wstring stripped = StripCertificatePem(wide);
    WrapCertificatePem(stripped);
    std::wstring encoded;
    Base64EncodeToString(data, size, encoded);

    {
        unsigned char* der = nullptr;
        long derLen = 0;
        X509* cert = nullptr;
        // The reader may hand back both a DER buffer and a parsed object; each is freed at the end
        // of the block, whatever the result.
        JEX_X509Cer_PEM2DER(text.c_str(), &der, &derLen, &cert);
        fuzz::OsslBytes owned(der);
        fuzz::X509Ptr ownedCert(cert);
    }
    {
        unsigned char* der = nullptr;
        long derLen = 0;
        X509_REQ* req = nullptr;
        JEX_X509Req_PEM2DER(text.c_str(), &der, &derLen, &req);
        fuzz::OsslBytes owned(der);
        X509_REQ_free(req);
    }
    {
        unsigned char* der = nullptr;
        long derLen = 0;
        PKCS7* p7 = nullptr;
        JEX_PKCS7_PEM2DER(text.c_str(), &der, &derLen, &p7);
        fuzz::OsslBytes owned(der);
        PKCS7_free(p7);
    }
    {
        unsigned char* der = nullptr;
        long derLen = 0;
        CMS_ContentInfo* cms = nullptr;
        JEX_CMS_PEM2DER(text.c_str(), &der, &derLen, &cms);
        fuzz::OsslBytes owned(der);
        CMS_ContentInfo_free(cms);
    }

    // One byte larger than the input, so the whole unescaped text plus its terminator fits.
    std::vector<char> out(size + 1);
    for (int flags : {JEX_UNESCAPE_BACKSLASH, JEX_UNESCAPE_BACKSLASH_X, 3})
        JEX_UnescapeHex(out.data(), out.size(), text.c_str(), flags);
    char small[4];
    // A four-byte output buffer runs the unescaper where the result is longer than its
    // destination.
    JEX_UnescapeHex(small, sizeof small, text.c_str(), JEX_UNESCAPE_BACKSLASH);
    JexCrypt2Lib::HexToString(text.c_str());
    return 0;
}
