/*
 * Defines the card exceptions and turns numeric results into them. Each class keeps its message
 * and code in JexException and supplies a fixed default text; CardError and its subclasses also
 * hold the PKCS#11 result they stand for. ThrowForReturnValue sorts token results into these
 * classes and hands back any result it does not list. ThrowForCoreResult lets only 0 through and
 * gives each known store-core number a PKCS#11 result, so callers catch the same classes for both
 * sources. One macro defines Clone and Raise per class, so a copy or a rethrow keeps the most
 * derived type.
 */
#include "certmgrc/Exceptions.h"

#include <new>

namespace JexCertMgrc {
namespace Exceptions {

// Raise throws *this as the named class, so each class must expand this macro itself: a subclass
// without it would be thrown, through a base reference, as its base. Clone likewise returns a new
// heap copy of the exact class, which the caller must delete.
#define JEX_CERTMGRC_CLONE_RAISE(Class)                                                                                \
    Class* Class::Clone() const                                                                                        \
    {                                                                                                                  \
        return new Class(*this);                                                                                       \
    }                                                                                                                  \
    void Class::Raise() const                                                                                          \
    {                                                                                                                  \
        throw *this;                                                                                                   \
    }

InvalidOperation::InvalidOperation(const std::wstring& message, int code) : JexException(code, message.c_str())
{
}
std::wstring InvalidOperation::GetDefaultMessage() const
{
    return L"Operation invalid for current state of object";
}
JEX_CERTMGRC_CLONE_RAISE(InvalidOperation)

CardError::CardError(CK_RV returnValue, const std::wstring& message, int code)
    : JexException(code, message.c_str()), m_returnValue(returnValue)
{
}

// Upper 32 bits set means a sign-extended vendor value such as kCoreErrorReturnValue. 0x80001000
// becomes 0xFFFFFFFF80001000, and shifting by 32 leaves 0xFFFFFFFF, not zero, so it reads as
// unknown before the switch is tried.
std::wstring CardError::ReturnValueText(CK_RV returnValue)
{
    // Vendor values with upper bits set (the core's 0x80001000 sign-extended)
    // are not PKCS#11 results.
    if ((static_cast<unsigned long long>(returnValue) >> 32) != 0)
        return L"Unknown error code";
    switch (returnValue) {
    case CKR_GENERAL_ERROR:
        return L"General error";
    case CKR_FUNCTION_FAILED:
        return L"Function failed for unknown reasons";
    case CKR_DEVICE_ERROR:
        return L"Device error";
    case CKR_DEVICE_MEMORY:
        return L"Card out of memory";
    case CKR_DEVICE_REMOVED:
        return L"Card removed";
    case CKR_TOKEN_NOT_PRESENT:
        return L"No card in reader";
    default:
        return L"Unknown error code";
    }
}
std::wstring CardError::GetDefaultMessage() const
{
    // A CardError thrown by ThrowForCoreResult for 127 carries CKR_FUNCTION_CANCELED, which has no
    // case in ReturnValueText, so its text ends in Unknown error code.
    return L"Cryptoki error: " + ReturnValueText(m_returnValue);
}
JEX_CERTMGRC_CLONE_RAISE(CardError)

InvalidArgument::InvalidArgument(CK_RV returnValue, const std::wstring& parameter, const std::wstring& message,
                                 int code)
    : CardError(returnValue, message, code), m_parameter(parameter)
{
}
std::wstring InvalidArgument::GetDefaultMessage() const
{
    return L"INvalid argument to parameter " + m_parameter;
}
JEX_CERTMGRC_CLONE_RAISE(InvalidArgument)

InvalidCardOperation::InvalidCardOperation(CK_RV returnValue, const std::wstring& message, int code)
    : CardError(returnValue, message, code)
{
}
std::wstring InvalidCardOperation::GetDefaultMessage() const
{
    return L"Operation invalid for current state of object";
}
JEX_CERTMGRC_CLONE_RAISE(InvalidCardOperation)

CardNotRecognized::CardNotRecognized() : CardError(CKR_TOKEN_NOT_RECOGNIZED)
{
}
CardNotRecognized::CardNotRecognized(CK_RV returnValue, const std::wstring& message, int code)
    : CardError(returnValue, message, code)
{
}
std::wstring CardNotRecognized::GetDefaultMessage() const
{
    return L"Card not recognized";
}
JEX_CERTMGRC_CLONE_RAISE(CardNotRecognized)

CardOutOfMemory::CardOutOfMemory(const std::wstring& message) : CardError(CKR_DEVICE_MEMORY, message)
{
}
CardOutOfMemory::CardOutOfMemory(CK_RV returnValue, const std::wstring& message, int code)
    : CardError(returnValue, message, code)
{
}
std::wstring CardOutOfMemory::GetDefaultMessage() const
{
    return L"Card out of memory";
}
JEX_CERTMGRC_CLONE_RAISE(CardOutOfMemory)

NotAuthorized::NotAuthorized(CK_RV returnValue, int pinKind, const std::wstring& message, int code)
    : CardError(returnValue, message, code), m_pinKind(pinKind)
{
}
std::wstring NotAuthorized::GetDefaultMessage() const
{
    return L"Operation not authorized";
}
JEX_CERTMGRC_CLONE_RAISE(NotAuthorized)

InternalError::InternalError(const std::wstring& message, int code) : JexException(code, message.c_str())
{
}
std::wstring InternalError::GetDefaultMessage() const
{
    return L"Internal error";
}
JEX_CERTMGRC_CLONE_RAISE(InternalError)

NotImplemented::NotImplemented(const std::wstring& operation, const std::wstring& message, int code)
    : JexException(code, message.c_str()), m_operation(operation)
{
}
std::wstring NotImplemented::GetDefaultMessage() const
{
    return L"Operation not implemented: " + m_operation;
}
JEX_CERTMGRC_CLONE_RAISE(NotImplemented)

FuncLoadFailed::FuncLoadFailed(int code, const std::string& functionName, const std::wstring& message)
    : JexException(code, message.c_str()), m_functionName(functionName)
{
}
std::wstring FuncLoadFailed::GetDefaultMessage() const
{
    return L"Could not load function" + ConvertCharsetToWideString(m_functionName, "char");
}
JEX_CERTMGRC_CLONE_RAISE(FuncLoadFailed)

UserCancelled::UserCancelled(const std::wstring& message, int code) : JexException(code, message.c_str())
{
}
std::wstring UserCancelled::GetDefaultMessage() const
{
    return L"User cancelled action";
}
JEX_CERTMGRC_CLONE_RAISE(UserCancelled)

ContainerNotFound::ContainerNotFound(const std::wstring& message, int code) : JexException(code, message.c_str())
{
}
std::wstring ContainerNotFound::GetDefaultMessage() const
{
    return L"Container not found";
}
JEX_CERTMGRC_CLONE_RAISE(ContainerNotFound)

LibraryError::LibraryError(const std::wstring& library, const std::wstring& function, const std::wstring& information,
                           const std::wstring& message, int code)
    : JexException(code, message.c_str()), m_library(library), m_function(function), m_information(information)
{
}
std::wstring LibraryError::GetDefaultMessage() const
{
    return L"Error in library " + m_library + L", function " + m_function + L"\nError info: " + m_information;
}
JEX_CERTMGRC_CLONE_RAISE(LibraryError)

#undef JEX_CERTMGRC_CLONE_RAISE

CK_RV ThrowForReturnValue(CK_RV rv, bool flag)
{
    // Each group of results maps to one class, and the class keeps rv, so a catcher can still tell
    // CKR_PIN_LOCKED from CKR_PIN_INCORRECT through GetReturnValue.
    switch (rv) {
    case CKR_HOST_MEMORY:
        throw std::bad_alloc();
    case CKR_SLOT_ID_INVALID:
    case CKR_ARGUMENTS_BAD:
    case CKR_ATTRIBUTE_READ_ONLY:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_TEMPLATE_INCOMPLETE:
    case CKR_TEMPLATE_INCONSISTENT:
    case CKR_USER_TYPE_INVALID:
    case CKR_DOMAIN_PARAMS_INVALID:
        // The parameter name is left empty because a bare result does not say which argument was
        // refused.
        throw InvalidArgument(rv, std::wstring());
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
        throw CardError(rv);
    // Device memory gets its own subclass so callers can catch it apart from the other card
    // errors.
    case CKR_DEVICE_MEMORY:
        throw CardOutOfMemory(rv, std::wstring());
    case CKR_FUNCTION_CANCELED:
        throw UserCancelled();
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_COUNT:
    case CKR_SESSION_READ_ONLY_EXISTS:
    case CKR_TOKEN_WRITE_PROTECTED:
    case CKR_USER_ALREADY_LOGGED_IN:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_USER_PIN_NOT_INITIALIZED:
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
    case CKR_USER_TOO_MANY_TYPES:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        throw InvalidCardOperation(rv);
    case CKR_PIN_INCORRECT:
    case CKR_PIN_LOCKED:
        // flag true gives pinKind 0, the user PIN; false gives 1, the first of the other codes.
        throw NotAuthorized(rv, flag ? 0 : 1);
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
    case CKR_SESSION_READ_WRITE_SO_EXISTS:
        // These two results become InternalError, which keeps no PKCS#11 result.
        throw InternalError();
    case CKR_TOKEN_NOT_RECOGNIZED:
        throw CardNotRecognized(rv, std::wstring());
    // CKR_OK and every unlisted result, for instance CKR_BUFFER_TOO_SMALL or
    // CKR_SIGNATURE_INVALID, come back unchanged, so the caller must still test for CKR_OK itself.
    default:
        return rv;
    }
}

namespace {
// authType 2 gives pinKind 1 and 3 gives 2; any other value falls back to 0, the user PIN.
int PinKindOf(int authType)
{
    switch (authType) {
    case 2:
        return 1;
    case 3:
        return 2;
    default:
        return 0;
    }
}
}  // namespace

int ThrowForCoreResult(int result, const std::wstring& function, int authType)
{
    // Computed before the switch, although only the NotAuthorized cases 121 to 124 use it.
    const int pinKind = PinKindOf(authType);
    switch (result) {
    // 0 is the only result that returns, so the int this function gives back is always 0.
    case 0:
        return 0;
    case 2:
        throw UserCancelled();
    case 100:
        throw std::bad_alloc();
    case 101:
        // Each core number is given a PKCS#11 result, so for instance 101 is caught as a bad
        // argument, just like a token's CKR_ARGUMENTS_BAD.
        throw InvalidArgument(CKR_ARGUMENTS_BAD, std::wstring());
    case 102:
    case 103:
    case 106:
    case 118:
        throw CardError(CKR_FUNCTION_FAILED);
    case 104:
        throw InvalidArgument(CKR_BUFFER_TOO_SMALL, std::wstring());
    case 105:
        throw InvalidArgument(CKR_DATA_LEN_RANGE, std::wstring());
    case 107:
        // This vendor value has upper bits set, so CardError's default text for it is Unknown
        // error code.
        throw CardError(kCoreErrorReturnValue);
    case 108:
        throw InvalidArgument(CKR_ATTRIBUTE_VALUE_INVALID, std::wstring());
    case 109:
        throw InvalidArgument(CKR_SIGNATURE_INVALID, std::wstring());
    case 113:
        throw InvalidCardOperation(CKR_GENERAL_ERROR);
    case 114:
        throw CardNotRecognized();
    case 115:
        throw InvalidCardOperation(CKR_TOKEN_NOT_PRESENT);
    case 116:
        throw InvalidCardOperation(CKR_SESSION_CLOSED);
    case 117:
        throw CardError(CKR_DEVICE_ERROR);
    case 120:
        throw CardOutOfMemory();
    case 121:
        // The same holds for kCoreNotAuthorizedReturnValue; numbers 122 to 124 carry standard PIN
        // results instead.
        throw NotAuthorized(kCoreNotAuthorizedReturnValue, pinKind);
    case 122:
        throw NotAuthorized(CKR_USER_PIN_NOT_INITIALIZED, pinKind, L"PIN not initialized");
    case 123:
        throw NotAuthorized(CKR_PIN_LOCKED, pinKind, L"Attempted login with blocked PIN");
    case 124:
        throw NotAuthorized(CKR_PIN_INCORRECT, pinKind, L"Incorrect PIN entered");
    case 127:
        throw CardError(CKR_FUNCTION_CANCELED);
    case 133:
        throw InvalidArgument(CKR_PIN_INVALID, L"PIN/PUK", L"PIN or PUK not confirming to policy");
    default:
        // Any unlisted number, say 200, becomes LibraryError with library SorvatCore, the caller's
        // function name and information "200".
        throw LibraryError(L"SorvatCore", function, std::to_wstring(result));
    }
}

}  // namespace Exceptions
}  // namespace JexCertMgrc
