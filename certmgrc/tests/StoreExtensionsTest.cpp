// The store-card extensions against our store-card PKCS#11 library over a
// SoftHSM2 token per reader, with card images written by the tests.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Extensions/ConfigPkcs11.h"
#include "certmgrc/Extensions/Interfaces.h"
#include "certmgrc/Extensions/PINUtils.h"
#include "certmgrc/Extensions/SorvatBase.h"
#include "certmgrc/Extensions/SorvatModule.h"
#include "certmgrc/Extensions/Storage.h"
#include "certmgrc/Module.h"
#include "certmgrc/Objects.h"
#include "storecore/src/SPEDlg.h"

// Children get this environment, so softhsm2-util sees the SOFTHSM2_CONF set by the suite.
extern char** environ;

using namespace JexCertMgrc;
using namespace JexCertMgrc::Extensions;
using Bytes = std::vector<unsigned char>;

namespace {

// Adapts an OpenSSL free function, passed as a template value, into a unique_ptr deleter.
template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;

// Runs call and returns the caught E by value, so a test can inspect its message or code.
// Exceptions of any other type pass through. If nothing is thrown, the failure is recorded and a
// runtime_error stops the caller from going on with no value.
template <class E>
E Expect(const std::function<void()>& call)
{
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "expected exception not thrown";
    throw std::runtime_error("expected exception not thrown");
}

// args is taken by value, so the char pointers in argv stay valid until the spawn. Stdout goes to
// /dev/null, while stderr stays visible. posix_spawnp searches PATH. The result is false if the
// spawn fails, the program exits non-zero, or it dies from a signal.
bool RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Produces lowercase hex, two characters per byte: {0x5A, 0x0F} gives "5a0f".
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Gives the form the card image keeps PINs and PUKs in, so images never hold the codes themselves.
std::string Sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return Hex(Bytes(digest, digest + size));
}

// Encodes in two passes: a null output first gives the length, then the bytes are written into the
// sized vector. i2d moves p forward, so a copy of the data pointer is used. The const_cast suits
// i2d functions that take non-const objects.
template <class T, class F>
Bytes Der(const T* object, F i2d)
{
    const int length = i2d(const_cast<T*>(object), nullptr);
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    i2d(const_cast<T*>(object), &p);
    return out;
}

struct RsaParts {
    Bytes modulus, exponent;
};

// Gives modulus and exponent as unsigned big-endian bytes without leading zeros; EVP_RSA_gen's
// default exponent 65537 becomes 01 00 01. The BIGNUMs returned by EVP_PKEY_get_bn_param are owned
// here and freed.
RsaParts PartsOf(EVP_PKEY* key)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &n);
    EVP_PKEY_get_bn_param(key, "e", &e);
    RsaParts parts{Bytes(BN_num_bytes(n)), Bytes(BN_num_bytes(e))};
    BN_bn2bin(n, parts.modulus.data());
    BN_bn2bin(e, parts.exponent.data());
    BN_free(n);
    BN_free(e);
    return parts;
}

// The card's identifier of an RSA key: SHA-1 of the DER RSAPublicKey.
Bytes RsaIdentifier(EVP_PKEY* key)
{
    const Bytes der = Der(key, i2d_PublicKey);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-1 gives 20 bytes. The certificate and the public key from the same key share this value
    // as CKA_ID.
    EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr);
    return Bytes(digest, digest + size);
}

// Version value 2 means X.509 v3. The serial is fixed at 7, issuer equals subject, and the
// certificate is valid for one year from now.
Bytes SelfSigned(EVP_PKEY* key, const char* cn)
{
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    return Der(cert.get(), i2d_X509);
}

// Returns PEM text, not DER, since the card image stores the request file as hex of its PEM bytes.
Bytes RequestPem(EVP_PKEY* key)
{
    X509ReqPtr request(X509_REQ_new());
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Request"), -1, -1,
                               0);
    X509_REQ_set_pubkey(request.get(), key);
    X509_REQ_sign(request.get(), key, EVP_sha256());
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(bio.get(), request.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return Bytes(data, data + length);
}

// Keys made once for the run.
struct Keys {
    EvpPkeyPtr certKey{EVP_RSA_gen(2048)};
    EvpPkeyPtr requestKey{EVP_RSA_gen(2048)};
    EvpPkeyPtr otherKey{EVP_RSA_gen(2048)};
};

// A card image (the JSON the store library reads).
struct Image {
    // The defaults describe the "plain" reader: one initialised card with PIN "1234", PUK
    // "87654321" and three tries left.
    std::uint32_t kind = 5;
    bool pinPad = false;
    std::uint32_t cardKind = 1;
    bool noPair = false;
    bool card = true;
    bool pinPadIndicator = false;
    unsigned pinFlags = 0, pinCount = 1, pinDays = 0;
    std::string validity = "01012024000000";
    std::vector<std::string> padEntries;
    std::string pin = "1234", puk = "87654321";
    bool initialised = true;
    unsigned tries = 3;
    std::string extra;  // further members of "card"

    // The card member is left out when card is false, which is what the "nocard" reader gets. Only
    // PIN reference "1" has codes. The second PIN description is fixed. Pad entries are written
    // verbatim between quotes, and extra goes inside the card object just before it closes.
    std::string Json() const
    {
        std::ostringstream out;
        out << "{\"reader\": {\"name\": \"Jex Virtual Reader\", \"kind\": " << kind
            << ", \"pinPad\": " << (pinPad ? "true" : "false") << ", \"cardKind\": " << cardKind
            << ", \"noPair\": " << (noPair ? "true" : "false") << "}";
        if (card) {
            out << ", \"card\": {\"id\": \"JEX0000000000000000000000000TEST\", \"pinPadIndicator\": "
                << (pinPadIndicator ? "true" : "false") << ", \"validity\": \"" << validity
                << "\", \"freeSpace\": 100000, \"pinDescriptions\": [{\"flags\": " << pinFlags
                << ", \"count\": " << pinCount << ", \"days\": " << pinDays << "}, {\"flags\": 0, \"count\": 1}]"
                << ", \"padEntries\": [";
            for (std::size_t i = 0; i < padEntries.size(); ++i)
                out << (i ? ", " : "") << '"' << padEntries[i] << '"';
            out << "], \"codes\": {\"1\": {\"pinSha256\": \"" << Sha256Hex(pin) << "\", \"pukSha256\": \""
                << Sha256Hex(puk) << "\", \"tries\": " << tries << ", \"maxTries\": 3, \"pukTries\": 10, "
                << "\"initialized\": " << (initialised ? "true" : "false") << "}}";
            if (!extra.empty())
                out << ", " << extra;
            out << "}";
        }
        out << "}";
        return out.str();
    }
};

