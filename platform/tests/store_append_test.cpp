// A new store entry appends its line to the index: other handles read only
// what was appended, a line cut short by a writer that died is rebuilt from
// the files, a walk steps on from the context it holds, and an entry without
// properties neither writes nor inherits a property file.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the SHA-1 thumbprint as 40 lowercase hex digits, high nibble first, so byte 0xA3 becomes
// "a3". This is the form each index line takes, as IndexLines checks.
std::string Thumb(PCCERT_CONTEXT c)
{
    BYTE hash[20];
    DWORD size = sizeof hash;
    EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE b : hash) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

class StoreAppendTest : public platform_test::TempRootTest {
protected:
    // Each test's layer log lines are collected in logged for Logged and the empty-log checks; dir
    // is the "MY" store folder under the temporary root.
    void SetUp() override
    {
        TempRootTest::SetUp();
        SetLayerLogSink([this](const std::string& line) { logged.push_back(line); });
        dir = root() / "certstores" / "MY";
    }
    void TearDown() override
    {
        // The sink captures this, so it is removed before the fixture goes away.
        SetLayerLogSink(nullptr);
        TempRootTest::TearDown();
    }

    // Adds through `store`; the thumbprint.
    std::string AddNamed(HCERTSTORE store, const std::string& cn, const std::string& friendly)
    {
        // The returned context is freed once its thumbprint is taken, so the caller holds nothing;
        // an empty string stands for a failed add.
        PCCERT_CONTEXT c = Add(store, cn, friendly);
        EXPECT_NE(c, nullptr) << cn;
        if (!c)
            return {};
        const std::string thumb = Thumb(c);
        CertFreeCertificateContext(c);
        return thumb;
    }

    // The index's lines after its header; every line must be whole.
    std::vector<std::string> IndexLines()
    {
        // An index that does not end in '\n' holds a cut-off append; an empty or missing index
        // passes this check.
        const std::string text = ReadText(dir / "index");
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "the index ends in a cut line";
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("#", 0) != 0) {
                EXPECT_EQ(line.size(), 40u) << line;
                lines.push_back(line);
            }
        return lines;
    }

    // Reads through a fresh handle and returns name to friendly name. Any duplicate entry fails
    // the test.
    std::map<std::string, std::string> OpenAndList()
    {
        HCERTSTORE store = OpenStore(L"MY");
        EXPECT_NE(store, nullptr) << GetLastError();
        if (!store)
            return {};
        const Listing listing = List(store);
        EXPECT_TRUE(listing.duplicates.empty());
        CertCloseStore(store, 0);
        return listing.entries;
    }

    int Logged(const std::string& part) const
    {
        // Counts log lines that contain part, with each bool adding 0 or 1.
        int n = 0;
        for (const std::string& line : logged)
            n += line.find(part) != std::string::npos;
        return n;
    }

    fs::path dir;
    std::vector<std::string> logged;
};

TEST_F(StoreAppendTest, AddsAppendOneLineAndOtherHandlesReadWhatChanged)
{
    HCERTSTORE writer = OpenStore(L"MY");
    // The reader is opened before any add, so it must pick up each later add from the index.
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
        // Each add appends exactly the new thumbprint and a newline, and every earlier byte,
        // header included, stays the same.
        EXPECT_EQ(after, before + thumb + "\n");
        before = after;
    }
    Listing seen = List(reader);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(seen.entries, (std::map<std::string, std::string>{{"A", "fa"}, {"B", "fB"}, {"C", "fC"}}));

    // A property change writes the index anew: the reader reads it again.
    PCCERT_CONTEXT b = nullptr;
    // Walks the writer's store until it holds B; each step frees the context before it.
    while ((b = CertEnumCertificatesInStore(writer, b)) != nullptr && CommonName(b) != "B") {
    }
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(SetFriendlyName(b, "renamed"));
    CertFreeCertificateContext(b);
    // The reader sees the new friendly name through its own handle, and the rewritten index still
    // has three lines.
    EXPECT_EQ(List(reader).entries, (std::map<std::string, std::string>{{"A", "fa"}, {"B", "renamed"}, {"C", "fC"}}));
    EXPECT_EQ(IndexLines().size(), 3u);
    CertCloseStore(writer, 0);
    CertCloseStore(reader, 0);
    // No log line is expected, since nothing here called for a rebuild.
    EXPECT_TRUE(logged.empty()) << logged[0];
}

