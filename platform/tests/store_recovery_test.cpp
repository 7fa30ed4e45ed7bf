// A damaged store index is rebuilt from the certificate files, logged once
// and written back whole; planted files and folders are refused on their
// descriptors; new entries append to the index and survive a cut append.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "platform/tests/run_in_child.h"
#include "platform/tests/store_test_support.h"
#include "platform/tests/temp_root_test.h"
#include "platform/win_error.h"
#include "platform/win_layerlog.h"
#include "platform/win_lognotice.h"

namespace {

using namespace win;
using namespace store_test;
using platform_test::ChildEnd;
using platform_test::RunInChild;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The file moves out of the store folder; a link to it takes its place.
void MoveAwayAndLink(const fs::path& p)
{
    const fs::path elsewhere = p.parent_path().parent_path() / p.filename();
    fs::rename(p, elsewhere);
    fs::create_symlink(elsewhere, p);
}

class StoreRecoveryTest : public platform_test::TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        SetLayerLogSink([this](const std::string& line) { logged.push_back(line); });
        dir = root() / "certstores" / "MY";
    }
    void TearDown() override
    {
        SetLayerLogSink(nullptr);
        TempRootTest::TearDown();
    }

    // "A", "B", "C" with friendly names "fa", "fb", "fc"; their thumbprints.
    void Fill()
    {
        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        for (const char* name : {"A", "B", "C"}) {
            thumbs[name] = AddNamed(store, name, std::string("f") + static_cast<char>(name[0] + 32));
            ASSERT_FALSE(thumbs[name].empty());
        }
        CertCloseStore(store, 0);
        whole = ReadText(dir / "index");
    }

    // Adds through `store`; the thumbprint, empty when the add failed.
    std::string AddNamed(HCERTSTORE store, const std::string& cn, const std::string& friendly)
    {
        PCCERT_CONTEXT c = Add(store, cn, friendly);
        EXPECT_NE(c, nullptr) << cn;
        if (!c)
            return {};
        const std::string hex = Thumbprint(c);
        CertFreeCertificateContext(c);
        return hex;
    }

    // The SHA-1 of `bytes` in lowercase hexadecimal: a store file's name.
    static std::string Sha1Hex(const std::string& bytes)
    {
        unsigned char hash[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
        std::string hex;
        for (unsigned char b : hash) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }

    // The context's SHA-1 thumbprint in lowercase hexadecimal.
    static std::string Thumbprint(PCCERT_CONTEXT c)
    {
        const std::string hex = store_test::Thumbprint(c);
        EXPECT_FALSE(hex.empty());
        return hex;
    }

    std::map<std::string, std::string> Open(DWORD flags = 0)
    {
        HCERTSTORE store = OpenStore(L"MY", flags);
        EXPECT_NE(store, nullptr) << GetLastError();
        if (!store)
            return {};
        const Listing listing = List(store);
        EXPECT_TRUE(listing.duplicates.empty());
        CertCloseStore(store, 0);
        return listing.entries;
    }

    // The thumbprints the index names (first line skipped when a header).
    std::vector<std::string> IndexNames()
    {
        std::vector<std::string> names;
        std::istringstream in(ReadText(dir / "index"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("#", 0) != 0)
                names.push_back(line);
        return names;
    }

    // A fresh root whose "MY" holds "A" and "B" (friendly names "fa", "fb"),
    // open and walked through `store`.
    void FreshStoreOfAAndB(HCERTSTORE& store)
    {
        TearDown();
        SetUp();
        store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        AddNamed(store, "A", "fa");
        AddNamed(store, "B", "fb");
        ASSERT_EQ(List(store).order, (std::vector<std::string>{"A", "B"}));
    }

    // A fresh root whose "MY" holds "A" ("fa") and then "B" ("fb"), open
    // through `store`: `b` is B's context, `withoutB` the index before B came.
    void FreshStoreAddingB(HCERTSTORE& store, PCCERT_CONTEXT& b, std::string& withoutB)
    {
        TearDown();
        SetUp();
        store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        AddNamed(store, "A", "fa");
        withoutB = ReadText(dir / "index");
        b = Add(store, "B", "fb");
        ASSERT_NE(b, nullptr);
    }

    // An index written aside and renamed over the old one.
    static void WriteIndexAnew(const fs::path& folder, const std::string& text)
    {
        WriteText(folder / "index.new", text);
        fs::permissions(folder / "index.new", fs::perms::owner_read | fs::perms::owner_write);
        fs::rename(folder / "index.new", folder / "index");
    }

    // A rename of `b`, or a delete through a duplicate of it: whether done.
    static bool RenameOrDelete(PCCERT_CONTEXT b, bool rename)
    {
        return rename ? SetFriendlyName(b, "renamed")
                      : CertDeleteCertificateFromStore(CertDuplicateCertificateContext(b)) != FALSE;
    }

    // A context of `der`, with the friendly name `friendly` when given.
    static PCCERT_CONTEXT ContextOf(const Bytes& der, const char* friendly)
    {
        PCCERT_CONTEXT x = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        EXPECT_NE(x, nullptr);
        if (x && friendly) {
            EXPECT_TRUE(SetFriendlyName(x, friendly));
        }
        return x;
    }

    // A fresh root whose "MY" holds "A" ("fa"), open through `store`, which
    // has read the index only. Then another writer added "X" (`der`; the
    // friendly name `left` when given) and died before its index line: its
    // files are whole, the index names "A" alone. X's thumbprint.
    std::string WriterOfXDied(HCERTSTORE& store, Bytes& der, const char* left)
    {
        TearDown();
        SetUp();
        store = OpenStore(L"MY");
        EXPECT_NE(store, nullptr);
        AddNamed(store, "A", "fa");
        const std::uintmax_t before = fs::file_size(dir / "index");
        der = MakeCertificate("X");
        HCERTSTORE other = OpenStore(L"MY");
        PCCERT_CONTEXT x = ContextOf(der, left);
        PCCERT_CONTEXT written = nullptr;
        EXPECT_TRUE(CertAddCertificateContextToStore(other, x, CERT_STORE_ADD_NEW, &written));
        const std::string thumb = written ? Thumbprint(written) : std::string();
        CertFreeCertificateContext(written);
        CertFreeCertificateContext(x);
        CertCloseStore(other, 0);
        fs::resize_file(dir / "index", before);
        EXPECT_EQ(IndexNames().size(), 1u) << "the index still names the dead writer's entry";
        return thumb;
    }

    // `store` closed and opened again.
    static void OpenAgain(HCERTSTORE& store)
    {
        CertCloseStore(store, 0);
        store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
    }

    int Logged(const std::string& part) const
    {
        int n = 0;
        for (const std::string& line : logged)
            n += line.find(part) != std::string::npos;
        return n;
    }

    fs::path dir;
    std::map<std::string, std::string> thumbs;
    std::string whole;
    std::vector<std::string> logged;
    const std::map<std::string, std::string> all{{"A", "fa"}, {"B", "fb"}, {"C", "fc"}};
};

TEST_F(StoreRecoveryTest, DamagedIndexIsRebuiltFromTheFilesLoggedOnceAndWrittenBackWhole)
{
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"cut inside a line", [this] { fs::resize_file(dir / "index", whole.size() - 7); }},
        {"cut at a line end", [this] { WriteText(dir / "index", whole.substr(0, whole.find('\n') + 42)); }},
        {"empty", [this] { WriteText(dir / "index", ""); }},
        {"missing", [this] { fs::remove(dir / "index"); }},
        {"garbled", [this] { WriteText(dir / "index", std::string("\x01\xff junk\n", 8) + thumbs["A"] + "\n"); }},
        {"an entry twice",
         [this] { WriteText(dir / "index", thumbs["A"] + "\n" + thumbs["A"] + "\n" + thumbs["B"] + "\n"); }},
        {"a FIFO",
         [this] {
             fs::remove(dir / "index");
             ASSERT_EQ(mkfifo((dir / "index").c_str(), 0600), 0);
         }},
        {"a link to a whole copy",
         [this] {
             WriteText(dir.parent_path() / "copy", whole);
             fs::remove(dir / "index");
             fs::create_symlink(dir.parent_path() / "copy", dir / "index");
         }},
        {"a dangling link",
         [this] {
             fs::remove(dir / "index");
             fs::create_symlink(dir / "nowhere", dir / "index");
         }},
        {"a folder",
         [this] {
             fs::remove(dir / "index");
             fs::create_directory(dir / "index");
         }},
        {"writable by others",
         [this] {
             WriteText(dir / "index", thumbs["A"] + "\n");
             chmod((dir / "index").c_str(), 0666);
         }},
        {"an old loss: it names one of three", [this] { WriteText(dir / "index", thumbs["B"] + "\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Fill();
        c.damage();
        logged.clear();
        EXPECT_EQ(Open(CERT_STORE_READONLY_FLAG), all);
        EXPECT_EQ(Logged("rebuilt"), 1) << (logged.empty() ? "" : logged[0]);
        // Written back whole: a regular file of ours naming all three.
        struct stat st { };
        ASSERT_EQ(lstat((dir / "index").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(IndexNames().size(), 3u);
        // Whole now: the next open is quiet, and adds keep everything.
        EXPECT_EQ(Open(), all);
        HCERTSTORE store = OpenStore(L"MY");
        CertFreeCertificateContext(Add(store, "D", "fd"));
        CertCloseStore(store, 0);
        std::map<std::string, std::string> four = all;
        four["D"] = "fd";
        EXPECT_EQ(Open(), four);
        EXPECT_EQ(logged.size(), 1u);
    }
}

TEST_F(StoreRecoveryTest, IndexesOfEarlierVersionsOpenAsTheyAre)
{
    Fill();
    // One thumbprint a line, no header: what stores held before.
    WriteText(dir / "index", thumbs["C"] + "\n" + thumbs["A"] + "\n" + thumbs["B"] + "\n");
    HCERTSTORE store = OpenStore(L"MY", CERT_STORE_READONLY_FLAG);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(List(store).order, (std::vector<std::string>{"C", "A", "B"}));
    CertCloseStore(store, 0);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(Open(), all);
    EXPECT_EQ(ReadText(dir / "index"), thumbs["C"] + "\n" + thumbs["A"] + "\n" + thumbs["B"] + "\n");
}

TEST_F(StoreRecoveryTest, PlantedEntryFilesAreLeftOutAndStayNamed)
{
    struct Case {
        const char* what;
        const char* extension;
        std::function<void(const fs::path&)> plant;
        const char* why;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"certificate writable by others", ".cer", [](const fs::path& p) { chmod(p.c_str(), 0666); },
         "other users may write to it", false},
        {"properties writable by the group", ".prop", [](const fs::path& p) { chmod(p.c_str(), 0620); },
         "other users may write to it", false},
        {"certificate a link", ".cer", MoveAwayAndLink, "symbolic link", false},
        {"properties a link", ".prop", MoveAwayAndLink, "symbolic link", false},
        {"certificate a FIFO", ".cer",
         [](const fs::path& p) {
             fs::remove(p);
             mkfifo(p.c_str(), 0600);
         },
         "not a regular file", false},
        {"certificate of another user", ".cer",
         [](const fs::path& p) { ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0); }, "owned by another user", true},
        {"properties of another user", ".prop",
         [](const fs::path& p) { ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0); }, "owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0)
            continue;  // only root can give a file away
        TearDown();
        SetUp();
        Fill();
        c.plant(dir / (thumbs["B"] + c.extension));
        logged.clear();
        EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"A", "fa"}, {"C", "fc"}}));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("left out"), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find(c.why), std::string::npos) << logged[0];
        // The next change keeps naming it: never silently shrunk.
        HCERTSTORE store = OpenStore(L"MY");
        CertFreeCertificateContext(Add(store, "D", "fd"));
        CertCloseStore(store, 0);
        const std::vector<std::string> names = IndexNames();
        EXPECT_NE(std::find(names.begin(), names.end(), thumbs["B"]), names.end());
        EXPECT_EQ(names.size(), 4u);
        EXPECT_EQ(logged.size(), 1u);
    }
}