// Records each call as text, e.g. "show 3 4" then "hide", so tests compare whole sequences.
class RecordingPad : public PINPadDialog {
public:
    void Show(int kind, int flags) override { calls.push_back("show " + std::to_string(kind) + " " + std::to_string(flags)); }
    void Hide() override { calls.push_back("hide"); }
    std::vector<std::string> calls;
};

// Records each question as (kind, flags). Returning false from Ask plays the user cancelling; the
// PIN given otherwise is pin.
class ScriptedPinDialog : public PINDialog {
public:
    bool Ask(int kind, int flags) override
    {
        asked.push_back({kind, flags});
        return answer;
    }
    std::wstring GetPIN() override { return pin; }
    bool answer = true;
    std::wstring pin = L"1234";
    std::vector<std::pair<int, int>> asked;
};

// One SoftHSM token per label. The label also names the card image file "<label>.json" and is how
// ReaderOf finds the reader.
const char* const kTokens[] = {"plain", "ingenico", "verify", "nocard", "nopair", "files"};

class StoreExtensionsTest : public ::testing::Test {
protected:
    // Order matters here. The environment must be set before softhsm2-util creates tokens. The
    // keys must exist before the images, because "files" embeds them. The module must list readers
    // before CreateTokenObjects looks them up by label.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/certmgrc-store-XXXXXX";
        // A failed ASSERT here only returns from setup; the tests that follow then fail on their
        // own.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        std::filesystem::create_directories(s_dir / "tokens");
        std::filesystem::create_directories(s_dir / "cards");
        {
            std::ofstream conf(s_dir / "softhsm2.conf");
            conf << "directories.tokendir = " << (s_dir / "tokens").string() << "\n"
                 << "objectstore.backend = file\nlog.level = ERROR\n";
        }
        setenv("SOFTHSM2_CONF", (s_dir / "softhsm2.conf").c_str(), 1);
        setenv("JEX_SORVAT_CARDS", (s_dir / "cards").c_str(), 1);
        setenv("JEX_SORVAT_P11_BACKEND", SOFTHSM2_MODULE, 1);
        // The store core's ini and channel stay inside the test folder.
        setenv("XDG_CONFIG_HOME", (s_dir / "config").c_str(), 1);
        // The store core's runtime files go straight into the test folder.
        setenv("XDG_RUNTIME_DIR", s_dir.c_str(), 1);
        for (const char* label : kTokens)
            ASSERT_TRUE(RunProgram(
                {"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", "1234", "--so-pin", "5678"}));
        s_keys = new Keys;
        WriteImages();
        const std::string path = STORE_P11;
        s_module = new PKCS11Module(std::wstring(path.begin(), path.end()));
        s_module->GetReaders(true, false);
        CreateTokenObjects();
    }

    static void TearDownTestSuite()
    {
        // The module is deleted before the keys and the folder it reads from.
        delete s_module;
        s_module = nullptr;
        delete s_keys;
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    }

    // All images are rewritten before each test, so PIN changes, used pad entries and deleted
    // records do not carry over. Token objects on SoftHSM are made once and do persist.
    void SetUp() override { WriteImages(); }

    // Unknown labels, including "plain", get the default image.
    static Image ImageOf(const std::string& label)
    {
        Image image;
        if (label == "ingenico") {
            image.kind = 6;
            image.pinPad = true;
        } else if (label == "verify") {
            image.kind = 7;
            image.padEntries = {"1234"};
        } else if (label == "nocard") {
            image.card = false;
        } else if (label == "nopair") {
            image.noPair = true;
        } else if (label == "files") {
            image.extra = FilesAndContainers();
        }
        return image;
    }

    // The card records that match the token objects. Container 9 has a creation date that does not
    // parse. Key record 11 and certificate 21 sit in container 1. Public key 31 holds the
    // certificate key, and 32 holds two card keys with the request key second. Files 41 and 43 are
    // type 0; 42 is type 4, holds the request PEM and points to key 32.
    static std::string FilesAndContainers()
    {
        const RsaParts cert = PartsOf(s_keys->certKey.get());
        const RsaParts request = PartsOf(s_keys->requestKey.get());
        const RsaParts other = PartsOf(s_keys->otherKey.get());
        auto rsa = [](const RsaParts& p) {
            return "{\"type\": 0, \"modulus\": \"" + Hex(p.modulus) + "\", \"exponent\": \"" + Hex(p.exponent) + "\"}";
        };
        std::ostringstream out;
        out << "\"containers\": [{\"number\": 1, \"name\": \"Podpisový\", \"created\": \"31072023235959\"},"
            << " {\"number\": 2, \"name\": \"second\", \"created\": \"15012024083000\"},"
            << " {\"number\": 9, \"name\": \"broken\", \"created\": \"a1072023235959\"}],"
            << " \"keys\": [{\"number\": 11, \"container\": 1, \"name\": \"key\"}],"
            << " \"certificates\": [{\"number\": 21, \"container\": 1, \"name\": \"cert\", \"der\": \""
            << Hex(SelfSigned(s_keys->certKey.get(), "Card Holder")) << "\"}],"
            << " \"publicKeys\": [{\"number\": 31, \"container\": 1, \"name\": \"pub\", \"cardKeys\": [" << rsa(cert)
            << "]}, {\"number\": 32, \"container\": 2, \"name\": \"req\", \"cardKeys\": [" << rsa(other) << ", "
            << rsa(request) << "]}],"
            << " \"files\": [{\"number\": 41, \"type\": 0, \"name\": \"data\", \"text\": \"note\", \"value\": 77,"
            << " \"keyNumber\": 11, \"content\": \"" << Hex(Bytes{'h', 'i'}) << "\"},"
            << " {\"number\": 42, \"type\": 4, \"name\": \"request\", \"keyNumber\": 32, \"content\": \""
            << Hex(RequestPem(s_keys->requestKey.get())) << "\"},"
            << " {\"number\": 43, \"type\": 0, \"name\": \"other\", \"content\": \"00\"}]";
        // Dates read as day, month, year, hour, minute, second: "31072023235959" is 31 July 2023,
        // 23:59:59 local time.
        return out.str();
    }

    static void WriteImages()
    {
        for (const char* label : kTokens)
            WriteImage(label, ImageOf(label));
    }
    // The image is written to a ".new" file and renamed over the old one, so the library reading
    // the path sees either the whole old image or the whole new one.
    static void WriteImage(const std::string& label, const Image& image)
    {
        const auto path = s_dir / "cards" / (label + ".json");
        const auto temp = path.string() + ".new";
        {
            std::ofstream out(temp);
            out << image.Json();
        }
        std::filesystem::rename(temp, path);
    }
    // Reads back what the library wrote, so tests can check updated hashes and removed records.
    static std::string ReadImage(const std::string& label)
    {
        std::ifstream in(s_dir / "cards" / (label + ".json"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Finds a reader by its token label. Slots whose token info cannot be read are skipped.
    // Without a match it returns nullptr after recording a failure.
    static Reader* ReaderOf(const std::string& label)
    {
        for (auto& reader : s_module->GetReaders(false, false)) {
            CK_TOKEN_INFO info{};
            if (s_module->GetFunctionList()->C_GetTokenInfo(reader->GetSlotId(), &info) != CKR_OK)
                continue;
            std::string name(reinterpret_cast<char*>(info.label), sizeof(info.label));
            // PKCS#11 labels are 32 space-padded bytes. If the label is all spaces,
            // find_last_not_of gives npos, npos + 1 wraps to 0, and the name becomes empty.
            name.erase(name.find_last_not_of(' ') + 1);
            if (name == label)
                return reader.get();
        }
        ADD_FAILURE() << "no reader " << label;
        return nullptr;
    }

    // The token objects the "files" card's records stand for.
    static void CreateTokenObjects()
    {
        // Logs in with the user PIN, since the token objects are created in the user's session.
        Card card(ReaderOf("files"), true);
        card.GetSession().Login(CKU_USER, "1234");
        CK_FUNCTION_LIST_PTR f = s_module->GetFunctionList();
        const CK_SESSION_HANDLE h = card.GetSession().GetHandle();
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, keyClass = CKO_PUBLIC_KEY;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_KEY_TYPE rsa = CKK_RSA;
        const Bytes certDer = SelfSigned(s_keys->certKey.get(), "Card Holder");
        // The certificate and its public key get the same CKA_ID, made from that key.
        const Bytes certId = RsaIdentifier(s_keys->certKey.get());
        const unsigned char* p = certDer.data();
        X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
        const Bytes subject = Der(X509_get_subject_name(parsed.get()), i2d_X509_NAME);
        CK_OBJECT_HANDLE created = 0;
        CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                               {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_SUBJECT, const_cast<unsigned char*>(subject.data()), subject.size()},
                               {CKA_ID, const_cast<unsigned char*>(certId.data()), certId.size()},
                               {CKA_VALUE, const_cast<unsigned char*>(certDer.data()), certDer.size()}};
        ASSERT_EQ(f->C_CreateObject(h, cert, std::size(cert), &created), CKR_OK);
        // A public key is made for each of the certificate key and the request key. The request
        // key has no key record on the card, which ContainerOfACertificateOrPublicKey relies on.
        for (EVP_PKEY* key : {s_keys->certKey.get(), s_keys->requestKey.get()}) {
            const RsaParts parts = PartsOf(key);
            const Bytes id = RsaIdentifier(key);
            CK_ATTRIBUTE pub[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)},
                                  {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                                  {CKA_TOKEN, &yes, 1},
                                  {CKA_PRIVATE, &no, 1},
                                  {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()},
                                  {CKA_MODULUS, const_cast<unsigned char*>(parts.modulus.data()), parts.modulus.size()},
                                  {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(parts.exponent.data()),
                                   parts.exponent.size()}};
            ASSERT_EQ(f->C_CreateObject(h, pub, std::size(pub), &created), CKR_OK);
        }
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}};
        // A bare data object, so a test can ask for the container of an object class without card
        // records.
        ASSERT_EQ(f->C_CreateObject(h, data, std::size(data), &created), CKR_OK);
    }

    // The pair is free again: taking it gives a lock depth of one.
    static void ExpectPairReleased(const std::string& label)
    {
        auto* base = GetOrCreate<Starcos::SorvatBase>(ReaderOf(label));
        ASSERT_NE(base, nullptr);
        // The lock is held only while this function runs, so calling it twice in a row still gives
        // depth one.
        ReaderCardPairLock pair = base->GetReaderCardPair();
        EXPECT_EQ(pair->LockDepth(), 1) << label;
    }

    static inline std::filesystem::path s_dir;
    static inline PKCS11Module* s_module = nullptr;
    static inline Keys* s_keys = nullptr;
};

