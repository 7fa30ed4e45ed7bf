/*
 * Checks the JexCrypt2Lib exception types: the mapping from each numeric error code to its default
 * English text, the formatted full description, and how Clone and Raise keep the dynamic type. It
 * also checks the Throw helpers that raise exceptions of the TSP and OCSP libraries. It covers
 * JexExceptionWrapper as well, which carries another exception object behind the
 * jexstd::JexException interface and rethrows it as its own type. Each test builds its exceptions
 * directly and inspects them, and no state is shared between tests.
 */
#include "crypt/src/CryptException.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::JexExceptionWrapper;
using JexCrypt2Lib::TimeStampException;
using JexCrypt2Lib::TimeStampOcspException;

TEST(CryptException, EveryCodeOfTheTable)
{
    // Codes fall in three ranges: 101 to 190, 500 to 506 and 600 to 604. Each text must match
    // exactly, so any change to a message fails here.
    const std::pair<int, const wchar_t*> table[] = {
        {101, L"An internal error."},
        {102, L"Invalid parameter value."},
        {103, L"Out of bounds."},
        {104, L"Out of memory."},
        {105, L"Signer's certificate is not set."},
        {106, L"Cannot use the signer's certificate private key."},
        {107, L"Unable to read private key."},
        {108, L"ASN.1 encoding error."},
        {109, L"ASN.1 decoding error."},
        {110, L"Base64 encoding error."},
        {111, L"Base64 decoding error."},
        {112, L"PKCS12 decoding error."},
        {113, L"Algorithm not supported."},
        {114, L"Invalid message format."},
        {115, L"No message is present."},
        {116, L"Hash generation error."},
        {117, L"Certificate chain verification error."},
        {118, L"Certificate or one of the certificates in the certificate chain is not time valid."},
        {119, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
        {120, L"Add signer error."},
        {121, L"No content is present."},
        {122, L"Invalid signature."},
        {123, L"The signature attribute signing time not found."},
        {124, L"The signature attribute signing time occurs more than once."},
        {125, L"Signing error."},
        {126, L"Cannot find a smart card reader."},
        {127, L"The smart card is not inserted."},
        {128, L"User action aborted."},
        {129, L"The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
        {130, L"The card cannot be accessed because the wrong PIN was presented."},
        {131, L"Password contains invalid characters"},
        {132, L"Incorrect password."},
        {133, L"PKCS12 parsing error."},
        {134, L"The signature attribute signing certificate not found."},
        {135, L"The signature attribute signing certificate occurs more than once."},
        {136, L"The hash value is not correct."},
        {137, L"Add signature attribute error."},
        {138, L"No signer was present."},
        {139, L"Signer's certificate not found."},
        {140, L"Signature verification error."},
        {141, L"The signature attribute content type not found."},
        {142, L"The signature attribute content type occurs more than once."},
        {143, L"Corresponding signature attribute does not match the content type."},
        {144, L"Corresponding signature attribute does not match the signing certificate."},
        {145, L"Certificate or certificate chain is not valid for its proposed usage."},
        {146, L"The certificate chain is not complete."},
        {147,
         L"The revocation status of the certificate or one of the certificates in the certificate chain is unknown."},
        {148, L"Certificate or certificate chain is based on an untrusted root."},
        {149, L"Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
        {150, L"Certificate or one of the certificates in the certificate chain was rejected."},
        {151, L"Applying a cautionary period for obtaining the revocation status of a certificate."},
        {152, L"Method call is invalid for the object's current state."},
        {153, L"There is no sign policy."},
        {154, L"The signature attribute sign policy identifier not found."},
        {155, L"The signature attribute sign policy identifier occurs more than once."},
        {156, L"The signature unsigned attribute ats-hash-index-v3 not found."},
        {157, L"The signature unsigned attribute ats-hash-index-v3 occurs more than once."},
        {158, L"The timestamp time is higher than verify time."},
        {159, L"ATSHashIndex value of certificate field does not match."},
        {160, L"ATSHashIndex value of crl field does not match."},
        {161, L"ATSHashIndex value of unsigned attr field does not match."},
        {162, L"ATSHashIndex hash algorithm is from hash algorithm in archive time stamp."},
        {163, L"No validation process found."},
        {164, L"Certificate POE is higher than certificate's issuer revocation time."},
        {165, L"The signature attribute mime type not found."},
        {166, L"The signature attribute mime type occurs more than once."},
        {167, L"Certificate POE not found."},
        {168, L"Signature policy is not time valid."},
        {169, L"Signature type invalid."},
        {170, L"Signature's attribute info mismatch."},
        {171, L"Signature's certificate chain info mismatch."},
        {172, L"Signature or certificate algorithm mismatch."},
        {173, L"Signature policy rule is not supported yet."},
        {174, L"Signature policy revocation mode is no supported."},
        {175, L"Signature policy format mismatch."},
        {176, L"OID of signature policy in CMS is not equal to used verifier signature policy."},
        {177, L"Unsupported validation process."},
        {178, L"The signature attribute certificate references not found."},
        {179, L"The signature attribute certificate references occurs more than once."},
        {180, L"Not yet implemented."},
        {181, L"The signature attribute revocation references not found."},
        {182, L"The signature attribute revocation references occurs more than once."},
        {183, L"The signature attribute certificate values not found."},
        {184, L"The signature attribute certificate values occurs more than once."},
        {185, L"The signature attribute revocation values not found."},
        {186, L"The signature attribute revocation values occurs more than once."},
        {187, L"Cannot retrieve the necessary validation data."},
        {188, L"Failed to derive a key."},
        {189, L"Encrypt error."},
        {190, L"Decrypt error."},
        {500, L"Error while communicating with the CRL service."},
        {501, L"CRL service unavailable."},
        {502, L"Invalid CRL service response."},
        {503, L"CRL service communication timeout expired."},
        {504, L"CRL or one of the CRLs in the certificate chain is not time valid."},
        {505, L"CRL or one of the CRLs in the certificate chain does not have a valid signature."},
        {506, L"CRL issuer certificate not found."},
        {600, L"Connection to get signature policy exceeded time out."},
        {601, L"User aborted signature policy download."},
        {602, L"SignaturePolicy download connect failed."},
        {603, L"Signature policy unavailable for download."},
        {604, L"Error in response to signature policy download request."},
    };
    // Both the instance's default message and the per-code lookup are compared, so both paths must
    // give the same text. The code is streamed into the failure output to name the failing row.
    for (const auto& [code, text] : table) {
        // The message argument is empty, because the default message depends on the code alone.
        CryptException e(code, L"");
        EXPECT_EQ(e.GetDefaultMessage(), text) << code;
        EXPECT_EQ(e.GetCodeDescription(code), text) << code;
    }
}

TEST(CryptException, GapsAreUnspecified)
{
    // Probes the edges of each range: 100 and 191 around the first, 499 and 507 around the CRL
    // range, and 599 and 605 around the policy range, plus zero and negative codes. The
    // constructor also takes a null message pointer.
    for (int code : {0, -1, -101, 100, 191, 250, 499, 507, 599, 605, 1000})
        EXPECT_EQ(CryptException(code, nullptr).GetDefaultMessage(), L"Unspecified error") << code;
    // The text of code 500 has 47 characters, so this pins the exact returned string with nothing
    // extra counted.
    EXPECT_EQ(CryptException(500, nullptr).GetDefaultMessage().size(), 47u);
}

TEST(CryptException, FullDescription)
{
    std::wstring full;
    // The second call reuses `full`, and its expectation shows that nothing from the first
    // description remains. An empty message is written as "<no message>".
    CryptException(109, L"").GetFullDescription(full);
    EXPECT_EQ(full, L"class JexCrypt2Lib::CryptException (ErrorNumber: 109, ErrorMessage: <no message>, "
                    L"ErrorDescription: ASN.1 decoding error.)");
    CryptException(102, L"pCert=NULL").GetFullDescription(full);
    EXPECT_EQ(full, L"class JexCrypt2Lib::CryptException (ErrorNumber: 102, ErrorMessage: pCert=NULL, "
                    L"ErrorDescription: Invalid parameter value.)");
}

TEST(CryptException, CloneAndRaiseKeepTheClass)
{
    // TimeStampException takes a leading value before the code and message; here it is 0.
    const TimeStampException ts(0, 158, L"late");
    // Clone returns a heap object the caller owns. Its dynamic type must stay TimeStampException
    // rather than being cut down to the base.
    std::unique_ptr<jexstd::JexException> clone(ts.Clone());
    EXPECT_NE(dynamic_cast<TimeStampException*>(clone.get()), nullptr);
    try {
        // Raise throws the clone as its most-derived type. FAIL is reached only if nothing is
        // thrown.
        clone->Raise();
        FAIL();
    } catch (const CryptException& e) {  // a TimeStampException caught as its base
        EXPECT_NE(dynamic_cast<const TimeStampException*>(&e), nullptr);
        // Code 158 reads its default text from the same table as CryptException.
        EXPECT_EQ(e.GetDefaultMessage(), L"The timestamp time is higher than verify time.");
        EXPECT_EQ(e.GetMessage(), L"late");
    }
    // A temporary is cloned, and the clone is raised after the temporary is gone.
    std::unique_ptr<jexstd::JexException> plain(CryptException(101, L"x").Clone());
    EXPECT_THROW(plain->Raise(), CryptException);
    try {
        // The throw helper's exception is caught through the jexstd base, with code and message
        // unchanged.
        JexCrypt2Lib::ThrowCryptException(117, L"chain");
    } catch (const jexstd::JexException& e) {
        EXPECT_EQ(e.GetCode(), 117);
        EXPECT_EQ(e.GetMessage(), L"chain");
    }
}

TEST(CryptException, TimeStampOcspExceptionClonesAsOcspException)
{
    // The first constructor argument, 7, comes back from GetValue.
    TimeStampOcspException e(7, 138, L"old");
    EXPECT_EQ(e.GetValue(), 7);
    // For code 138 the crypt table gives "No signer was present.", but this type reports the same
    // text that the OcspException clone reports below.
    EXPECT_EQ(e.GetDefaultMessage(), L"Response is not time valid.");
    std::unique_ptr<jexstd::JexException> clone(e.Clone());
    // Clone drops the TimeStampOcspException layer: the copy is a plain OcspException with the
    // same code, message and default text. A handler for the derived type would therefore miss a
    // raised clone.
    EXPECT_EQ(dynamic_cast<TimeStampOcspException*>(clone.get()), nullptr);
    auto* ocsp = dynamic_cast<JexOcsp2Lib::OcspException*>(clone.get());
    ASSERT_NE(ocsp, nullptr);
    EXPECT_EQ(ocsp->GetCode(), 138);
    EXPECT_EQ(ocsp->GetMessage(), L"old");
    EXPECT_EQ(ocsp->GetDefaultMessage(), L"Response is not time valid.");
}

TEST(CryptException, ThrowFunctionsOfTheOtherLibraries)
{
    // Each helper throws exactly the named type, so the handler type chooses which library's
    // exception is caught.
    EXPECT_THROW(JexCrypt2Lib::ThrowTimeStampException(101, L""), TimeStampException);
    EXPECT_THROW(JexCrypt2Lib::ThrowTimeStampOcspException(101, L""), TimeStampOcspException);
    EXPECT_THROW(JexCrypt2Lib::ThrowTspException(107, L""), JexTsp2Lib::TspException);
    try {
        // In the crypt table, 111 is "Base64 decoding error.", yet the OCSP exception reports
        // "ASN.1 decoding error.", so each library keeps its own code texts.
        JexCrypt2Lib::ThrowOcspException(111, L"d2i");
    } catch (const JexOcsp2Lib::OcspException& e) {
        EXPECT_EQ(e.GetDefaultMessage(), L"ASN.1 decoding error.");
    }
}

TEST(JexExceptionWrapper, WrapsAndRaisesTheForeignType)
{
    const JexTsp2Lib::TspException tsp(121, L"sig");
    // The wrapped type is deduced from the argument. Code, message and default text are read
    // through the wrapper.
    auto wrapped = JexCrypt2Lib::WrapException(tsp);
    EXPECT_EQ(wrapped.GetCode(), 121);
    EXPECT_EQ(wrapped.GetMessage(), L"sig");
    // In the crypt table, 121 is "No content is present.", so this text comes from the TSP
    // library's own table.
    EXPECT_EQ(wrapped.GetDefaultMessage(), L"Invalid signature.");
    // The clone keeps the wrapper type, yet raising it throws the wrapped TspException itself
    // rather than the wrapper.
    std::unique_ptr<jexstd::JexException> clone(wrapped.Clone());
    EXPECT_NE(dynamic_cast<JexExceptionWrapper<JexTsp2Lib::TspException>*>(clone.get()), nullptr);
    EXPECT_THROW(clone->Raise(), JexTsp2Lib::TspException);

    auto ocsp = JexCrypt2Lib::WrapException(TimeStampOcspException(0, 115, L"status"));
    try {
        // Raise throws the derived TimeStampOcspException, unlike Clone of that type, which yields
        // a plain OcspException.
        ocsp.Raise();
        FAIL();
    } catch (const TimeStampOcspException& e) {
        EXPECT_EQ(e.GetCode(), 115);
    }
}

TEST(JexExceptionWrapper, StdExceptionIsRaisedAsStdException)
{
    const std::runtime_error original("bad thing");
    // The template argument is given explicitly. A std::exception has no code or wide message, so
    // the wrapper reports code 101 and empty texts.
    auto wrapped = JexCrypt2Lib::WrapException<std::exception>(original);
    EXPECT_EQ(wrapped.GetCode(), 101);
    EXPECT_EQ(wrapped.GetMessage(), L"");
    EXPECT_EQ(wrapped.GetDefaultMessage(), L"");
    bool caughtAsJex = false;
    // The inner handler accepts only the jexstd base. Raise must let the original std exception
    // pass through it, so the outer handler sees the original what() text; caughtAsJex records
    // whether that failed.
    try {
        try {
            wrapped.Raise();
        } catch (const jexstd::JexException&) {
            caughtAsJex = true;
        }
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad thing");
    }
    EXPECT_FALSE(caughtAsJex);
}

}  // namespace
