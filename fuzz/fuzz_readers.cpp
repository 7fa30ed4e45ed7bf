// Readers of certificates, requests, PKCS#7, CMS and time-stamp answers; the
// first byte chooses the reader.
#include "fuzz/fuzz_util.h"
#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_cms.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_param.h"
#include "openssl_ext/src/jex_pkcs7.h"
#include "openssl_ext/src/jex_req.h"
#include "openssl_ext/src/jex_ts.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ts.h>

// The crypto startup runs once for all the readers.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

namespace {

using BioPtr = std::unique_ptr<BIO, fuzz::Free<BIO_free>>;

// The DER-to-PEM converter returns both the PEM text and a parsed X509; a nonzero result ends this
// reader. The text is freed at once, and the certificate is then owned by X509Ptr.
void Certificate(const unsigned char* der, long len)
{
    char* pem = nullptr;
    X509* raw = nullptr;
    if (JEX_X509Cer_DER2PEM(der, len, &pem, &raw) != 0)
        return;
    std::free(pem);
    fuzz::X509Ptr cert(raw);
    JEX_X509Cer_CheckValidity(cert.get(), 0);
    unsigned char sha[32];
    // The 32-byte buffer matches the size of a SHA-256 digest.
    JEX_X509Cer_SHA256_UidAkidSkid(cert.get(), "id", sha, sizeof sha);
    char alg[128];
    JEX_X509PubKey_AlgorithmID(X509_get_X509_PUBKEY(cert.get()), alg, sizeof alg);
    BioPtr out(BIO_new(BIO_s_null()));
    // The certificate printer writes to a null BIO, so only its parsing runs.
    X509_print(out.get(), cert.get());
}

// Works the same way as Certificate, for certificate requests: convert, take ownership, then read
// the items and the SKID.
void Request(const unsigned char* der, long len)
{
    char* pem = nullptr;
    X509_REQ* raw = nullptr;
    if (JEX_X509Req_DER2PEM(der, len, &pem, &raw) != 0)
        return;
    std::free(pem);
    std::unique_ptr<X509_REQ, fuzz::Free<X509_REQ_free>> req(raw);
    int bits = 0;
    unsigned char* modulusSha1 = nullptr;
    char* keyAlg = nullptr;
    char* sigAlg = nullptr;
    JEX_X509Req_GetItems(req.get(), &bits, &modulusSha1, &keyAlg, &sigAlg);
    // Each text the item getter returns is freed here; the three pointers start as null, so the
    // frees are harmless if they stay unset.
    std::free(modulusSha1);
    std::free(keyAlg);
    std::free(sigAlg);
    char* skid = nullptr;
    JEX_X509Req_GetSKID(req.get(), &skid);
    std::free(skid);
}

void Pkcs7(const unsigned char* der, long len)
{
    // The DER bytes are wrapped as a memory parameter; the const_cast is there only because the
    // parameter block holds a non-const pointer.
    JEX_PARAM p7{const_cast<unsigned char*>(der), static_cast<int32_t>(len), JEX_PARAM_MEMORY | JEX_PARAM_DER};
    int index = -1, type = 0;
    // This first call passes null outputs and an index of -1; the loop then uses index as its
    // bound, capped at 4 passes.
    JEX_PKCS7_GetInfo_JexPar(&p7, nullptr, nullptr, nullptr, &index, &type);
    for (int i = 0; i < index && i < 4; ++i) {
        int which = i;
        JEX_PARAM issuer{nullptr, 0, JEX_PARAM_MEMORY | JEX_PARAM_DER};
        JEX_PARAM serial{nullptr, 0, JEX_PARAM_MEMORY | JEX_PARAM_DER};
        JEX_PARAM subject{nullptr, 0, JEX_PARAM_MEMORY | JEX_PARAM_DER};
        // Each pass asks about entry i through the copy which, so index keeps the loop bound. The
        // three parameter blocks start empty and are released after every call.
        JEX_PKCS7_GetInfo_JexPar(&p7, &issuer, &serial, &subject, &which, &type);
        JEX_Param_MemFree(&issuer);
        JEX_Param_MemFree(&serial);
        JEX_Param_MemFree(&subject);
    }
}

// A CMS that converts to PEM is read for its TSTInfo and copied without attribute certificates;
// both results are freed at once.
void Cms(const unsigned char* der, long len)
{
    char* pem = nullptr;
    CMS_ContentInfo* raw = nullptr;
    if (JEX_CMS_DER2PEM(der, len, &pem, &raw) != 0)
        return;
    std::free(pem);
    std::unique_ptr<CMS_ContentInfo, fuzz::Free<CMS_ContentInfo_free>> cms(raw);
    TS_TST_INFO_free(JEX_TS_GetTstInfo(cms.get()));
    CMS_ContentInfo_free(JEX_CMS_SignedData_RemoveAttributeCertificates(cms.get()));
}

void TimeStampAnswer(const unsigned char* der, long len)
{
    const unsigned char* p = der;
    // p is a copy of der because d2i advances the pointer it is given.
    std::unique_ptr<JEX_TS_RESP, fuzz::Free<JEX_TS_RESP_free>> resp(d2i_JEX_TS_RESP(nullptr, &p, len));
    if (!resp)
        return;
    ASN1_BIT_STRING* failure = nullptr;
    char* text = nullptr;
    JEX_TS_RESP_GetStatusInfo(resp.get(), &failure, &text);
    ASN1_BIT_STRING_free(failure);
    // The status text is freed with OPENSSL_free, not std::free.
    OPENSSL_free(text);
    BioPtr out(BIO_new(BIO_s_null()));
    JEX_TS_RESP_print_bio(out.get(), resp.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t which = in.Byte();
    const long len = static_cast<long>(in.size);
    // The selector modulo 5 chooses the reader; values 0 to 3 each have a case, and 4 falls to the
    // time-stamp answer. For example, byte 9 gives 9 % 5 = 4.
    switch (which % 5) {
    case 0:
        Certificate(in.data, len);
        break;
    case 1:
        Request(in.data, len);
        break;
    case 2:
        Pkcs7(in.data, len);
        break;
    case 3:
        Cms(in.data, len);
        break;
    default:
        TimeStampAnswer(in.data, len);
        break;
    }
    return 0;
}