// A certificate file is judged by what it holds where a walk meets it: bytes
// that are not the certificate the name says, or that do not decode, are
// left out (and logged) and the walk goes on; bytes after the certificate
// are not part of it.
TEST_F(StoreRecoveryTest, CertificateFilesThatAreNotTheirCertificateAreLeftOut)
{
    // The outer header of `der` with its length in a longer form than DER's.
    const auto longerLength = [](const std::string& der) {
        EXPECT_EQ(static_cast<unsigned char>(der[1]), 0x82);
        return std::string("\x30\x83\x00", 3) + der.substr(2);
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::map<std::string, std::string> listed;
        bool logged;
    };
    const std::map<std::string, std::string> ac{{"A", "fa"}, {"C", "fc"}};
    const std::vector<Case> cases = {
        {"another certificate's bytes",
         [this] { WriteText(dir / (thumbs["B"] + ".cer"), ReadText(dir / (thumbs["C"] + ".cer"))); }, ac, true},
        {"its certificate with a longer length form",
         [&, this] {
             const fs::path file = dir / (thumbs["B"] + ".cer");
             WriteText(file, longerLength(ReadText(file)));
         },
         ac, true},
        {"no certificate, named by its hash and listed between the others",
         [this] {
             // SEQUENCE { INTEGER 5 }: one DER element, no certificate.
             const std::string bytes("\x30\x03\x02\x01\x05", 5);
             const std::string hex = Sha1Hex(bytes);
             WriteText(dir / (hex + ".cer"), bytes);
             WriteText(dir / "index", thumbs["A"] + "\n" + hex + "\n" + thumbs["B"] + "\n" + thumbs["C"] + "\n");
         },
         {{"A", "fa"}, {"B", "fb"}, {"C", "fc"}},
         true},
        {"its certificate with bytes after it",
         [this] {
             const fs::path file = dir / (thumbs["B"] + ".cer");
             WriteText(file, ReadText(file) + "trailing");
         },
         {{"A", "fa"}, {"B", "fb"}, {"C", "fc"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Fill();
        c.plant();
        logged.clear();
        EXPECT_EQ(Open(), c.listed);
        ASSERT_EQ(logged.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_NE(logged[0].find("is left out: it is not the certificate its name says"), std::string::npos)
                << logged[0];
        }
        // Walked again by a new handle: the same list, nothing new logged.
        EXPECT_EQ(Open(), c.listed);
        EXPECT_EQ(logged.size(), c.logged ? 1u : 0u);
    }
}

// A store opened again after its last handle closed reads what others
// changed since, as a handle kept open would: lines another writer
// appended, an index written anew, another folder in the store's place.
TEST_F(StoreRecoveryTest, AStoreOpenedAgainReadsWhatChangedSinceItsLastHandleClosed)
{
    // A certificate file written as another writer writes it; its name.
    const auto plantCertificate = [this](const fs::path& folder, const std::string& cn) {
        const Bytes der = MakeCertificate(cn);
        const std::string bytes(der.begin(), der.end());
        const std::string hex = Sha1Hex(bytes);
        WriteText(folder / (hex + ".cer"), bytes);
        fs::permissions(folder / (hex + ".cer"), fs::perms::owner_read | fs::perms::owner_write);
        return hex;
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::map<std::string, std::string> listed;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, all},
        {"a line appended by another writer",
         [&, this] {
             const std::string d = plantCertificate(dir, "D");
             std::ofstream(dir / "index", std::ios::binary | std::ios::app) << d << "\n";
         },
         {{"A", "fa"}, {"B", "fb"}, {"C", "fc"}, {"D", "<none>"}}},
        {"the index written anew without B",
         [&, this] {
             fs::remove(dir / (thumbs["B"] + ".cer"));
             fs::remove(dir / (thumbs["B"] + ".prop"));
             WriteIndexAnew(dir, "#generation 7\n" + thumbs["A"] + "\n" + thumbs["C"] + "\n");
         },
         {{"A", "fa"}, {"C", "fc"}}},
        {"another store folder in its place",
         [&, this] {
             fs::rename(dir, dir.parent_path() / "MY.old");
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all);
             WriteIndexAnew(dir, "#generation 1\n" + plantCertificate(dir, "E") + "\n");
         },
         {{"E", "<none>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Fill();
        ASSERT_EQ(Open(), all);
        c.change();
        // A handle that only adds, then one that walks.
        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        std::map<std::string, std::string> listed = c.listed;
        listed["F"] = "ff";
        AddNamed(store, "F", "ff");
        CertCloseStore(store, 0);
        EXPECT_EQ(Open(), listed);
        EXPECT_EQ(IndexNames().size(), listed.size());
        EXPECT_TRUE(logged.empty()) << logged[0];
    }
}

TEST_F(StoreRecoveryTest, PlantedStoreFoldersAreRefused)
{
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* why;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"store folder a link",
         [this] {
             fs::rename(dir, root() / "moved");
             fs::create_directory_symlink(root() / "moved", dir);
         },
         "symbolic link", false},
        {"store folder writable by all", [this] { chmod(dir.c_str(), 0777); }, "other users may write to it", false},
        {"store folder writable by the group", [this] { chmod(dir.c_str(), 0770); }, "other users may write to it",
         false},
        {"folder of the stores a link",
         [this] {
             fs::rename(dir.parent_path(), root() / "moved");
             fs::create_directory_symlink(root() / "moved", dir.parent_path());
         },
         "symbolic link", false},
        {"store folder of another user", [this] { ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0); },
         "owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0)
            continue;
        TearDown();
        SetUp();
        Fill();
        c.plant();
        logged.clear();
        for (DWORD flags : {DWORD{0}, CERT_STORE_READONLY_FLAG}) {
            SetLastError(0);
            EXPECT_EQ(OpenStore(L"MY", flags), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("is refused"), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find(c.why), std::string::npos) << logged[0];
    }
}

// A new entry appends its line to the index: other handles read only what
// was appended, a line cut short by a writer that died is rebuilt from the
// files, a walk steps on from the context it holds, and an entry without
// properties neither writes nor inherits a property file.
TEST_F(StoreRecoveryTest, AddsAppendOneLineAndOtherHandlesReadWhatChanged)
{
    HCERTSTORE writer = OpenStore(L"MY");
    HCERTSTORE reader = OpenStore(L"MY");
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    AddNamed(writer, "A", "fa");
    EXPECT_EQ(List(reader).order, (std::vector<std::string>{"A"}));
    std::string before = ReadText(dir / "index");
    for (const char* cn : {"B", "C"}) {
        const std::string thumb = AddNamed(writer, cn, std::string("f") + cn);
        // Appended in place: what was there stays byte for byte.
        const std::string after = ReadText(dir / "index");
        EXPECT_EQ(after, before + thumb + "\n");
        before = after;
    }
    Listing seen = List(reader);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(seen.entries, (std::map<std::string, std::string>{{"A", "fa"}, {"B", "fB"}, {"C", "fC"}}));

    // A property change writes the index anew: the reader reads it again.
    PCCERT_CONTEXT b = nullptr;
    while ((b = CertEnumCertificatesInStore(writer, b)) != nullptr && CommonName(b) != "B") {
    }
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(SetFriendlyName(b, "renamed"));
    CertFreeCertificateContext(b);
    EXPECT_EQ(List(reader).entries, (std::map<std::string, std::string>{{"A", "fa"}, {"B", "renamed"}, {"C", "fC"}}));
    EXPECT_EQ(IndexNames().size(), 3u);
    CertCloseStore(writer, 0);
    CertCloseStore(reader, 0);
    EXPECT_TRUE(logged.empty()) << logged[0];
}

// A handle whose index another handle wrote anew reads it again and appends
// its new entry's line to it in place: the other handle's generation stays.
TEST_F(StoreRecoveryTest, AnAddAfterAnotherHandleWroteTheIndexAnewAppendsToThatIndex)
{
    HCERTSTORE writer = OpenStore(L"MY");
    HCERTSTORE other = OpenStore(L"MY");
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(other, nullptr);
    AddNamed(writer, "A", "fa");
    PCCERT_CONTEXT a = CertEnumCertificatesInStore(other, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(SetFriendlyName(a, "renamed"));
    CertFreeCertificateContext(a);
    const std::string rewritten = ReadText(dir / "index");
    ASSERT_EQ(rewritten.rfind("#generation 2\n", 0), 0u) << rewritten;

    const std::string thumb = AddNamed(writer, "B", "fb");
    EXPECT_EQ(ReadText(dir / "index"), rewritten + thumb + "\n");
    EXPECT_EQ(List(writer).entries, (std::map<std::string, std::string>{{"A", "renamed"}, {"B", "fb"}}));
    EXPECT_EQ(List(other).entries, (std::map<std::string, std::string>{{"A", "renamed"}, {"B", "fb"}}));
    CertCloseStore(writer, 0);
    CertCloseStore(other, 0);
    EXPECT_TRUE(logged.empty()) << logged[0];
}

TEST_F(StoreRecoveryTest, AnAppendedLineCutShortIsRebuiltFromTheFiles)
{
    enum class Next { WalkOfAnOpenHandle, NewHandle, AddThroughAnOpenHandle };
    struct Case {
        const char* what;
        Next next;
        std::size_t cut;  // bytes of the last line left
    };
    const std::vector<Case> cases = {
        {"a walk of a handle open before", Next::WalkOfAnOpenHandle, 17},
        {"a new handle", Next::NewHandle, 0},
        {"a new handle, the line without its end", Next::NewHandle, 40},
        {"an add through a handle open before", Next::AddThroughAnOpenHandle, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HCERTSTORE open = OpenStore(L"MY");
        ASSERT_NE(open, nullptr);
        for (const char* cn : {"A", "B", "C"})
            AddNamed(open, cn, std::string("f") + cn);
        ASSERT_EQ(List(open).order.size(), 3u);
        // Another writer's entry is on disk whole, its index line cut: it
        // died inside the append.
        HCERTSTORE other = OpenStore(L"MY");
        const std::string thumb = AddNamed(other, "D", "fD");
        CertCloseStore(other, 0);
        const std::string whole = ReadText(dir / "index");
        ASSERT_EQ(whole.substr(whole.size() - 41), thumb + "\n");
        fs::resize_file(dir / "index", whole.size() - 41 + c.cut);
        logged.clear();

        std::map<std::string, std::string> expected{{"A", "fA"}, {"B", "fB"}, {"C", "fC"}, {"D", "fD"}};
        if (c.next == Next::WalkOfAnOpenHandle) {
            EXPECT_EQ(List(open).entries, expected);
        } else if (c.next == Next::NewHandle) {
            EXPECT_EQ(Open(), expected);
        } else {
            AddNamed(open, "E", "fE");
            expected["E"] = "fE";
        }
        CertCloseStore(open, 0);
        EXPECT_EQ(Open(), expected);
        EXPECT_EQ(Logged("rebuilt"), 1) << (logged.empty() ? "" : logged[0]);
        EXPECT_EQ(logged.size(), 1u);
        EXPECT_EQ(IndexNames().size(), expected.size());
        EXPECT_EQ(ReadText(dir / "index").back(), '\n') << "the index ends in a cut line";
    }
}

TEST_F(StoreRecoveryTest, AWalkStepsOnFromTheContextItHolds)
{
    struct Case {
        const char* what;
        bool system;
        int held;     // the walk holds the context at this place
        int deleted;  // while another one goes
        std::vector<std::string> rest;
    };
    const std::vector<Case> cases = {
        {"memory, an earlier one goes", false, 2, 0, {"D", "E"}},
        {"memory, the next one goes", false, 1, 2, {"D", "E"}},
        {"system, an earlier one goes", true, 3, 1, {"E"}},
        {"system, the next one goes", true, 0, 1, {"C", "D", "E"}},
    };
    const std::vector<std::string> names = {"A", "B", "C", "D", "E"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HCERTSTORE store = c.system ? OpenStore(L"MY") : CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_NE(store, nullptr);
        for (const std::string& cn : names)
            CertFreeCertificateContext(Add(store, cn, "f" + cn));
        std::vector<PCCERT_CONTEXT> held;
        PCCERT_CONTEXT walk = nullptr;
        for (int i = 0; i <= c.held; ++i) {
            walk = CertEnumCertificatesInStore(store, walk);
            ASSERT_NE(walk, nullptr);
            held.push_back(CertDuplicateCertificateContext(walk));
        }
        PCCERT_CONTEXT gone = nullptr;
        if (c.deleted < c.held) {
            gone = held[static_cast<std::size_t>(c.deleted)];
            held[static_cast<std::size_t>(c.deleted)] = nullptr;
        } else {
            PCCERT_CONTEXT p = nullptr;
            for (int i = 0; i <= c.deleted; ++i)
                p = CertEnumCertificatesInStore(store, i == 0 ? nullptr : p);
            gone = p;
            // That walk's last context is ours to delete.
        }
        ASSERT_TRUE(CertDeleteCertificateFromStore(gone));
        std::vector<std::string> rest;
        while ((walk = CertEnumCertificatesInStore(store, walk)) != nullptr)
            rest.push_back(CommonName(walk));
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        EXPECT_EQ(rest, c.rest);
        for (PCCERT_CONTEXT h : held)
            CertFreeCertificateContext(h);
        CertCloseStore(store, 0);
    }
}

TEST_F(StoreRecoveryTest, AnEntryWithoutPropertiesHasNoPropertyFileAndInheritsNone)
{
    HCERTSTORE store = OpenStore(L"MY");
    ASSERT_NE(store, nullptr);
    // A property file left behind by a writer that died before the
    // certificate file: its friendly name must not come back.
    const std::string thumb = AddNamed(store, "A", "left behind");
    const std::string leftBehind = ReadText(dir / (thumb + ".prop"));
    ASSERT_FALSE(leftBehind.empty());
    PCCERT_CONTEXT a = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(a, nullptr);
    const Bytes der(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded);
    ASSERT_TRUE(CertDeleteCertificateFromStore(a));
    std::ofstream(dir / (thumb + ".prop"), std::ios::binary) << leftBehind;
    fs::permissions(dir / (thumb + ".prop"), fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    CertFreeCertificateContext(Add(store, "B", "fB"));
    CertCloseStore(store, 0);
    EXPECT_FALSE(fs::exists(dir / (thumb + ".prop")));
    EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"A", "<none>"}, {"B", "fB"}}));
}

TEST_F(StoreRecoveryTest, AKilledWritersTemporariesInTheStoreGoWithTheFirstChange)
{
    HCERTSTORE store = OpenStore(L"MY");
    ASSERT_NE(store, nullptr);
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    const fs::path stale = dir / ("index.tmp-" + std::to_string(child) + "-0-1");
    std::ofstream(stale) << "old index";
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(lutimes(stale.c_str(), times), 0);
    CertFreeCertificateContext(Add(store, "A", "fa"));
    CertCloseStore(store, 0);
    EXPECT_FALSE(fs::exists(stale));
}

// A handle keeps its store's folder, lock file and index open between calls.
// What another handle, a child with a handle of its own or a child through
// the handle it inherited changes is seen by the open handle, and between
// calls nobody holds the store's lock, also while the child, which holds
// copies of the handle's descriptors, still runs. A child that closed its
// descriptors and reused their numbers keeps the files it opened.
TEST_F(StoreRecoveryTest, AHandleKeptOpenSeesWhatOthersChangeAndLeavesTheLockFree)
{
    enum class By {
        AnotherHandle,
        ChildsOwnHandle,
        ChildThroughTheInheritedHandle,
        ChildThroughTheInheritedHandleAfterReusingItsDescriptors
    };
    const auto lockIsFree = [this] {
        const int fd = ::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    };
    const auto named = [](HCERTSTORE store, const std::string& cn) {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr && CommonName(c) != cn) {
        }
        return c;
    };
    // C added, A deleted, B renamed.
    const auto change = [&named](HCERTSTORE store) {
        PCCERT_CONTEXT c = Add(store, "C", "fc");
        PCCERT_CONTEXT a = named(store, "A");
        PCCERT_CONTEXT b = named(store, "B");
        const bool ok = c && a && b && CertDeleteCertificateFromStore(a) && SetFriendlyName(b, "renamed");
        CertFreeCertificateContext(c);
        CertFreeCertificateContext(b);
        return ok;
    };
    for (By by : {By::AnotherHandle, By::ChildsOwnHandle, By::ChildThroughTheInheritedHandle,
                  By::ChildThroughTheInheritedHandleAfterReusingItsDescriptors}) {
        SCOPED_TRACE(static_cast<int>(by));
        HCERTSTORE kept = nullptr;
        ASSERT_NO_FATAL_FAILURE(FreshStoreOfAAndB(kept));
        pid_t child = -1;
        int toChild[2] = {-1, -1};
        if (by == By::AnotherHandle) {
            HCERTSTORE other = OpenStore(L"MY");
            ASSERT_TRUE(change(other));
            CertCloseStore(other, 0);
        } else {
            int toParent[2];
            ASSERT_EQ(::pipe(toParent), 0);
            ASSERT_EQ(::pipe(toChild), 0);
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                std::vector<int> reused;
                if (by == By::ChildThroughTheInheritedHandleAfterReusingItsDescriptors) {
                    for (int fd = 3; fd < 256; ++fd)
                        if (fd != toParent[1] && fd != toChild[0])
                            ::close(fd);
                    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0 && fd < 32;)
                        reused.push_back(fd);
                }
                HCERTSTORE store = by == By::ChildsOwnHandle ? OpenStore(L"MY") : kept;
                bool ok = store && change(store);
                for (int fd : reused)
                    ok = ok && ::fcntl(fd, F_GETFD) >= 0;
                const char done = ok ? '1' : '0';
                char go = 0;
                if (::write(toParent[1], &done, 1) != 1 || ::read(toChild[0], &go, 1) != 1)
                    _exit(2);
                _exit(0);
            }
            char done = 0;
            ASSERT_EQ(::read(toParent[0], &done, 1), 1);
            EXPECT_EQ(done, '1');
            ::close(toParent[0]);
            ::close(toParent[1]);
        }
        EXPECT_TRUE(lockIsFree());
        EXPECT_EQ(List(kept).entries, (std::map<std::string, std::string>{{"B", "renamed"}, {"C", "fc"}}));
        AddNamed(kept, "D", "fd");
        EXPECT_TRUE(lockIsFree());
        if (child > 0) {
            ASSERT_EQ(::write(toChild[1], "x", 1), 1);
            int status = -1;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ::close(toChild[0]);
            ::close(toChild[1]);
        }
        EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"B", "renamed"}, {"C", "fc"}, {"D", "fd"}}));
        CertCloseStore(kept, 0);
        EXPECT_TRUE(logged.empty()) << logged[0];
    }
}