// Time returned by FixedClock once PINUtils::SetClockForTest installs it. It uses the same units
// as the validity value in PinChangeDueAfterTheDayCount.
std::int64_t g_now = 0;
std::int64_t FixedClock()
{
    return g_now;
}

}  // namespace

// --- module extension ------------------------------------------------------------

TEST(SPEDlgAdapterTable, NoticeKindsReachThePinPadDialog)
{
    // Maps each core notice code to the kind and flags the pad dialog receives. Codes 10 and 12
    // fall back to kind 0, flags 1, like code 0.
    const struct {
        std::uint32_t core;
        int kind, flags;
    } rows[] = {{0, 0, 1}, {1, 0, 4}, {2, 0, 1}, {3, 3, 2}, {4, 3, 1}, {5, 3, 4}, {6, 1, 1},
                {7, 1, 4}, {8, 2, 1}, {9, 2, 4}, {10, 0, 1}, {12, 0, 1}};
    for (const auto& row : rows) {
        Starcos::SPEDlgAdapter adapter;
        RecordingPad pad;
        // Nothing has been recorded yet: a Show with no target does nothing, so pad.calls must
        // hold only the later pair.
        adapter.Show(row.core, 0, 0);  // no target: nothing happens
        adapter.SetTarget(&pad);
        adapter.Show(row.core, 102, 0);
        adapter.Hide();
        EXPECT_EQ(pad.calls, (std::vector<std::string>{"show " + std::to_string(row.kind) + " " +
                                                           std::to_string(row.flags),
                                                       "hide"}))
            << row.core;
    }
}

