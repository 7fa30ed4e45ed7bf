// Files of the layer's state grown far past what a file of their kind can
// hold (sparse: their own bytes, then zeros) are taken for damaged and never
// read: each call answers as for a damaged file, says so once in the log,
// and runs in a process whose address space is far smaller than the file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/internal/Owners.h"
#include "platform/tests/run_in_child.h"
#include "platform/tests/store_test_support.h"
#include "platform/tests/temp_root_test.h"
#include "platform/win_advapi32.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_keystore.h"
#include "platform/win_layerlog.h"
#include "platform/win_profile.h"
#include "platform/win_registry.h"
#include "platform/win_storecard.h"

namespace {

using namespace win;
using namespace store_test;
using platform_test::ChildEnd;
using platform_test::LimitAddressSpace;
using platform_test::RunInChild;
using store_test::Bytes;
namespace fs = std::filesystem;

constexpr off_t kFarTooLarge = off_t{3} << 30;
// What the child may map beyond what it has: far below every grown file.
constexpr rlim_t kRoom = rlim_t{256} << 20;
// 8 << 20 = 8388608, the figure in the certificate file's "left out" log line. The cases grow A's
// file to exactly this and to one byte more, which fixes the side of the limit that is still read.
constexpr off_t kCertificateLimit = off_t{8} << 20;

// Provider names for CryptAcquireContextW. kAes holds the software key container "kept", kSorvat
// creates a container on the inserted store card, and kBaseCsp is asked with an empty container
// name in the default-container case.
const wchar_t kAes[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const wchar_t kBaseCsp[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kSorvat[] = L"SorvatCSP";
const wchar_t kReader[] = L"Jex Virtual Reader 0";
// Names the store card; its encoded form also names the card's folder, "storecard-" plus that
// encoding.
const wchar_t kCardNumber[] = L"9203050100000001";

// Grows `file` to `size` bytes: its own bytes first, zeros after, no disk.
void Grow(const fs::path& file, off_t size)
{
    // The file is opened without O_CREAT, so it must already exist; callers check this before
    // growing it. A failed ASSERT here returns from Grow only, not from the test.
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    // Growing with ftruncate leaves a hole past the old end. The hole reads back as zeros and
    // takes no disk blocks where the file system keeps sparse files.
    EXPECT_EQ(::ftruncate(fd, size), 0) << file;
    ::close(fd);
}

void WriteText(const fs::path& file, const std::string& text)
{
    // Replaces the whole content and creates the file when it is absent. Both the initial profile
    // text and the small damaged versions are written this way.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Turns a call's result into report text: "ok", or "error 0x" with GetLastError as eight hex
// digits, such as 223 giving "error 0x000000DF". It must run right after the failing call, before
// anything else sets the last error.
std::string Answer(bool ok)
{
    if (ok)
        return "ok";
    // 32 bytes hold "error 0x", eight digits and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(GetLastError()));
    return text;
}

// "A:fa B:fb": the certificates a walk of `store` gives, in order, with
// their friendly names; a walk that ends on an error says which.
std::string Walk(HCERTSTORE store)
{
    // Each step passes the previous context back, so the walk moves on from it. The loop stops
    // when the call returns null.
    std::string out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        out += (out.empty() ? "" : " ") + CommonName(c) + ":" + FriendlyName(c);
    // Only an end other than CRYPT_E_NOT_FOUND is reported, so a walk that reaches the end cleanly
    // gives just the names, as in "A:fa B:fb".
    if (GetLastError() != static_cast<DWORD>(CRYPT_E_NOT_FOUND))
        out += " (" + Answer(false) + ")";
    return out;
}

// The certificate named `cn` in the store, for the caller; null when none.
PCCERT_CONTEXT Find(HCERTSTORE store, const std::string& cn)
{
    // Returns the first match found. The caller frees it with CertFreeCertificateContext, as the
    // tests do after renaming and at the end of the child. When nothing matches, the loop runs out
    // and null comes back.
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        if (CommonName(c) == cn)
            return c;
    return nullptr;
}

// HKEY_CURRENT_USER\Software\Oversize with the value "v" = "kept".
void KeepRegistryValue()
{
    // The ASSERTs return from this helper only; callers wrap it in ASSERT_NO_FATAL_FAILURE so a
    // failed setup stops the case.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Oversize", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const wchar_t value[] = L"kept";
    // sizeof value counts the terminating L'\0', so five wchar_t are stored. The reads later
    // compare the value against "kept".
    EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Replaces every occurrence of mark, which must not be empty.
std::string Replaced(std::string text, const std::string& mark, const std::string& by)
{
    // After each replacement the search resumes past the inserted text. A replacement that itself
    // contains mark is therefore not expanded again.
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += by.size())
        text.replace(at, mark.size(), by);
    return text;
}

// DER of a self-signed certificate "Large" with a private extension of
// `extra` bytes.
Bytes LargeCertificate(std::size_t extra)
{
    using internal::Free;
    // Any allocation or setting that fails returns empty Bytes. The caller reads that as "no large
    // certificate made", since size 0 is not above 8 MiB.
    const internal::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    const internal::X509Owner x(X509_new());
    const std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>> value(ASN1_OCTET_STRING_new());
    // With the last argument 1, only the dotted numeric form is accepted.
    const std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>> oid(OBJ_txt2obj("1.3.6.1.4.1.55555.77", 1));
    // With extra = 8 << 20, the extension alone is 8388608 bytes, so the whole DER ends up larger
    // than a certificate file may hold.
    const std::string filler(extra, 'x');
    if (!key || !x || !value || !oid ||
        !ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(filler.data()),
                               static_cast<int>(filler.size())))
        return {};
    const std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>> ext(
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Large"), -1, -1, 0);
    // Issuer equals subject, and the certificate is signed with its own key below, which makes it
    // self-signed.
    X509_set_issuer_name(x.get(), name);
    // Valid from one minute ago to one day (86400 s) ahead.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    if (!ext || !X509_add_ext(x.get(), ext.get(), -1) || !X509_set_pubkey(x.get(), key.get()) ||
        !X509_sign(x.get(), key.get(), EVP_sha256()))
        return {};
    // The first i2d call, with a null output, only measures. The second writes into der and
    // advances out. A size of 0 or less yields empty Bytes.
    const int size = i2d_X509(x.get(), nullptr);
    Bytes der(static_cast<std::size_t>(size > 0 ? size : 0));
    unsigned char* out = der.data();
    i2d_X509(x.get(), &out);
    return der;
}

// Each case below calls TearDown then SetUp, so it starts from a fresh root() with no state left
// from the case before.
class OversizeFilesTest : public platform_test::TempRootTest { };

// A "MY" store of A ("fa") and B ("fb") whose files of A, or whose index,
// grew far too large. One road runs in a child under the address-space
// limit: a handle that walked the store before, a new handle, a property
// change through each, and A added again. A file too large is left out as a
// damaged one is (never read, removed or rewritten by a walk; a handle keeps
// the certificates it holds while their properties read), and an index too
// large is rebuilt from the files. A added again takes the place of an entry
// left out, as of any damaged one.
TEST_F(OversizeFilesTest, StoreFilesFarTooLargeAreLeftOutAndTheWalkListsTheRest)
{
    // One file of the store and the size it is grown to.
    struct Grown {
        const char* file;  // "cer" or "prop": A's; "index"
        off_t size;
    };
    struct Case {
        const char* what;
        std::vector<Grown> grown;
        // The expected child report, with placeholders filled in per case.
        std::string report;  // {A}: A's thumbprint, {dir}: the store folder
    };
    // 8388608 = 8 << 20, the same as kCertificateLimit.
    const std::string cerLeftOut =
        "log: Certificate store '{dir}': '{A}.cer' is left out: it holds more than 8388608 bytes\n";
    // 16777216 = 16 << 20. The refused-write test uses this property limit too.
    const std::string propLeftOut =
        "log: Certificate store '{dir}': '{A}.prop' is left out: it holds more than 16777216 bytes\n";
    // The shared tail once A's certificate file is left out. h2 lists only B and renaming B works,
    // while h1 still lists the A it read before the growth, and A can still be named through h1.
    const std::string afterALeftOut = "h2: B:fb\n"
                                      "rename B: ok\n"
                                      "h1 again: A:fa B:fb2\n"
                                      "name A through h1: ok\n";
    // Adding A's DER again succeeds. A fresh handle then shows A with no friendly name, because
    // its old property file is replaced along with the entry.
    const std::string aAddedAnew = "add A again: ok\n"
                                   "h3: A:<none> B:fb2\n";
    // The log sink appends to report while a walk runs, before that walk's line is added. So a log
    // line sits just above the line of the walk that caused it: cerLeftOut comes from h2's walk,
    // never h1's, and propLeftOut from "h1 again".
    const std::vector<Case> cases = {
        {"A's certificate file, 3 GiB",
         {{"cer", kFarTooLarge}},
         "h1: A:fa B:fb\n" + cerLeftOut + afterALeftOut + "cer: as grown\n" + aAddedAnew},
        {"A's certificate file, one byte more than its limit",
         {{"cer", kCertificateLimit + 1}},
         "h1: A:fa B:fb\n" + cerLeftOut + afterALeftOut + "cer: as grown\n" + aAddedAnew},
        {"A's certificate file, at its limit: read, the bytes after the certificate not part of it",
         {{"cer", kCertificateLimit}},
         "h1: A:fa B:fb\n"
         "h2: A:fa B:fb\n"
         "rename B: ok\n"
         "h1 again: A:fa B:fb2\n"
         "name A through h1: ok\n"
         "cer: as grown\n"
         "add A again: error 0x80092005\n"
         "h3: A:fa2 B:fb2\n"},
        {"A's property file, 3 GiB",
         {{"prop", kFarTooLarge}},
         "h1: A:fa B:fb\n" + propLeftOut +
             "h2: B:fb\n"
             "rename B: ok\n"
             "h1 again: B:fb2\n"
             "name A through h1: error 0x000000DF\n"
             "prop: as grown\n" +
             aAddedAnew},
        {"A's certificate and property files, 3 GiB",
         {{"cer", kFarTooLarge}, {"prop", kFarTooLarge}},
         "h1: A:fa B:fb\n" + cerLeftOut +
             "h2: B:fb\n"
             "rename B: ok\n" +
             propLeftOut +
             "h1 again: B:fb2\n"
             "name A through h1: error 0x80092004\n"
             "cer: as grown\n"
             "prop: as grown\n" +
             aAddedAnew},
        {"the index, 3 GiB, grown in place under the handle that read it",
         {{"index", kFarTooLarge}},
         "log: Certificate store '{dir}': the index holds more than 67108864 bytes; rebuilt from its 2 certificate "
         "files\n"
         "h1: A:fa B:fb\n"
         "h2: A:fa B:fb\n"
         "rename B: ok\n"
         "h1 again: A:fa B:fb2\n"
         "name A through h1: ok\n"
         "index: written anew\n"
         "add A again: error 0x80092005\n"
         "h3: A:fa2 B:fb2\n"},
    };
    // Each case rebuilds the store from nothing: A and B added, then the handle closed so the
    // child reads only what is on disk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The store's files live here: "<thumbprint>.cer", "<thumbprint>.prop" and "index", as the
        // path lambda builds them.
        const fs::path dir = root() / "certstores" / "MY";
        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        PCCERT_CONTEXT a = Add(store, "A", "fa");
        ASSERT_NE(a, nullptr);
        // A's DER is kept before the context is freed, so A can be added back once its files are
        // left out.
        const std::vector<BYTE> aDer(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded);
        const std::string thumb = Thumbprint(a);
        CertFreeCertificateContext(a);
        CertFreeCertificateContext(Add(store, "B", "fb"));
        // Closing here means every handle in the child opens the store from its files.
        CertCloseStore(store, 0);
        const auto path = [&](const std::string& file) {
            return file == "index" ? dir / "index" : dir / (thumb + "." + file);
        };
        // Filled by RunInChild with the child's exit status and the report text it built.
        ChildEnd end;
        ASSERT_NO_FATAL_FAILURE(RunInChild(
            [&](std::string& report) {
                // The limit is set before any store is opened, so a file read whole, at 3 GiB,
                // would exceed what the child may map.
                LimitAddressSpace(kRoom);
                SetLayerLogSink([&report](const std::string& line) { report += "log: " + line + "\n"; });
                HCERTSTORE h1 = OpenStore(L"MY");
                // Checks that the store starts as A:fa B:fb. Only a mismatch adds a line, so the
                // expected reports have no line for it.
                if (Walk(h1) != "A:fa B:fb")
                    report += "the store before: " + Walk(h1) + "\n";
                // A is taken through h1 before any file grows. Whether h1 can still set its name
                // afterwards is checked below.
                PCCERT_CONTEXT aThroughH1 = Find(h1, "A");
                // Files grow only after h1 has read the store. That is how the index case grows
                // the index "in place under the handle that read it".
                for (const Grown& g : c.grown) {
                    Grow(path(g.file), g.size);
                }
                report += "h1: " + Walk(h1) + "\n";
                HCERTSTORE h2 = OpenStore(L"MY");
                report += "h2: " + Walk(h2) + "\n";
                PCCERT_CONTEXT b = Find(h2, "B");
                // When B is not found, b is null and Answer(false) reports the last error left by
                // Find.
                report += "rename B: " + Answer(b && SetFriendlyName(b, "fb2")) + "\n";
                CertFreeCertificateContext(b);
                report += "h1 again: " + Walk(h1) + "\n";
                // This works when only the .cer file grew. It fails when A's .prop file grew,
                // because the property cannot be written into a file taken for damaged.
                report += "name A through h1: " + Answer(aThroughH1 && SetFriendlyName(aThroughH1, "fa2")) + "\n";
                for (const Grown& g : c.grown) {
                    struct stat st { };
                    // "as grown" means no walk removed, truncated or rewritten the file. The index
                    // case expects "written anew", since it is rebuilt.
                    const bool same = ::stat(path(g.file).c_str(), &st) == 0 && st.st_size == g.size;
                    report += std::string(g.file) + ": " + (same ? "as grown" : "written anew") + "\n";
                }
                // CERT_STORE_ADD_NEW through h2: this succeeds when A was left out, and answers an
                // error when A is still listed, in the at-limit and index cases.
                report += "add A again: " +
                          Answer(CertAddEncodedCertificateToStore(h2, X509_ASN_ENCODING, aDer.data(),
                                                                  static_cast<DWORD>(aDer.size()), CERT_STORE_ADD_NEW,
                                                                  nullptr)) +
                          "\n";
                // h3 is opened after the add, so it shows the store as the files now stand.
                HCERTSTORE h3 = OpenStore(L"MY");
                report += "h3: " + Walk(h3) + "\n";
                CertFreeCertificateContext(aThroughH1);
                for (HCERTSTORE h : {h1, h2, h3})
                    CertCloseStore(h, 0);
                SetLayerLogSink(nullptr);
            },
            end));
        // A crash from the address-space limit shows up here as a non-normal end, not as a report
        // mismatch.
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << "child ended with " << end.status;
        // {A} becomes the thumbprint and {dir} the store folder, the only placeholders the
        // expected texts use.
        EXPECT_EQ(end.report, Replaced(Replaced(c.report, "{A}", thumb), "{dir}", dir.string()));
    }
}

// The other files of the layer read whole from the user's folders: one far
// too large answers what the same file damaged answers (the call that reads
// it, in a child under the address-space limit), said once in the log.
TEST_F(OversizeFilesTest, OtherStateFilesFarTooLargeAnswerAsDamagedOnes)
{
    struct Case {
        const char* what;
        std::function<void()> make;         // the state, the file among it
        std::function<fs::path()> file;     // the file to grow or damage
        std::string damaged;                // what makes it damaged
        std::function<std::string()> call;  // the call that reads it: its answer
        std::string answer;
        std::string logged;  // {file}: the file's path
    };
    // Creates container "kept" with a 1024-bit signature key. 1024u << 16 puts the key length in
    // the upper 16 bits of the flags, as CryptGenKey expects.
    const auto keyContainer = [] {
        HCRYPTPROV prov = 0;
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptAcquireContextW(&prov, L"kept", kAes, PROV_RSA_AES, CRYPT_NEWKEYSET));
        ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
        CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
    };
    // The named file inside the "kept" container's folder of the "capi" container store.
    const auto keyFile = [](const char* name) {
        return keys::ContainerStore("capi").Dir() / keys::EncodeName(L"kept") / name;
    };
    // The kept key signs: the answer of the first step that fails.
    const auto sign = []() -> std::string {
        HCRYPTPROV prov = 0;
        HCRYPTKEY key = 0;
        HCRYPTHASH hash = 0;
        std::string answer;
        // Each step runs only if the one before it succeeded. The answer names the first step that
        // fails, or the sign result when all get that far.
        if (!CryptAcquireContextW(&prov, L"kept", kAes, PROV_RSA_AES, 0))
            answer = "acquire: " + Answer(false);
        else if (!CryptGetUserKey(prov, AT_SIGNATURE, &key))
            answer = "user key: " + Answer(false);
        else if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash))
            answer = "hash: " + Answer(false);
        else {
            BYTE signature[256];
            DWORD size = sizeof signature;
            answer = "sign: " + Answer(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, signature, &size));
        }
        // Handles that were never obtained stay 0 and are released anyway.
        CryptDestroyHash(hash);
        CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
        return answer;
    };
    // Introduces the card type, creates a card with number kCardNumber, and inserts it into
    // kReader. Each step must return 0.
    const auto card = [] {
        ASSERT_EQ(JexIntroduceStoreCardType(kStoreCardTypeName, StoreCardDefaultAtr()), 0);
        StoreCardSettings s;
        s.number = kCardNumber;
        ASSERT_EQ(JexCreateStoreCard(s, "1234"), 0);
        ASSERT_EQ(JexInsertStoreCard(kReader, kCardNumber), 0);
    };
    // The card's own container store folder, named from the encoded card number.
    const auto cardFolder = [] { return keys::ContainerStore("storecard-" + keys::EncodeName(kCardNumber)).Dir(); };
    const auto profile = [this] { return root() / "settings.ini"; };
    const std::vector<Case> cases = {
        {"a registry key's values", KeepRegistryValue,
         [this] {
             // Looks for the ".values" file whose folder is named Oversize anywhere under the
             // registry tree. An empty path comes back when there is none, which fails the exists
             // check.
             for (const auto& e : fs::recursive_directory_iterator(root() / "registry"))
                 if (e.path().filename() == ".values" && e.path().parent_path().filename() == "Oversize")
                     return e.path();
             return fs::path();
         },
         "no value line\n",
         [] {
             HKEY key = nullptr;
             LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Oversize", 0, KEY_READ, &key);
             if (status == ERROR_SUCCESS) {
                 DWORD size = 0;
                 // Asks only for the size, with no data buffer. The status alone is the answer.
                 status = RegQueryValueExW(key, L"v", nullptr, nullptr, nullptr, &size);
                 RegCloseKey(key);
             }
             return std::to_string(status);
         },
         "1009", "The registry values file '{file}' is damaged: it holds more than 16777216 bytes"},
        {"a profile file", [profile] { WriteText(profile(), "[Section]\nkey=kept\n"); }, profile,
         "\x01 no profile text",
         [profile]() -> std::string {
             wchar_t text[32] = {};
             // The text comes back as "default" whenever the file is not read, grown or damaged.
             GetPrivateProfileStringW(L"Section", L"key", L"default", text, 32, profile().wstring().c_str());
             return WideToUtf8(text);
         },
         "default", "The profile file '{file}' is not read: it holds more than 4194304 bytes"},
        {"a key container's metadata", keyContainer, [keyFile] { return keyFile("key-2.meta"); }, "garbled\n", sign,
         "user key: error 0x8009000D", "The key metadata file '{file}' is damaged: it holds more than 33554432 bytes"},
        {"a key container's key file", keyContainer, [keyFile] { return keyFile("key-2.pem"); }, "garbled\n", sign,
         "sign: error 0x80090005", "The private key file '{file}' is not used: it holds more than 1048576 bytes"},
        {"a store card's card file", card, [cardFolder] { return cardFolder() / ".card"; }, "garbled\n",
         []() -> std::string {
             StoreCardSettings s;
             return JexReadStoreCardSettings(kCardNumber, s) ? "read" : "not read";
         },
         "not read", "The store card file '{file}' is damaged: it holds more than 1048576 bytes"},
        {"a store card's default container",
         [&card, cardFolder] {
             card();
             HCRYPTPROV prov = 0;
             ASSERT_TRUE(CryptAcquireContextW(&prov, L"alpha", kSorvat, PROV_RSA_FULL, CRYPT_NEWKEYSET));
             CryptReleaseContext(prov, 0);
             WriteText(cardFolder() / ".default", keys::EncodeName(L"alpha"));
             // The .default file holds the encoded container name "alpha" and is set to owner read
             // and write only before it is grown.
             fs::permissions(cardFolder() / ".default", fs::perms::owner_read | fs::perms::owner_write);
         },
         [cardFolder] { return cardFolder() / ".default"; }, "%zz",
         []() -> std::string {
             HCRYPTPROV prov = 0;
             const bool ok = CryptAcquireContextW(&prov, L"", kBaseCsp, PROV_RSA_FULL, 0);
             const std::string answer = Answer(ok);
             CryptReleaseContext(prov, 0);
             return answer;
         },
         "error 0x80090016", "The store card file '{file}' is damaged: it holds more than 4096 bytes"},
    };
    // The same order runs for each case: make the state, grow its file in the parent, read it in
    // the limited child, then damage it small and read again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The make lambdas use ASSERT, so a failed setup is caught here.
        ASSERT_NO_FATAL_FAILURE(c.make());
        const fs::path file = c.file();
        // Grow does not create files, so the file must already be there.
        ASSERT_TRUE(fs::exists(file)) << file;
        Grow(file, kFarTooLarge);
        ChildEnd end;
        ASSERT_NO_FATAL_FAILURE(RunInChild(
            [&](std::string& report) {
                LimitAddressSpace(kRoom);
                SetLayerLogSink([&report](const std::string& line) { report += "log: " + line + "\n"; });
                // It is called twice. The expected report holds exactly one log line, so the
                // second call must answer the same and log nothing.
                report += "far too large: " + c.call() + "\n";
                // Asked again: the same answer, nothing more in the log.
                report += "far too large: " + c.call() + "\n";
                SetLayerLogSink(nullptr);
            },
            end));
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << "child ended with " << end.status;
        EXPECT_EQ(end.report, "log: " + Replaced(c.logged, "{file}", file.string()) + "\nfar too large: " + c.answer +
                                  "\nfar too large: " + c.answer + "\n");
        struct stat st { };
        // The file must still be 3 GiB: not truncated, rewritten or removed by either call.
        EXPECT_TRUE(::stat(file.c_str(), &st) == 0 && st.st_size == kFarTooLarge) << "the file is left as it was";
        // The same file damaged, small.
        WriteText(file, c.damaged);
        EXPECT_EQ(c.call(), c.answer) << "damaged";
    }
}