// A parent and its forked child add through the same handle at the same
// time: the child locks through descriptors of its own, so each change
// still excludes the other's, and the index names every entry once.
TEST_F(StoreRecoveryTest, AParentAndItsChildAddThroughOneHandleAtOnce)
{
    constexpr int kEach = 40;
    HCERTSTORE store = OpenStore(L"MY");
    ASSERT_NE(store, nullptr);
    AddNamed(store, "first", "f");
    std::vector<Bytes> parents;
    std::vector<Bytes> childs;
    for (int i = 0; i < kEach; ++i) {
        parents.push_back(MakeCertificate("parent " + std::to_string(i)));
        childs.push_back(MakeCertificate("child " + std::to_string(i)));
    }
    const auto addAll = [store](const std::vector<Bytes>& all) {
        bool ok = true;
        for (const Bytes& der : all)
            ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_NEW, nullptr) &&
                 ok;
        return ok;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(addAll(childs) ? 0 : 1);
    EXPECT_TRUE(addAll(parents));
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(List(store).order.size(), 2u * kEach + 1);
    CertCloseStore(store, 0);
    EXPECT_EQ(IndexNames().size(), 2u * kEach + 1);
    EXPECT_EQ(Open().size(), 2u * kEach + 1);
    EXPECT_TRUE(logged.empty()) << logged[0];
}

