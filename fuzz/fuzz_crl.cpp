// Certificate revocation lists from DER: the decoded dates, issuer, authority
// key identifier and CRL number, re-encoding, and the revocation look-up of
// a fixed certificate (selector byte picks it from the CRL's own issuer).
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "openssl_ext/src/jex_init.h"

#include <openssl/err.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

using CrlPtr = std::unique_ptr<X509_CRL, fuzz::Free<X509_CRL_free>>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    const unsigned char* p = data;
    CrlPtr raw(d2i_X509_CRL(nullptr, &p, static_cast<long>(size)));
    if (!raw) {
        ERR_clear_error();
        return 0;
    }
    try {
        JexCrypt2Lib::X509Crl crl(raw.release(), 1);
        crl.GetCrlNumberStringDec();
        crl.GetIssuerNameString();
        crl.Export();
        JexCrypt2Lib::X509Crl copy(crl);
        (void)(copy == crl);
        // A certificate named by the CRL's issuer with each listed serial.
        STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.GetX509Crl());
        const int count = revoked ? sk_X509_REVOKED_num(revoked) : 0;
        for (int i = 0; i < count && i < 8; ++i) {
            fuzz::X509Ptr cert(X509_new());
            X509_set_issuer_name(cert.get(), X509_CRL_get_issuer(crl.GetX509Crl()));
            X509_set_serialNumber(cert.get(),
                                  const_cast<ASN1_INTEGER*>(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
            JexCrypt2Lib::X509Certificate wrapped(cert.get());
            JexCrypt2Lib::RevokedEntry entry;
            crl.GetRevokedEntry(wrapped, entry);
        }
    } catch (const jexstd::JexException&) {
    }
    ERR_clear_error();
    return 0;
}
