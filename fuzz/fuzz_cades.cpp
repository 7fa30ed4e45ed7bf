// CAdES attributes from DER (an Attribute: type and value set), the first
// byte choosing the attribute class: signing certificate, signature policy,
// MIME type, content hint, certificate and revocation references and values,
// and the time-stamp attributes. Decoded objects are read back and copied.
#include "crypt/src/cades/SignedAttributes.h"
#include "crypt/src/cades/TimeStampAttribute.h"
#include "crypt/src/cades/ValidationDataAttributes.h"
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "openssl_ext/src/jex_init.h"

#include <openssl/err.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

namespace {

using namespace JexCrypt2Lib;

template <class A>
void Read(const std::vector<unsigned char>& der)
{
    A attribute;
    attribute.Decode(der);
    attribute.GetOid();
    attribute.GetOidDer();
    try {
        attribute.GetValue();
    } catch (const jexstd::JexException&) {
    }
    A copy(attribute);
    copy.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    fuzz::Input in{data, size};
    const uint8_t which = in.Byte();
    const std::vector<unsigned char> der(in.data, in.data + in.size);
    try {
        switch (which % 9) {
        case 0: Read<SigningCertificateAttribute>(der); break;
        case 1: Read<SignaturePolicyAttribute>(der); break;
        case 2: Read<MimeTypeAttribute>(der); break;
        case 3: Read<ContentHintAttribute>(der); break;
        case 4: Read<CertificateRefsAttribute>(der); break;
        case 5: Read<RevocationRefsAttribute>(der); break;
        case 6: Read<CertificateValuesAttribute>(der); break;
        case 7: Read<RevocationValuesAttribute>(der); break;
        default: Read<TimeStampAttribute>(der); break;
        }
    } catch (const jexstd::JexException&) {
    }
    ERR_clear_error();
    return 0;
}