// The store folder replaced under an open handle: the handle works in the
// folder the path names now, or is refused as a new handle would be; it never
// goes on in the folder it had open.
TEST_F(StoreRecoveryTest, AStoreFolderReplacedUnderAnOpenHandle)
{
    struct Case {
        const char* what;
        std::function<void()> replace;
        bool refused;
        std::map<std::string, std::string> seen;  // by the open handle after
    };
    const std::vector<Case> cases = {
        {"removed and made again",
         [this] {
             fs::remove_all(dir);
             HCERTSTORE other = OpenStore(L"MY");
             CertFreeCertificateContext(Add(other, "X", "fx"));
             CertCloseStore(other, 0);
         },
         false,
         {{"X", "fx"}}},
        {"moved away, a new one made",
         [this] {
             fs::rename(dir, root() / "moved");
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all);
         },
         false,
         {}},
        {"moved away, a link to it in its place",
         [this] {
             fs::rename(dir, root() / "moved");
             fs::create_directory_symlink(root() / "moved", dir);
         },
         true,
         {{"A", "fa"}, {"B", "fb"}}},
        {"made writable by others", [this] { chmod(dir.c_str(), 0777); }, true, {{"A", "fa"}, {"B", "fb"}}},
    };
    const auto certificateFiles = [](const fs::path& folder) {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            n += entry.path().extension() == ".cer";
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCERTSTORE kept = nullptr;
        ASSERT_NO_FATAL_FAILURE(FreshStoreOfAAndB(kept));
        c.replace();
        logged.clear();
        // A failed refresh keeps the view the handle has.
        EXPECT_EQ(List(kept).entries, c.seen);
        SetLastError(0);
        PCCERT_CONTEXT d = Add(kept, "D", "fd");
        if (c.refused) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_EQ(Logged("is refused"), 1) << (logged.empty() ? "" : logged[0]);
        } else {
            EXPECT_NE(d, nullptr);
            std::map<std::string, std::string> now = c.seen;
            now["D"] = "fd";
            EXPECT_EQ(Open(), now);
            EXPECT_EQ(List(kept).entries, now);
            EXPECT_TRUE(logged.empty()) << logged[0];
        }
        if (fs::exists(root() / "moved")) {
            EXPECT_EQ(certificateFiles(root() / "moved"), 2u) << "written into the folder moved away";
        }
        CertFreeCertificateContext(d);
        CertCloseStore(kept, 0);
    }
}