// A write that would make a file larger than its reader reads is refused
// (ERROR_FILE_TOO_LARGE), and what was there stays: the entry or value is
// never written into a file taken for damaged.
TEST_F(OversizeFilesTest, WritesThatWouldMakeAFileTooLargeAreRefused)
{
    struct Case {
        const char* what;
        std::function<std::string()> write;  // its answer
        std::string answer;
    };
    // Each write opens its own handle, so held() reads back what reached the files.
    const auto store = [] { return OpenStore(L"MY"); };
    const std::vector<Case> cases = {
        {"a property beyond what a property file holds",
         [&store] {
             HCERTSTORE h = store();
             PCCERT_CONTEXT a = Find(h, "A");
             // A name of 16777217 characters, more than the 16777216 bytes a property file is read
             // up to.
             const bool ok = a && SetFriendlyName(a, std::string((std::size_t{16} << 20) + 1, 'n'));
             const std::string answer = Answer(ok);
             CertFreeCertificateContext(a);
             CertCloseStore(h, 0);
             return answer;
         },
         "error 0x000000DF"},
        {"a certificate beyond what a certificate file holds",
         [&store] {
             // The 8 MiB extension makes the DER larger than 8388608 bytes. The guard reports the
             // case plainly if that did not happen.
             const Bytes der = LargeCertificate(std::size_t{8} << 20);
             if (der.size() <= (std::size_t{8} << 20))
                 return std::string("no large certificate made");
             HCERTSTORE h = store();
             const std::string answer = Answer(CertAddEncodedCertificateToStore(
                 h, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
             CertCloseStore(h, 0);
             return answer;
         },
         "error 0x000000DF"},
        {"a registry value beyond what a key's values file holds",
         [] {
             HKEY key = nullptr;
             LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Oversize", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr);
             if (status == ERROR_SUCCESS) {
                 // 8388609 bytes of REG_BINARY data under a new value "big", beside the kept "v".
                 const std::string big((std::size_t{8} << 20) + 1, '\x01');
                 status = RegSetValueExW(key, L"big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                                         static_cast<DWORD>(big.size()));
                 RegCloseKey(key);
             }
             return std::to_string(status);
         },
         "223"},
    };
    // What the store and the registry key hold, as calls read them.
    const auto held = [&store] {
        HCERTSTORE h = store();
        std::string text = "store: " + Walk(h) + "\n";
        CertCloseStore(h, 0);
        HKEY key = nullptr;
        // 16 wchar_t are enough for "kept" and its terminator.
        wchar_t value[16] = {};
        DWORD size = sizeof value;
        LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Oversize", 0, KEY_READ, &key);
        if (status == ERROR_SUCCESS) {
            status = RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
            DWORD none = 0;
            // Any answer for "big" other than ERROR_FILE_NOT_FOUND counts as the refused value
            // being there.
            if (RegQueryValueExW(key, L"big", nullptr, nullptr, nullptr, &none) != ERROR_FILE_NOT_FOUND)
                text += "the refused value is there\n";
            RegCloseKey(key);
        }
        // Gives "v: kept", or the failing status as a decimal number.
        return text + "v: " + (status == ERROR_SUCCESS ? WideToUtf8(value) : std::to_string(status)) + "\n";
    };
    // Every case starts with A, B and v written, tries its one write, and must then read back
    // exactly that starting state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HCERTSTORE h = store();
        ASSERT_NE(h, nullptr);
        CertFreeCertificateContext(Add(h, "A", "fa"));
        CertFreeCertificateContext(Add(h, "B", "fb"));
        CertCloseStore(h, 0);
        ASSERT_NO_FATAL_FAILURE(KeepRegistryValue());
        EXPECT_EQ(c.write(), c.answer);
        EXPECT_EQ(held(), "store: A:fa B:fb\nv: kept\n");
    }
}

}  // namespace