TEST_F(StoreExtensionsTest, StoreLibraryGetsItsModuleExtension)
{
    EXPECT_EQ(s_module->GetManufacturerId(), L"Jex");
    EXPECT_EQ(s_module->GetLibraryDescription(), L"Jex Sorvat PKCS#11 Library");
    EXPECT_TRUE(s_module->IsSorvatLibrary());
    auto* store = s_module->GetSorvatModule();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->HandlesPINPadDialog());
    // The vendor listing has the backend's slots.
    CK_ULONG count = 0;
    // A null list asks only for the slot count, which must equal the module's reader count.
    EXPECT_EQ(store->GetSlotListEx(CK_FALSE, nullptr, &count, CK_TRUE), CKR_OK);
    EXPECT_EQ(count, s_module->GetReaders(false, false).size());
}

TEST_F(StoreExtensionsTest, LibraryVariants)
{
    {
        const std::string path = STORE_P11_NODIALOG;
        PKCS11Module module(std::wstring(path.begin(), path.end()));
        auto* store = module.GetSorvatModule();
        ASSERT_NE(store, nullptr);
        RecordingPad pad;
        // Without the core's dialog hook, the library still takes a pad dialog as the adapter's
        // target. Only setting the core dialog throws VersionMismatchException.
        store->SetPINPadDialog(&pad);
        EXPECT_EQ(store->GetAdapter().GetTarget(), &pad);
        EXPECT_THROW(store->SetCorePINPadDialog(nullptr), Starcos::SorvatModule::VersionMismatchException);
    }
    {
        const std::string path = STORE_P11_NOPSEUDO;
        PKCS11Module module(std::wstring(path.begin(), path.end()));
        EXPECT_TRUE(module.IsSorvatLibrary());
        // The library is recognised as the store library, yet has no store module; reader listing
        // still works.
        EXPECT_EQ(module.GetSorvatModule(), nullptr);
        // Listing falls back to the standard call.
        EXPECT_FALSE(module.GetReaders(true, false).empty());
    }
}

TEST_F(StoreExtensionsTest, CoreExtensionSetsBothNotices)
{
    auto* core = GetOrCreate<Starcos::SorvatModuleCore>(s_module);
    ASSERT_NE(core, nullptr);
    RecordingPad pad;
    core->SetPINPadDialog(&pad);
    EXPECT_EQ(&Sorvat::Core::GetSPEDlg(), &core->GetAdapter());

    // A PIN typed on the pad: the library's core shows the notice through the adapter.
    Image image = ImageOf("ingenico");
    // The pad entry supplies the PIN, which is why OpenAndLogin below gets a null PIN of length 0.
    image.padEntries = {"1234"};
    WriteImage("ingenico", image);
    auto* base = GetOrCreate<Starcos::SorvatBase>(ReaderOf("ingenico"));
    ASSERT_NE(base, nullptr);
    LogoutAndClosePair(OpenAndLogin(base->GetReaderCardPair(), 1, nullptr, 0));
    // Core code 0 reaches the pad as kind 0, flags 1, per the table test above.
    EXPECT_EQ(pad.calls, (std::vector<std::string>{"show 0 1", "hide"}));

    core->SetPINPadDialog(nullptr);
    EXPECT_EQ(&Sorvat::Core::GetSPEDlg(), &Sorvat::Core::DefaultSPEDlg());
    ExpectPairReleased("ingenico");
}

// --- reader base and pairs -----------------------------------------------------------

TEST_F(StoreExtensionsTest, ReaderBaseOnlyForTheStoreLibrary)
{
    EXPECT_NE(GetOrCreate<Starcos::SorvatBase>(ReaderOf("plain")), nullptr);
    {
        const std::string path = SOFTHSM2_MODULE;
        PKCS11Module plain(std::wstring(path.begin(), path.end()));
        Reader* reader = plain.GetReaders(true, false).front().get();
        // A plain SoftHSM module gets neither store extension.
        EXPECT_EQ(GetOrCreate<Starcos::SorvatBase>(reader), nullptr);
        EXPECT_EQ(GetOrCreate<Starcos::PINUtils>(reader), nullptr);
    }
    auto* base = GetOrCreate<Starcos::SorvatBase>(ReaderOf("nopair"));
    ASSERT_NE(base, nullptr);
    // The "nopair" image makes the pair call fail. The code is 0 and the message names the
    // unhandled return.
    const auto error = Expect<Exceptions::InternalError>([&] { base->GetReaderCardPair(); });
    EXPECT_EQ(error.GetCode(), 0);
    EXPECT_EQ(error.GetMessage(), L"Unhandled return value of C_GetReaderCardPair");
}

TEST_F(StoreExtensionsTest, PairWithoutCardFailsToOpenAndIsReleased)
{
    auto* base = GetOrCreate<Starcos::SorvatBase>(ReaderOf("nocard"));
    ASSERT_NE(base, nullptr);
    // With no card in the image, opening the pair fails inside ReaderCardPair::Open, and the
    // library's return value appears as the information text.
    const auto error = Expect<Exceptions::LibraryError>([&] { OpenPair(base->GetReaderCardPair()); });
    EXPECT_EQ(error.GetFunction(), L"ReaderCardPair::Open");
    EXPECT_EQ(error.GetInformation(), L"115");
    ExpectPairReleased("nocard");
}