// A writer that died between an entry's files and its index line left a
// certificate file (with its property file, when it had properties) that
// the index does not name. An add of that certificate through a handle
// that has only read the index finds it, changes nothing of it on the way,
// and decides as though it had read the store whole: the entry is there,
// with the properties the dead writer left, and the disposition applies.
TEST_F(StoreRecoveryTest, AnAddFindsTheEntryAWriterThatDiedLeftWithoutItsIndexLine)
{
    struct Case {
        const char* what;
        bool leftNamed;  // the dead writer's entry has the friendly name "left"
        bool addNamed;   // the add brings the friendly name "new"
        DWORD disposition;
        bool newHandle;  // the add's handle is opened after the writer died
        BOOL result;
        DWORD error;        // the last error when refused
        std::string after;  // the entry's friendly name afterwards
    };
    const std::vector<Case> cases = {
        {"new, left bare, added bare", false, false, CERT_STORE_ADD_NEW, false, FALSE, CRYPT_E_EXISTS, "<none>"},
        {"new, left named, added bare", true, false, CERT_STORE_ADD_NEW, false, FALSE, CRYPT_E_EXISTS, "left"},
        {"new, left bare, added named", false, true, CERT_STORE_ADD_NEW, false, FALSE, CRYPT_E_EXISTS, "<none>"},
        {"new, left named, added named", true, true, CERT_STORE_ADD_NEW, false, FALSE, CRYPT_E_EXISTS, "left"},
        {"new through a new handle", false, false, CERT_STORE_ADD_NEW, true, FALSE, CRYPT_E_EXISTS, "<none>"},
        {"use existing, left named, added bare", true, false, CERT_STORE_ADD_USE_EXISTING, false, TRUE, 0, "left"},
        {"use existing, left bare, added named", false, true, CERT_STORE_ADD_USE_EXISTING, false, TRUE, 0, "<none>"},
        {"replace, left named, added bare", true, false, CERT_STORE_ADD_REPLACE_EXISTING, false, TRUE, 0, "<none>"},
        {"replace, left bare, added named", false, true, CERT_STORE_ADD_REPLACE_EXISTING, true, TRUE, 0, "new"},
        {"inherit, left named, added bare", true, false, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, false,
         TRUE, 0, "left"},
        {"always, left named, added named", true, true, CERT_STORE_ADD_ALWAYS, false, TRUE, 0, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCERTSTORE store = nullptr;
        Bytes der;
        ASSERT_NO_FATAL_FAILURE(WriterOfXDied(store, der, c.leftNamed ? "left" : nullptr));
        std::map<fs::path, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".cer" || entry.path().extension() == ".prop")
                files[entry.path()] = ReadText(entry.path());
        ASSERT_EQ(files.size(), c.leftNamed ? 4u : 3u);
        if (c.newHandle) {
            ASSERT_NO_FATAL_FAILURE(OpenAgain(store));
        }

        PCCERT_CONTEXT add = ContextOf(der, c.addNamed ? "new" : nullptr);
        PCCERT_CONTEXT added = nullptr;
        SetLastError(0);
        EXPECT_EQ(CertAddCertificateContextToStore(store, add, c.disposition, &added), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(added, nullptr);
            // Nothing of the dead writer's files changed.
            for (const auto& [path, bytes] : files)
                EXPECT_EQ(ReadText(path), bytes) << path;
        } else {
            ASSERT_NE(added, nullptr);
            EXPECT_EQ(FriendlyName(added), c.after);
        }
        CertFreeCertificateContext(added);
        CertFreeCertificateContext(add);
        EXPECT_EQ(List(store).entries, (std::map<std::string, std::string>{{"A", "fa"}, {"X", c.after}}));
        CertCloseStore(store, 0);
        EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"A", "fa"}, {"X", c.after}}));
        // A later add leaves the index naming each entry once.
        HCERTSTORE last = OpenStore(L"MY");
        CertFreeCertificateContext(Add(last, "B", "fb"));
        CertCloseStore(last, 0);
        std::vector<std::string> names = IndexNames();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
        EXPECT_EQ(names.size(), 3u);
        for (const std::string& line : logged)
            EXPECT_NE(line.find("rebuilt"), std::string::npos) << line;
    }
}

