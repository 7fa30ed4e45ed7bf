#include "certmgrc/Attributes.h"

#include <cstdlib>
#include <new>

#include "certmgrc/Exceptions.h"
#include "platform/win_codepage.h"

namespace JexCertMgrc {

namespace {

CK_ATTRIBUTE MakeEncoded(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t length)
{
    // malloc(0) may give null; a one-byte block keeps "pValue from malloc" true.
    void* buffer = std::malloc(length == 0 ? 1 : length);
    if (buffer == nullptr)
        throw std::bad_alloc();
    if (length != 0)
        std::memcpy(buffer, data, length);
    CK_ATTRIBUTE out;
    out.type = type;
    out.pValue = buffer;
    out.ulValueLen = static_cast<CK_ULONG>(length);
    return out;
}

const unsigned char* Bytes(const CK_ATTRIBUTE& attribute)
{
    return static_cast<const unsigned char*>(attribute.pValue);
}

}  // namespace

bool AttributeBase::AcceptForDecode(const CK_ATTRIBUTE& attribute) const
{
    if (attribute.type != m_type)
        throw Exceptions::InvalidArgument(CKR_ATTRIBUTE_TYPE_INVALID, L"pAttr");
    return attribute.ulValueLen != 0 && attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
           attribute.pValue != nullptr;
}

void AttributeBase::ThrowIfUnset() const
{
    if (!m_set)
        throw Exceptions::InvalidOperation(L"Attempted to get value of unset attribute");
}

CK_ATTRIBUTE BoolAttribute::Encode() const
{
    ThrowIfUnset();
    const CK_BBOOL value = m_value ? CK_TRUE : CK_FALSE;
    return MakeEncoded(m_type, &value, sizeof(value));
}

void BoolAttribute::Decode(const CK_ATTRIBUTE& attribute)
{
    if (!AcceptForDecode(attribute))
        return;
    m_value = Bytes(attribute)[0] != 0;
    m_set = true;
}

CK_ATTRIBUTE ULongAttribute::Encode() const
{
    ThrowIfUnset();
    return AttributeCoding::EncodeULongs(m_type, &m_value, 1);
}

void ULongAttribute::Decode(const CK_ATTRIBUTE& attribute)
{
    if (!AcceptForDecode(attribute))
        return;
    if (AttributeCoding::DecodeULong(attribute, m_value))
        m_set = true;
}

CK_ATTRIBUTE DateAttribute::Encode() const
{
    ThrowIfUnset();
    return MakeEncoded(m_type, &m_value, sizeof(Date));
}

void DateAttribute::Decode(const CK_ATTRIBUTE& attribute)
{
    if (!AcceptForDecode(attribute))
        return;
    // A value shorter than a CK_DATE is not read past its end.
    if (attribute.ulValueLen < sizeof(Date))
        return;
    std::memcpy(&m_value, attribute.pValue, sizeof(Date));
    m_set = true;
}

CK_ATTRIBUTE WStringAttribute::Encode() const
{
    ThrowIfUnset();
    const std::wstring::size_type end = m_value.find(L'\0');
    const std::string utf8 = win::WideToUtf8(std::wstring_view(m_value).substr(0, end));
    return MakeEncoded(m_type, utf8.data(), utf8.size());
}

void WStringAttribute::Decode(const CK_ATTRIBUTE& attribute)
{
    if (!AcceptForDecode(attribute))
        return;
    // Bytes that are not UTF-8 give an empty text, which still counts as read.
    m_value = ConvertCharsetToWide(static_cast<const char*>(attribute.pValue), attribute.ulValueLen, "UTF-8");
    m_set = true;
}

CK_ATTRIBUTE ByteArrayAttribute::Encode() const
{
    ThrowIfUnset();
    // The maker's array refuses access to the first element of an empty array.
    if (m_value.empty())
        throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
    return MakeEncoded(m_type, m_value.data(), m_value.size());
}

void ByteArrayAttribute::Decode(const CK_ATTRIBUTE& attribute)
{
    if (!AcceptForDecode(attribute))
        return;
    m_value.assign(Bytes(attribute), Bytes(attribute) + attribute.ulValueLen);
    m_set = true;
}

CK_ATTRIBUTE AttributeVectorAttribute::Encode() const
{
    throw Exceptions::NotImplemented(L"AttributeVectorAttribute::Encode");
}

void AttributeVectorAttribute::Decode(const CK_ATTRIBUTE& attribute)
{
    if (!AcceptForDecode(attribute))
        return;
    throw Exceptions::NotImplemented(L"AttributeVectorAttribute::Decode");
}

namespace AttributeCoding {

CK_ATTRIBUTE EncodeULongs(CK_ATTRIBUTE_TYPE type, const CK_ULONG* values, std::size_t count)
{
    return MakeEncoded(type, values, count * sizeof(CK_ULONG));
}

bool DecodeULong(const CK_ATTRIBUTE& attribute, CK_ULONG& out)
{
    // A shorter value is not read past its end.
    if (attribute.ulValueLen < sizeof(CK_ULONG))
        return false;
    std::memcpy(&out, attribute.pValue, sizeof(CK_ULONG));
    return true;
}

std::vector<CK_ULONG> DecodeULongs(const CK_ATTRIBUTE& attribute)
{
    std::vector<CK_ULONG> values(attribute.ulValueLen / sizeof(CK_ULONG));
    if (!values.empty())
        std::memcpy(values.data(), attribute.pValue, values.size() * sizeof(CK_ULONG));
    return values;
}

}  // namespace AttributeCoding

}  // namespace JexCertMgrc
