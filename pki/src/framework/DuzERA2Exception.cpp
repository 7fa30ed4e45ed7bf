/*
 * Implements the library exception on JexException: the constructor stores number, message and
 * system error and fills the description through GetDescriptionForCode. During the constructor
 * that virtual call resolves to this class's version. GetFullDescription composes the text from
 * these parts. ThrowStream gathers a message with stream syntax and throws from its destructor.
 * The Raise helpers throw directly, the logged one after writing the full description at level
 * Error.
 */
#include "pki/src/framework/DuzERA2Exception.h"

#include <cwchar>

#include "pki/src/framework/Utils.h"

namespace DuzERA2Lib {

std::wstring DescriptionForCode(int errorNumber)
{
    switch (errorNumber) {
    case 101:
        return L"An internal error.";
    case 102:
        return L"Invalid parameter value.";
    case 103:
        return L"Out of bounds.";
    case 104:
        return L"Out of memory.";
    case 105:
        return L"Base64 encoding error.";
    case 106:
        return L"Base64 decoding error.";
    case 224:
        return L"User cancel operation from GUI!";
    default:
        return L"Unspecified error";
    }
}

DuzERA2Exception::DuzERA2Exception(int errorNumber, const std::wstring& message, std::uint32_t systemError)
    : jexstd::JexException(errorNumber, message.c_str()), m_systemError(systemError)
{
    m_description = DuzERA2Exception::GetDescriptionForCode(errorNumber);
}

DuzERA2Exception::DuzERA2Exception(const DuzERA2Exception& other) = default;
DuzERA2Exception::~DuzERA2Exception() = default;

std::wstring DuzERA2Exception::GetDefaultMessage() const
{
    return m_description;
}

std::wstring DuzERA2Exception::GetDescriptionForCode(int errorNumber) const
{
    return DescriptionForCode(errorNumber);
}

// The system code is printed in lowercase hex; code 5 becomes "System error(0x5): '<system
// text>'".
std::wstring DuzERA2Exception::GetSystemErrorText() const
{
    if (m_systemError == 0)
        return std::wstring();
    wchar_t code[16];
    std::swprintf(code, 16, L"%x", static_cast<unsigned>(m_systemError));
    return L"System error(0x" + std::wstring(code) + L"): '" + GetLastErrorAsWString(m_systemError) + L"'";
}

// When there is a system part, pop_back drops the closing ")" so the result ends "...,
// ErrorDescription: 'd', System error(0x5): '...')".
std::wstring& DuzERA2Exception::GetFullDescription(std::wstring& out) const
{
    out = ConvertToWString(GetTypeName(), "UTF-8");
    out += L" (ErrorNumber: " + std::to_wstring(m_code) + L", ErrorMessage: '" + m_message + L"', ErrorDescription: '" +
           m_description + L"')";
    const std::wstring system = GetSystemErrorText();
    if (!system.empty()) {
        out.pop_back();
        out += L", " + system + L")";
    }
    return out;
}

std::wstring DuzERA2Exception::GetFullDescription() const
{
    std::wstring out;
    GetFullDescription(out);
    return out;
}

// The copy is on the heap and the caller owns it.
DuzERA2Exception* DuzERA2Exception::Clone() const
{
    return new DuzERA2Exception(*this);
}

void DuzERA2Exception::Raise() const
{
    throw DuzERA2Exception(*this);
}

// The Unbound base gets a text buffer but no logger, so streamed text is collected but never
// written. The current uncaught-exception count is saved for the destructor.
DuzERA2Exception::ThrowStream::ThrowStream(int errorNumber, std::uint32_t systemError)
    : LogStream(2, Unbound{}), m_errorNumber(errorNumber), m_systemError(systemError),
      m_uncaught(std::uncaught_exceptions())
{
}

DuzERA2Exception::ThrowStream::ThrowStream(int errorNumber, std::uint32_t systemError, bool logged)
    : LogStream(2, Unbound{}), m_errorNumber(errorNumber), m_systemError(systemError),
      m_uncaught(std::uncaught_exceptions())
{
    // Bind attaches the logger only when the threshold allows level Error.
    if (logged)
        Bind();  // exactly as Log::Error() would be
}

// Throws only if no new exception started since construction, because throwing during unwinding
// would terminate the program. m_armed is cleared first so the throw happens at most once. The
// base LogStream destructor still runs and writes any bound text.
DuzERA2Exception::ThrowStream::~ThrowStream() noexcept(false)
{
    // Never throw while another exception is already leaving the statement.
    if (m_armed && std::uncaught_exceptions() == m_uncaught) {
        m_armed = false;
        std::wstring text = m_text->str();
        // The logged stream may start with the logger's level prefix; the
        // message is the streamed text only.
        if (m_logger && m_logger->WritesLevelPrefix() && text.rfind(L"ERR: ", 0) == 0)
            text.erase(0, 5);
        throw DuzERA2Exception(m_errorNumber, text, m_systemError);
    }
}

void RaiseDuzERA2Exception(int errorNumber, const std::wstring& message, std::uint32_t systemError)
{
    throw DuzERA2Exception(errorNumber, message, systemError);
}

void RaiseDuzERA2ExceptionLogged(int errorNumber, const std::wstring& message, std::uint32_t systemError)
{
    DuzERA2Exception e(errorNumber, message, systemError);
    Log::Error() << e.GetFullDescription();
    throw e;
}

}  // namespace DuzERA2Lib