// A writer that died between an entry's property file and its certificate
// file left the property file alone. A later add of the certificate without
// properties, through a handle open before or after, must not take the dead
// writer's properties; one with properties puts its own in its place.
TEST_F(StoreRecoveryTest, APropertyFileAWriterThatDiedLeftAloneIsNotLentToTheNextAdd)
{
    struct Case {
        const char* what;
        bool addNamed;
        bool newHandle;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"bare through a handle open before", false, false, "<none>"},
        {"bare through a new handle", false, true, "<none>"},
        {"named through a handle open before", true, false, "new"},
        {"named through a new handle", true, true, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCERTSTORE store = nullptr;
        Bytes der;
        const std::string thumb = WriterOfXDied(store, der, "left");
        ASSERT_FALSE(thumb.empty());
        // It died before the certificate file.
        fs::remove(dir / (thumb + ".cer"));
        if (c.newHandle) {
            ASSERT_NO_FATAL_FAILURE(OpenAgain(store));
        }

        PCCERT_CONTEXT add = ContextOf(der, c.addNamed ? "new" : nullptr);
        PCCERT_CONTEXT added = nullptr;
        EXPECT_TRUE(CertAddCertificateContextToStore(store, add, CERT_STORE_ADD_NEW, &added));
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(FriendlyName(added), c.after);
        CertFreeCertificateContext(added);
        CertFreeCertificateContext(add);
        CertCloseStore(store, 0);
        EXPECT_EQ(fs::exists(dir / (thumb + ".prop")), c.addNamed);
        EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"A", "fa"}, {"X", c.after}}));
        EXPECT_EQ(IndexNames().size(), 2u);
        EXPECT_TRUE(logged.empty()) << logged[0];
    }
}

// The owner of a store folder is checked at every call of a handle kept
// open, also once the handle has checked it before: a folder given to
// another user is refused as a new handle would refuse it.
TEST_F(StoreRecoveryTest, AStoreFolderGivenToAnotherUserUnderAnOpenHandleIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    HCERTSTORE kept = nullptr;
    ASSERT_NO_FATAL_FAILURE(FreshStoreOfAAndB(kept));
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    logged.clear();
    SetLastError(0);
    PCCERT_CONTEXT d = Add(kept, "D", "fd");
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(Logged("is refused"), 1) << (logged.empty() ? "" : logged[0]);
    EXPECT_EQ(Logged("owned by another user"), 1) << logged[0];
    // A failed refresh keeps the view the handle has.
    EXPECT_EQ(List(kept).entries, (std::map<std::string, std::string>{{"A", "fa"}, {"B", "fb"}}));
    EXPECT_EQ(IndexNames().size(), 2u);
    CertCloseStore(kept, 0);
}

// A child that changed its user after fork checks the store its inherited
// handle names as the user it is now: the parent's folder is another user's.
TEST_F(StoreRecoveryTest, AChildThatChangedItsUserChecksTheInheritedHandlesStoreAsItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can change its user";
    HCERTSTORE kept = nullptr;
    ASSERT_NO_FATAL_FAILURE(FreshStoreOfAAndB(kept));
    // The folder and the way to it are open to the other user's reads.
    ASSERT_EQ(chmod(root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir.parent_path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ChildEnd end;
    ASSERT_NO_FATAL_FAILURE(RunInChild(
        [&](std::string& report) {
            report = "?";
            if (setgid(kNobody) == 0 && setuid(kNobody) == 0) {
                SetLayerLogSink([&report](const std::string& line) { report = line; });
                SetLastError(0);
                PCCERT_CONTEXT d = Add(kept, "D", "fd");
                report = (d == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? "refused: " : "taken: ") + report;
            }
        },
        end));
    const std::string& report = end.report;
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    EXPECT_EQ(report.rfind("refused: ", 0), 0u) << report;
    EXPECT_NE(report.find("owned by another user"), std::string::npos) << report;
    chmod(dir.c_str(), 0700);
    chmod(dir.parent_path().c_str(), 0700);
    chmod(root().c_str(), 0700);
    EXPECT_EQ(List(kept).entries, (std::map<std::string, std::string>{{"A", "fa"}, {"B", "fb"}}));
    CertCloseStore(kept, 0);
}

// A new entry's files are the owner's only, whatever the umask leaves.
TEST_F(StoreRecoveryTest, NewEntryFilesAreTheOwnersOnlyUnderEveryUmask)
{
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        TearDown();
        SetUp();
        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        const mode_t old = umask(mask);
        const std::string named = AddNamed(store, "A", "fa");
        PCCERT_CONTEXT bare = nullptr;
        const Bytes der = MakeCertificate("B");
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &bare));
        umask(old);
        CertFreeCertificateContext(bare);
        CertCloseStore(store, 0);
        std::size_t seen = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".cer" && entry.path().extension() != ".prop")
                continue;
            struct stat st { };
            ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
            ++seen;
        }
        EXPECT_EQ(seen, 3u);
        EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"A", "fa"}, {"B", "<none>"}}));
    }
}

