// The core under the time-stamp, OCSP and HTTP client libraries: the one
// error table read by each library's numbers, certificate times, the shared
// parsed certificate, the key wrapper's failures and the log set-up.
#include "certcore/Certificate.h"
#include "certcore/CodedException.h"
#include "certcore/Key.h"
#include "certcore/LibraryLog.h"

#include "testkit/JexTestKit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

namespace {

using certcore::CertStep;
using certcore::Numbering;
using JexTestKit::Kit;

const Kit& K()
{
    return Kit::Instance();
}

TEST(CodeDescription, EachLibraryReadsItsOwnNumbers)
{
    struct Case {
        Numbering numbering;
        int code;
        const wchar_t* text;
    };
    const Case cases[] = {
        {Numbering::TimeStamp, 101, L"An internal error."},
        {Numbering::Ocsp, 101, L"An internal error."},
        {Numbering::HttpClient, 106, L"The server authentication certificate is not set."},
        // One text, three numbers.
        {Numbering::TimeStamp, 132, L"Incorrect password."},
        {Numbering::Ocsp, 128, L"Incorrect password."},
        {Numbering::HttpClient, 128, L"Incorrect password."},
        {Numbering::TimeStamp, 107, L"No token was present."},
        {Numbering::Ocsp, 107, L"No response was present."},
        {Numbering::TimeStamp, 138, L"The hash size is not correct."},
        {Numbering::Ocsp, 138, L"Response is not time valid."},
        // The last codes part ways between OCSP and the HTTP client.
        {Numbering::Ocsp, 139, L"Not yet implemented."},
        {Numbering::HttpClient, 139, L"Unable to read public key.."},
        {Numbering::HttpClient, 150, L"Not yet implemented."},
        {Numbering::Ocsp, 150, L"Unspecified error"},
        {Numbering::TimeStamp, 139, L"Unspecified error"},
        {Numbering::TimeStamp, 0, L"Unspecified error"},
        {Numbering::HttpClient, -1, L"Unspecified error"},
    };
    // The extra output after each expectation names the numbering and code, so a failed case shows
    // which row it checked.
    for (const Case& c : cases) {
        EXPECT_EQ(certcore::CodeDescription(c.numbering, c.code), c.text)
            << static_cast<int>(c.numbering) << " " << c.code;
    }
}

TEST(CodedException, KeepsCodeDetailAndDescription)
{
    struct Thrown : certcore::CodedException {
        using CodedException::CodedException;
        Thrown* Clone() const override { return new Thrown(*this); }
        void Raise() const override { throw Thrown(*this); }
    };
    // A null detail is expected to give an empty GetMessage, while the description comes back
    // unchanged from GetDefaultMessage and GetDescription.
    const Thrown e(115, nullptr, L"Unable to read private key.");
    EXPECT_EQ(e.GetCode(), 115);
    EXPECT_EQ(e.GetMessage(), L"");
    EXPECT_EQ(e.GetDefaultMessage(), L"Unable to read private key.");
    EXPECT_EQ(e.GetDescription(), L"Unable to read private key.");
    // Clone goes through the base pointer, which shows that the description travels with a copy.
    const std::unique_ptr<jexstd::JexException> copy(e.Clone());
    EXPECT_EQ(copy->GetDefaultMessage(), L"Unable to read private key.");
}

TEST(CertificateTime, UtcAndGeneralizedTimes)
{
    struct Case {
        const char* text;
        std::int64_t seconds;
    };
    // Rejected times give -1: 2023 has no 29 February, and hour 24 with minute 60 is out of range.
    // The fractional ".5" is dropped, so it gives the same seconds as midnight. Under the UTCTime
    // rule, "49" reads as 2049, giving 2524607999.
    const Case cases[] = {
        {"700101000000Z", 0},
        {"491231235959Z", 2524607999LL},
        // UTCTime years from 50 are 19xx: before 1970, refused.
        {"500101000000Z", -1},
        {"19700101000000Z", 0},
        {"19691231235959Z", -1},
        {"20240229120000Z", 1709208000LL},
        {"20240101000000.5Z", 1704067200LL},
        {"20230229120000Z", -1},
        {"20240101246000Z", -1},
        {"garbage", -1},
    };
    for (const Case& c : cases) {
        ASN1_TIME* t = ASN1_TIME_new();
        // Texts longer than 13 characters are typed as GeneralizedTime and the rest as UTCTime.
        const bool generalized = std::string(c.text).size() > 13 && c.text[0] != 'g';
        // ASN1_STRING_set stores the text without checking it, so malformed times reach
        // CertificateTime's own parser; a length of -1 makes it use strlen.
        ASN1_STRING_set(t, c.text, -1);
        t->type = generalized ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
        EXPECT_EQ(certcore::CertificateTime(t), c.seconds) << c.text;
        ASN1_TIME_free(t);
    }
}

// A library's certificate class as the libraries make theirs.
class TestCertificate : public certcore::Certificate {
public:
    // The failure callback records the step and then throws the CertStep value itself. The caller
    // can then check both that construction failed and where it failed.
    explicit TestCertificate(X509* cert, CertStep* failedAt = nullptr)
    {
        auto data = std::make_shared<certcore::CertificateData>();
        // ShareX509 takes a new reference, so the kit keeps ownership of cert and the test can
        // compare pointers with it.
        data->cert = certcore::ShareX509(cert);
        // m_data is set before reading, so the object already points at the data while
        // ReadCommonFields fills it in.
        m_data = data;
        certcore::ReadCommonFields(*data, [failedAt](CertStep step) {
            if (failedAt)
                *failedAt = step;
            throw step;
        });
        // complete is set only after every read has returned without throwing.
        data->complete = true;
    }
};

TEST(Certificate, CopiesShareTheParsedCertificate)
{
    X509* source = K().Cert("leaf_rsa");
    const TestCertificate cert(source);
    // The source itself is held, not a duplicate of it.
    EXPECT_EQ(cert.GetX509(), source);
    const TestCertificate copy(cert);
    EXPECT_EQ(copy.GetX509(), source);
    // Equal addresses show that both copies point at one CertificateData rather than each holding
    // a copy.
    EXPECT_EQ(&copy.GetSubjectDer(), &cert.GetSubjectDer());

    EXPECT_EQ(cert.GetVersion(), X509_get_version(source));
    EXPECT_EQ(cert.GetSignatureHashName(), "sha256");
    // The expected serial is rebuilt from the certificate's ASN.1 integer and compared as a
    // BIGNUM.
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(source), nullptr),
                                                             &BN_free);
    EXPECT_EQ(BN_cmp(cert.GetSerialNumber(), serial.get()), 0);
    EXPECT_EQ(cert.GetNotAfter() - cert.GetNotBefore() > 0, true);
    EXPECT_FALSE(cert.GetSubjectKeyIdentifier().empty());
    EXPECT_FALSE(cert.GetAuthorityKeyIdentifier().empty());
    EXPECT_NE(cert.GetSubjectDer(), cert.GetIssuerDer());

    const TestCertificate tsa(K().Cert("tsa"));
    ASSERT_EQ(tsa.GetExtendedKeyUsages().size(), 1u);
    EXPECT_EQ(tsa.GetExtendedKeyUsages()[0], "1.3.6.1.5.5.7.3.8");
}

