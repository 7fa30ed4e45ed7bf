// Certificate decoding of the crypto library: DER or PEM (first byte), the
// decoded fields, private extensions, names, texts and re-encoding.
#include "crypt/src/x509/X509Certificate.h"
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "openssl_ext/src/jex_init.h"

#include <openssl/err.h>

// libFuzzer calls this once before any input, so the crypto startup is not repeated for every run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Empty inputs and inputs over 1u << 20 = 1048576 bytes are skipped; the upper bound also
    // keeps the size within the int cast that Import takes.
    if (size == 0 || size > (1u << 20))
        return 0;
    fuzz::Input in{data, size};
    // Only the low bit of the selector byte counts: an odd byte sends the rest of the input to
    // ImportPEM as text, an even one to the DER Import.
    const bool pem = in.Byte() & 1;
    JexCrypt2Lib::X509Certificate cert;
    try {
        if (pem)
            cert.ImportPEM(in.Rest().c_str());
        else
            cert.Import(in.data, static_cast<int>(in.size));
        cert.GetSerialNumberStringDec();
        cert.GetSignatureAlgorithmOid();
        cert.GetSignatureHashName();
        cert.GetSubjectName();
        cert.GetIssuerName();
        cert.GetSubjectRawData();
        cert.GetSubjectNameString(0);
        cert.GetIssuerNameString(JexCrypt2Lib::X509Certificate::kIssuerPrintFlags);
        cert.GetThumbprintString();
        cert.IsCA();
        cert.IsSelfIssued();
        cert.HasQualifiedQcStatement();
        cert.IsIssuedByJex();
        cert.IsIssuedByJexStandardCa();
        cert.ExportPEM();
        // The copy is built with the second argument true, then compared with and related to the
        // original, so the copy, equality and relation code all run on the same decoded
        // certificate.
        JexCrypt2Lib::X509Certificate deep(cert, true);
        (void)(deep == cert);
        cert.IsRelatedTo(0, deep);
    } catch (const jexstd::JexException&) {
    }
    // The OpenSSL error queue is cleared after every input, whether decoding threw or not, so
    // errors left by one run do not reach the next.
    ERR_clear_error();
    return 0;
}