// --- PIN services -------------------------------------------------------------------

TEST_F(StoreExtensionsTest, PinInitChangeAndUnblock)
{
    auto* pins = GetOrCreate<Starcos::PINUtils>(ReaderOf("plain"));
    ASSERT_NE(pins, nullptr);
    auto* base = GetOrCreate<Starcos::SorvatBase>(ReaderOf("plain"));
    auto login = [&](const std::string& pin) {
        LogoutAndClosePair(OpenAndLogin(base->GetReaderCardPair(), 1,
                                        reinterpret_cast<const unsigned char*>(pin.data()), pin.size()));
    };

    // Sets the PIN with no old PIN given.
    pins->InitPIN(1, L"2222");
    EXPECT_NO_THROW(login("2222"));
    pins->ChangePIN(1, L"2222", L"ščř1");
    // The escaped bytes are the UTF-8 form of the wide PIN passed to ChangePIN.
    EXPECT_NO_THROW(login("\xc5\xa1\xc4\x8d\xc5\x99" "1"));

    // This wrong old PIN uses the first of the three tries, so two more wrong logins bring the
    // count to zero.
    const auto wrong = Expect<Exceptions::NotAuthorized>([&] { pins->ChangePIN(1, L"0000", L"5555"); });
    EXPECT_EQ(wrong.GetMessage(), L"Incorrect PIN entered");
    EXPECT_EQ(wrong.GetReturnValue(), CKR_PIN_INCORRECT);
    // "12" fails the PIN policy before reaching the card, and the error names the PIN/PUK
    // parameter.
    const auto policy = Expect<Exceptions::InvalidArgument>([&] { pins->InitPIN(1, L"12"); });
    EXPECT_EQ(policy.GetParameter(), L"PIN/PUK");

    // Two more wrong tries block the PIN; the PUK unblocks it.
    EXPECT_THROW(login("0000"), Exceptions::NotAuthorized);
    EXPECT_THROW(login("0000"), Exceptions::NotAuthorized);
    const auto blocked = Expect<Exceptions::NotAuthorized>([&] { login("2222"); });
    EXPECT_EQ(blocked.GetMessage(), L"Attempted login with blocked PIN");
    // A wrong PUK is refused. With ten PUK tries in the image, one miss does not stop the correct
    // PUK below.
    EXPECT_THROW(pins->UnblockPIN(1, L"11111111", L"3333"), Exceptions::NotAuthorized);
    pins->UnblockPIN(1, L"87654321", L"3333");
    EXPECT_NO_THROW(login("3333"));
    // No PIN bytes in the card image.
    EXPECT_EQ(ReadImage("plain").find("3333"), std::string::npos);
    ExpectPairReleased("plain");
}

TEST_F(StoreExtensionsTest, UninitialisedPinAndEmptyPinWithoutPad)
{
    Image image = ImageOf("plain");
    // The code record is marked uninitialised, so even the right old PIN cannot change it.
    image.initialised = false;
    WriteImage("plain", image);
    auto* pins = GetOrCreate<Starcos::PINUtils>(ReaderOf("plain"));
    const auto error = Expect<Exceptions::NotAuthorized>([&] { pins->ChangePIN(1, L"1234", L"5678"); });
    EXPECT_EQ(error.GetMessage(), L"PIN not initialized");
    // An empty PIN reaches the core as no PIN: typed on a pad this reader lacks.
    EXPECT_THROW(pins->InitPIN(1, L""), Exceptions::InvalidArgument);
    ExpectPairReleased("plain");
}

TEST_F(StoreExtensionsTest, IngenicoReaderTakesEveryPinFromThePad)
{
    // The pad-reader extension exists only for the reader whose image has a PIN pad. The plain
    // reader still gets ordinary PIN services.
    EXPECT_EQ(GetOrCreate<Starcos::IngenicoReader>(ReaderOf("plain")), nullptr);
    EXPECT_NE(GetOrCreate<Starcos::PINUtils>(ReaderOf("plain")), nullptr);
    auto* ingenico = GetOrCreate<Starcos::IngenicoReader>(ReaderOf("ingenico"));
    ASSERT_NE(ingenico, nullptr);

    Image image = ImageOf("ingenico");
    image.padEntries = {"1234", "9999"};
    WriteImage("ingenico", image);
    // The PIN arguments are ignored: the pad supplies "1234" as the old PIN and "9999" as the new
    // one.
    ingenico->ChangePIN(1, L"ignored", L"ignored too");
    const std::string after = ReadImage("ingenico");
    EXPECT_NE(after.find(Sha256Hex("9999")), std::string::npos);
    EXPECT_EQ(after.find("9999\""), std::string::npos);  // the pad script was used up

    // Cancelled on the pad (nothing typed).
    EXPECT_THROW(ingenico->InitPIN(1, L""), Exceptions::UserCancelled);
    ExpectPairReleased("ingenico");
}

TEST_F(StoreExtensionsTest, PinPadQuestions)
{
    auto* plain = GetOrCreate<Starcos::PINUtils>(ReaderOf("plain"));
    auto* ingenico = GetOrCreate<Starcos::IngenicoReader>(ReaderOf("ingenico"));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(ingenico, nullptr);
    // The plain reader answers true only for mode 0 with fallback set. The pad reader also takes
    // modes 1 to 3 for some operations, but not mode 1 with operation 2 or 4, and never mode 0
    // without fallback.
    const struct {
        int mode, operation;
        bool fallback, plain, ingenico;
    } rows[] = {{0, 1, true, true, true},   {0, 1, false, false, false}, {1, 1, true, false, true},
                {3, 2, false, false, true}, {1, 2, true, false, false},  {1, 4, true, false, false},
                {0, 3, true, true, true},   {2, 3, false, false, true}};
    for (const auto& row : rows) {
        EXPECT_EQ(plain->IsSupported(row.mode, row.operation, row.fallback), row.plain) << row.mode << row.operation;
        EXPECT_EQ(ingenico->IsSupported(row.mode, row.operation, row.fallback), row.ingenico)
            << row.mode << row.operation;
    }
    EXPECT_TRUE(plain->IsCardKindSupported());
    EXPECT_TRUE(ingenico->IsCardKindSupported());

    // Only the "verify" image, with reader kind 7, reports that the reader checks the PIN itself.
    EXPECT_FALSE(GetOrCreate<Starcos::ReaderInfo>(ReaderOf("plain"))->ReaderVerifiesPIN());
    EXPECT_TRUE(GetOrCreate<Starcos::ReaderInfo>(ReaderOf("verify"))->ReaderVerifiesPIN());
}

