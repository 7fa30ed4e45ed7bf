#pragma once
// Base exception of all the maker's code, the bounds/memory exception of its
// containers, and the narrow-to-wide conversion the exceptions use for their
// type names.

#include <cstddef>
#include <string>

namespace jexstd {

// Root of every exception of the maker's libraries. Thrown by value, caught by
// reference to this base; Clone/Raise keep the dynamic type of a held copy.
class JexException {
public:
    // A null message gives an empty message.
    JexException(int code, const wchar_t* message);
    JexException(const JexException& other);
    JexException& operator=(const JexException& other);
    virtual ~JexException();

    // The description of the exception's number, as each derived class defines it.
    virtual std::wstring GetDefaultMessage() const = 0;
    // "<type> (ErrorNumber: <code>, ErrorMessage: <message>, ErrorDescription:
    // <default message>)", with placeholders for empty fields. Fills and returns out.
    virtual std::wstring& GetFullDescription(std::wstring& out) const;
    // A heap copy with the dynamic type; the caller owns it.
    virtual JexException* Clone() const = 0;
    // Throws a copy of the object with its dynamic type.
    [[noreturn]] virtual void Raise() const = 0;

    int GetCode() const { return m_code; }
    const std::wstring& GetMessage() const { return m_message; }
    // Dynamic type name in the form "class Namespace::Name".
    std::string GetTypeName() const;

protected:
    int m_code;
    std::wstring m_message;
};

// Thrown by the maker's bounds-checking containers: 100 out of bounds,
// 101 out of memory.
class StdLibException : public JexException {
public:
    enum { OutOfBounds = 100, OutOfMemory = 101 };

    explicit StdLibException(int code, const wchar_t* message = nullptr);
    StdLibException(const StdLibException& other);
    StdLibException& operator=(const StdLibException& other) = default;
    ~StdLibException() override;

    std::wstring GetDefaultMessage() const override;
    StdLibException* Clone() const override;
    [[noreturn]] void Raise() const override;
};

}  // namespace jexstd

// Converts a narrow text in the named character set to wide text. length 0
// means up to the terminating NUL; the result ends at the first NUL. "char"
// names the locale's character set. Any failure gives an empty text.
std::wstring ConvertCharsetToWide(const char* text, std::size_t length, const char* charset);
std::wstring ConvertCharsetToWideString(const std::string& text, const char* charset);