TEST(Certificate, NotBeforeEarlierThan1970FailsItsStep)
{
    // A duplicate is edited so that the kit's shared certificate stays unchanged for the other
    // tests.
    X509* cert = X509_dup(K().Cert("leaf_p256"));
    ASN1_TIME* early = ASN1_TIME_new();
    ASSERT_EQ(ASN1_TIME_set_string(early, "19650101000000Z"), 1);
    // set1 copies the time, so early is still freed separately below.
    X509_set1_notBefore(cert, early);
    // The starting value is a step this failure should not report, so the check below proves the
    // callback actually ran with NotBefore.
    CertStep failedAt = CertStep::KeyPurpose;
    EXPECT_THROW(TestCertificate(cert, &failedAt), CertStep);
    EXPECT_EQ(failedAt, CertStep::NotBefore);
    ASN1_TIME_free(early);
    X509_free(cert);
}

// A library's key classes as the libraries make theirs; its throw function
// notes what it threw.
struct Raised {
    int code;
    std::wstring detail;
};
// A null detail becomes empty, so cases without a detail expect L"".
[[noreturn]] void RaiseTest(int code, const wchar_t* detail)
{
    throw Raised{code, detail ? detail : L""};
}
// Distinct small codes (invalidPassword 1, wrongPassword 2, readKey 3, pkcs12Decode 4, pkcs12Parse
// 5) show which KeyErrors field each failure used. Key keeps a reference to this struct, so it
// must outlive every key made with it.
constexpr certcore::KeyErrors kErrors{RaiseTest, L"TestKey", 1, 2, 3, 4, 5};

