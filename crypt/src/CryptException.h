// Exceptions of the crypto library: CryptException with the library's table
// of codes and texts, the two time-stamp exceptions, and the wrapper that
// holds another library's exception as a jexstd::JexException.
#pragma once

#include <string>
#include <stdexcept>
#include <type_traits>

#include "jexstd/JexException.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib {

class CryptException : public jexstd::JexException {
public:
    CryptException(int code, const wchar_t* detail);
    CryptException(const CryptException& other);
    CryptException& operator=(const CryptException& other);
    ~CryptException() override;

    std::wstring GetDefaultMessage() const override;
    CryptException* Clone() const override;
    [[noreturn]] void Raise() const override;
    // The table's text of a code; "Unspecified error" for codes it does not hold.
    virtual std::wstring GetCodeDescription(int code) const;

    static std::wstring CodeText(int code);

protected:
    std::wstring m_description;
};

// Shares CryptException's table; carries one extra value from the thrower.
class TimeStampException : public CryptException {
public:
    TimeStampException(int value, int code, const wchar_t* message);
    TimeStampException(const TimeStampException& other);
    TimeStampException& operator=(const TimeStampException& other);
    ~TimeStampException() override;

    TimeStampException* Clone() const override;
    [[noreturn]] void Raise() const override;

    int GetValue() const { return m_value; }

private:
    int m_value;
};

// An OcspException with one extra value; its Clone and Raise are those of
// OcspException, so copies lose the extra value.
class TimeStampOcspException : public JexOcsp2Lib::OcspException {
public:
    TimeStampOcspException(int value, int code, const wchar_t* message);
    TimeStampOcspException(const TimeStampOcspException& other);
    TimeStampOcspException& operator=(const TimeStampOcspException& other);
    ~TimeStampOcspException() override;

    int GetValue() const { return m_value; }

private:
    int m_value;
};

// Holds a copy of a caught foreign exception as a JexException of the crypto
// library's family; Raise throws the held exception as its own type.
template <typename T>
class JexExceptionWrapper : public jexstd::JexException {
public:
    JexExceptionWrapper(const T& caught, int code, const wchar_t* message, const wchar_t* description)
        : jexstd::JexException(code, message), m_wrapped(caught), m_description(description ? description : L"")
    {
    }
    JexExceptionWrapper(const JexExceptionWrapper&) = default;
    JexExceptionWrapper& operator=(const JexExceptionWrapper&) = default;
    ~JexExceptionWrapper() override = default;

    std::wstring GetDefaultMessage() const override { return m_description; }
    JexExceptionWrapper* Clone() const override { return new JexExceptionWrapper(*this); }
    [[noreturn]] void Raise() const override { throw T(m_wrapped); }

    const T& GetWrapped() const { return m_wrapped; }

private:
    T m_wrapped;
    std::wstring m_description;
};

// A std::exception cannot be copied without slicing its text away: the
// wrapper keeps the what() text and raises a std::runtime_error with it,
// which is caught as std::exception and never as jexstd::JexException.
template <>
class JexExceptionWrapper<std::exception> : public jexstd::JexException {
public:
    JexExceptionWrapper(const std::exception& caught, int code, const wchar_t* message, const wchar_t* description)
        : jexstd::JexException(code, message), m_what(caught.what()), m_description(description ? description : L"")
    {
    }
    JexExceptionWrapper(const JexExceptionWrapper&) = default;
    JexExceptionWrapper& operator=(const JexExceptionWrapper&) = default;
    ~JexExceptionWrapper() override = default;

    std::wstring GetDefaultMessage() const override { return m_description; }
    JexExceptionWrapper* Clone() const override { return new JexExceptionWrapper(*this); }
    [[noreturn]] void Raise() const override { throw std::runtime_error(m_what); }

    const std::string& GetWhat() const { return m_what; }

private:
    std::string m_what;
    std::wstring m_description;
};

// Wrappers as the verification code makes them: a caught time-stamp or OCSP
// exception keeps its code, message and description; a std::exception gets
// code 101 and empty texts.
template <typename T>
JexExceptionWrapper<T> WrapException(const T& caught)
{
    if constexpr (std::is_same_v<T, std::exception>) {
        return JexExceptionWrapper<T>(caught, 101, L"", L"");
    } else {
        const std::wstring description = caught.GetDefaultMessage();
        return JexExceptionWrapper<T>(caught, caught.GetCode(), caught.GetMessage().c_str(), description.c_str());
    }
}

// The one throw function of the library's own code.
[[noreturn]] void ThrowCryptException(int code, const std::wstring& detail);
[[noreturn]] void ThrowTimeStampException(int code, const std::wstring& detail);
[[noreturn]] void ThrowTimeStampOcspException(int code, const std::wstring& detail);
[[noreturn]] void ThrowTspException(int code, const std::wstring& detail);
[[noreturn]] void ThrowOcspException(int code, const std::wstring& detail);

}  // namespace JexCrypt2Lib
