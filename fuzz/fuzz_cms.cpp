// CMS SignedData from DER: decoding into the plain lists (our own view of
// versions, attribute certificates and "other" revocation information),
// signer information, the signed-attribute check and re-encoding.
#include <openssl/cms.h>
#include <openssl/err.h>

#include "crypt/src/cms/SignedCms.h"
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "openssl_ext/src/jex_init.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    JexCrypt2Lib::SignedCms cms;
    try {
        cms.Decode(data, static_cast<int>(size));
        for (unsigned i = 0; i < cms.GetSignerCount(); ++i) {
            JexCrypt2Lib::SignedCms::SignerInfo* si = cms.GetSigner(i);
            si->GetHashAlgorithmOid();
            si->GetSignedAttrCountByNid(NID_pkcs9_messageDigest);
            if (si->HasSignedAttributes())
                JexCrypt2Lib::SignedCms::VerifySignedAttributes(si->GetCmsSignerInfo());
        }
        cms.Encode();
    } catch (const jexstd::JexException&) {
    }
    ERR_clear_error();
    return 0;
}
