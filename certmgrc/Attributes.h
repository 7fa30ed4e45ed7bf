// Typed PKCS#11 attributes: each knows how to become a CK_ATTRIBUTE for a
// template and how to take the value a token returned.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certmgrc/Pkcs11.h"

namespace JexCertMgrc {

// Enumerations carried by EnumAttribute / EnumVectorAttribute. Their numbers
// are PKCS#11's; on the wire each is a CK_ULONG.
namespace ObjectClass {
enum Class : CK_ULONG {
    Data = CKO_DATA,
    Certificate = CKO_CERTIFICATE,
    PublicKey = CKO_PUBLIC_KEY,
    PrivateKey = CKO_PRIVATE_KEY,
    SecretKey = CKO_SECRET_KEY,
    HwFeature = CKO_HW_FEATURE,
    DomainParameters = CKO_DOMAIN_PARAMETERS,
    Mechanism = CKO_MECHANISM,
    VendorDefined = CKO_VENDOR_DEFINED,
};
}
namespace CertificateCategory {
enum Category : CK_ULONG { Unspecified = 0, TokenUser = 1, Authority = 2, OtherEntity = 3 };
}
namespace CertificateType {
enum Type : CK_ULONG {
    X509 = CKC_X_509,
    X509AttrCert = CKC_X_509_ATTR_CERT,
    Wtls = CKC_WTLS,
    VendorDefined = CKC_VENDOR_DEFINED,
};
}
namespace KeyType {
enum Type : CK_ULONG {
    RSA = CKK_RSA,
    DSA = CKK_DSA,
    DH = CKK_DH,
    EC = CKK_EC,
    GenericSecret = CKK_GENERIC_SECRET,
    AES = CKK_AES,
    VendorDefined = CKK_VENDOR_DEFINED,
};
}
namespace MechanismType {
// Any CKM_* number; a few named for readability.
enum Type : CK_ULONG {
    RsaPkcsKeyPairGen = CKM_RSA_PKCS_KEY_PAIR_GEN,
    RsaPkcs = CKM_RSA_PKCS,
    Sha256RsaPkcs = CKM_SHA256_RSA_PKCS,
    EcKeyPairGen = CKM_EC_KEY_PAIR_GEN,
    Ecdsa = CKM_ECDSA,
    VendorDefined = CKM_VENDOR_DEFINED,
};
}  // namespace MechanismType

// The CK_DATE layout: year 4 characters, month 2, day 2.
struct Date {
    char year[4] = {0, 0, 0, 0};
    char month[2] = {0, 0};
    char day[2] = {0, 0};
    bool operator==(const Date& other) const { return std::memcmp(this, &other, sizeof(Date)) == 0; }
};
static_assert(sizeof(Date) == sizeof(CK_DATE));

class AttributeBase {
public:
    explicit AttributeBase(CK_ATTRIBUTE_TYPE type) : m_type(type) { }
    virtual ~AttributeBase() = default;

    // The value for a template: pValue comes from malloc and the caller
    // releases it with free. An unset attribute throws InvalidOperation.
    virtual CK_ATTRIBUTE Encode() const = 0;
    // Takes the value a token returned for this attribute's type; an empty or
    // unavailable value changes nothing.
    virtual void Decode(const CK_ATTRIBUTE& attribute) = 0;
    virtual std::unique_ptr<AttributeBase> Clone() const = 0;

    CK_ATTRIBUTE_TYPE GetType() const { return m_type; }
    bool IsSet() const { return m_set; }

protected:
    // Type check and the "nothing returned" test shared by every Decode;
    // false when the value is to be left as it is.
    bool AcceptForDecode(const CK_ATTRIBUTE& attribute) const;
    void ThrowIfUnset() const;

    CK_ATTRIBUTE_TYPE m_type;
    bool m_set = false;
};

// How one value type meets the token: Encode gives the template value (the
// attribute is known to be set), Decode takes an available, non-empty value
// and answers false when it leaves the attribute as it was.
struct CodingBase {
    // Called before the set check of Encode; a type the token form cannot
    // carry refuses here.
    static void CheckEncodable() { }
};

struct BoolCoding : CodingBase {
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, bool value);
    static bool Decode(const CK_ATTRIBUTE& attribute, bool& value);
};

// A CK_ULONG value (8 bytes here, as the token reads and writes it).
struct ULongCoding : CodingBase {
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    static bool Decode(const CK_ATTRIBUTE& attribute, CK_ULONG& value);
};