// An index put back without an entry's line (a restore of the index alone)
// leaves the entry's files where they are. A rename or delete through a
// context of the entry, also one that a refresh from that index has left out
// since, finds them under the store's lock and makes the change: a renamed
// entry is named by the index again, a deleted one does not come back. Only
// an entry whose files are gone as well is neither renamed nor deleted:
// CRYPT_E_NOT_FOUND.
TEST_F(StoreRecoveryTest, AChangeThroughAContextWhoseIndexLineWasTakenAwayDecidesOnTheFiles)
{
    struct Case {
        const char* what;
        bool refreshedFirst;  // an add through the handle reads the index put back first
        bool filesGone;       // B's files went with its line
        bool rename;          // else a delete
        bool done;
        DWORD error;
        std::map<std::string, std::string> after;
    };
    const std::vector<Case> cases = {
        {"rename", false, false, true, true, 0, {{"A", "fa"}, {"B", "renamed"}, {"C", "fc"}}},
        {"rename after a refresh left the context out",
         true,
         false,
         true,
         true,
         0,
         {{"A", "fa"}, {"B", "renamed"}, {"C", "fc"}}},
        {"rename of an entry that is gone", false, true, true, false, CRYPT_E_NOT_FOUND, {{"A", "fa"}, {"C", "fc"}}},
        {"delete", false, false, false, true, 0, {{"A", "fa"}, {"C", "fc"}}},
        {"delete after a refresh left the context out", true, false, false, true, 0, {{"A", "fa"}, {"C", "fc"}}},
        {"delete of an entry that is gone", false, true, false, false, CRYPT_E_NOT_FOUND, {{"A", "fa"}, {"C", "fc"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCERTSTORE store = nullptr;
        PCCERT_CONTEXT b = nullptr;
        std::string withoutB;
        ASSERT_NO_FATAL_FAILURE(FreshStoreAddingB(store, b, withoutB));
        const std::string thumbB = Thumbprint(b);
        if (c.filesGone) {
            fs::remove(dir / (thumbB + ".cer"));
            fs::remove(dir / (thumbB + ".prop"));
        }
        WriteIndexAnew(dir, withoutB);
        if (c.refreshedFirst)
            AddNamed(store, "C", "fc");
        SetLastError(0);
        const bool done = RenameOrDelete(b, c.rename);
        EXPECT_EQ(done, c.done);
        if (!c.done) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        const std::vector<std::string> names = IndexNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), thumbB), c.rename && c.done ? 1 : 0);
        if (!c.refreshedFirst)
            AddNamed(store, "C", "fc");
        CertFreeCertificateContext(b);
        CertCloseStore(store, 0);
        EXPECT_EQ(Open(), c.after);
    }
}

// The platform root and every folder down to a store's are checked when a
// store is opened or made, as the key store checks them: a folder that
// other users may write to refuses the store with ERROR_ACCESS_DENIED, and
// the reason is said once (for the folders above the stores' own as the key
// store says it; for those of the stores as before).
TEST_F(StoreRecoveryTest, StoresUnderAFolderOthersMayWriteToAreRefused)
{
    struct Case {
        const char* what;
        DWORD location;
        fs::path folder;
        bool aboveStores;  // the platform's notice says it; a new store is refused too
    };
    const std::vector<Case> cases = {
        {"platform root", CERT_SYSTEM_STORE_CURRENT_USER, {}, true},
        {"the machine's folder", CERT_SYSTEM_STORE_LOCAL_MACHINE, "machine", true},
        {"folder of the stores", CERT_SYSTEM_STORE_CURRENT_USER, "certstores", false},
        {"store folder", CERT_SYSTEM_STORE_CURRENT_USER, "certstores/MY", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const auto open = [&c](const wchar_t* name, DWORD flags) {
            return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, c.location | flags, name);
        };
        HCERTSTORE store = open(L"MY", 0);
        ASSERT_NE(store, nullptr);
        AddNamed(store, "A", "fa");
        CertCloseStore(store, 0);
        const fs::path folder = c.folder.empty() ? root() : root() / c.folder;
        std::vector<std::string> announced;
        ResetNoLogNotice();
        SetNoLogAnnouncer([&announced](const std::string& line) { announced.push_back(line); });
        logged.clear();
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        for (DWORD flags : {DWORD{0}, CERT_STORE_READONLY_FLAG, CERT_STORE_OPEN_EXISTING_FLAG}) {
            SetLastError(0);
            HCERTSTORE refused = open(L"MY", flags);
            EXPECT_EQ(refused, nullptr) << flags;
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << flags;
            CertCloseStore(refused, 0);
        }
        if (c.aboveStores) {
            SetLastError(0);
            HCERTSTORE made = open(L"CA", 0);
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            CertCloseStore(made, 0);
            EXPECT_FALSE(fs::exists(folder / "certstores" / "CA"));
            EXPECT_EQ(announced, std::vector<std::string>{"The folder '" + folder.string() +
                                                          "' is not used: other users may write to it"});
        } else {
            EXPECT_TRUE(announced.empty()) << announced[0];
            EXPECT_EQ(Logged("is refused"), 1);
            EXPECT_EQ(Logged("other users may write to it"), 1);
        }
        SetNoLogAnnouncer(nullptr);
        ResetNoLogNotice();
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        store = open(L"MY", CERT_STORE_OPEN_EXISTING_FLAG);
        ASSERT_NE(store, nullptr) << GetLastError();
        EXPECT_EQ(List(store).entries, (std::map<std::string, std::string>{{"A", "fa"}}));
        CertCloseStore(store, 0);
    }
}

// A change through a context the view left out (an index put back without
// its line) decides on what the entry's certificate file holds: the
// context's certificate is changed or deleted; another certificate under its
// name, which a walk leaves out, is no entry of the context's: the call
// answers CRYPT_E_NOT_FOUND and writes nothing (no property file, no index
// line, no delete). Also where the index names the entry again since.
TEST_F(StoreRecoveryTest, AChangeThroughADroppedContextDecidesOnWhatItsCertificateFileHolds)
{
    struct Case {
        const char* what;
        bool another;   // B's certificate file holds X's certificate
        bool lineBack;  // the index names B again after the refresh that left it out
        bool rename;    // else a delete
    };
    const std::vector<Case> cases = {
        {"rename", false, false, true},
        {"delete", false, false, false},
        {"rename, the line back", false, true, true},
        {"delete, the line back", false, true, false},
        {"rename, another certificate in the file", true, false, true},
        {"delete, another certificate in the file", true, false, false},
        {"rename, another certificate in the file, the line back", true, true, true},
        {"delete, another certificate in the file, the line back", true, true, false},
    };
    const Bytes derX = MakeCertificate("X");
    const std::string bytesX(derX.begin(), derX.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCERTSTORE store = nullptr;
        PCCERT_CONTEXT b = nullptr;
        std::string withoutB;
        ASSERT_NO_FATAL_FAILURE(FreshStoreAddingB(store, b, withoutB));
        const std::string thumbB = Thumbprint(b);
        const fs::path cerB = dir / (thumbB + ".cer");
        const fs::path propB = dir / (thumbB + ".prop");
        WriteIndexAnew(dir, withoutB);
        // The add reads the index put back: the view leaves B's context out.
        AddNamed(store, "C", "fc");
        if (c.lineBack) {
            std::ofstream(dir / "index", std::ios::binary | std::ios::app) << thumbB << "\n";
        }
        if (c.another) {
            WriteText(dir / "x.new", bytesX);
            fs::permissions(dir / "x.new", fs::perms::owner_read | fs::perms::owner_write);
            fs::rename(dir / "x.new", cerB);
        }
        const std::string cerBefore = ReadText(cerB);
        const std::string propBefore = ReadText(propB);
        const std::vector<std::string> namesBefore = IndexNames();
        SetLastError(0);
        const bool done = RenameOrDelete(b, c.rename);
        EXPECT_EQ(done, !c.another);
        const std::vector<std::string> names = IndexNames();
        if (c.another) {
            EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
            EXPECT_TRUE(ReadText(cerB) == cerBefore) << "the certificate file changed";
            EXPECT_TRUE(ReadText(propB) == propBefore) << "the property file changed";
            EXPECT_EQ(names, namesBefore);
        } else if (c.rename) {
            EXPECT_TRUE(ReadText(propB) != propBefore) << "the property file was not written";
            EXPECT_EQ(std::count(names.begin(), names.end(), thumbB), 1);
        } else {
            EXPECT_FALSE(fs::exists(cerB));
            EXPECT_FALSE(fs::exists(propB));
            EXPECT_EQ(std::count(names.begin(), names.end(), thumbB), 0);
        }
        CertFreeCertificateContext(b);
        CertCloseStore(store, 0);
        std::map<std::string, std::string> after{{"A", "fa"}, {"C", "fc"}};
        if (c.rename && !c.another)
            after["B"] = "renamed";
        EXPECT_EQ(Open(), after);
    }
}

