// Exceptions of the card object model and the two mappings of numeric results
// (PKCS#11 results and store-core results) onto them.
#pragma once

#include <string>

#include "certmgrc/Pkcs11.h"
#include "jexstd/JexException.h"

namespace JexCertMgrc {
namespace Exceptions {

// The object is not in a state that allows the operation.
class InvalidOperation : public jexstd::JexException {
public:
    explicit InvalidOperation(const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    InvalidOperation* Clone() const override;
    [[noreturn]] void Raise() const override;
};

// A PKCS#11 result (or a vendor value) that the token gave.
class CardError : public jexstd::JexException {
public:
    explicit CardError(CK_RV returnValue, const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    CardError* Clone() const override;
    [[noreturn]] void Raise() const override;

    CK_RV GetReturnValue() const { return m_returnValue; }
    // The text of a return value as CardError itself names it.
    static std::wstring ReturnValueText(CK_RV returnValue);

private:
    CK_RV m_returnValue;
};

class InvalidArgument : public CardError {
public:
    InvalidArgument(CK_RV returnValue, const std::wstring& parameter, const std::wstring& message = std::wstring(),
                    int code = 0);
    std::wstring GetDefaultMessage() const override;
    InvalidArgument* Clone() const override;
    [[noreturn]] void Raise() const override;

    const std::wstring& GetParameter() const { return m_parameter; }

private:
    std::wstring m_parameter;
};

class InvalidCardOperation : public CardError {
public:
    explicit InvalidCardOperation(CK_RV returnValue, const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    InvalidCardOperation* Clone() const override;
    [[noreturn]] void Raise() const override;
};

class CardNotRecognized : public CardError {
public:
    CardNotRecognized();
    CardNotRecognized(CK_RV returnValue, const std::wstring& message, int code = 0);
    std::wstring GetDefaultMessage() const override;
    CardNotRecognized* Clone() const override;
    [[noreturn]] void Raise() const override;
};

class CardOutOfMemory : public CardError {
public:
    explicit CardOutOfMemory(const std::wstring& message = std::wstring());
    CardOutOfMemory(CK_RV returnValue, const std::wstring& message, int code = 0);
    std::wstring GetDefaultMessage() const override;
    CardOutOfMemory* Clone() const override;
    [[noreturn]] void Raise() const override;
};

// pinKind: 0 user PIN (or unknown), 1 and 2 the two other authentication codes.
class NotAuthorized : public CardError {
public:
    NotAuthorized(CK_RV returnValue, int pinKind, const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    NotAuthorized* Clone() const override;
    [[noreturn]] void Raise() const override;

    int GetPinKind() const { return m_pinKind; }

private:
    int m_pinKind;
};

class InternalError : public jexstd::JexException {
public:
    explicit InternalError(const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    InternalError* Clone() const override;
    [[noreturn]] void Raise() const override;
};

class NotImplemented : public jexstd::JexException {
public:
    explicit NotImplemented(const std::wstring& operation, const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    NotImplemented* Clone() const override;
    [[noreturn]] void Raise() const override;

    const std::wstring& GetOperation() const { return m_operation; }

private:
    std::wstring m_operation;
};

// code: the error of the failed symbol lookup.
class FuncLoadFailed : public jexstd::JexException {
public:
    FuncLoadFailed(int code, const std::string& functionName, const std::wstring& message = std::wstring());
    std::wstring GetDefaultMessage() const override;
    FuncLoadFailed* Clone() const override;
    [[noreturn]] void Raise() const override;

    const std::string& GetFunctionName() const { return m_functionName; }

private:
    std::string m_functionName;
};

class UserCancelled : public jexstd::JexException {
public:
    explicit UserCancelled(const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    UserCancelled* Clone() const override;
    [[noreturn]] void Raise() const override;
};

class ContainerNotFound : public jexstd::JexException {
public:
    explicit ContainerNotFound(const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    ContainerNotFound* Clone() const override;
    [[noreturn]] void Raise() const override;
};

class LibraryError : public jexstd::JexException {
public:
    LibraryError(const std::wstring& library, const std::wstring& function, const std::wstring& information,
                 const std::wstring& message = std::wstring(), int code = 0);
    std::wstring GetDefaultMessage() const override;
    LibraryError* Clone() const override;
    [[noreturn]] void Raise() const override;

    const std::wstring& GetLibrary() const { return m_library; }
    const std::wstring& GetFunction() const { return m_function; }
    const std::wstring& GetInformation() const { return m_information; }

private:
    std::wstring m_library;
    std::wstring m_function;
    std::wstring m_information;
};

// Throws the exception a PKCS#11 result stands for; every other result
// (CKR_OK included) comes back unchanged for the caller to judge. flag false
// marks a NotAuthorized as concerning the second authentication code.
CK_RV ThrowForReturnValue(CK_RV rv, bool flag);

// Store-core results of a reader-card-pair operation: 0 comes back, anything
// else throws. function names the operation, authType the code it used.
int ThrowForCoreResult(int result, const std::wstring& function, int authType);

// Vendor values the core mapping reports (0x80001000 / 0x80001001 sign-extended).
inline constexpr CK_RV kCoreErrorReturnValue =
    static_cast<CK_RV>(static_cast<long long>(static_cast<int>(0x80001000u)));
inline constexpr CK_RV kCoreNotAuthorizedReturnValue =
    static_cast<CK_RV>(static_cast<long long>(static_cast<int>(0x80001001u)));

}  // namespace Exceptions
}  // namespace JexCertMgrc