struct DateCoding : CodingBase {
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, const Date& value);
    static bool Decode(const CK_ATTRIBUTE& attribute, Date& value);
};

// Wide text, UTF-8 on the token (no terminator).
struct WStringCoding : CodingBase {
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, const std::wstring& value);
    static bool Decode(const CK_ATTRIBUTE& attribute, std::wstring& value);
};

struct ByteArrayCoding : CodingBase {
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value);
    static bool Decode(const CK_ATTRIBUTE& attribute, std::vector<unsigned char>& value);
};

// Wrap/unwrap templates: nested attribute arrays are not supported; reading
// one that holds anything fails rather than dropping it silently.
struct AttributeVectorCoding {
    static void CheckEncodable();
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, const std::vector<const AttributeBase*>& value);
    static bool Decode(const CK_ATTRIBUTE& attribute, std::vector<const AttributeBase*>& value);
};

// Shared code of the CK_ULONG-sized enumerations and their arrays.
namespace AttributeCoding {
CK_ATTRIBUTE EncodeULongs(CK_ATTRIBUTE_TYPE type, const CK_ULONG* values, std::size_t count);
// false when the value is too short to hold one CK_ULONG.
bool DecodeULong(const CK_ATTRIBUTE& attribute, CK_ULONG& out);
std::vector<CK_ULONG> DecodeULongs(const CK_ATTRIBUTE& attribute);
}  // namespace AttributeCoding

template <class E>
struct EnumCoding : CodingBase {
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, E value)
    {
        const CK_ULONG number = static_cast<CK_ULONG>(value);
        return AttributeCoding::EncodeULongs(type, &number, 1);
    }
    static bool Decode(const CK_ATTRIBUTE& attribute, E& value)
    {
        CK_ULONG number = 0;
        if (!AttributeCoding::DecodeULong(attribute, number))
            return false;
        value = static_cast<E>(number);
        return true;
    }
};

template <class E>
struct EnumVectorCoding : CodingBase {
    static CK_ATTRIBUTE Encode(CK_ATTRIBUTE_TYPE type, const std::vector<E>& value)
    {
        const std::vector<CK_ULONG> numbers(value.begin(), value.end());
        return AttributeCoding::EncodeULongs(type, numbers.data(), numbers.size());
    }
    static bool Decode(const CK_ATTRIBUTE& attribute, std::vector<E>& value)
    {
        std::vector<E> values;
        for (CK_ULONG number : AttributeCoding::DecodeULongs(attribute))
            values.push_back(static_cast<E>(number));
        value = std::move(values);
        return true;
    }
};

// The one attribute shape: a value of type T carried in the token form that
// Coding gives it.
template <class T, class Coding>
class Attribute : public AttributeBase {
public:
    using ValueType = T;
    explicit Attribute(CK_ATTRIBUTE_TYPE type) : AttributeBase(type), m_value() { }
    Attribute(CK_ATTRIBUTE_TYPE type, const T& value) : AttributeBase(type), m_value(value) { m_set = true; }

    const T& Get() const { return m_value; }
    void Set(const T& value)
    {
        m_value = value;
        m_set = true;
    }

    CK_ATTRIBUTE Encode() const override
    {
        Coding::CheckEncodable();
        ThrowIfUnset();
        return Coding::Encode(m_type, m_value);
    }
    void Decode(const CK_ATTRIBUTE& attribute) override
    {
        if (AcceptForDecode(attribute) && Coding::Decode(attribute, m_value))
            m_set = true;
    }
    std::unique_ptr<AttributeBase> Clone() const override { return std::make_unique<Attribute>(*this); }

private:
    T m_value;
};

using BoolAttribute = Attribute<bool, BoolCoding>;
using ULongAttribute = Attribute<CK_ULONG, ULongCoding>;
using DateAttribute = Attribute<Date, DateCoding>;
using WStringAttribute = Attribute<std::wstring, WStringCoding>;
using ByteArrayAttribute = Attribute<std::vector<unsigned char>, ByteArrayCoding>;
using AttributeVectorAttribute = Attribute<std::vector<const AttributeBase*>, AttributeVectorCoding>;
template <class E>
using EnumAttribute = Attribute<E, EnumCoding<E>>;
template <class E>
using EnumVectorAttribute = Attribute<std::vector<E>, EnumVectorCoding<E>>;

}  // namespace JexCertMgrc