class TestKey : public certcore::Key {
public:
    TestKey() : certcore::Key(kErrors) { }
};
using TestKeyEC = certcore::TypedKey<TestKey, EVP_PKEY_EC, 4>;
using TestKeyRSA = certcore::TypedKey<TestKey, EVP_PKEY_RSA, 1>;

// Returns code 0 with an empty detail when f throws nothing, so a case that fails to raise does
// not match its expected code.
template <class F>
Raised RaisedBy(F f)
{
    try {
        f();
    } catch (const Raised& r) {
        return r;
    }
    return {0, L""};
}

TEST(Key, FailuresCarryTheLibrarysCodesAndDetails)
{
    const auto pkcs8 = K().ReadFile("leaf_rsa.pkcs8.pem");
    const std::string pem(pkcs8.begin(), pkcs8.end());
    const auto p12 = K().ReadFile("leaf_rsa.p12");
    const unsigned char junk[] = {1, 2, 3};
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
        const wchar_t* detail;
    };
    // The non-ASCII password fails its conversion before any read and gives invalidPassword 1.
    // Reading the RSA key as EC succeeds but then fails RequireType with readKey 3. Three junk
    // bytes fail d2i_PKCS12 and give pkcs12Decode 4, while a size of 0 is rejected before any
    // decoding.
    const Case cases[] = {
        {"null text", [] { TestKeyRSA().ImportText(nullptr, nullptr); }, 102, L"TestKey - pszKey=NULL"},
        {"empty text", [] { TestKeyRSA().ImportText("", nullptr); }, 102, L"TestKey - nKeyLength=0"},
        {"wrong password", [&] { TestKeyRSA().ImportText(pem.c_str(), L"wrong"); }, 2, L""},
        {"not ASCII", [&] { TestKeyRSA().ImportText(pem.c_str(), L"\u017e"); }, 1, L""},
        {"RSA as EC", [&] { TestKeyEC().ImportText(pem.c_str(), L"secret"); }, 3, L""},
        {"null PKCS#12", [] { TestKeyRSA().ImportPfx(nullptr, 1, nullptr); }, 102, L"TestKey - pData=NULL"},
        {"empty PKCS#12", [&] { TestKeyRSA().ImportPfx(junk, 0, nullptr); }, 102, L"TestKey - nSize<=0"},
        {"not PKCS#12", [&] { TestKeyRSA().ImportPfx(junk, 3, nullptr); }, 4, L""},
        {"PKCS#12 password", [&] { TestKeyRSA().ImportPfx(p12.data(), static_cast<long>(p12.size()), L"wrong"); }, 2,
         L""},
    };
    for (const Case& c : cases) {
        const Raised r = RaisedBy(c.call);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.detail, c.detail) << c.name;
    }
}