// A certificate deleted once is not deleted again through any context of
// it: a duplicate of the context the handle deleted it through, the context
// a find of that handle gave before (after a walk since), a context of
// another handle, once or twice. Each answers FALSE with CRYPT_E_NOT_FOUND
// and changes nothing; the context the delete detached still takes property
// sets, in memory only.
TEST_F(StoreRecoveryTest, ASecondDeleteOfACertificateFindsNothingThroughEveryRoad)
{
    enum class Road { Duplicate, Found, OtherHandle };
    struct Case {
        const char* what;
        Road road;
        int times;
    };
    const std::vector<Case> cases = {
        {"a duplicate in the handle that deleted it", Road::Duplicate, 1},
        {"a duplicate in the handle that deleted it, twice", Road::Duplicate, 2},
        {"the context a find gave before, after a walk", Road::Found, 1},
        {"a context of another handle", Road::OtherHandle, 1},
        {"a context of another handle, twice", Road::OtherHandle, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        AddNamed(store, "A", "fa");
        PCCERT_CONTEXT b = Add(store, "B", "fb");
        ASSERT_NE(b, nullptr);
        const std::string thumbB = Thumbprint(b);
        HCERTSTORE other = OpenStore(L"MY");
        ASSERT_NE(other, nullptr);
        PCCERT_CONTEXT fromOther =
            CertFindCertificateInStore(other, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"B", nullptr);
        ASSERT_NE(fromOther, nullptr);
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"B", nullptr);
        ASSERT_NE(found, nullptr);

        ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(b)));
        if (c.road == Road::Found) {
            EXPECT_EQ(List(store).entries, (std::map<std::string, std::string>{{"A", "fa"}}));
        }
        const std::string indexBefore = ReadText(dir / "index");
        for (int i = 0; i < c.times; ++i) {
            PCCERT_CONTEXT again = c.road == Road::Duplicate ? CertDuplicateCertificateContext(b)
                                   : c.road == Road::Found   ? CertDuplicateCertificateContext(found)
                                                             : CertDuplicateCertificateContext(fromOther);
            SetLastError(0);
            EXPECT_FALSE(CertDeleteCertificateFromStore(again)) << i;
            EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND) << i;
        }
        EXPECT_EQ(ReadText(dir / "index"), indexBefore);
        EXPECT_FALSE(fs::exists(dir / (thumbB + ".cer")));

        EXPECT_TRUE(SetFriendlyName(b, "in memory"));
        EXPECT_EQ(FriendlyName(b), "in memory");
        EXPECT_FALSE(fs::exists(dir / (thumbB + ".prop")));
        EXPECT_EQ(ReadText(dir / "index"), indexBefore);

        CertFreeCertificateContext(found);
        CertFreeCertificateContext(fromOther);
        CertFreeCertificateContext(b);
        CertCloseStore(other, 0);
        CertCloseStore(store, 0);
        EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"A", "fa"}}));
    }
}

// A store folder its owner made read-only (0500) opens and is walked, with
// its lock file or without one (a reader reads without the lock), also
// through a read-only handle; each change is refused as the folder refuses
// it, nothing in it changes, and nothing says it was replaced. Root passes
// every mode check, so the store is given to another user, who opens it.
TEST_F(StoreRecoveryTest, AStoreFolderTheOwnerMadeReadOnlyOpensAndRefusesChanges)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give the store to another user";
    struct Case {
        const char* what;
        bool lockThere;
        DWORD flags;
        std::string report;  // what the other user's calls answered
    };
    const std::vector<Case> cases = {
        {"with its lock file", true, 0, "open 0, walk A=fa B=fb, add 5, set 5, delete 5"},
        {"without a lock file", false, 0, "open 0, walk A=fa B=fb, add 5, set 5, delete 5"},
        {"opened read-only", true, CERT_STORE_READONLY_FLAG,
         "open 0, walk A=fa B=fb, add 80070005, set 80070005, delete 80070005"},
    };
    const auto code = [](bool ok) {
        std::ostringstream out;
        out << std::hex << (ok ? 0 : GetLastError());
        return out.str();
    };
    const auto calls = [&code](DWORD flags) {
        HCERTSTORE store = OpenStore(L"MY", flags);
        std::string out = "open " + code(store != nullptr);
        if (!store)
            return out;
        out += ", walk";
        for (const auto& [name, friendly] : List(store).entries)
            out += " " + name + "=" + friendly;
        PCCERT_CONTEXT added = Add(store, "D", "fd");
        out += ", add " + code(added != nullptr);
        CertFreeCertificateContext(added);
        PCCERT_CONTEXT a =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"A", nullptr);
        out += ", set " + code(a && SetFriendlyName(a, "renamed"));
        out += ", delete " + code(a && CertDeleteCertificateFromStore(CertDuplicateCertificateContext(a)));
        CertFreeCertificateContext(a);
        CertCloseStore(store, 0);
        return out;
    };
    const auto listing = [this] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir))
            files[entry.path().filename().string()] = ReadText(entry.path());
        return files;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        AddNamed(store, "A", "fa");
        AddNamed(store, "B", "fb");
        CertCloseStore(store, 0);
        if (!c.lockThere) {
            ASSERT_TRUE(fs::remove(dir / "lock"));
        }
        for (const auto& entry : fs::recursive_directory_iterator(root()))
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
        ASSERT_EQ(::lchown(root().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
        const std::map<std::string, std::string> before = listing();

        ChildEnd end;
        ASSERT_NO_FATAL_FAILURE(RunInChild(
            [&](std::string& report) {
                report = "no other user";
                if (setgid(kNobody) == 0 && setuid(kNobody) == 0) {
                    std::vector<std::string> lines;
                    SetLayerLogSink([&lines](const std::string& line) { lines.push_back(line); });
                    report = calls(c.flags);
                    for (const std::string& line : lines)
                        report += "\n" + line;
                }
            },
            end));
        const std::string& report = end.report;
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
        EXPECT_EQ(report.substr(0, report.find('\n')), c.report) << report;
        EXPECT_EQ(report.find("replaced"), std::string::npos) << report;
        EXPECT_EQ(listing(), before);
    }
}

}  // namespace