TEST_F(StoreExtensionsTest, PinChangeDueAfterTheDayCount)
{
    Image image = ImageOf("plain");
    image.pinPadIndicator = true;
    // Flag value 2 on the first PIN description turns on the day-count check with a 90-day period.
    image.pinFlags = 2;
    image.pinDays = 90;
    image.validity = "01012024000000";
    WriteImage("plain", image);
    auto* pins = GetOrCreate<Starcos::PINUtils>(ReaderOf("plain"));
    const std::int64_t validity = 1704067200LL * 10000000LL;  // 1 January 2024 UTC
    Starcos::PINUtils::SetClockForTest(FixedClock);
    // 864000000000 is 86400 seconds times 10^7, one day in the clock's units, so g_now is exactly
    // 90 days after validity. That is not yet due; one unit later it is.
    g_now = validity + 90LL * 864000000000LL;
    EXPECT_FALSE(pins->IsPINChangeDue(1));
    g_now += 1;
    EXPECT_TRUE(pins->IsPINChangeDue(1));
    // The second PIN description has no day count, so its change is never due.
    EXPECT_FALSE(pins->IsPINChangeDue(2));
    image.pinFlags = 0;
    WriteImage("plain", image);
    // The same PINUtils object reads the rewritten image, so clearing the flag ends the due state
    // at once.
    EXPECT_FALSE(pins->IsPINChangeDue(1));
    // The clock is static state and is put back for later tests.
    Starcos::PINUtils::SetClockForTest(nullptr);
    ExpectPairReleased("plain");
}

// --- authenticator ------------------------------------------------------------------

TEST_F(StoreExtensionsTest, AuthenticateByDialogPadOrReader)
{
    {
        Card card(ReaderOf("plain"));
        auto* auth = GetOrCreate<Starcos::SorvatAuthenticator>(&card);
        ASSERT_NE(auth, nullptr);
        auto* base = GetOrCreate<Starcos::SorvatBase>(ReaderOf("plain"));
        ReaderCardPairLock out, pair = base->GetReaderCardPair();
        // Without a PIN dialog on the card, authentication stops before the pair is used.
        const auto none = Expect<Exceptions::InvalidOperation>([&] { auth->Authenticate(out, pair, 1, 0, 1); });
        EXPECT_EQ(none.GetMessage(), L"Card has no PINDialog");

        ScriptedPinDialog dialog;
        card.SetPINDialog(&dialog);
        dialog.answer = false;
        // On cancel the caller keeps the pair and out stays empty.
        EXPECT_THROW(auth->Authenticate(out, pair, 1, 0, 1), Exceptions::UserCancelled);
        EXPECT_TRUE(pair);
        EXPECT_FALSE(out);
        dialog.answer = true;
        // On success the pair moves into out: pair becomes empty and out holds the logged-in lock.
        auth->Authenticate(out, pair, 1, 0, 1);
        EXPECT_FALSE(pair);
        EXPECT_TRUE(out);
        // One question for the cancelled try and one for the answered try, each with kind 0 and
        // flags 1.
        EXPECT_EQ(dialog.asked, (std::vector<std::pair<int, int>>{{0, 1}, {0, 1}}));
        LogoutAndClosePair(std::move(out));

        // A pair of another reader is refused.
        ReaderCardPairLock foreign = GetOrCreate<Starcos::SorvatBase>(ReaderOf("verify"))->GetReaderCardPair();
        // The lock belongs to the "verify" reader, not this card's reader. It is held until the
        // block ends, before the release checks below.
        const auto mismatch = Expect<Exceptions::InvalidArgument>([&] { auth->Authenticate(out, foreign, 1, 0, 1); });
        EXPECT_EQ(mismatch.GetParameter(), L"pair");
    }
    {
        // The reader verifies the PIN: no dialog at all.
        Card card(ReaderOf("verify"));
        ScriptedPinDialog dialog;
        card.SetPINDialog(&dialog);
        auto* auth = GetOrCreate<Starcos::SorvatAuthenticator>(&card);
        ReaderCardPairLock out, pair = GetOrCreate<Starcos::SorvatBase>(ReaderOf("verify"))->GetReaderCardPair();
        // The verifying reader takes the PIN itself, so the dialog is never asked.
        auth->Authenticate(out, pair, 1, 0, 1);
        EXPECT_TRUE(dialog.asked.empty());
        LogoutAndClosePair(std::move(out));
    }
    {
        // A PIN pad with a library that shows its own notice: the card's pad dialog stays hidden.
        Image image = ImageOf("ingenico");
        image.padEntries = {"1234"};
        WriteImage("ingenico", image);
        Card card(ReaderOf("ingenico"));
        RecordingPad pad;
        card.SetPINPadDialog(&pad);
        auto* auth = GetOrCreate<Starcos::SorvatAuthenticator>(&card);
        ReaderCardPairLock out, pair = GetOrCreate<Starcos::SorvatBase>(ReaderOf("ingenico"))->GetReaderCardPair();
        // The store library shows its own pad notice through the adapter, so the card's pad dialog
        // records nothing.
        auth->Authenticate(out, pair, 1, 0, 1);
        EXPECT_TRUE(pad.calls.empty());
        LogoutAndClosePair(std::move(out));
    }
    for (const char* label : {"plain", "verify", "ingenico"})
        ExpectPairReleased(label);
}

