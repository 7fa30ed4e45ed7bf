/*
 * Implements the shared parts of the root exception: storing the code and message, a readable
 * dynamic type name and the one-line full description, plus the bounds/memory exception's texts,
 * cloning and rethrowing. GetFullDescription combines GetTypeName, the derived class's
 * GetDefaultMessage and the stored message, and the type name is widened through
 * ConvertCharsetToWide, which hands off to the platform charset conversion.
 */
#include "jexstd/JexException.h"

#include "platform/win_codepage.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

namespace jexstd {

// A null message is stored as empty text.
JexException::JexException(int code, const wchar_t* message) : m_code(code), m_message(message ? message : L"")
{
}

JexException::JexException(const JexException& other) = default;

JexException& JexException::operator=(const JexException& other)
{
    m_code = other.m_code;
    m_message = other.m_message;
    return *this;
}

JexException::~JexException() = default;

std::string JexException::GetTypeName() const
{
    // typeid on *this yields the dynamic type, so a call through a base reference names the
    // derived class; __cxa_demangle returns malloc'd memory, hence free as the deleter.
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    // Callers print the name the way the Windows run-time type information
    // spells it, so the word "class" leads.
    std::string name = "class ";
    // If demangling fails, the mangled name is used as it is.
    name += (status == 0 && demangled) ? demangled.get() : mangled;
    return name;
}

std::wstring& JexException::GetFullDescription(std::wstring& out) const
{
    // Empty fields get placeholders, so code 100 with no message ends in "ErrorMessage: <no
    // message>, ErrorDescription: Out of bounds.)".
    std::wstring description = GetDefaultMessage();
    if (description.empty())
        description = L"<no description>";
    const std::wstring message = m_message.empty() ? std::wstring(L"<no message>") : m_message;
    const std::wstring typeName = ConvertCharsetToWideString(GetTypeName(), "char");

    // out is overwritten, not appended to.
    out = typeName;
    out += L" (ErrorNumber: ";
    out += std::to_wstring(m_code);
    out += L", ErrorMessage: ";
    out += message;
    out += L", ErrorDescription: ";
    out += description;
    out += L")";
    return out;
}

StdLibException::StdLibException(int code, const wchar_t* message) : JexException(code, message)
{
}

StdLibException::StdLibException(const StdLibException& other) = default;

StdLibException::~StdLibException() = default;

std::wstring StdLibException::GetDefaultMessage() const
{
    // Every code other than 100 and 101, zero and negative codes included, reads "Unknown error.".
    switch (m_code) {
    case OutOfBounds:
        return L"Out of bounds.";
    case OutOfMemory:
        return L"Out of memory.";
    default:
        return L"Unknown error.";
    }
}

StdLibException* StdLibException::Clone() const
{
    return new StdLibException(*this);
}

void StdLibException::Raise() const
{
    // Throws a fresh copy by value, so the thrown object's type is StdLibException and handlers
    // for that type catch it.
    throw StdLibException(*this);
}

}  // namespace jexstd

std::wstring ConvertCharsetToWide(const char* text, std::size_t length, const char* charset)
{
    if (!text || !charset)
        return std::wstring();
    // An explicit length is used as given; 0 falls back to strlen.
    if (length == 0)
        length = std::strlen(text);
    return win::CharsetToWide(text, length, charset);
}

std::wstring ConvertCharsetToWideString(const std::string& text, const char* charset)
{
    return ConvertCharsetToWide(text.data(), text.size(), charset);
}
