/*
 * Keeps a private OpenSSL duplicate of one attribute together with a borrowed pointer to the
 * signer's attribute it came from. Attach and AttachAndHold duplicate the source and remember it,
 * while copies, Free and decoding drop that pointer. So only UpdateSourceValue writes back into
 * the signer, and every reader works on the duplicate. Failures throw CryptException, and
 * RethrowCrypt lets DecodeWith turn a derived class's exception into a plain one.
 */
#include "crypt/src/cades/X509Attribute.h"

#include <climits>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

namespace {

// Null in gives null out without an error, so copying an empty object gives an empty copy; only a
// failed duplicate of a real attribute raises 104.
X509AttributePtr Duplicate(const X509_ATTRIBUTE* attr)
{
    if (!attr)
        return nullptr;
    X509AttributePtr dup(X509_ATTRIBUTE_dup(const_cast<X509_ATTRIBUTE*>(attr)));
    if (!dup)
        ThrowCryptException(104, L"");
    return dup;
}

}  // namespace

X509Attribute::~X509Attribute() = default;

X509Attribute::X509Attribute(const X509Attribute& other) : m_attr(Duplicate(other.m_attr.get()))
{
}

X509Attribute& X509Attribute::operator=(const X509Attribute& other)
{
    if (this != &other) {
        // The duplicate is made before Free so that a 104 leaves this object unchanged.
        X509AttributePtr dup = Duplicate(other.m_attr.get());
        Free();
        m_attr = std::move(dup);
    }
    return *this;
}

void X509Attribute::Clear()
{
    Free();
}

void X509Attribute::Free()
{
    m_attr.reset();
    m_source = nullptr;
}

X509AttributePtr X509Attribute::Attach(X509_ATTRIBUTE* source)
{
    if (!source)
        return nullptr;
    m_source = source;
    // The caller decides where the duplicate goes; m_attr is not touched here.
    return Duplicate(source);
}

void X509Attribute::AttachAndHold(X509_ATTRIBUTE* source)
{
    X509AttributePtr dup = Attach(source);
    m_attr = std::move(dup);
}

std::string X509Attribute::GetOid() const
{
    if (!m_attr)
        return {};
    return win::ObjectIdText(X509_ATTRIBUTE_get0_object(m_attr.get()));
}

std::vector<unsigned char> X509Attribute::GetOidDer() const
{
    if (!m_attr)
        return {};
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer, and owner frees it on every path, also when 109 is
    // raised.
    const int len = i2d_ASN1_OBJECT(X509_ATTRIBUTE_get0_object(m_attr.get()), &der);
    own::OpensslBytes owner(der);
    if (len <= 0)
        ThrowCryptException(109, L"");
    return std::vector<unsigned char>(der, der + len);
}

std::vector<unsigned char> X509Attribute::GetValue() const
{
    if (!m_attr)
        return {};
    // Exactly one value is required; an attribute with two values is 109 and is not read as its
    // first.
    if (X509_ATTRIBUTE_count(m_attr.get()) != 1)
        ThrowCryptException(109, L"");
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(m_attr.get(), 0);
    if (!value || value->type != V_ASN1_SEQUENCE)
        ThrowCryptException(109, L"");
    // A SEQUENCE value keeps its whole DER, tag and length included, so an empty SEQUENCE comes
    // back as the two bytes 30 00.
    const ASN1_STRING* seq = value->value.sequence;
    if (!seq || !ASN1_STRING_get0_data(seq) || ASN1_STRING_length(seq) <= 0)
        ThrowCryptException(101, L"");
    const unsigned char* data = ASN1_STRING_get0_data(seq);
    return std::vector<unsigned char>(data, data + ASN1_STRING_length(seq));
}

void X509Attribute::UpdateSourceValue(const std::vector<unsigned char>& value)
{
    if (!m_source)
        ThrowCryptException(102, L"pAttr=NULL");
    if (X509_ATTRIBUTE_count(m_source) < 1)
        ThrowCryptException(109, L"");
    // Mutable in OpenSSL 3.0: the signer's own value is changed in place.
    ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(m_source, 0);
    if (!first || first->type != V_ASN1_SEQUENCE || !first->value.sequence)
        ThrowCryptException(109, L"");
    // Empty bytes would leave the signer's attribute without a value encoding.
    if (value.empty() || value.size() > INT_MAX ||
        !ASN1_STRING_set(first->value.sequence, value.data(), static_cast<int>(value.size())))
        ThrowCryptException(108, L"");
}

X509AttributePtr X509Attribute::DecodeAttribute(const std::vector<unsigned char>& der, const wchar_t* className)
{
    if (der.empty())
        ThrowCryptException(102, std::wstring(className) + L" - attr is empty");
    // d2i takes a long length; p is a copy because d2i moves it past the bytes it read.
    if (der.size() > LONG_MAX)
        ThrowCryptException(109, L"");
    const unsigned char* p = der.data();
    X509AttributePtr attr(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.size())));
    if (!attr)
        ThrowCryptException(109, L"");
    return attr;
}

void X509Attribute::RethrowCrypt()
{
    // Must run inside a catch handler; exceptions other than CryptException leave unchanged.
    try {
        throw;
    } catch (const CryptException& e) {
        // A derived class's CryptException leaves as a plain one.
        throw CryptException(e.GetCode(), e.GetMessage().c_str());
    }
}

}  // namespace JexCrypt2Lib