TEST_F(StoreExtensionsTest, PinPadDialogOfTheCardWhenTheLibraryShowsNone)
{
    // A store library without the module extension: the card's own PIN-pad dialog is shown.
    const std::string path = STORE_P11_NOPSEUDO;
    PKCS11Module module(std::wstring(path.begin(), path.end()));
    ASSERT_EQ(module.GetSorvatModule(), nullptr);
    // This second module instance has its own reader objects, so the pad reader is matched by slot
    // id.
    Reader* reader = nullptr;
    for (auto& candidate : module.GetReaders(true, false))
        if (candidate->GetSlotId() == ReaderOf("ingenico")->GetSlotId())
            reader = candidate.get();
    ASSERT_NE(reader, nullptr);
    Image image = ImageOf("ingenico");
    image.padEntries = {"0000"};
    WriteImage("ingenico", image);

    Card card(reader);
    auto* auth = GetOrCreate<Starcos::SorvatAuthenticator>(&card);
    ASSERT_NE(auth, nullptr);
    auto* base = GetOrCreate<Starcos::SorvatBase>(reader);
    ReaderCardPairLock out, pair = base->GetReaderCardPair();
    // The kind 3 and flags 4 given here are what the pad dialog later shows.
    const auto none = Expect<Exceptions::InvalidOperation>([&] { auth->Authenticate(out, pair, 1, 3, 4); });
    EXPECT_EQ(none.GetMessage(), L"Card has no PINPadDialog");

    RecordingPad pad;
    card.SetPINPadDialog(&pad);
    // The wrong PIN typed on the pad: the dialog is hidden all the same.
    EXPECT_THROW(auth->Authenticate(out, pair, 1, 3, 4), Exceptions::NotAuthorized);
    EXPECT_EQ(pad.calls, (std::vector<std::string>{"show 3 4", "hide"}));
    // On failure the pair is used up too: the caller's lock is gone and out stays empty.
    EXPECT_FALSE(pair);
    EXPECT_FALSE(out);
    // base comes from this module's reader, and no lock is left held.
    EXPECT_EQ(base->GetReaderCardPair()->LockDepth(), 1);
}

// --- containers ---------------------------------------------------------------------

TEST_F(StoreExtensionsTest, ContainersListedReadAndDeleted)
{
    Card card(ReaderOf("files"));
    ScriptedPinDialog dialog;
    card.SetPINDialog(&dialog);
    auto* containers = GetOrCreate<Starcos::ContainerUtils>(&card);
    ASSERT_NE(containers, nullptr);
    // Containers 1, 2 and 9 are all listed, including the one with the bad date.
    auto list = containers->List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(containers->GetName(list[0]), L"Podpisový");
    EXPECT_EQ(containers->GetNumber(list[0]), 1u);
    EXPECT_EQ(containers->GetNumber(list[1]), 2u);

    // Local wall-clock time of the digits, summer time included.
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    // Creation dates are local time, so the zone is fixed. tzset makes the C library reread TZ
    // after setenv.
    setenv("TZ", "Europe/Prague", 1);
    tzset();
    // Prague is UTC+2 in summer, so 23:59:59 local on 31 July is 21:59:59 UTC. In January it is
    // UTC+1, so 08:30 becomes 07:30.
    EXPECT_EQ(containers->GetCreationTime(list[0]), 1690840799);  // 2023-07-31 21:59:59 UTC
    EXPECT_EQ(containers->GetCreationTime(list[1]), 1705303800);  // 2024-01-15 07:30:00 UTC
    // The caller's TZ is put back, or unset again if it was absent, so later tests use the same
    // zone as before.
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Container 9's date has a letter in it and cannot be converted.
    const auto bad = Expect<Exceptions::InternalError>([&] { containers->GetCreationTime(list[2]); });
    EXPECT_EQ(bad.GetMessage(), L"Failed to convert time from string");

    // Deleting needs the PIN.
    dialog.pin = L"0000";
    // The wrong PIN from the dialog fails the delete, and the pair is still released.
    EXPECT_THROW(containers->Delete(list[1]), Exceptions::NotAuthorized);
    ExpectPairReleased("files");
    dialog.pin = L"1234";
    containers->Delete(list[1]);
    list = containers->List();
    ASSERT_EQ(list.size(), 2u);
    // After container 2 is gone, the broken container 9 moves up to second place.
    EXPECT_EQ(containers->GetNumber(list[1]), 9u);
    EXPECT_EQ(ReadImage("files").find("\"second\""), std::string::npos);
    ExpectPairReleased("files");
}

TEST_F(StoreExtensionsTest, ContainerOfACertificateOrPublicKey)
{
    Card card(ReaderOf("files"));
    auto* containers = GetOrCreate<Starcos::ContainerUtils>(&card);
    ASSERT_NE(containers, nullptr);

    auto certClass = EnumAttribute<ObjectClass::Class>(CKA_CLASS, ObjectClass::Certificate);
    auto certs = card.FindObjects({&certClass});
    ASSERT_EQ(certs.size(), 1u);
    // The token's only certificate carries the certificate key's identifier, which ties it to
    // container 1.
    EXPECT_EQ(containers->GetNumber(containers->GetContainerForObject(*certs[0])), 1u);

    const RsaParts certKey = PartsOf(s_keys->certKey.get());
    ByteArrayAttribute modulus(CKA_MODULUS, certKey.modulus);
    // The key is found by its modulus. Only the certificate key's public object has this modulus.
    auto keys = card.FindObjects({&modulus});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(containers->GetNumber(containers->GetContainerForObject(*keys[0])), 1u);

    // The request key is on the token but belongs to no key record of the card.
    const RsaParts requestKey = PartsOf(s_keys->requestKey.get());
    ByteArrayAttribute requestModulus(CKA_MODULUS, requestKey.modulus);
    auto others = card.FindObjects({&requestModulus});
    ASSERT_EQ(others.size(), 1u);
    const auto missing = Expect<Exceptions::InvalidArgument>([&] { containers->GetContainerForObject(*others[0]); });
    EXPECT_EQ(missing.GetParameter(), L"obj");

    auto dataClass = EnumAttribute<ObjectClass::Class>(CKA_CLASS, ObjectClass::Data);
    auto data = card.FindObjects({&dataClass});
    ASSERT_FALSE(data.empty());
    // Data objects have no container lookup.
    EXPECT_THROW(containers->GetContainerForObject(*data[0]), Exceptions::NotImplemented);

    X509Certificate noId;
    noId.m_class.Set(ObjectClass::Certificate);
    // The object has only its class set, so reading any other attribute throws from the attribute
    // getter.
    const auto unset = Expect<Exceptions::InvalidOperation>([&] { containers->GetContainerForObject(noId); });
    EXPECT_EQ(unset.GetMessage(), L"Attempted to get value of unset attribute");
    ExpectPairReleased("files");
}

