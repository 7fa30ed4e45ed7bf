#include "certmgrc/Attributes.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>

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

CK_ATTRIBUTE BoolCoding::Encode(CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL token = value ? CK_TRUE : CK_FALSE;
    return MakeEncoded(type, &token, sizeof(token));
}

bool BoolCoding::Decode(const CK_ATTRIBUTE& attribute, bool& value)
{
    value = Bytes(attribute)[0] != 0;
    return true;
}

CK_ATTRIBUTE ULongCoding::Encode(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return AttributeCoding::EncodeULongs(type, &value, 1);
}

bool ULongCoding::Decode(const CK_ATTRIBUTE& attribute, CK_ULONG& value)
{
    return AttributeCoding::DecodeULong(attribute, value);
}

CK_ATTRIBUTE DateCoding::Encode(CK_ATTRIBUTE_TYPE type, const Date& value)
{
    return MakeEncoded(type, &value, sizeof(Date));
}

bool DateCoding::Decode(const CK_ATTRIBUTE& attribute, Date& value)
{
    // A value shorter than a CK_DATE is not read past its end.
    if (attribute.ulValueLen < sizeof(Date))
        return false;
    std::memcpy(&value, attribute.pValue, sizeof(Date));
    return true;
}

CK_ATTRIBUTE WStringCoding::Encode(CK_ATTRIBUTE_TYPE type, const std::wstring& value)
{
    const std::wstring::size_type end = value.find(L'\0');
    const std::string utf8 = win::WideToUtf8(std::wstring_view(value).substr(0, end));
    return MakeEncoded(type, utf8.data(), utf8.size());
}

bool WStringCoding::Decode(const CK_ATTRIBUTE& attribute, std::wstring& value)
{
    // Text ends at the first zero. Plain ASCII (nearly every label) reads the
    // same in any UTF-8 decoder: the platform's own spares opening a
    // converter for each attribute.
    const std::string_view text(static_cast<const char*>(attribute.pValue), attribute.ulValueLen);
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        value = win::Utf8ToWide(text.substr(0, text.find('\0')));
        return true;
    }
    // Bytes that are not UTF-8 give an empty text, which still counts as read.
    value = ConvertCharsetToWide(text.data(), text.size(), "UTF-8");
    return true;
}

CK_ATTRIBUTE ByteArrayCoding::Encode(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value)
{
    // The maker's array refuses access to the first element of an empty array.
    if (value.empty())
        throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
    return MakeEncoded(type, value.data(), value.size());
}

bool ByteArrayCoding::Decode(const CK_ATTRIBUTE& attribute, std::vector<unsigned char>& value)
{
    value.assign(Bytes(attribute), Bytes(attribute) + attribute.ulValueLen);
    return true;
}

void AttributeVectorCoding::CheckEncodable()
{
    throw Exceptions::NotImplemented(L"AttributeVectorAttribute::Encode");
}

CK_ATTRIBUTE AttributeVectorCoding::Encode(CK_ATTRIBUTE_TYPE, const std::vector<const AttributeBase*>&)
{
    CheckEncodable();
    return CK_ATTRIBUTE{};
}

bool AttributeVectorCoding::Decode(const CK_ATTRIBUTE&, std::vector<const AttributeBase*>&)
{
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
