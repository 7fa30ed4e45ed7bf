// Attribute values as a PKCS#11 module returns them for card-store objects,
// through the certmgrc attribute decoders. The input is a list of records:
// kind byte, length byte (0xff: "unavailable"), value bytes. Every decoded
// value is encoded again and copied.
#include "certmgrc/Attributes.h"
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"

#include <cstdlib>
#include <vector>

namespace {

using namespace JexCertMgrc;

std::unique_ptr<AttributeBase> Make(uint8_t kind)
{
    switch (kind % 10) {
    case 0: return std::make_unique<BoolAttribute>(CKA_TOKEN);
    case 1: return std::make_unique<ULongAttribute>(CKA_MODULUS_BITS);
    case 2: return std::make_unique<DateAttribute>(CKA_START_DATE);
    case 3: return std::make_unique<WStringAttribute>(CKA_LABEL);
    case 4: return std::make_unique<ByteArrayAttribute>(CKA_ID);
    case 5: return std::make_unique<EnumAttribute<ObjectClass::Class>>(CKA_CLASS);
    case 6: return std::make_unique<EnumAttribute<KeyType::Type>>(CKA_KEY_TYPE);
    case 7: return std::make_unique<EnumAttribute<CertificateCategory::Category>>(CKA_CERTIFICATE_CATEGORY);
    case 8: return std::make_unique<EnumVectorAttribute<MechanismType::Type>>(CKA_ALLOWED_MECHANISMS);
    default: return std::make_unique<AttributeVectorAttribute>(CKA_UNWRAP_TEMPLATE);
    }
}

void DecodeOne(uint8_t kind, const unsigned char* value, CK_ULONG length, bool unavailable)
{
    std::unique_ptr<AttributeBase> attribute = Make(kind);
    // The value in a buffer of its own size, so a read past it is seen.
    std::vector<unsigned char> copy(value, value + length);
    CK_ATTRIBUTE raw{attribute->GetType(), copy.empty() ? nullptr : copy.data(),
                     unavailable ? CK_UNAVAILABLE_INFORMATION : length};
    try {
        attribute->Decode(raw);
        if (!attribute->IsSet())
            return;
        std::unique_ptr<AttributeBase> clone = attribute->Clone();
        CK_ATTRIBUTE encoded = clone->Encode();
        std::free(encoded.pValue);
    } catch (const jexstd::JexException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    for (int records = 0; in.size >= 2 && records < 64; ++records) {
        const uint8_t kind = in.Byte();
        const uint8_t length = in.Byte();
        const bool unavailable = length == 0xff;
        const size_t take = unavailable ? 0 : std::min<size_t>(length, in.size);
        DecodeOne(kind, in.data, static_cast<CK_ULONG>(take), unavailable);
        in.data += take;
        in.size -= take;
    }
    return 0;
}