// --- files and requests ----------------------------------------------------------------

TEST_F(StoreExtensionsTest, FilesListedReadWrittenAndDeleted)
{
    Card card(ReaderOf("files"));
    ScriptedPinDialog dialog;
    card.SetPINDialog(&dialog);
    auto* files = GetOrCreate<Starcos::FileStorage>(&card);
    auto* requests = GetOrCreate<Starcos::CertReqStorage>(&card);
    ASSERT_NE(files, nullptr);
    ASSERT_NE(requests, nullptr);

    auto data = files->List(0);
    // List(0) returns only type-0 files, 41 and 43; the type-4 request is listed through
    // CertReqStorage.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(files->GetName(data[0]), L"data");
    EXPECT_EQ(files->GetText(data[0]), "note");
    EXPECT_EQ(files->GetValue(data[0]), 77u);
    EXPECT_EQ(files->GetKeyNumber(data[0]), 11u);
    EXPECT_EQ(files->Read(data[0]), (Bytes{'h', 'i'}));
    ASSERT_EQ(requests->List(0).size(), 1u);
    EXPECT_EQ(requests->GetName(requests->List(0)[0]), L"request");

    const Bytes content(16384, 0x5A);
    const FileHandle created = files->Create(0, content);
    EXPECT_EQ(files->Read(created), content);
    EXPECT_EQ(files->List(0).size(), 3u);
    // 16384 bytes are accepted and one more byte is refused, even though the image reports 100000
    // bytes free.
    EXPECT_THROW(files->Create(0, Bytes(16385, 1)), Exceptions::CardOutOfMemory);
    const auto refused = Expect<Exceptions::NotImplemented>([&] { requests->Create(4, Bytes{1}); });
    EXPECT_EQ(refused.GetMessage(), L"Importing certificate requests is not supported");
    // The refused import left the request list unchanged.
    EXPECT_EQ(requests->List(0).size(), 1u);

    // The second of three is no longer on the card: the first goes, the third stays.
    data = files->List(0);
    ASSERT_EQ(data.size(), 3u);
    FileHandle gone = data[1];
    files->Delete({data[1]});
    data = files->List(0);
    ASSERT_EQ(data.size(), 2u);
    // Handles are removed in order: the first goes, the stale second throws, and the third is
    // never reached.
    EXPECT_THROW(files->Delete({data[0], gone, data[1]}), Exceptions::LibraryError);
    data = files->List(0);
    ASSERT_EQ(data.size(), 1u);
    // The one file left is the 16384-byte file, so the third handle in the failed batch was the
    // created one.
    EXPECT_EQ(files->Read(data[0]), content);
    ExpectPairReleased("files");
}

TEST_F(StoreExtensionsTest, StoredRequestFindsItsPublicKey)
{
    Card card(ReaderOf("files"));
    auto* adapter = GetOrCreate<Starcos::CertReqStorageAdapter>(&card);
    ASSERT_NE(adapter, nullptr);
    auto requests = adapter->List(0);
    ASSERT_EQ(requests.size(), 1u);
    // The request file points to public-key record 32 in container 2.
    EXPECT_EQ(adapter->GetKeyNumber(requests[0]), 32u);
    // The record has two card keys; the second has the request's modulus.
    std::unique_ptr<PublicKey> key = adapter->FindPublicKey(requests[0]);
    ASSERT_NE(key, nullptr);
    auto* rsa = dynamic_cast<RSAPublicKey*>(key.get());
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->m_modulus.Get(), PartsOf(s_keys->requestKey.get()).modulus);

    // Bytes that are not PEM are refused, and the error names the reqPem parameter.
    const auto notPem = Expect<Exceptions::InvalidArgument>([] { Starcos::RequestModulus(Bytes{'x', 'y'}); });
    EXPECT_EQ(notPem.GetParameter(), L"reqPem");
    ExpectPairReleased("files");
}

TEST_F(StoreExtensionsTest, FactoriesServeInRegistrationOrder)
{
    // Factories are appended, so the store types must be found in the order they were registered.
    RegisterStoreFactories();
    // The pad reader gets IngenicoReader while the plain reader gets other PIN services, so the
    // pad-reader factory is asked first.
    EXPECT_NE(dynamic_cast<Starcos::IngenicoReader*>(GetPINUtils(ReaderOf("ingenico"))), nullptr);
    PINUtils* plain = GetPINUtils(ReaderOf("plain"));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dynamic_cast<Starcos::IngenicoReader*>(plain), nullptr);
    EXPECT_NE(GetReaderInfo(ReaderOf("verify")), nullptr);
    Card card(ReaderOf("files"));
    EXPECT_NE(dynamic_cast<Starcos::CertReqStorageAdapter*>(GetCertReqStorage(&card)), nullptr);
    EXPECT_NE(dynamic_cast<Starcos::ContainerUtils*>(GetContainerUtils(&card)), nullptr);
}

TEST(ConfigPkcs11, LogLevelCoreFromTheIni)
{
    char pattern[] = "/tmp/certmgrc-ini-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    {
        std::ofstream ini(dir / "Sorvat.ini");
        ini << "[Pkcs11]\nLogLevelCore=3\n";
    }
    ConfigPkcs11 config;
    // The ini is looked up next to the given program path, in dir.
    config.Read((dir / "program").c_str());
    EXPECT_EQ(config.GetLogLevelCore(), 3);
    std::filesystem::remove(dir / "Sorvat.ini");
    config.Read((dir / "program").c_str());
    // Reading again without the file resets the level to 0 instead of keeping 3.
    EXPECT_EQ(config.GetLogLevelCore(), 0);
    std::filesystem::remove_all(dir);
}
