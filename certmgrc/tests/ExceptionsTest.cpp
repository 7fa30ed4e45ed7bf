/*
 * Pins how PKCS#11 return values and numeric core results map onto the exception types, along with
 * each exception's default text and the behaviour of Clone and Raise. Catch runs a call and
 * reduces whatever it throws to a Thrown record: the dynamic type name from typeid, plus the
 * fields reachable by dynamic_cast. Table rows then compare plain values. Expected types are
 * written as Name<E>(), the same typeid string, so the checks do not depend on how the compiler
 * spells type names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <typeinfo>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Extensions/SorvatModule.h"

using namespace JexCertMgrc::Exceptions;
using VersionMismatch = JexCertMgrc::Extensions::Starcos::SorvatModule::VersionMismatchException;

namespace {

// What a mapping threw: its dynamic type and the fields the tables name.
struct Thrown {
    // Set to "none" when nothing is thrown and "bad_alloc" for std::bad_alloc. The -1 defaults
    // mark fields the thrown type did not supply.
    std::string type;
    CK_RV rv = 0;
    std::wstring message;
    std::wstring parameter;
    int pinKind = -1;
    std::wstring information;
    int code = -1;
};

// bad_alloc is caught before JexException. Any other exception leaves Catch and fails the test.
// The casts are independent, so one exception can fill several fields. rv is read only through
// CardError, so rows expecting an rv need that type to be a CardError.
Thrown Catch(const std::function<void()>& call)
{
    Thrown t;
    try {
        call();
        t.type = "none";
    } catch (const std::bad_alloc&) {
        t.type = "bad_alloc";
    } catch (const jexstd::JexException& e) {
        t.type = typeid(e).name();
        t.message = e.GetMessage();
        t.code = e.GetCode();
        if (auto* card = dynamic_cast<const CardError*>(&e))
            t.rv = card->GetReturnValue();
        if (auto* arg = dynamic_cast<const InvalidArgument*>(&e))
            t.parameter = arg->GetParameter();
        if (auto* auth = dynamic_cast<const NotAuthorized*>(&e))
            t.pinKind = auth->GetPinKind();
        if (auto* lib = dynamic_cast<const LibraryError*>(&e))
            t.information = lib->GetInformation();
    }
    return t;
}

// The same string that Catch records for a thrown exception of type E.
template <class E>
std::string Name()
{
    return typeid(E).name();
}

}  // namespace

// Maps each listed return value with the flag set to true; each row names the exception type
// expected, or none.
TEST(ThrowForReturnValue, EveryRowOfTheTable)
{
    struct Row {
        CK_RV rv;
        std::string type;
    };
    const std::vector<Row> rows = {
        {CKR_HOST_MEMORY, "bad_alloc"},
        {CKR_SLOT_ID_INVALID, Name<InvalidArgument>()},
        {CKR_ARGUMENTS_BAD, Name<InvalidArgument>()},
        {CKR_ATTRIBUTE_READ_ONLY, Name<InvalidArgument>()},
        {CKR_ATTRIBUTE_TYPE_INVALID, Name<InvalidArgument>()},
        {CKR_ATTRIBUTE_VALUE_INVALID, Name<InvalidArgument>()},
        {CKR_MECHANISM_INVALID, Name<InvalidArgument>()},
        {CKR_MECHANISM_PARAM_INVALID, Name<InvalidArgument>()},
        {CKR_OBJECT_HANDLE_INVALID, Name<InvalidArgument>()},
        {CKR_PIN_INVALID, Name<InvalidArgument>()},
        {CKR_PIN_LEN_RANGE, Name<InvalidArgument>()},
        {CKR_SESSION_HANDLE_INVALID, Name<InvalidArgument>()},
        {CKR_TEMPLATE_INCOMPLETE, Name<InvalidArgument>()},
        {CKR_TEMPLATE_INCONSISTENT, Name<InvalidArgument>()},
        {CKR_USER_TYPE_INVALID, Name<InvalidArgument>()},
        {CKR_DOMAIN_PARAMS_INVALID, Name<InvalidArgument>()},
        {CKR_GENERAL_ERROR, Name<CardError>()},
        {CKR_FUNCTION_FAILED, Name<CardError>()},
        {CKR_DEVICE_ERROR, Name<CardError>()},
        {CKR_DEVICE_REMOVED, Name<CardError>()},
        {CKR_TOKEN_NOT_PRESENT, Name<CardError>()},
        {CKR_DEVICE_MEMORY, Name<CardOutOfMemory>()},
        {CKR_FUNCTION_CANCELED, Name<UserCancelled>()},
        {CKR_OPERATION_NOT_INITIALIZED, Name<InvalidCardOperation>()},
        {CKR_SESSION_CLOSED, Name<InvalidCardOperation>()},
        {CKR_SESSION_COUNT, Name<InvalidCardOperation>()},
        {CKR_SESSION_READ_ONLY_EXISTS, Name<InvalidCardOperation>()},
        {CKR_TOKEN_WRITE_PROTECTED, Name<InvalidCardOperation>()},
        {CKR_USER_ALREADY_LOGGED_IN, Name<InvalidCardOperation>()},
        {CKR_USER_NOT_LOGGED_IN, Name<InvalidCardOperation>()},
        {CKR_USER_PIN_NOT_INITIALIZED, Name<InvalidCardOperation>()},
        {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, Name<InvalidCardOperation>()},
        {CKR_USER_TOO_MANY_TYPES, Name<InvalidCardOperation>()},
        {CKR_CRYPTOKI_NOT_INITIALIZED, Name<InvalidCardOperation>()},
        {CKR_PIN_INCORRECT, Name<NotAuthorized>()},
        {CKR_PIN_LOCKED, Name<NotAuthorized>()},
        {CKR_SESSION_PARALLEL_NOT_SUPPORTED, Name<InternalError>()},
        {CKR_SESSION_READ_WRITE_SO_EXISTS, Name<InternalError>()},
        {CKR_TOKEN_NOT_RECOGNIZED, Name<CardNotRecognized>()},
        // Not mapped: the caller judges them.
        {CKR_OK, "none"},
        {CKR_ATTRIBUTE_SENSITIVE, "none"},
        {CKR_BUFFER_TOO_SMALL, "none"},
        {CKR_OPERATION_ACTIVE, "none"},
        {CKR_PIN_EXPIRED, "none"},
        {CKR_FUNCTION_NOT_SUPPORTED, "none"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rv);
        // Starts at all ones so that a "none" row proves the function returned its input. CKR_OK
        // is 0, which differs from the start value.
        CK_RV returned = ~CK_RV(0);
        const Thrown t = Catch([&] { returned = ThrowForReturnValue(row.rv, true); });
        EXPECT_EQ(t.type, row.type);
        if (row.type == "none") {
            EXPECT_EQ(returned, row.rv);
            continue;
        }
        // Mapped exceptions carry code 0 and an empty message. Their text comes from
        // GetDefaultMessage instead.
        EXPECT_TRUE(t.type == "bad_alloc" || (t.code == 0 && t.message.empty()));
        // UserCancelled and InternalError are left out, so their rv is not checked.
        const bool carriesResult = row.type == Name<InvalidArgument>() || row.type == Name<CardError>() ||
                                   row.type == Name<CardOutOfMemory>() || row.type == Name<InvalidCardOperation>() ||
                                   row.type == Name<NotAuthorized>() || row.type == Name<CardNotRecognized>();
        if (carriesResult) {
            EXPECT_EQ(t.rv, row.rv);
        }
        if (row.type == Name<InvalidArgument>()) {
            EXPECT_EQ(t.parameter, L"");
        }
        // With the flag true, the PIN kind is 0. The next test shows false gives 1.
        if (row.type == Name<NotAuthorized>()) {
            EXPECT_EQ(t.pinKind, 0);
        }
    }
}

TEST(ThrowForReturnValue, FlagFalseGivesSecondPinKind)
{
    EXPECT_EQ(Catch([] { ThrowForReturnValue(CKR_PIN_INCORRECT, false); }).pinKind, 1);
    EXPECT_EQ(Catch([] { ThrowForReturnValue(CKR_PIN_LOCKED, false); }).pinKind, 1);
}

// Calls ThrowForCoreResult with a function name and an authentication type. Results 102, 103, 106
// and 118 all become CardError with CKR_FUNCTION_FAILED. Results 107 and 121 carry rv values with
// the upper 32 bits set. Only results 122–124 and 133 carry a message, and only 133 names a
// parameter.
TEST(ThrowForCoreResult, EveryRowOfTheTable)
{
    struct Row {
        int result;
        std::string type;
        CK_RV rv;
        std::wstring message;
        std::wstring parameter;
    };
    const std::vector<Row> rows = {
        {2, Name<UserCancelled>(), 0, L"", L""},
        {100, "bad_alloc", 0, L"", L""},
        {101, Name<InvalidArgument>(), CKR_ARGUMENTS_BAD, L"", L""},
        {102, Name<CardError>(), CKR_FUNCTION_FAILED, L"", L""},
        {103, Name<CardError>(), CKR_FUNCTION_FAILED, L"", L""},
        {106, Name<CardError>(), CKR_FUNCTION_FAILED, L"", L""},
        {118, Name<CardError>(), CKR_FUNCTION_FAILED, L"", L""},
        {104, Name<InvalidArgument>(), CKR_BUFFER_TOO_SMALL, L"", L""},
        {105, Name<InvalidArgument>(), CKR_DATA_LEN_RANGE, L"", L""},
        {107, Name<CardError>(), 0xFFFFFFFF80001000ull, L"", L""},
        {108, Name<InvalidArgument>(), CKR_ATTRIBUTE_VALUE_INVALID, L"", L""},
        {109, Name<InvalidArgument>(), CKR_SIGNATURE_INVALID, L"", L""},
        {113, Name<InvalidCardOperation>(), CKR_GENERAL_ERROR, L"", L""},
        {114, Name<CardNotRecognized>(), CKR_TOKEN_NOT_RECOGNIZED, L"", L""},
        {115, Name<InvalidCardOperation>(), CKR_TOKEN_NOT_PRESENT, L"", L""},
        {116, Name<InvalidCardOperation>(), CKR_SESSION_CLOSED, L"", L""},
        {117, Name<CardError>(), CKR_DEVICE_ERROR, L"", L""},
        {120, Name<CardOutOfMemory>(), CKR_DEVICE_MEMORY, L"", L""},
        {121, Name<NotAuthorized>(), 0xFFFFFFFF80001001ull, L"", L""},
        {122, Name<NotAuthorized>(), CKR_USER_PIN_NOT_INITIALIZED, L"PIN not initialized", L""},
        {123, Name<NotAuthorized>(), CKR_PIN_LOCKED, L"Attempted login with blocked PIN", L""},
        {124, Name<NotAuthorized>(), CKR_PIN_INCORRECT, L"Incorrect PIN entered", L""},
        {127, Name<CardError>(), CKR_FUNCTION_CANCELED, L"", L""},
        {133, Name<InvalidArgument>(), CKR_PIN_INVALID, L"PIN or PUK not confirming to policy", L"PIN/PUK"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        const Thrown t = Catch([&] { ThrowForCoreResult(row.result, L"ReaderCardPair::Op", 1); });
        EXPECT_EQ(t.type, row.type);
        EXPECT_EQ(t.rv, row.rv);
        EXPECT_EQ(t.message, row.message);
        EXPECT_EQ(t.parameter, row.parameter);
    }
    // Result 0 returns 0 without throwing.
    EXPECT_EQ(ThrowForCoreResult(0, L"x", 1), 0);
}

TEST(ThrowForCoreResult, PinKindFromAuthenticationType)
{
    // For results 121–124, authentication type 2 gives PIN kind 1 and type 3 gives 2. Type 1 and
    // any other value, such as 7, give 0.
    for (int result : {121, 122, 123, 124}) {
        EXPECT_EQ(Catch([&] { ThrowForCoreResult(result, L"f", 2); }).pinKind, 1);
        EXPECT_EQ(Catch([&] { ThrowForCoreResult(result, L"f", 3); }).pinKind, 2);
        EXPECT_EQ(Catch([&] { ThrowForCoreResult(result, L"f", 1); }).pinKind, 0);
        EXPECT_EQ(Catch([&] { ThrowForCoreResult(result, L"f", 7); }).pinKind, 0);
    }
    // One call combines type, PIN kind, rv and message.
    const Thrown t = Catch([] { ThrowForCoreResult(124, L"ReaderCardPair::Login", 3); });
    EXPECT_EQ(t.type, Name<NotAuthorized>());
    EXPECT_EQ(t.pinKind, 2);
    EXPECT_EQ(t.rv, CKR_PIN_INCORRECT);
    EXPECT_EQ(t.message, L"Incorrect PIN entered");
}

TEST(ThrowForCoreResult, UnknownResultNamesLibraryAndFunction)
{
    try {
        // An unmapped result becomes LibraryError. Its information is the result in decimal, and
        // the text names the core library and the function passed in.
        ThrowForCoreResult(-5, L"ReaderCardPair::ReadFile", 0);
        FAIL();
    } catch (const LibraryError& e) {
        EXPECT_EQ(e.GetInformation(), L"-5");
        EXPECT_EQ(e.GetDefaultMessage(),
                  L"Error in library SorvatCore, function ReaderCardPair::ReadFile\nError info: -5");
    }
    // 119 falls in the gap between 118 and 120 and is unmapped too.
    EXPECT_EQ(Catch([] { ThrowForCoreResult(119, L"f", 0); }).information, L"119");
}

TEST(CardExceptions, DefaultMessages)
{
    struct Row {
        std::shared_ptr<jexstd::JexException> e;
        std::wstring text;
    };
    // CardError's text depends on its rv. CKR_PIN_LOCKED has no entry and reads as unknown.
    // Setting bit 32 above CKR_DEVICE_REMOVED also reads as unknown, so the whole 64-bit value is
    // matched. InvalidCardOperation shares InvalidOperation's text.
    const std::vector<Row> rows = {
        {std::make_shared<InvalidOperation>(), L"Operation invalid for current state of object"},
        {std::make_shared<CardError>(CKR_GENERAL_ERROR), L"Cryptoki error: General error"},
        {std::make_shared<CardError>(CKR_FUNCTION_FAILED), L"Cryptoki error: Function failed for unknown reasons"},
        {std::make_shared<CardError>(CKR_DEVICE_ERROR), L"Cryptoki error: Device error"},
        {std::make_shared<CardError>(CKR_DEVICE_MEMORY), L"Cryptoki error: Card out of memory"},
        {std::make_shared<CardError>(CKR_DEVICE_REMOVED), L"Cryptoki error: Card removed"},
        {std::make_shared<CardError>(CKR_TOKEN_NOT_PRESENT), L"Cryptoki error: No card in reader"},
        {std::make_shared<CardError>(CKR_PIN_LOCKED), L"Cryptoki error: Unknown error code"},
        // Upper 32 bits set: a vendor value, whatever its lower half says.
        {std::make_shared<CardError>(kCoreErrorReturnValue), L"Cryptoki error: Unknown error code"},
        {std::make_shared<CardError>((CK_RV(1) << 32) | CKR_DEVICE_REMOVED), L"Cryptoki error: Unknown error code"},
        {std::make_shared<InvalidArgument>(CKR_ATTRIBUTE_TYPE_INVALID, L"pAttr"),
         L"INvalid argument to parameter pAttr"},
        {std::make_shared<InvalidCardOperation>(CKR_SESSION_CLOSED), L"Operation invalid for current state of object"},
        {std::make_shared<CardNotRecognized>(), L"Card not recognized"},
        {std::make_shared<CardOutOfMemory>(), L"Card out of memory"},
        {std::make_shared<NotAuthorized>(CKR_PIN_INCORRECT, 1), L"Operation not authorized"},
        {std::make_shared<InternalError>(), L"Internal error"},
        {std::make_shared<NotImplemented>(L"X::Y"), L"Operation not implemented: X::Y"},
        {std::make_shared<FuncLoadFailed>(127, "C_GetSlotListEx"), L"Could not load functionC_GetSlotListEx"},
        {std::make_shared<UserCancelled>(), L"User cancelled action"},
        {std::make_shared<ContainerNotFound>(), L"Container not found"},
        {std::make_shared<LibraryError>(L"L", L"F", L"I"), L"Error in library L, function F\nError info: I"},
        {std::make_shared<VersionMismatch>(L"m_fnGetSlotListExPtr"), L"missing function m_fnGetSlotListExPtr"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.e->GetDefaultMessage(), row.text);
    // These two report a fixed rv whatever is passed to the constructor, and VersionMismatch
    // always carries code 100.
    EXPECT_EQ(CardNotRecognized().GetReturnValue(), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(CardOutOfMemory(L"full").GetReturnValue(), CKR_DEVICE_MEMORY);
    EXPECT_EQ(VersionMismatch(L"m").GetCode(), 100);
}

TEST(CardExceptions, CloneAndRaiseKeepDynamicTypeAndFields)
{
    // The arguments are, in order, rv, PIN kind, message and code, as the getters below confirm.
    NotAuthorized original(CKR_PIN_LOCKED, 2, L"blocked", 5);
    // Called through a base reference, so Clone must dispatch virtually. The caller owns and
    // deletes the returned copy.
    std::unique_ptr<jexstd::JexException> copy(static_cast<const jexstd::JexException&>(original).Clone());
    auto* clone = dynamic_cast<NotAuthorized*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetReturnValue(), CKR_PIN_LOCKED);
    EXPECT_EQ(clone->GetPinKind(), 2);
    EXPECT_EQ(clone->GetCode(), 5);
    EXPECT_EQ(clone->GetMessage(), L"blocked");

    const std::vector<std::shared_ptr<jexstd::JexException>> all = {
        std::make_shared<InvalidOperation>(),
        std::make_shared<CardError>(1),
        std::make_shared<InvalidArgument>(1, L"p"),
        std::make_shared<InvalidCardOperation>(1),
        std::make_shared<CardNotRecognized>(),
        std::make_shared<CardOutOfMemory>(),
        std::make_shared<NotAuthorized>(1, 1),
        std::make_shared<InternalError>(),
        std::make_shared<NotImplemented>(L"op"),
        std::make_shared<FuncLoadFailed>(1, "f"),
        std::make_shared<UserCancelled>(),
        std::make_shared<ContainerNotFound>(),
        std::make_shared<LibraryError>(L"a", L"b", L"c"),
        std::make_shared<VersionMismatch>(L"m"),
    };
    for (const auto& e : all) {
        const jexstd::JexException& base = *e;
        // Raise must throw the dynamic type rather than a sliced JexException. typeid on the
        // caught reference shows the dynamic type.
        try {
            base.Raise();
        } catch (const jexstd::JexException& raised) {
            EXPECT_EQ(typeid(raised), typeid(base));
        }
        std::unique_ptr<jexstd::JexException> c(base.Clone());
        EXPECT_EQ(typeid(*c), typeid(base));
    }
}