TEST_F(StoreAppendTest, AnAppendedLineCutShortIsRebuiltFromTheFiles)
{
    enum class Next { WalkOfAnOpenHandle, NewHandle, AddThroughAnOpenHandle };
    struct Case {
        const char* what;
        Next next;
        // The count runs from the start of the last line: 0 drops the line, and 40 keeps the
        // digits without the newline.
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
        // TearDown then SetUp gives each case a fresh root and an empty log.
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
        // D is added through a second handle, which is then closed, so D's files are whole on disk
        // before its index line is cut.
        const std::string thumb = AddNamed(other, "D", "fD");
        CertCloseStore(other, 0);
        const std::string whole = ReadText(dir / "index");
        // The last 41 bytes are D's line: 40 digits plus '\n'.
        ASSERT_EQ(whole.substr(whole.size() - 41), thumb + "\n");
        // Truncating keeps c.cut bytes of that line; with cut 17, for example, 17 digits remain
        // and no newline.
        fs::resize_file(dir / "index", whole.size() - 41 + c.cut);
        // Log lines from the setup are dropped, so only the repair's line is counted.
        logged.clear();

        std::map<std::string, std::string> expected{{"A", "fA"}, {"B", "fB"}, {"C", "fC"}, {"D", "fD"}};
        if (c.next == Next::WalkOfAnOpenHandle) {
            EXPECT_EQ(List(open).entries, expected);
        } else if (c.next == Next::NewHandle) {
            EXPECT_EQ(OpenAndList(), expected);
        } else {
            // In this case the repair must happen as part of an add through the handle opened
            // before the cut.
            AddNamed(open, "E", "fE");
            expected["E"] = "fE";
        }
        CertCloseStore(open, 0);
        EXPECT_EQ(OpenAndList(), expected);
        // Exactly one log line is expected, and it names the rebuild. After that the index again
        // has one whole line for each entry.
        EXPECT_EQ(Logged("rebuilt"), 1) << (logged.empty() ? "" : logged[0]);
        EXPECT_EQ(logged.size(), 1u);
        EXPECT_EQ(IndexLines().size(), expected.size());
    }
}

TEST_F(StoreAppendTest, AWalkStepsOnFromTheContextItHolds)
{
    struct Case {
        const char* what;
        bool system;
        int held;     // the walk holds the context at this place
        int deleted;  // while another one goes
        std::vector<std::string> rest;
    };
    // For example, in "memory, the next one goes" the walk holds B at place 1 while C at place 2
    // is deleted, so it goes on with D and E.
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
        // Walks to place c.held, keeping a duplicate of each context passed, so that an earlier
        // place has a context to delete.
        for (int i = 0; i <= c.held; ++i) {
            walk = CertEnumCertificatesInStore(store, walk);
            ASSERT_NE(walk, nullptr);
            held.push_back(CertDuplicateCertificateContext(walk));
        }
        PCCERT_CONTEXT gone = nullptr;
        // An earlier place is deleted through its kept duplicate. Its slot is cleared because the
        // delete consumes that reference.
        if (c.deleted < c.held) {
            gone = held[static_cast<std::size_t>(c.deleted)];
            held[static_cast<std::size_t>(c.deleted)] = nullptr;
        } else {
            // A later place needs a walk of its own. Each step frees the context before it, so
            // only p is left, and the delete consumes it.
            PCCERT_CONTEXT p = nullptr;
            for (int i = 0; i <= c.deleted; ++i)
                p = CertEnumCertificatesInStore(store, i == 0 ? nullptr : p);
            gone = p;
            // That walk's last context is ours to delete.
        }
        ASSERT_TRUE(CertDeleteCertificateFromStore(gone));
        std::vector<std::string> rest;
        // The held walk resumes from the context it holds, and walk is null once the loop ends.
        while ((walk = CertEnumCertificatesInStore(store, walk)) != nullptr)
            rest.push_back(CommonName(walk));
        // The end of the walk sets CRYPT_E_NOT_FOUND.
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        EXPECT_EQ(rest, c.rest);
        for (PCCERT_CONTEXT h : held)
            CertFreeCertificateContext(h);
        CertCloseStore(store, 0);
    }
}

TEST_F(StoreAppendTest, AnEntryWithoutPropertiesHasNoPropertyFileAndInheritsNone)
{
    HCERTSTORE store = OpenStore(L"MY");
    ASSERT_NE(store, nullptr);
    // A property file left behind by a writer that died before the
    // certificate file: its friendly name must not come back.
    const std::string thumb = AddNamed(store, "A", "left behind");
    // Adding A with a friendly name wrote thumb.prop; its bytes are kept so they can be written
    // back after the delete.
    const std::string leftBehind = ReadText(dir / (thumb + ".prop"));
    ASSERT_FALSE(leftBehind.empty());
    PCCERT_CONTEXT a = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(a, nullptr);
    const Bytes der(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded);
    // The delete consumes a. Then the .prop file is written back with owner-only permissions, as a
    // writer that died before writing the certificate file would leave it.
    ASSERT_TRUE(CertDeleteCertificateFromStore(a));
    std::ofstream(dir / (thumb + ".prop"), std::ios::binary) << leftBehind;
    fs::permissions(dir / (thumb + ".prop"), fs::perms::owner_read | fs::perms::owner_write);

    // The same DER is re-added with no properties; CERT_STORE_ADD_NEW fails if A is still present.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    CertFreeCertificateContext(Add(store, "B", "fB"));
    CertCloseStore(store, 0);
    EXPECT_FALSE(fs::exists(dir / (thumb + ".prop")));
    EXPECT_EQ(OpenAndList(), (std::map<std::string, std::string>{{"A", "<none>"}, {"B", "fB"}}));
}

TEST_F(StoreAppendTest, AKilledWritersTemporariesInTheStoreGoWithTheFirstChange)
{
    HCERTSTORE store = OpenStore(L"MY");
    ASSERT_NE(store, nullptr);
    // The child exits at once, so its pid names a process that has already ended when the
    // temporary file is made.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    // The name carries that ended pid, and both of the file's times are set an hour back with
    // lutimes.
    const fs::path stale = dir / ("index.tmp-" + std::to_string(child) + "-0-1");
    std::ofstream(stale) << "old index";
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(lutimes(stale.c_str(), times), 0);
    // The first change through the store is expected to remove it.
    CertFreeCertificateContext(Add(store, "A", "fa"));
    CertCloseStore(store, 0);
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
