// A damaged store index is rebuilt from the certificate files, logged once
// and written back whole; planted files and folders are refused on their
// descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/store_test_support.h"
#include "platform/tests/temp_root_test.h"
#include "platform/win_error.h"
#include "platform/win_layerlog.h"

namespace {

using namespace win;
using namespace store_test;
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
            PCCERT_CONTEXT c = Add(store, name, std::string("f") + static_cast<char>(name[0] + 32));
            ASSERT_NE(c, nullptr);
            BYTE hash[20];
            DWORD size = sizeof hash;
            ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size));
            std::string hex;
            for (BYTE b : hash) {
                static const char digits[] = "0123456789abcdef";
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            thumbs[name] = hex;
            CertFreeCertificateContext(c);
        }
        CertCloseStore(store, 0);
        whole = ReadText(dir / "index");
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
        {"store folder writable by the group", [this] { chmod(dir.c_str(), 0770); }, "other users may write to it", false},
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

}  // namespace
