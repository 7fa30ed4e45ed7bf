// Error entries, switches and the internal helpers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/jex_openssl.h"
#include "openssl_ext/src/tests/extension_values.h"

namespace {

// The arrays are released with std::free, so this deleter lets unique_ptr own them.
struct ArrayFree {
    void operator()(JEX_ERRENTRY_ARRAY* a) const { std::free(a); }
};

// arr[0] holds the count and entries start at arr[1]; each call returns the new count, and
// capacity grows in steps of four, so five entries leave room for eight.
TEST(OsslErrEntries, AdditionsGrowByFourAndPackFields)
{
    JEX_ERRENTRY_ARRAY* arr = nullptr;
    // The first entry gets index 3 and reason 2; the rest get index 10+i and reason 1.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(i, JEX_OpenSSL_SetError_Compare(&arr, i == 1 ? 3 : 10 + i, i == 1 ? 2 : 1, 0, 0));
    ASSERT_NE(nullptr, arr);
    std::unique_ptr<JEX_ERRENTRY_ARRAY, ArrayFree> owner(arr);
    EXPECT_EQ(5u, arr[0]);
    // Reason 2 sits in the top 16 bits and index 3 in the next 16: 0x0002 then 0x0003, with the
    // low 32 bits zero.
    EXPECT_EQ(0x0002000300000000ull, arr[1]);
    // Room for 8 entries: the three spare places are zero.
    EXPECT_EQ(0u, arr[6]);
    // arr[8] is the eighth entry slot, within the capacity of eight, so reading it stays inside
    // the block.
    EXPECT_EQ(0u, arr[8]);
}

TEST(OsslErrEntries, SecondFindingGoesIntoLowHalf)
{
    JEX_ERRENTRY_ARRAY* arr = nullptr;
    // Index 0x12345 keeps 0x2345 and reason 0x307 keeps 0x07 in the high half; 0xFF02 fills bits 0
    // to 15 and 1 fills bits 16 to 31.
    EXPECT_EQ(1, JEX_OpenSSL_SetError_Compare(&arr, 0x12345, 0x307, 0xFF02, 1));
    std::unique_ptr<JEX_ERRENTRY_ARRAY, ArrayFree> owner(arr);
    // Only the low 16 bits of an index and the low 8 bits of a reason count.
    EXPECT_EQ(0x0007234500000000ull | 0x0001FF02ull, arr[1]);
}

TEST(OsslErrEntries, MissingAddressGivesZero)
{
    // A null array address adds nothing and returns 0.
    EXPECT_EQ(0, JEX_OpenSSL_SetError_Compare(nullptr, 1, 1, 0, 0));
}

TEST(OsslErrEntries, RemoveMovesLaterEntriesDown)
{
    JEX_ERRENTRY_ARRAY* arr = nullptr;
    JEX_OpenSSL_SetError_Compare(&arr, 1, 1, 0, 0);
    JEX_OpenSSL_SetError_Compare(&arr, 2, 2, 0, 0);
    JEX_OpenSSL_SetError_Compare(&arr, 3, 3, 0, 0);
    std::unique_ptr<JEX_ERRENTRY_ARRAY, ArrayFree> owner(arr);
    // Positions are counted from 1, so 0 and 4 are out of range for three entries; both return -1
    // and leave the count at 3.
    EXPECT_EQ(-1, JEX_OpenSSL_RemoveError(arr, 0));
    EXPECT_EQ(-1, JEX_OpenSSL_RemoveError(arr, 4));
    EXPECT_EQ(3u, arr[0]);
    // Removing position 1 returns the new count 2, shifts entries 2 and 3 down, and zeroes the
    // freed slot.
    EXPECT_EQ(2, JEX_OpenSSL_RemoveError(arr, 1));
    EXPECT_EQ(2u, arr[0]);
    EXPECT_EQ(0x0002000200000000ull, arr[1]);
    EXPECT_EQ(0x0003000300000000ull, arr[2]);
    EXPECT_EQ(0u, arr[3]);
    EXPECT_EQ(-1, JEX_OpenSSL_RemoveError(nullptr, 1));
}

// The name holds CN at entry 0 and O at entry 1; the caller frees it.
X509_NAME* TwoEntryName()
{
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("A"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("B"), -1, -1, 0);
    return name;
}

// Index 1 names the O entry, the email pseudo-index prints its own name, and index 0x1234 with
// reason 99 prints UNDEF and unknown; the default format is "name: reason", joined by newlines.
TEST(OsslErrEntries, NamePrintUsesEntryTypesAndPseudoNames)
{
    X509_NAME* name = TwoEntryName();
    JEX_ERRENTRY_ARRAY* arr = nullptr;
    JEX_OpenSSL_SetError_Compare(&arr, 1, JEX_ERRREASON_VALUE, 0, 0);
    JEX_OpenSSL_SetError_Compare(&arr, JEX_ERRIDX_EMAILADDRESS, JEX_ERRREASON_SYNTAX, 0, 0);
    JEX_OpenSSL_SetError_Compare(&arr, 0x1234, 99, 0, 0);
    std::unique_ptr<JEX_ERRENTRY_ARRAY, ArrayFree> owner(arr);

    char* text = JEX_X509Name_PrintErrors(name, arr, nullptr, nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("O: value\nemailAddress: syntax\nUNDEF: unknown", text);
    free(text);

    text = JEX_X509Name_PrintErrors(name, arr, "%s=%s", "; ");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("O=value; emailAddress=syntax; UNDEF=unknown", text);
    free(text);

    // %% in the entry format comes out as a literal %.
    text = JEX_X509Name_PrintErrors(name, arr, "[%s] 100%% %s", "|");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("[O] 100% value|[emailAddress] 100% syntax|[UNDEF] 100% unknown", text);
    free(text);
    X509_NAME_free(name);
}

TEST(OsslErrEntries, ExtensionPrintUsesExtensionTypes)
{
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "digitalSignature");
    ASSERT_NE(nullptr, ku);
    sk_X509_EXTENSION_push(exts, ku);
    JEX_ERRENTRY_ARRAY* arr = nullptr;
    // Index 0 is the first extension, keyUsage; the qcStatements pseudo-index needs no matching
    // extension in the stack.
    JEX_OpenSSL_SetError_Compare(&arr, 0, JEX_ERRREASON_CRITICAL, 0, 0);
    JEX_OpenSSL_SetError_Compare(&arr, JEX_ERRIDX_QCSTATEMENTS, JEX_ERRREASON_COUNT, 0, 0);
    std::unique_ptr<JEX_ERRENTRY_ARRAY, ArrayFree> owner(arr);
    char* text = JEX_X509Ext_PrintErrors(exts, arr, nullptr, nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("keyUsage: critical\nqcStatements: count", text);
    free(text);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

TEST(OsslErrEntries, EntryFormatMustHoldExactlyTwoStrings)
{
    JEX_ERRENTRY_ARRAY* arr = nullptr;
    JEX_OpenSSL_SetError_Compare(&arr, JEX_ERRIDX_CN, 1, 0, 0);
    std::unique_ptr<JEX_ERRENTRY_ARRAY, ArrayFree> owner(arr);
    // Each format is rejected: too few or too many %s, a non-string conversion, %n, a width, or a
    // trailing %.
    for (const char* bad : {"%s", "%s %s %s", "%s %d", "%n%s%s", "%s %5s", "%s %s%"}) {
        jextest::TraceCapture trace;
        EXPECT_EQ(nullptr, PrintErrors(nullptr, nullptr, arr, bad, nullptr)) << bad;
        EXPECT_NE(std::string::npos, trace.Text().find("parametry funkce - entryformat")) << bad;
    }
}

TEST(OsslErrEntries, EmptyArrayPrintsNoError)
{
    // A zero count prints the same as a null array, "no error".
    JEX_ERRENTRY_ARRAY empty[1] = {0};
    for (const JEX_ERRENTRY_ARRAY* arr :
         {static_cast<const JEX_ERRENTRY_ARRAY*>(nullptr), static_cast<const JEX_ERRENTRY_ARRAY*>(empty)}) {
        char* text = PrintErrors(nullptr, nullptr, arr, "%s", nullptr);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ("no error", text);
        free(text);
    }
}

TEST(OsslSwitches, SubjectMaskModes)
{
    struct Case {
        const char* mask;
        int trace;
        const char* subject;
        int mode;
        int match;
    };
    // With a mask and trace off, mode is 1 and a subject holding "Jex" gives 1, while other or
    // null subjects give 0; "*" or trace on gives 2 and 2; no mask with trace off gives 0 and 0.
    const Case cases[] = {
        {"Jex", 0, "CN=Jex Root CA", 1, 1}, {"Jex", 0, "CN=Other", 1, 0}, {"Jex", 0, nullptr, 1, 0},
        {"*", 0, "CN=Other", 2, 2},         {nullptr, 0, "CN=Jex", 0, 0}, {"Jex", 1, "CN=Other", 2, 2},
        {nullptr, 1, "CN=Other", 2, 2},
    };
    for (const Case& c : cases) {
        JEX_SetSubjectMask(c.mask);
        int previous = JEX_Param_SetTrace(c.trace);
        EXPECT_EQ(c.mode, JEXint_SubjectMaskMode());
        EXPECT_EQ(c.match, JEXint_SubjectMaskMatch(c.subject));
        // SetTrace returns the value it replaces, which restores the old setting and checks the
        // case's own value at once.
        EXPECT_EQ(c.trace, JEX_Param_SetTrace(previous));
    }
    // Leaves the mask "Jex" and trace off for the tests that follow.
    JEX_SetSubjectMask("Jex");
    EXPECT_EQ(0, JEX_Param_SetTrace(0));
}

TEST(OsslHelpers, HashByNid)
{
    const unsigned char data[] = "abc";
    struct Case {
        int nid;
        int len;
        const char* firstBytes;
    };
    // The first four bytes of each algorithm's well-known digest of "abc".
    const Case cases[] = {{NID_sha1, 20, "A9993E36"},
                          {NID_sha256, 32, "BA7816BF"},
                          {NID_sha384, 48, "CB00753F"},
                          {NID_sha512, 64, "DDAF35A1"}};
    for (const Case& c : cases) {
        unsigned char* digest = nullptr;
        // The return value is the digest length; the buffer comes back allocated and is freed
        // after the check.
        ASSERT_EQ(c.len, JEXint_Hash(data, 3, c.nid, &digest));
        char hex[9];
        std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", digest[0], digest[1], digest[2], digest[3]);
        EXPECT_STREQ(c.firstBytes, hex);
        free(digest);
    }
    jextest::TraceCapture trace;
    unsigned char* digest = nullptr;
    // SHA-224 is refused with -1 and a trace message naming the algorithm.
    EXPECT_EQ(-1, JEXint_Hash(data, 3, NID_sha224, &digest));
    EXPECT_NE(std::string::npos, trace.Text().find("nepodporovany hash algoritmus 'SHA224'"));
    // An empty input, null data and a null output pointer each give -1.
    EXPECT_EQ(-1, JEXint_Hash(data, 0, NID_sha1, &digest));
    EXPECT_EQ(-1, JEXint_Hash(nullptr, 3, NID_sha1, &digest));
    EXPECT_EQ(-1, JEXint_Hash(data, 3, NID_sha1, nullptr));
}

TEST(OsslHelpers, BioReadAllReadsEverything)
{
    // The sizes cover zero and points around and across 4096-byte boundaries; the buffer has one
    // spare byte beyond what the BIO gets.
    for (size_t size : {size_t{0}, size_t{10}, size_t{4096}, size_t{8192}, size_t{10000}}) {
        std::vector<unsigned char> data(size + 1);
        for (size_t i = 0; i <= size; ++i)
            data[i] = static_cast<unsigned char>(i * 7);
        // Both kinds of memory BIO: read-only over a buffer, and written.
        BIO* ro = BIO_new_mem_buf(data.data(), static_cast<int>(size));
        BIO* rw = BIO_new(BIO_s_mem());
        BIO_write(rw, data.data(), static_cast<int>(size));
        for (BIO* bio : {ro, rw}) {
            unsigned char* out = nullptr;
            ASSERT_EQ(static_cast<long>(size), JEXint_BioReadAll(bio, &out)) << size;
            // Empty input returns 0 and leaves the output null.
            if (size == 0) {
                EXPECT_EQ(nullptr, out);
            } else {
                ASSERT_NE(nullptr, out);
                EXPECT_EQ(0, std::memcmp(out, data.data(), size));
            }
            free(out);
        }
        BIO_free(ro);
        BIO_free(rw);
    }
    BIO* counted = BIO_new_mem_buf("12345", 5);
    // A null output pointer still returns the length, 5.
    EXPECT_EQ(5, JEXint_BioReadAll(counted, nullptr));
    BIO_free(counted);
}

TEST(OsslHelpers, StringAndObjectCopies)
{
    ASN1_STRING* str = ASN1_STRING_new();
    // The string holds an embedded NUL; Data copies the raw 4 bytes, and Text also reports 4 but
    // adds a terminating NUL.
    ASN1_STRING_set(str, "ab\0c", 4);
    unsigned char* bytes = nullptr;
    EXPECT_EQ(4, JEXint_Asn1StringData(str, &bytes));
    EXPECT_EQ(0, std::memcmp(bytes, "ab\0c", 4));
    free(bytes);
    char* text = nullptr;
    EXPECT_EQ(4, JEXint_Asn1StringText(str, &text));
    EXPECT_EQ(0, std::memcmp(text, "ab\0c\0", 5));
    free(text);
    // A null string gives length 0.
    EXPECT_EQ(0, JEXint_Asn1StringData(nullptr, &bytes));
    ASN1_STRING_free(str);

    ASN1_OBJECT* obj = OBJ_txt2obj("2.5.4.3", 1);
    EXPECT_EQ(7, JEXint_Obj2Text(obj, &text));
    EXPECT_STREQ("2.5.4.3", text);
    free(text);
    EXPECT_EQ(7, JEXint_Obj2Text(obj, nullptr));
    ASN1_OBJECT_free(obj);
}

TEST(OsslHelpers, RegexIsNotAvailable)
{
    jextest::TraceCapture trace;
    // The regex helper returns -1 here and leaves a message in the trace.
    EXPECT_EQ(-1, JEXint_ReqExMatch("abc", "a.c"));
    EXPECT_NE(std::string::npos, trace.Text().find("WIN32 neni podporovan"));
}

// A self-signed certificate made in code for the conversions.
X509* MakeCertificate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // Version value 2 means an X.509 v3 certificate, valid for one hour, and the issuer is set to
    // the subject, making it self-signed.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Jex Test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    EVP_PKEY_free(key);
    return cert;
}

TEST(OsslHelpers, PemDerConversionsRoundTrip)
{
    X509* cert = MakeCertificate();
    unsigned char* der = nullptr;
    int derLen = i2d_X509(cert, &der);
    ASSERT_GT(derLen, 0);

    char* pem = nullptr;
    X509* decoded = nullptr;
    // The template takes OpenSSL's writer, free and d2i functions; the decoded certificate must
    // compare equal to the original.
    ASSERT_EQ(0, JEXint_Der2Pem<X509>(PEM_write_bio_X509, X509_free, d2i_X509, der, derLen, &pem, &decoded));
    ASSERT_NE(nullptr, pem);
    EXPECT_EQ(0, std::strncmp(pem, "-----BEGIN CERTIFICATE-----\n", 28));
    EXPECT_EQ(0, X509_cmp(cert, decoded));
    X509_free(decoded);

    unsigned char* back = nullptr;
    long backLen = 0;
    // PEM back to DER must give the same length and bytes.
    ASSERT_EQ(0, JEXint_Pem2Der<X509>(PEM_read_bio_X509, X509_free, i2d_X509, pem, &back, &backLen, nullptr));
    ASSERT_EQ(derLen, backLen);
    EXPECT_EQ(0, std::memcmp(der, back, static_cast<size_t>(derLen)));
    free(back);

    char* pem2 = nullptr;
    // PEM made from the object equals the text made from the DER.
    ASSERT_EQ(0, JEXint_Int2Pem<X509>(PEM_write_bio_X509, cert, &pem2));
    EXPECT_STREQ(pem, pem2);
    free(pem2);
    free(pem);

    // Refused arguments and undecodable input.
    EXPECT_EQ(-1, JEXint_Pem2Der<X509>(PEM_read_bio_X509, X509_free, i2d_X509, "no pem", &back, &backLen, nullptr));
    EXPECT_EQ(-1,
              JEXint_Pem2Der<X509>(PEM_read_bio_X509, X509_free, i2d_X509, pem2 = nullptr, &back, &backLen, nullptr));
    // Five bytes cannot hold a certificate, so decoding fails and the call returns -1.
    EXPECT_EQ(-1, JEXint_Der2Pem<X509>(PEM_write_bio_X509, X509_free, d2i_X509, der, 5, &pem, nullptr));
    EXPECT_EQ(-1, JEXint_Int2Pem<X509>(PEM_write_bio_X509, nullptr, &pem));
    // None of the refused calls above may leave an entry on the OpenSSL error queue.
    EXPECT_EQ(0u, ERR_peek_error());
    OPENSSL_free(der);
    X509_free(cert);
}

}  // namespace
