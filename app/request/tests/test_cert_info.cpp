// Certificates of the user's stores: description, store search, renewal
// text, contexts, policy checks, chain check, extension OIDs, SHA-1,
// friendly names and the scripted certificate dialogs.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <initializer_list>
#include <type_traits>

#include "app/request/TCryptoapi.h"
#include "app/request/CertStore.h"
#include "app/request/TCertRequest.h"
#include "app/shell/Base64Pem.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/TextUtils.h"
#include "cert_fixtures.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"

using reqtest::CertFixtures;

namespace {

std::wstring W(const std::string& s)
{
    // Short alias so the PEM texts can be passed as wide strings.
    return ToWide(s);
}

// Dialogs of the tests: record what they were asked and answer from a script.
class ScriptedDialogs : public ICertificateDialogs {
public:
    // When false, both dialog methods return false, as if no dialog could be shown.
    bool available = true;
    int answer = -1;  // row index to choose, -1 none
    // Counts every ViewCertificate call, including those that return false.
    int views = 0;
    // Holds the most recent picker request, so tests can inspect the rows, title and preselection
    // after the call.
    CertPickerRequest asked;

    bool ViewCertificate(wxWindow*, const win::CERT_CONTEXT* context) override
    {
        ++views;
        return available && context != nullptr;
    }
    bool PickCertificate(wxWindow*, const CertPickerRequest& request, int& chosen) override
    {
        // The request is recorded and `answer` written out even when the dialog is unavailable;
        // only the return value reports that.
        asked = request;
        chosen = answer;
        return available;
    }
};

// Certificate fixtures are built once per suite in a shared directory. Each test gets its own
// empty platform root, so stores start empty and disappear afterwards.
class CertInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "jex_certinfo_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        s_dir = new std::filesystem::path(tmpl);
        s_fixtures = new CertFixtures(*s_dir);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(*s_dir, ec);
        delete s_fixtures;
        delete s_dir;
    }
    void SetUp() override
    {
        // Stores written by AddToStore land under this per-test root. This is why UserStoreSearch
        // can first see a store that does not exist yet.
        std::string tmpl = (std::filesystem::temp_directory_path() / "jex_certroot_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        setenv("JEX_PLATFORM_ROOT", m_root.c_str(), 1);
        // The confirmation hook always answers yes, so certificates can be added to the Root store
        // without a prompt.
        win::SetRootStoreConfirmation([](win::PCCERT_CONTEXT) { return true; });
        // The scripted dialogs are installed for each test and removed in TearDown, before
        // m_dialogs is destroyed.
        SetCertificateDialogs(&m_dialogs);
    }
    void TearDown() override
    {
        SetCertificateDialogs(nullptr);
        win::SetRootStoreConfirmation(nullptr);
        unsetenv("JEX_PLATFORM_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    const CertFixtures& F() const { return *s_fixtures; }

    // Parses the fixture's PEM text. A failed parse records a non-fatal failure naming the fixture
    // and returns a default TCertInfo.
    TCertInfo Describe(const std::string& name)
    {
        TCertInfo info;
        EXPECT_TRUE(m_csps.MatchCertificateText(W(F().Pem(name)), info)) << name;
        return info;
    }

    static std::filesystem::path* s_dir;
    static CertFixtures* s_fixtures;
    std::filesystem::path m_root;
    TCryptoapi m_csps;
    ScriptedDialogs m_dialogs;
    MessageBoxRecorder m_boxes;
    ScopedMessageBoxes m_scopedBoxes{&m_boxes};
};

std::filesystem::path* CertInfoTest::s_dir = nullptr;
CertFixtures* CertInfoTest::s_fixtures = nullptr;

}  // namespace

TEST_F(CertInfoTest, DescribesEveryField)
{
    const std::vector<unsigned char> der = F().Der("ee");
    const TCertInfo info = Describe("ee");

    EXPECT_EQ(info.m_subject, L"Jan Novák");
    EXPECT_EQ(info.m_subject_dn, L"C=CZ, O=Test Org, CN=Jan Novák, SERIALNUMBER=PNOCZ-1234 56");
    EXPECT_EQ(info.m_issuer, L"Test Issuing CA");
    EXPECT_EQ(info.m_issuer_dn, L"C=CZ, O=Test Trust, CN=Test Issuing CA");
    EXPECT_EQ(info.m_sig_oid, L"1.2.840.10045.4.3.2");
    EXPECT_EQ(info.m_serial, L"0A01");
    // 0xC0 is the key-usage value that the picker test below marks as digitalSignature |
    // nonRepudiation.
    EXPECT_EQ(info.m_key_usage, 0xC0);
    EXPECT_EQ(info.m_version, 2);
    EXPECT_EQ(info.m_key_length, 256);
    EXPECT_EQ(info.m_encoded, der);
    // rfind with position 0 can only match at the start, so this checks that the Base64 text
    // begins with the PEM header line.
    EXPECT_EQ(info.m_base64.rfind(L"-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(info.m_private_ext, L"Quorel-42");
    EXPECT_EQ(info.m_qc_statements, (std::vector<std::wstring>{L"0.4.0.1862.1.1", L"0.4.0.1862.1.6"}));
    EXPECT_EQ(info.m_ski.size(), 20u);
    // The AKI of "ee" equals the SKI of "ca", the certificate that issued it.
    EXPECT_EQ(info.m_aki, Describe("ca").m_ski);
    // A certificate described from text has no store and no key provider.
    EXPECT_TRUE(info.m_store.empty());
    EXPECT_TRUE(info.m_prov_name.empty());

    // Thumbprint: SHA-1 of the DER, ten blank-separated groups of four.
    unsigned char sha1[20];
    // The expected thumbprint is computed independently. Twenty bytes give 40 hex digits. A blank
    // goes before every even index except 0, making ten groups of four and nine blanks: 49
    // characters, such as "A999 3E36 ...".
    SHA1(der.data(), der.size(), sha1);
    std::wstring expected;
    for (int i = 0; i < 20; ++i) {
        wchar_t hex[3];
        std::swprintf(hex, 3, L"%02X", sha1[i]);
        if (i > 0 && i % 2 == 0)
            expected += L' ';
        expected += hex;
    }
    EXPECT_EQ(info.m_thumbprint, expected);

    // Name attributes keep their value types: PrintableString 4, UTF-8 13.
    ASSERT_EQ(info.m_subject_rdns.size(), 4u);
    EXPECT_EQ(info.m_subject_rdns[0], TRDNAttr(L"2.5.4.6", L"CZ", 4));
    EXPECT_EQ(info.m_subject_rdns[2], TRDNAttr(L"2.5.4.3", L"Jan Novák", 13));
    EXPECT_EQ(info.m_subject_rdns[3], TRDNAttr(L"2.5.4.5", L"PNOCZ-1234 56", 4));
    EXPECT_EQ(info.m_issuer_rdns.size(), 3u);

    // Alternative names: e-mail "2", DNS "3", the UPN other name; a URI is skipped.
    ASSERT_EQ(info.m_san.size(), 3u);
    // General names use their tag number as text and type 0. Only the UPN other name carries a
    // real OID and string type 13.
    EXPECT_EQ(info.m_san[0], TRDNAttr(L"2", L"jan@example.cz", 0));
    EXPECT_EQ(info.m_san[1], TRDNAttr(L"3", L"host.example.cz", 0));
    EXPECT_EQ(info.m_san[2], TRDNAttr(L"1.3.6.1.4.1.311.20.2.3", L"jan@corp.example", 13));

    ASSERT_EQ(info.m_eku.size(), 2u);
    EXPECT_EQ(info.m_eku[0].m_oid, L"1.3.6.1.5.5.7.3.2");
    EXPECT_EQ(info.m_eku[1].m_oid, L"1.3.6.1.5.5.7.3.4");

    // Validity as 100-ns ticks since 1601: 20 days apart.
    auto ticks = [](const CertFileTime& t) {
        // Joins the two 32-bit halves into one 64-bit tick count.
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Twenty days are 20 × 86400 s × 10,000,000 ticks/s = 17,280,000,000,000 ticks.
    EXPECT_EQ(ticks(info.m_not_after) - ticks(info.m_not_before), 20ULL * 86400ULL * 10000000ULL);
    // 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01, which moves
    // time(nullptr) onto the same 1601-based scale.
    const unsigned long long now = (static_cast<unsigned long long>(std::time(nullptr)) + 11644473600ULL) * 10000000ULL;
    EXPECT_LE(ticks(info.m_not_before), now);
    EXPECT_GT(ticks(info.m_not_after), now);
}

TEST_F(CertInfoTest, OddCertificates)
{
    // A serial whose encoding carries a leading 00; key usage keyEncipherment.
    const TCertInfo enc = Describe("enc");
    // The serial text keeps the encoded leading 00, so it reads "0080" and not "80".
    EXPECT_EQ(enc.m_serial, L"0080");
    EXPECT_EQ(enc.m_key_usage, 0x20);
    EXPECT_EQ(enc.m_key_length, 2048);
    EXPECT_TRUE(enc.m_san.empty());
    EXPECT_TRUE(enc.m_private_ext.empty());

    // No CN: the display name falls back to O; no SKI, AKI or key usage.
    const TCertInfo plain = Describe("plain");
    EXPECT_EQ(plain.m_subject, L"Only Org");
    EXPECT_EQ(plain.m_subject_dn, L"O=Only Org");
    EXPECT_TRUE(plain.m_ski.empty());
    EXPECT_TRUE(plain.m_aki.empty());
    EXPECT_EQ(plain.m_key_usage, 0);
    EXPECT_FALSE(plain.m_thumbprint.empty());
}

// OpenSSL's SHA-1 of the certificate as it encodes it again, in the list's
// groups of four digits; empty where OpenSSL cannot read the bytes.
std::wstring OpenSslThumbprint(const std::vector<unsigned char>& bytes)
{
    // d2i_X509 advances the pointer it is given, so a copy is passed and `bytes` is left alone.
    const unsigned char* p = bytes.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    unsigned char sha1[20];
    unsigned int length = 0;
    // `digested` is false when the bytes do not parse or the digest fails. The loop below then
    // adds nothing and the result is empty.
    const bool digested = x && X509_digest(x, EVP_sha1(), sha1, &length) == 1;
    X509_free(x);
    std::wstring text;
    for (unsigned i = 0; digested && i < length; ++i) {
        wchar_t hex[3];
        std::swprintf(hex, 3, L"%02X", sha1[i]);
        if (i > 0 && i % 2 == 0)
            text += L' ';
        text += hex;
    }
    return text;
}

// The list's description of the certificate of these bytes.
bool ListCertificate(TCryptoapi& csps, const std::vector<unsigned char>& bytes, TCertInfo& info)
{
    win::PCCERT_CONTEXT context =
        win::CertCreateCertificateContext(win::X509_ASN_ENCODING, bytes.data(), static_cast<win::DWORD>(bytes.size()));
    if (!context)
        return false;
    const bool filled = csps.FillCertInfo(context, info);
    win::CertFreeCertificateContext(context);
    return filled;
}

// The thumbprint is OpenSSL's SHA-1 of the certificate as it encodes it
// again: the same as of the bytes for DER, other for a longer length form.
TEST_F(CertInfoTest, ThumbprintIsOpenSslsDigestOfTheCertificate)
{
    const std::vector<unsigned char> der = F().Der("ee");
    // 0x82 means the outer length takes two octets (der[2] and der[3]), so the certificate's
    // contents start at offset 4.
    ASSERT_EQ(der[1], 0x82);
    // The same length rewritten with three octets (0x83 00 hi lo). The value is unchanged, the
    // header is one byte longer, and the encoding is no longer DER.
    std::vector<unsigned char> longer{0x30, 0x83, 0x00};
    longer.insert(longer.end(), der.begin() + 2, der.end());
    // The signature algorithm with a longer length form (the whole still DER
    // outside it).
    const std::size_t tbs = 4;
    // `tbs` is the to-be-signed header, assumed to be 0x30 0x82 hi lo, so the algorithm element
    // starts 4 bytes after it plus its length. For example, der[6..7] = 01 F0 gives 4 + 4 + 496 =
    // 504.
    const std::size_t algorithm = tbs + 4 + (std::size_t{der[tbs + 2]} << 8 | der[tbs + 3]);
    ASSERT_EQ(der[algorithm], 0x30);
    // The algorithm's header uses the short form, a single length byte, which the rewrite below
    // depends on.
    ASSERT_LT(der[algorithm + 1], 0x80);
    // The new outer content is the old content (der.size() - 4) plus one byte gained by giving the
    // algorithm's length the 0x81 form.
    const std::size_t content = der.size() - 4 + 1;
    std::vector<unsigned char> algorithmLonger{0x30, 0x82, static_cast<unsigned char>(content >> 8),
                                               static_cast<unsigned char>(content & 0xFF)};
    algorithmLonger.insert(algorithmLonger.end(), der.begin() + tbs, der.begin() + algorithm);
    // After the new 0x30 0x81 prefix, copying resumes at the original length byte. The same length
    // value thus follows 0x81, and the rest of the certificate follows unchanged.
    algorithmLonger.insert(algorithmLonger.end(), {0x30, 0x81});
    algorithmLonger.insert(algorithmLonger.end(), der.begin() + algorithm + 1, der.end());
    // For each encoding the thumbprint must match OpenSSL's digest, and m_encoded must keep the
    // bytes exactly as given.
    for (const std::vector<unsigned char>& bytes : {der, longer, algorithmLonger}) {
        const std::wstring expected = OpenSslThumbprint(bytes);
        ASSERT_FALSE(expected.empty());
        TCertInfo info;
        ASSERT_TRUE(ListCertificate(m_csps, bytes, info));
        EXPECT_EQ(info.m_thumbprint, expected) << bytes.size();
        EXPECT_EQ(info.m_encoded, bytes);
    }
}

// A header of n content octets: DER, with a leading zero octet, in four or
// eight octets, indefinite (the end-of-contents added by the caller), or
// with the tag number in a second byte.
enum class Form { Der, LeadingZero, Four, Eight, Indefinite, HighTag };

std::vector<unsigned char> Header(unsigned char tag, std::size_t n, Form form)
{
    // `octets` is n in big-endian with no leading zeros; it is empty when n is 0.
    std::vector<unsigned char> octets;
    for (std::size_t v = n; v != 0; v >>= 8)
        octets.insert(octets.begin(), static_cast<unsigned char>(v & 0xFF));
    std::vector<unsigned char> out{tag};
    // The tag number moves into a second byte and the first byte's low five bits become 0x1F. For
    // 0x30 this gives 3F 10.
    if (form == Form::HighTag)
        out = {static_cast<unsigned char>(tag | 0x1F), static_cast<unsigned char>(tag & 0x1F)};
    // The indefinite form is only "tag 0x80"; the caller appends the end-of-contents octets 00 00
    // after the contents.
    if (form == Form::Indefinite)
        return {tag, 0x80};
    if (form == Form::LeadingZero)
        octets.insert(octets.begin(), 0x00);
    while ((form == Form::Four && octets.size() < 4) || (form == Form::Eight && octets.size() < 8))
        octets.insert(octets.begin(), 0x00);
    // The short form is used only for the Der and HighTag forms below 128. The padded forms always
    // take the long form: for n = 5, Der gives 30 05 while LeadingZero gives 30 82 00 05.
    if (n < 0x80 && (form == Form::Der || form == Form::HighTag)) {
        out.push_back(static_cast<unsigned char>(n));
        return out;
    }
    // The long form is 0x80 plus the octet count, then the octets. For example, Header(0x30, 300,
    // Form::Four) is 30 84 00 00 01 2C.
    out.push_back(static_cast<unsigned char>(0x80 | octets.size()));
    out.insert(out.end(), octets.begin(), octets.end());
    return out;
}

// The thumbprint of a certificate whose headers take every form OpenSSL
// reads: the whole, its to-be-signed part, its signature algorithm and its
// signature value each in turn. Whatever the form, it is OpenSSL's digest.
TEST_F(CertInfoTest, ThumbprintOfEveryHeaderFormIsOpenSslsDigest)
{
    const std::vector<unsigned char> der = F().Der("ee");
    // The three elements of the certificate, each as header and contents.
    struct Part {
        unsigned char tag;
        std::vector<unsigned char> content;
    };
    std::vector<Part> parts;
    const unsigned char* p = der.data();
    long length = 0;
    int tag = 0, cls = 0;
    // The first call consumes the outer header only, leaving `p` at the first element's header.
    ASSERT_EQ(ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size())), V_ASN1_CONSTRUCTED);
    const unsigned char* const end = der.data() + der.size();
    while (p < end) {
        const unsigned char first = *p;
        const int rc = ASN1_get_object(&p, &length, &tag, &cls, end - p);
        // ASN1_get_object sets 0x80 on error and 0x01 for an indefinite length. Neither may occur
        // in the DER fixture.
        ASSERT_FALSE(rc & 0x81);
        // The identifier octet is kept as encoded, with its class and constructed bits, so Header
        // can write it back.
        parts.push_back({first, std::vector<unsigned char>(p, p + length)});
        p += length;
    }
    // A certificate has exactly three elements: the to-be-signed part, the signature algorithm and
    // the signature value.
    ASSERT_EQ(parts.size(), 3u);
    // `which` picks the element written in `form`, with -1 meaning the outer header; every other
    // header stays DER. Contents are always the original bytes, so only header encodings differ.
    const auto build = [&](int which, Form form) {
        std::vector<unsigned char> content;
        for (int i = 0; i < 3; ++i) {
            const Form f = i == which ? form : Form::Der;
            const std::vector<unsigned char> h = Header(parts[i].tag, parts[i].content.size(), f);
            content.insert(content.end(), h.begin(), h.end());
            content.insert(content.end(), parts[i].content.begin(), parts[i].content.end());
            if (f == Form::Indefinite)
                content.insert(content.end(), {0x00, 0x00});
        }
        const Form outer = which == -1 ? form : Form::Der;
        std::vector<unsigned char> out = Header(0x30, content.size(), outer);
        out.insert(out.end(), content.begin(), content.end());
        if (outer == Form::Indefinite)
            out.insert(out.end(), {0x00, 0x00});
        return out;
    };
    // Four positions times six forms, less the one skipped case, gives 23 encodings. Each must
    // parse and get OpenSSL's thumbprint.
    for (int which = -1; which < 3; ++which) {
        for (Form form : {Form::Der, Form::LeadingZero, Form::Four, Form::Eight, Form::Indefinite, Form::HighTag}) {
            // A primitive value has no indefinite form.
            if (which == 2 && form == Form::Indefinite)
                continue;
            const std::vector<unsigned char> bytes = build(which, form);
            SCOPED_TRACE(testing::Message() << "element " << which << ", form " << static_cast<int>(form));
            const std::wstring expected = OpenSslThumbprint(bytes);
            ASSERT_FALSE(expected.empty());
            TCertInfo info;
            ASSERT_TRUE(ListCertificate(m_csps, bytes, info));
            EXPECT_EQ(info.m_thumbprint, expected);
        }
    }
}

namespace {

std::vector<unsigned char> Joined(std::initializer_list<std::vector<unsigned char>> parts)
{
    // Concatenates the parts in order.
    std::vector<unsigned char> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The certificate of `der` with the serial's contents `serial` under a
// header in `form`; the enclosing headers written again in DER.
std::vector<unsigned char> WithSerial(const std::vector<unsigned char>& der, const std::vector<unsigned char>& serial,
                                      Form form)
{
    const unsigned char* p = der.data();
    const unsigned char* const end = der.data() + der.size();
    long length = 0;
    int tag = 0, cls = 0;
    // The first call enters the certificate and the second enters its to-be-signed part. Neither
    // skips contents, so `p` ends up at the TBS contents.
    ASN1_get_object(&p, &length, &tag, &cls, end - p);  // the certificate
    ASN1_get_object(&p, &length, &tag, &cls, end - p);  // its to-be-signed part
    // The end of the TBS is taken before `p` moves on. Everything after it (algorithm and
    // signature) is copied unchanged.
    const unsigned char* const tbsEnd = p + length;
    // The TBS must begin with the version element, as in the fixture; otherwise the element
    // replaced below would not be the serial.
    const unsigned char* const version = p;
    ASN1_get_object(&p, &length, &tag, &cls, end - p);
    p += length;
    const unsigned char* const serialStart = p;
    ASN1_get_object(&p, &length, &tag, &cls, end - p);
    p += length;
    // The new TBS is the version bytes, the serial under the chosen header, and the rest of the
    // old TBS. The two enclosing headers are then rebuilt in DER with the new lengths.
    const std::vector<unsigned char> tbs =
        Joined({{version, serialStart}, Header(0x02, serial.size(), form), serial, {p, tbsEnd}});
    const std::vector<unsigned char> content = Joined({Header(0x30, tbs.size(), Form::Der), tbs, {tbsEnd, end}});
    return Joined({Header(0x30, content.size(), Form::Der), content});
}

std::wstring HexText(const std::vector<unsigned char>& bytes)
{
    std::wstring text;
    // Uppercase hex with no separators, e.g. {0x0A, 0x01} gives "0A01", the form m_serial uses.
    for (unsigned char b : bytes) {
        wchar_t hex[3];
        std::swprintf(hex, 3, L"%02X", b);
        text += hex;
    }
    return text;
}

}  // namespace

// The serial is its contents as encoded (two's complement, a leading 00 of a
// positive number kept), whatever form its header takes in the certificate
// and however long it is: short, long-form lengths of one and two octets,
// beyond the usual stack buffer.
TEST_F(CertInfoTest, SerialOfEveryLengthAndHeaderForm)
{
    const std::vector<unsigned char> der = F().Der("ee");
    // n bytes where the first is `first` and the rest are `rest`, e.g. run(3, 0x00, 0xFF) is 00 FF
    // FF.
    const auto run = [](std::size_t n, unsigned char first, unsigned char rest) {
        std::vector<unsigned char> bytes(n, rest);
        bytes[0] = first;
        return bytes;
    };
    // The serials cover zero, negatives such as 0xFF and 0x80, positives with a kept leading 00,
    // and lengths that need one-octet (128) and two-octet (300) long-form lengths.
    const std::vector<std::vector<unsigned char>> serials = {
        {0x00},
        {0x01},
        {0x7F},
        {0x00, 0x80},
        {0xFF},
        {0x80},
        {0xFF, 0x7F},
        {0x0A, 0x01},
        run(21, 0x00, 0xFF),
        run(64, 0x12, 0x34),
        run(65, 0x7F, 0xA5),
        run(127, 0x01, 0x00),
        run(128, 0x80, 0x5A),
        run(300, 0x00, 0x99),
    };
    for (const std::vector<unsigned char>& serial : serials) {
        // No indefinite form here, since an INTEGER is primitive.
        for (Form form : {Form::Der, Form::LeadingZero, Form::Four, Form::Eight, Form::HighTag}) {
            SCOPED_TRACE(testing::Message()
                         << serial.size() << " octets from " << int{serial[0]} << ", form " << static_cast<int>(form));
            TCertInfo info;
            ASSERT_TRUE(ListCertificate(m_csps, WithSerial(der, serial, form), info));
            // The expected text is the contents as encoded, e.g. {0xFF, 0x7F} gives "FF7F", with
            // no sign handling or stripping.
            EXPECT_EQ(info.m_serial, HexText(serial));
        }
    }
}

TEST_F(CertInfoTest, CertificateTextForms)
{
    const std::string pem = F().Pem("ee");
    TCertInfo info;
    // Bare Base64 with CR LF line ends.
    std::wstring bare = StripCertificatePem(W(pem));
    bare.insert(40, L"\r\n");
    ASSERT_TRUE(m_csps.MatchCertificateText(bare, info));
    EXPECT_EQ(info.m_serial, L"0A01");

    // Empty text, non-Base64 text, and correct PEM framing around a body that is no certificate
    // must all fail.
    for (const std::wstring bad :
         {L"", L"not base64 at all", L"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        TCertInfo out;
        EXPECT_FALSE(m_csps.MatchCertificateText(bad, out)) << bad;
    }
}

// The list grows as the walk goes: its entries must move, not copy.
static_assert(std::is_nothrow_move_constructible_v<TCertInfo>);
static_assert(std::is_nothrow_move_constructible_v<TRDNAttr>);

TEST_F(CertInfoTest, UserStoreSearch)
{
    TCertInfo none;
    std::vector<TCertInfo> list;
    // The search returns the number of certificates it listed.
    EXPECT_EQ(m_csps.FindUserCertificates(list, L"MY", L"", false), 0);
    EXPECT_EQ(m_csps.m_last_error, 2u);  // the store does not exist yet

    // The trailing arguments store the key-provider property; 1003-1006 show them coming back as
    // provider, container, type and key spec.
    CertFixtures::AddToStore(L"MY", F().Der("ee"), L"Microsoft Enhanced Cryptographic Provider v1.0",
                             L"Objekt 05/06/2024 12:34:56", 1, 2);
    CertFixtures::AddToStore(L"MY", F().ExpiredDer());
    CertFixtures::AddToStore(L"MY", F().Der("root"));
    CertFixtures::AddToStore(L"MY", F().Der("plain"), L"Half", L"", 0, 2);  // type 0: not taken

    list.clear();
    // Without the validity check all four are listed; with it, the expired one is dropped, leaving
    // three.
    EXPECT_EQ(m_csps.FindUserCertificates(list, L"MY", L"", false), 4);
    list.clear();
    ASSERT_EQ(m_csps.FindUserCertificates(list, L"MY", L"", true), 3);
    for (const auto& info : list) {
        EXPECT_NE(info.m_subject, L"Expired");
        EXPECT_EQ(info.m_store, L"MY");
    }
    // The issuer filter compares the display name, not the DN.
    list.clear();
    // With the display name "Test Issuing CA", two certificates are listed, the first being "ee"
    // with its stored provider property.
    ASSERT_EQ(m_csps.FindUserCertificates(list, L"MY", L"Test Issuing CA", true), 2);
    EXPECT_EQ(list[0].m_subject, L"Jan Novák");
    EXPECT_EQ(list[0].m_prov_name, L"Microsoft Enhanced Cryptographic Provider v1.0");
    EXPECT_EQ(list[0].m_container, L"Objekt 05/06/2024 12:34:56");
    EXPECT_EQ(list[0].m_prov_type, 1);
    EXPECT_EQ(list[0].m_key_spec, 2);
    EXPECT_TRUE(list[1].m_prov_name.empty());
    list.clear();
    // The same issuer given as a full DN matches nothing, because this search compares display
    // names.
    EXPECT_EQ(m_csps.FindUserCertificates(list, L"MY", L"C=CZ, O=Test Trust, CN=Test Issuing CA", false), 0);

    // The same certificate found again in its store, with its property.
    TCryptoapi api;
    // The returned context is owned by the caller and is freed below after reading it.
    const win::CERT_CONTEXT* found = api.FindInSystemStore(Describe("ee"), L"MY");
    ASSERT_NE(found, nullptr);
    TCertInfo again;
    ASSERT_TRUE(m_csps.FillCertInfo(found, again));
    EXPECT_EQ(again.m_container, L"Objekt 05/06/2024 12:34:56");
    win::CertFreeCertificateContext(found);
    // A certificate not in MY, and an empty description, both give nullptr.
    EXPECT_EQ(api.FindInSystemStore(Describe("ca"), L"MY"), nullptr);
    EXPECT_EQ(api.FindInSystemStore(none, L"MY"), nullptr);
}

namespace {

// A certificate whose validity times are the given texts, taken as they are.
std::vector<unsigned char> CertificateWithTimes(int serial, int beforeType, const std::string& before, int afterType,
                                                const std::string& after)
{
    // One P-256 key is made on the first call and reused by every certificate.
    static EVP_PKEY* const key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    const std::string cn = "Times " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Times CA"), -1, -1, 0);
    // ASN1_STRING_set stores the text exactly as given. The type is set afterwards and decides the
    // encoded tag, so malformed times reach the DER unchanged.
    ASN1_STRING_set(X509_getm_notBefore(x), before.data(), static_cast<int>(before.size()));
    X509_getm_notBefore(x)->type = beforeType;
    ASN1_STRING_set(X509_getm_notAfter(x), after.data(), static_cast<int>(after.size()));
    X509_getm_notAfter(x)->type = afterType;
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    // A failed encoding (length 0 or less) gives an empty vector.
    std::vector<unsigned char> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

std::string TimeText(std::time_t t, const char* format)
{
    std::tm tm{};
    // gmtime_r keeps the texts in UTC. The longest format yields 15 characters, well within 32.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

}  // namespace

// "Valid now" is what OpenSSL's comparison with the current time says, for
// every form a validity time may take: strict UTCTime and GeneralizedTime,
// fractions, offsets, missing seconds, impossible dates, both centuries.
TEST_F(CertInfoTest, ValidNowAsOpenSslComparesTimes)
{
    const std::time_t now = std::time(nullptr);
    // UTCTime texts take 13 characters (YYMMDDHHMMSSZ) and GeneralizedTime texts 15.
    const std::string utcPast = TimeText(now - 86400, "%y%m%d%H%M%SZ");
    const std::string utcFuture = TimeText(now + 86400, "%y%m%d%H%M%SZ");
    const std::string genPast = TimeText(now - 86400, "%Y%m%d%H%M%SZ");
    const std::string genFuture = TimeText(now + 86400, "%Y%m%d%H%M%SZ");
    const int U = V_ASN1_UTCTIME;
    const int G = V_ASN1_GENERALIZEDTIME;
    struct Case {
        int beforeType;
        std::string before;
        int afterType;
        std::string after;
    };
    // The cases include: a fraction added after the first 14 digits; offsets or a lowercase z in
    // place of Z; a time cut before the seconds; impossible dates; texts given under the wrong
    // type; and UTCTime years 50 and 49, read as 1950 and 2049.
    const Case cases[] = {
        {U, utcPast, U, utcFuture},
        {G, genPast, G, genFuture},
        {U, utcFuture, U, utcFuture},  // not yet valid
        {G, genPast, U, utcPast},      // expired
        {G, genPast.substr(0, 14) + ".5Z", G, genFuture},
        {G, genPast, G, genFuture.substr(0, 14) + ".5Z"},
        {U, utcPast.substr(0, 12) + "+0100", U, utcFuture},
        {U, utcPast, U, utcFuture.substr(0, 12) + "+0100"},
        {U, utcPast.substr(0, 10) + "Z", U, utcFuture},
        {U, utcPast, U, utcFuture.substr(0, 12) + "z"},
        {G, genPast, G, "20990230000000Z"},
        {G, genPast, G, "20991301000000Z"},
        {G, "19500101000000Z", G, "99991231235959Z"},
        {U, "500101000000Z", U, "491231235959Z"},
        {U, utcPast, U, "500101000000Z"},
        {G, genPast, U, genFuture},  // a GeneralizedTime's text as UTCTime
        {U, utcPast, G, utcFuture},
        {G, "2000010100000Z", G, genFuture},
        {G, genPast, G, "2099010100000aZ"},
    };
    int serial = 100;
    int expected = 0;
    for (const Case& c : cases) {
        const std::vector<unsigned char> der =
            CertificateWithTimes(++serial, c.beforeType, c.before, c.afterType, c.after);
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // A case OpenSSL cannot parse is neither counted nor stored.
        if (!x)
            continue;
        // `expected` counts the certificates OpenSSL calls valid now: notBefore in the past and
        // notAfter in the future.
        if (X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0)
            ++expected;
        X509_free(x);
        CertFixtures::AddToStore(L"MY", der);
    }
    // Requiring at least four keeps the count check from passing trivially with nothing valid.
    ASSERT_GE(expected, 4);
    std::vector<TCertInfo> list;
    // The per-test root means MY holds only these certificates, so the count compares like with
    // like.
    EXPECT_EQ(m_csps.FindUserCertificates(list, L"MY", L"", true), expected);
    // Each case alone: the certificate is listed exactly when OpenSSL calls it valid.
    for (const TCertInfo& info : list) {
        const unsigned char* p = info.m_encoded.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(info.m_encoded.size()));
        ASSERT_NE(x, nullptr);
        EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x)), 0) << info.m_subject;
        EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(x)), 0) << info.m_subject;
        X509_free(x);
    }
}

