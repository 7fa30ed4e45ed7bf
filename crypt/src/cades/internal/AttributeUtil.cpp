/*
 * Helpers the CAdES attribute classes share, built on OpenSSL: making an attribute from a dotted
 * OID and one encoded value, reading the first SEQUENCE value back, and turning certificates,
 * CRLs, responses and integers into bytes and numbers. Each helper that allocates either hands
 * ownership out through an owner type or frees its temporaries itself. Failures to encode or
 * create throw CryptException, while the readers answer null, empty or -1.
 */
#include "crypt/src/cades/internal/AttributeUtil.h"

#include <climits>
#include <cstdint>

#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"

namespace JexCrypt2Lib::cades {

void FreeSequenceAny(ASN1_SEQUENCE_ANY* seq)
{
    // Each element is freed with ASN1_TYPE_free before the stack itself.
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
}

X509AttributePtr MakeAttribute(const char* oid, int valueType, const unsigned char* data, int length)
{
    // The 1 makes OBJ_txt2obj accept dotted numbers only, never names, so a long name passed here
    // gives 101.
    ossl::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
    if (!obj)
        ThrowCryptException(101, L"");
    X509AttributePtr attr(X509_ATTRIBUTE_create_by_OBJ(nullptr, obj.get(), valueType, data, length));
    if (!attr)
        ThrowCryptException(108, L"");
    return attr;
}

std::vector<unsigned char> EncodeItem(const void* value, const ASN1_ITEM* item)
{
    unsigned char* der = nullptr;
    const int len = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(value), &der, item);
    ossl::OpensslBytes owner(der);
    // A zero or negative length, or no buffer, is 108; owner frees any buffer on both paths.
    if (len <= 0 || !der)
        ThrowCryptException(108, L"");
    return std::vector<unsigned char>(der, der + len);
}

bool HasOid(const X509Attribute& attribute, std::initializer_list<const char*> oids)
{
    const std::string oid = attribute.GetOid();
    for (const char* candidate : oids) {
        if (oid == candidate)
            return true;
    }
    return false;
}

const ASN1_STRING* FirstSequenceValue(const X509_ATTRIBUTE* attr)
{
    if (!attr || X509_ATTRIBUTE_count(attr) < 1)
        return nullptr;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(const_cast<X509_ATTRIBUTE*>(attr), 0);
    if (!value || value->type != V_ASN1_SEQUENCE)
        return nullptr;
    return value->value.sequence;
}

void* UnpackFirstValue(const X509_ATTRIBUTE* attr, const ASN1_ITEM* item)
{
    const ASN1_STRING* seq = FirstSequenceValue(attr);
    if (!seq)
        return nullptr;
    return ASN1_item_unpack(seq, item);
}

std::string AlgorithmName(const ASN1_OBJECT* obj)
{
    if (!obj)
        return {};
    // 101 characters leave room for 100 plus the terminator; a longer name is cut to 100.
    char text[101] = {};
    if (OBJ_obj2txt(text, sizeof(text), obj, 0) <= 0)
        return {};
    return text;
}

std::vector<unsigned char> Bytes(const ASN1_STRING* s)
{
    if (!s || ASN1_STRING_length(s) <= 0)
        return {};
    const unsigned char* data = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(data, data + ASN1_STRING_length(s));
}

int IntegerValue(const ASN1_INTEGER* value)
{
    // long is 64 bits here; the records keep a 32-bit number, and a serial
    // that does not fit reads as -1 as it did where long had 32 bits.
    std::int64_t v = 0;
    // A serial of 2147483648 (2^31) is above INT_MAX and gives -1, while -5 stays -5; an INTEGER
    // past 64 bits fails ASN1_INTEGER_get_int64 and also gives -1.
    if (!value || !ASN1_INTEGER_get_int64(&v, value) || v < INT_MIN || v > INT_MAX)
        return -1;
    return static_cast<int>(v);
}

std::vector<unsigned char> Digest(int hash, const std::vector<unsigned char>& data)
{
    CryptHash digest(hash);
    digest.Update(data);
    std::vector<unsigned char> out;
    digest.Final(out);
    return out;
}

namespace {

template <typename T, int (*I2d)(const T*, unsigned char**)>
std::vector<unsigned char> Der(const T* value)
{
    unsigned char* der = nullptr;
    // A null value skips encoding, so it ends in 108 like a failed encoding.
    const int len = value ? I2d(value, &der) : 0;
    ossl::OpensslBytes owner(der);
    if (len <= 0 || !der)
        ThrowCryptException(108, L"");
    return std::vector<unsigned char>(der, der + len);
}

}  // namespace

std::vector<unsigned char> DerOf(X509* cert)
{
    return Der<X509, i2d_X509>(cert);
}

std::vector<unsigned char> DerOf(X509_CRL* crl)
{
    return Der<X509_CRL, i2d_X509_CRL>(crl);
}

std::vector<unsigned char> DerOf(OCSP_BASICRESP* basic)
{
    return Der<OCSP_BASICRESP, i2d_OCSP_BASICRESP>(basic);
}

bool FillIssuerSerial(GENERAL_NAMES** issuer, ASN1_INTEGER** serial, X509* cert)
{
    if (!cert)
        return false;
    // The stack is made only when absent; an existing one keeps its names and gets one more.
    if (!*issuer && !(*issuer = sk_GENERAL_NAME_new_null()))
        return false;
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!name)
        return false;
    name->type = GEN_DIRNAME;
    name->d.directoryName = X509_NAME_dup(X509_get_issuer_name(cert));
    if (!name->d.directoryName || !sk_GENERAL_NAME_push(*issuer, name.get()))
        return false;
    // The stack owns the name after a successful push; before that, the owner frees it on each
    // false return.
    name.release();
    // Any previous serial is freed and replaced by a copy of the certificate's.
    ASN1_INTEGER_free(*serial);
    *serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    return *serial != nullptr;
}

}  // namespace JexCrypt2Lib::cades
