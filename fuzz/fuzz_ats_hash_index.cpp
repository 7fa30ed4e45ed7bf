// ats-hash-index attributes from DER: the first byte picks the version (1, 2
// or 3), the rest is the Attribute. A decoded index re-encodes its value,
// hashes its own attribute as an unsigned attribute and is checked against a
// signature holding only that attribute, with the input bytes as its one
// revocation entry and as the attribute's stored encoding.
#include <memory>
#include <vector>

#include <openssl/err.h>

#include "crypt/src/cades/ATSHashIndexAttribute.h"
#include "jexstd/JexException.h"
#include "openssl_ext/src/jex_init.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    std::unique_ptr<JexCrypt2Lib::ATSHashIndexAttributeBase> index;
    switch (data[0] % 3) {
    case 0:
        index = std::make_unique<JexCrypt2Lib::ATSHashIndexAttribute>();
        break;
    case 1:
        index = std::make_unique<JexCrypt2Lib::ATSHashIndexV2Attribute>();
        break;
    default:
        index = std::make_unique<JexCrypt2Lib::ATSHashIndexV3Attribute>();
        break;
    }
    const std::vector<unsigned char> der(data + 1, data + size);
    try {
        index->Decode(der);
        index->EncodeHashIndex();
        const JexCrypt2Lib::ATSHashIndexAttributeBase::AttributeList attrs{index->GetX509Attr()};
        index->HashUnsignedAttribute(index->GetX509Attr());
        // The input stands for a revocation entry and for the attribute as
        // the decoded message held it as well.
        index->VerifyHashIndex({}, {der}, attrs, {der});
    } catch (const jexstd::JexException&) {
    }
    ERR_clear_error();
    return 0;
}