TEST_F(CertInfoTest, ContextCarriesTheKeyProvider)
{
    TCertInfo info = Describe("ee");
    info.m_prov_name = L"SorvatCSP";
    info.m_container = L"\\\\.\\Reader 1\\Key";
    info.m_prov_type = 1;
    info.m_key_spec = 1;
    // With no DER bytes, the context is built from the Base64 text.
    info.m_encoded.clear();  // from the Base64 text
    TCryptoapi api;
    const win::CERT_CONTEXT* context = api.GetCertContext(info);
    ASSERT_NE(context, nullptr);
    TCertInfo out;
    // The provider, container and key spec read back from the context show that GetCertContext
    // attached them.
    ASSERT_TRUE(m_csps.FillCertInfo(context, out));
    EXPECT_EQ(out.m_prov_name, L"SorvatCSP");
    EXPECT_EQ(out.m_container, L"\\\\.\\Reader 1\\Key");
    EXPECT_EQ(out.m_key_spec, 1);
    win::CertFreeCertificateContext(context);
    // A null context makes FillCertInfo fail.
    EXPECT_FALSE(m_csps.FillCertInfo(nullptr, out));
}

TEST_F(CertInfoTest, PolicyChecks)
{
    TCryptoapi api;
    const TCertInfo ee = Describe("ee");
    EXPECT_TRUE(api.HasSkPolicy(ee));
    EXPECT_TRUE(api.IsSkPolicyWithSerialNumber(ee));
    // A direct child of 1.3.158.58402913.1.1 counts, a grandchild does not.
    EXPECT_TRUE(api.CheckCaPolicies(ee));
    const TCertInfo enc = Describe("enc");
    EXPECT_FALSE(api.CheckCaPolicies(enc));
    EXPECT_FALSE(api.HasSkPolicy(enc));
    EXPECT_FALSE(api.CheckCaPolicies(Describe("plain")));

    const struct {
        std::vector<std::wstring> serials;
        // Each case replaces every subject attribute with SERIALNUMBER entries. The last case
        // shows an extra entry not of the checked form does not spoil the result, while two
        // entries of that form do.
        bool expected;
    } cases[] = {
        {{L"PNOCZ-1234 56"}, true},       {{L"IDCSK-1 2 AB"}, false},             // two blanks
        {{L"PASCZ-123456"}, false},                                               // no blank
        {{L"PNO1Z-1234 56"}, false},      {{L"PNOCZ-1 2", L"IDCCZ-3 4"}, false},  // two of the form
        {{L"PNOCZ-1 2", L"12345"}, true},
    };
    for (const auto& c : cases) {
        TCertInfo info = ee;
        info.m_subject_rdns.clear();
        for (const auto& s : c.serials)
            info.m_subject_rdns.emplace_back(L"2.5.4.5", s, 4);
        // front() is only a label for a failing case.
        EXPECT_EQ(api.IsSkPolicyWithSerialNumber(info), c.expected) << c.serials.front();
    }
}

