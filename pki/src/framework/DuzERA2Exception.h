// The PKI library's exception: error number (100..229), message, the
// description that belongs to the number, and the Win32 system error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "jexstd/JexException.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {

class DuzERA2Exception : public jexstd::JexException {
public:
    DuzERA2Exception(int errorNumber, const std::wstring& message, std::uint32_t systemError = 0);
    DuzERA2Exception(const DuzERA2Exception& other);
    DuzERA2Exception& operator=(const DuzERA2Exception& other) = default;
    ~DuzERA2Exception() override;

    std::wstring GetDefaultMessage() const override;
    // type + " (ErrorNumber: n, ErrorMessage: 'm', ErrorDescription: 'd')",
    // the system part inserted before the ")" when there is a system error.
    std::wstring& GetFullDescription(std::wstring& out) const override;
    std::wstring GetFullDescription() const;
    // The same text under the name the dialogs and providers use.
    std::wstring GetFullMessage() const { return GetFullDescription(); }
    DuzERA2Exception* Clone() const override;
    [[noreturn]] void Raise() const override;
    virtual std::wstring GetDescriptionForCode(int errorNumber) const;

    // "System error(0x<hex>): '<system text>'"; empty without a system error.
    std::wstring GetSystemErrorText() const;

    int GetErrorNumber() const { return m_code; }
    const std::wstring& GetDescription() const { return m_description; }
    std::uint32_t GetSystemError() const { return m_systemError; }

    // Collects the message with stream syntax and throws at the end of the
    // statement: DuzERA2Exception::ThrowStream(102, 0, true) << "bad " << x;
    class ThrowStream : public LogStream {
    public:
        // Unlogged: the text only becomes the message.
        ThrowStream(int errorNumber, std::uint32_t systemError);
        // Logged: the stream of Log::Error, so the message is also written at
        // level Error while the exception leaves.
        ThrowStream(int errorNumber, std::uint32_t systemError, bool logged);
        ~ThrowStream() noexcept(false) override;

    private:
        int m_errorNumber;
        std::uint32_t m_systemError;
        bool m_armed = true;
        int m_uncaught;
    };

private:
    std::wstring m_description;
    std::uint32_t m_systemError;
};

// The description table: 101..106 and 224 have texts, every other number
// "Unspecified error".
std::wstring DescriptionForCode(int errorNumber);

[[noreturn]] void RaiseDuzERA2Exception(int errorNumber, const std::wstring& message, std::uint32_t systemError = 0);
// Writes the full description at level Error, then throws.
[[noreturn]] void RaiseDuzERA2ExceptionLogged(int errorNumber, const std::wstring& message,
                                              std::uint32_t systemError = 0);

}  // namespace DuzERA2Lib