TEST(Key, TypedKeysHoldOnlyTheirType)
{
    const auto pkcs8 = K().ReadFile("leaf_rsa.pkcs8.pem");
    const std::string pem(pkcs8.begin(), pkcs8.end());
    TestKeyRSA rsa;
    rsa.ImportText(pem.c_str(), L"secret");
    // Kind 3 is a full RSA key pair in the GetKeyType numbering.
    EXPECT_EQ(rsa.GetKeyType(), 3);

    // A failed type check leaves no key behind.
    TestKeyEC ec;
    EXPECT_EQ(RaisedBy([&] { ec.ImportText(pem.c_str(), L"secret"); }).code, 3);
    EXPECT_EQ(ec.GetPkey(), nullptr);
    EXPECT_EQ(ec.GetKeyType(), 0);

    // Kind 6 is an EC key pair, and kind 4 below is an EC public key alone.
    EXPECT_EQ(TestKeyEC(K().Key("leaf_p256")).GetKeyType(), 6);
    // A certificate read from its file carries the public key alone.
    const auto der = K().ReadFile("leaf_p256.crt.der");
    const unsigned char* p = der.data();
    certcore::ossl::X509Ptr publicCert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(TestKeyEC(X509_get0_pubkey(publicCert.get())).GetKeyType(), 4);
    // ShareIfType refuses an EC key for the RSA type and leaves the object empty.
    EXPECT_EQ(TestKeyRSA(K().Key("leaf_p256")).GetPkey(), nullptr);

    // Sharing keys: a copy holds the same key, an assignment from a key of
    // another type holds none.
    using SharingEC = certcore::SharingTypedKey<TestKey, EVP_PKEY_EC, 4>;
    const SharingEC ecKey(K().Key("leaf_p256"));
    const SharingEC copy(ecKey);
    EXPECT_EQ(copy.GetPkey(), ecKey.GetPkey());
    SharingEC assigned(K().Key("leaf_p256"));
    // The temporary, made from the RSA key, holds nothing. Assigning it makes ShareIfType reset
    // assigned to empty, dropping its EC key.
    assigned = SharingEC(static_cast<const TestKey&>(rsa));
    EXPECT_EQ(assigned.GetPkey(), nullptr);

    // CreateKey picks TestKeyEC for the EC key, which takes a reference on the kit's key rather
    // than a copy, so the same pointer comes back.
    std::unique_ptr<TestKey> made(certcore::CreateKey<TestKey, TestKeyRSA, TestKeyEC>(K().Key("leaf_p256")));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetKeyType(), 6);
    EXPECT_EQ(made->GetPkey(), K().Key("leaf_p256"));
    EXPECT_EQ((certcore::CreateKey<TestKey, TestKeyRSA, TestKeyEC>(nullptr)), nullptr);
}

struct TestLogNames {
    static constexpr const char* kNarrowCodePage = "CP1250";
    static constexpr const wchar_t* kLogPrefix = L"JexTest";
};
using TestLog = certcore::LibraryLog<TestLogNames>;

TEST(LibraryLog, InitSetsThePrefixAndTextsUseTheCodePage)
{
    // Passing null clears the host record; the prefix is still set.
    ASSERT_TRUE(TestLog::Init(nullptr));
    DuzERA2Lib::LoggerInterfaceRecord record{};
    std::wstring base;
    TestLog::State().Snapshot(record, base);
    EXPECT_EQ(base, L"JexTest");
    EXPECT_EQ(TestLog::Narrow(L"\u017elu\u0165", false), "\x9elu\x9d");
    // A character outside ASCII converts to an empty text, which is the result AsciiPassword
    // treats as a refused password.
    EXPECT_EQ(TestLog::Narrow(std::wstring(L"\u017e"), true), "");
    EXPECT_EQ(TestLog::Narrow(static_cast<const wchar_t*>(nullptr), false), "");
    EXPECT_EQ(certcore::ToWideString(std::string("\xc5\xbe"), "UTF-8"), L"\u017e");
}

}  // namespace