TEST_F(CertInfoTest, ExtensionItemOids)
{
    TCryptoapi api;
    const win::CERT_CONTEXT* context = api.GetCertContext(Describe("ee"));
    ASSERT_NE(context, nullptr);
    std::vector<std::wstring> oids;
    // The items of the policies extension come back in order. An absent extension returns false
    // and adds nothing.
    EXPECT_TRUE(GetExtensionItemOids(context, oids, "2.5.29.32"));
    EXPECT_EQ(oids,
              (std::vector<std::wstring>{L"1.3.158.58402913.0.0.0.1.2.2", L"1.3.158.58402913.1.1.7", L"2.999.5"}));
    oids.clear();
    EXPECT_FALSE(GetExtensionItemOids(context, oids, "1.2.3.4"));
    EXPECT_TRUE(oids.empty());
    win::CertFreeCertificateContext(context);
}

TEST(OidText, DecodesDerObjectIdentifiers)
{
    const struct {
        std::vector<unsigned char> der;
        const wchar_t* text;
    } good[] = {
        {{0x06, 0x03, 0x55, 0x1D, 0x20}, L"2.5.29.32"},
        {{0x06, 0x01, 0x27}, L"0.39"},
        {{0x06, 0x01, 0x28}, L"1.0"},
        {{0x06, 0x01, 0x78}, L"2.40"},                 // first sub-identifier 120
        {{0x06, 0x03, 0x88, 0x37, 0x05}, L"2.999.5"},  // multi-byte first sub-identifier
        {{0x06, 0x0B, 0x2A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, L"1.2.9223372036854775808"},
        {{0x06, 0x0C, 0x2A, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         L"1.2.2361183241434822606848"},
    };
    for (const auto& c : good) {
        std::wstring text;
        EXPECT_TRUE(OidBlobToText(c.der, text)) << c.text;
        EXPECT_EQ(text, c.text);
    }
    // Rejected: zero length, no length byte, a tag other than 0x06, a trailing continuation byte,
    // a length beyond the data, and no bytes at all.
    const std::vector<std::vector<unsigned char>> bad = {
        {0x06, 0x00}, {0x06}, {0x04, 0x01, 0x2A}, {0x06, 0x02, 0x2A, 0x81}, {0x06, 0x05, 0x2A}, {}};
    for (const auto& der : bad) {
        std::wstring text = L"kept";
        EXPECT_FALSE(OidBlobToText(der, text));
        // On failure the output string keeps its previous value.
        EXPECT_EQ(text, L"kept");
    }
}

TEST(ChainStatus, TextsAndErrorCodes)
{
    // Each set bit with a name adds a blank and the name; 0 gives the NO_ERROR name. A bit with no
    // name adds nothing, so 0x4000000 alone gives empty text.
    EXPECT_EQ(ChainStatusText(0), L" CERT_TRUST_NO_ERROR");
    EXPECT_EQ(ChainStatusText(0x1000021),
              L" CERT_TRUST_IS_NOT_TIME_VALID CERT_TRUST_IS_UNTRUSTED_ROOT CERT_TRUST_IS_OFFLINE_REVOCATION");
    EXPECT_EQ(ChainStatusText(0x2010000), L" CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY CERT_TRUST_IS_PARTIAL_CHAIN");
    EXPECT_EQ(ChainStatusText(0x80000 | 0x4000000), L" CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE");
    EXPECT_EQ(ChainStatusText(0x4000000), L"");

    // Each status combination maps to one error code. 0x2, 0x40 and 0x42 map to 0, so these bits
    // alone fail nothing, and 0x400 | 0x40 maps the same as 0x10000.
    const std::pair<std::uint32_t, std::uint32_t> codes[] = {
        {0x40, 0},
        {0x2, 0},
        {0x42, 0},
        {0x21, 0x80090325u},
        {0x1, 0x80090328u},
        {0x4 | 0x8, 0x80092010u},
        {0x8, 0x80096004u},
        {0x10000, 0x80090327u},
        {0x400 | 0x40, 0x80090327u},
    };
    for (const auto& [bits, code] : codes)
        EXPECT_EQ(ChainErrorCode(bits), code) << bits;
}

TEST_F(CertInfoTest, ChainCheckAgainstTheUserStores)
{
    TCryptoapi api;
    const TCertInfo ee = Describe("ee");
    // Builds a context from the DER alone, checks it against the per-test stores, and frees the
    // context.
    auto check = [&](const std::vector<unsigned char>& der) {
        TCertInfo info;
        info.m_encoded = der;
        const win::CERT_CONTEXT* context = api.GetCertContext(info);
        const bool ok = api.CheckCertificateChain(context);
        win::CertFreeCertificateContext(context);
        return ok;
    };

    // No issuer anywhere: a partial chain.
    EXPECT_FALSE(check(ee.m_encoded));
    EXPECT_EQ(api.m_last_error, 0x80090327u);

    // The root among the intermediates only: untrusted root.
    CertFixtures::AddToStore(L"CA", F().Der("ca"));
    CertFixtures::AddToStore(L"CA", F().Der("root"));
    EXPECT_FALSE(check(ee.m_encoded));
    EXPECT_EQ(api.m_last_error, 0x80090325u);
    // The error is also set as the thread's last error.
    EXPECT_EQ(win::GetLastError(), 0x80090325u);

    CertFixtures::AddToStore(L"Root", F().Der("root"));
    // m_last_error is reset first, so 0 afterwards shows that a successful check writes no error.
    api.m_last_error = 0;
    EXPECT_TRUE(check(ee.m_encoded));
    EXPECT_EQ(api.m_last_error, 0u);

    EXPECT_FALSE(check(F().ExpiredDer()));
    EXPECT_EQ(api.m_last_error, 0x80090328u);
    EXPECT_FALSE(api.CheckCertificateChain(nullptr));
}

TEST_F(CertInfoTest, Sha1AndFriendlyNames)
{
    TCryptoapi api;
    std::vector<unsigned char> out;
    // The expected bytes are the SHA-1 digest of the three bytes 'a', 'b', 'c'.
    ASSERT_TRUE(api.ComputeSha1({'a', 'b', 'c'}, out));
    const std::vector<unsigned char> abc{0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                         0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    EXPECT_EQ(out, abc);
    // Empty input fails and sets the same error in m_last_error and as the thread's last error.
    EXPECT_FALSE(api.ComputeSha1({}, out));
    EXPECT_EQ(api.m_last_error, 87u);
    EXPECT_EQ(win::GetLastError(), 87u);

    EXPECT_EQ(api.GetOidFriendlyName(L"1.2.840.113549.1.1.11"), L"sha256RSA");
    EXPECT_EQ(api.GetOidFriendlyName(L"1.2.840.113549.1.1.13"), L"sha512RSA");
    // Unknown and empty OIDs give empty text.
    EXPECT_EQ(api.GetOidFriendlyName(L"1.2.3.4.5"), L"");
    EXPECT_EQ(api.GetOidFriendlyName(L""), L"");
}

TEST_F(CertInfoTest, PickerFiltersPreselectsAndReturnsTheChoice)
{
    CertFixtures::AddToStore(L"Root", F().Der("root"));
    CertFixtures::AddToStore(L"CA", F().Der("ca"));
    CertFixtures::AddToStore(L"MY", F().Der("ee"));     // digitalSignature | nonRepudiation
    CertFixtures::AddToStore(L"MY", F().Der("enc"));    // keyEncipherment
    CertFixtures::AddToStore(L"MY", F().Der("plain"));  // no key usage
    CertFixtures::AddToStore(L"MY", F().ExpiredDer());  // no key usage, expired

    TCryptoapi api;
    RenewChoice filter;
    filter.m_check_valid = 0;
    filter.m_ku_mask = -1;
    TCertInfo out;
    m_dialogs.answer = -1;
    // Answer -1 means no row was chosen, so the call fails, but the request is still recorded for
    // the checks below.
    EXPECT_FALSE(api.SelectCertificate(nullptr, filter, out));
    EXPECT_EQ(m_dialogs.asked.title, L"Select certificate");
    EXPECT_EQ(m_dialogs.asked.text, L"Select certificate for signing the request for the issue of a certificate");
    // Without key usage a certificate is never offered.
    ASSERT_EQ(m_dialogs.asked.rows.size(), 2u);
    EXPECT_EQ(m_dialogs.asked.rows[0].issuedTo, L"Jan Novák");
    EXPECT_EQ(m_dialogs.asked.rows[0].issuedBy, L"Test Issuing CA");
    // With no m_select_dn, nothing is preselected.
    EXPECT_EQ(m_dialogs.asked.preselected, -1);

    // Mask 0x80 keeps "ee" (0xC0 & 0x80 = 0x80) and drops "enc" (0x20 & 0x80 = 0). The DN matches
    // "ee" exactly, so row 0 is preselected.
    filter.m_ku_mask = 0x80;
    filter.m_select_dn = L"C=CZ, O=Test Org, CN=Jan Novák, SERIALNUMBER=PNOCZ-1234 56";
    filter.m_check_valid = 1;
    m_dialogs.answer = 0;
    ASSERT_TRUE(api.SelectCertificate(nullptr, filter, out));
    ASSERT_EQ(m_dialogs.asked.rows.size(), 1u);
    EXPECT_EQ(m_dialogs.asked.preselected, 0);
    EXPECT_EQ(out.m_serial, L"0A01");

    // Mask 0x20 keeps only "enc". Answer 0 is still in effect, so its serial "0080" comes back.
    filter.m_ku_mask = 0x20;
    filter.m_select_dn.clear();
    filter.m_issuer = L"C=CZ, O=Test Trust, CN=Test Issuing CA";
    ASSERT_TRUE(api.SelectCertificate(nullptr, filter, out));
    EXPECT_EQ(out.m_serial, L"0080");
    filter.m_issuer = L"Test Issuing CA";  // the DN is compared, not the display name
    // The picker is still called, with an empty list, and nothing is returned.
    EXPECT_FALSE(api.SelectCertificate(nullptr, filter, out));
    EXPECT_TRUE(m_dialogs.asked.rows.empty());

    // No picker available.
    filter.m_issuer.clear();
    m_dialogs.available = false;
    // An unavailable picker makes the call fail without showing any message box.
    EXPECT_FALSE(api.SelectCertificate(nullptr, filter, out));
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(CertInfoTest, ViewerShowsContextsAndTexts)
{
    TCryptoapi api;
    // A null context fails before the viewer is called, so `views` stays 0.
    EXPECT_FALSE(api.ShowCertificate(nullptr, nullptr));
    EXPECT_EQ(m_dialogs.views, 0);
    EXPECT_TRUE(api.ShowCertificateText(nullptr, W(F().Pem("ee"))));
    EXPECT_FALSE(api.ShowCertificateText(nullptr, L"garbage"));
    m_dialogs.available = false;
    EXPECT_FALSE(api.ShowCertificateText(nullptr, W(F().Pem("ee"))));
    // Two views: the first successful text and the one while unavailable. "garbage" failed before
    // reaching the viewer.
    EXPECT_EQ(m_dialogs.views, 2);
}
