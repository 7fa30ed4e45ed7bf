// Many writers on one certificate store: processes, threads and handles in
// parallel, and writers killed at random points. Every entry that should be
// there is there exactly once, with its last property; nothing deleted comes
// back; the index names what the folder holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/store_test_support.h"
#include "platform/tests/temp_root_test.h"
#include "platform/win_error.h"
#include "platform/win_layerlog.h"

extern char** environ;

namespace {

using namespace win;
using namespace store_test;
namespace fs = std::filesystem;

pid_t Spawn(const std::vector<std::string>& args, int reportFd = -1, int inputFd = -1)
{
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(STORE_WORKER));
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reportFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
    if (inputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, STORE_WORKER, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a churn worker leaves: every entry but those deleted by the next
// step, the renamed ones with their second name.
void ExpectChurn(std::map<std::string, std::string>& expected, const std::string& tag, int threads, int count)
{
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < count; ++i) {
            if (i % 3 == 1 && i + 1 < count)
                continue;
            expected[tag + "-t" + std::to_string(t) + "-" + std::to_string(i)] =
                (i % 4 == 1 ? "g" : "f") + std::to_string(i);
        }
}

std::set<std::string> CertificateFiles(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".cer")
            out.insert(e.path().stem().string());
    return out;
}

// The thumbprints the index names; the index must be a regular file
// without damage: a header line, then 40 hexadecimal digits a line.
std::vector<std::string> IndexNames(const fs::path& dir)
{
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "index")));
    std::ifstream in(dir / "index");
    std::vector<std::string> names;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first && line.rfind("#generation ", 0) == 0) {
            first = false;
            continue;
        }
        first = false;
        EXPECT_EQ(line.size(), 40u) << line;
        names.push_back(line);
    }
    return names;
}

void ExpectIndexWhole(const fs::path& dir)
{
    // A store nobody has added to yet has no index.
    if (!fs::exists(fs::symlink_status(dir / "index")) && CertificateFiles(dir).empty())
        return;
    const std::vector<std::string> names = IndexNames(dir);
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "the index names an entry twice";
    EXPECT_EQ(unique, CertificateFiles(dir));
}

class StoreConcurrencyTest : public platform_test::TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        SetLayerLogSink(nullptr);
    }
    fs::path StoreDir() const { return root() / "certstores" / "MY"; }
    // What a fresh handle on "MY" lists: exactly `expected`, each entry once,
    // and an index naming exactly the certificate files.
    void ExpectStoreHolds(const std::map<std::string, std::string>& expected, DWORD flags = 0) const
    {
        HCERTSTORE store = OpenStore(L"MY", flags);
        ASSERT_NE(store, nullptr);
        const Listing listing = List(store);
        CertCloseStore(store, 0);
        EXPECT_TRUE(listing.duplicates.empty());
        EXPECT_EQ(listing.entries, expected);
        ExpectIndexWhole(StoreDir());
    }
};

TEST_F(StoreConcurrencyTest, ProcessesAndThreadsLoseAndDuplicateNothing)
{
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kCount = 8;
    // The store exists before the workers race to it.
    CertCloseStore(OpenStore(L"MY"), 0);
    std::vector<pid_t> workers;
    std::map<std::string, std::string> expected;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string tag = "p" + std::to_string(p);
        workers.push_back(Spawn({"churn", tag, std::to_string(kThreads), std::to_string(kCount)}));
        ASSERT_GT(workers.back(), 0);
        ExpectChurn(expected, tag, kThreads, kCount);
    }
    // This process writes too, with threads of its own.
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            HCERTSTORE store = OpenStore(L"MY");
            bool fine = store != nullptr;
            for (int i = 0; fine && i < kCount; ++i) {
                PCCERT_CONTEXT c =
                    Add(store, "here-t" + std::to_string(t) + "-" + std::to_string(i), "f" + std::to_string(i));
                fine = c != nullptr && (i % 4 != 1 || SetFriendlyName(c, "g" + std::to_string(i)));
                CertFreeCertificateContext(c);
            }
            CertCloseStore(store, 0);
            ok[t] = fine;
        });
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCount; ++i)
            expected["here-t" + std::to_string(t) + "-" + std::to_string(i)] =
                (i % 4 == 1 ? "g" : "f") + std::to_string(i);
    for (auto& th : threads)
        th.join();
    for (pid_t w : workers)
        EXPECT_EQ(Wait(w), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(ok[t]) << "thread " << t;

    ExpectStoreHolds(expected, CERT_STORE_READONLY_FLAG);
}

TEST_F(StoreConcurrencyTest, TwoHandlesInOneProcessSeeEachOthersChanges)
{
    HCERTSTORE a = OpenStore(L"REQUEST");
    HCERTSTORE b = OpenStore(L"REQUEST");
    ASSERT_TRUE(a && b);
    std::map<std::string, std::string> expected;
    std::vector<PCCERT_CONTEXT> fromA;
    Bytes b2;
    for (int i = 0; i < 20; ++i) {
        const std::string na = "a-" + std::to_string(i);
        const std::string nb = "b-" + std::to_string(i);
        fromA.push_back(Add(a, na, "x"));
        ASSERT_NE(fromA.back(), nullptr);
        PCCERT_CONTEXT c = Add(b, nb, "y");
        ASSERT_NE(c, nullptr);
        if (i == 2)
            b2.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        CertFreeCertificateContext(c);
        expected[na] = "x";
        expected[nb] = "y";
    }
    // A property set and a delete through a context of the other handle.
    EXPECT_EQ(List(b).entries, expected);
    ASSERT_TRUE(SetFriendlyName(fromA[3], "renamed"));
    expected["a-3"] = "renamed";
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(fromA[5])));
    expected.erase("a-5");
    EXPECT_EQ(List(b).entries, expected);
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(b, c)) != nullptr)
        if (CommonName(c) == "a-7") {
            ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
            expected.erase("a-7");
        }
    // An entry already deleted through the other handle is not deleted again.
    SetLastError(0);
    EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(fromA[7])));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // Adding what the other handle added is seen as existing.
    PCCERT_CONTEXT again = CertCreateCertificateContext(X509_ASN_ENCODING, b2.data(), static_cast<DWORD>(b2.size()));
    EXPECT_FALSE(CertAddCertificateContextToStore(a, again, CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    CertFreeCertificateContext(again);

    EXPECT_EQ(List(a).entries, expected);
    EXPECT_EQ(List(b).entries, expected);
    for (PCCERT_CONTEXT held : fromA)
        CertFreeCertificateContext(held);
    CertCloseStore(a, 0);
    CertCloseStore(b, 0);
    ExpectIndexWhole(root() / "certstores" / "REQUEST");
}

// The worker's announced steps: what is done, and the one step in flight.
struct Step {
    std::string kind, name, value;
};

struct Model {
    std::map<std::string, std::string> present;  // name -> friendly name
    std::set<std::string> deleted;

    // Applies the steps read from the worker; returns the one in flight.
    std::optional<Step> Apply(const std::string& report)
    {
        std::optional<Step> open;
        std::istringstream in(report);
        std::string line;
        while (std::getline(in, line)) {
            if (line == "R")
                continue;
            if (line == "E") {
                if (!open)
                    ADD_FAILURE() << "end without a step";
                else if (open->kind == "delete") {
                    present.erase(open->name);
                    deleted.insert(open->name);
                } else {
                    present[open->name] = open->value;
                }
                open.reset();
                continue;
            }
            std::istringstream words(line);
            Step s;
            std::string b;
            words >> b >> s.kind >> s.name >> s.value;
            open = s;
        }
        return open;
    }
};

std::string ReadAvailable(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(StoreConcurrencyTest, WritersKilledAtRandomPointsLoseNothingReportedDone)
{
    CertCloseStore(OpenStore(L"MY"), 0);
    std::vector<std::string> logged;
    SetLayerLogSink([&](const std::string& line) { logged.push_back(line); });
    std::mt19937 random(std::random_device{}());
    Model model;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t worker = Spawn({"steps", "k" + std::to_string(round)}, pipeFds[1]);
        close(pipeFds[1]);
        ASSERT_GT(worker, 0);
        char ready = 0;
        ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);  // "R": its start-up is not what we kill
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(worker, SIGKILL);
        waitpid(worker, nullptr, 0);
        const std::string report = ReadAvailable(pipeFds[0]);
        close(pipeFds[0]);
        const std::optional<Step> inFlight = model.Apply(report);

        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr) << GetLastError();
        const Listing listing = List(store);
        CertCloseStore(store, 0);
        EXPECT_TRUE(listing.duplicates.empty());
        for (const auto& [name, value] : model.present) {
            const auto it = listing.entries.find(name);
            const bool flying = inFlight && inFlight->name == name;
            if (flying && inFlight->kind == "delete")
                continue;
            ASSERT_NE(it, listing.entries.end()) << name << " was reported done but is missing";
            EXPECT_TRUE(it->second == value || (flying && it->second == inFlight->value)) << name << ": " << it->second;
        }
        for (const std::string& name : model.deleted)
            EXPECT_EQ(listing.entries.count(name), 0u) << name << " was deleted but came back";
        for (const auto& [name, value] : listing.entries)
            EXPECT_TRUE(model.present.count(name) || (inFlight && inFlight->name == name)) << name;
        // Everything loads, and the index names exactly the files.
        EXPECT_EQ(listing.entries.size(), CertificateFiles(StoreDir()).size());
        ExpectIndexWhole(StoreDir());
        // What the open recovered is now in the model.
        if (inFlight && listing.entries.count(inFlight->name) && inFlight->kind != "delete")
            model.present[inFlight->name] = listing.entries.at(inFlight->name);
        if (inFlight && inFlight->kind == "delete" && !listing.entries.count(inFlight->name)) {
            model.present.erase(inFlight->name);
            model.deleted.insert(inFlight->name);
        }
    }
    SetLayerLogSink(nullptr);
    EXPECT_GT(model.present.size(), 0u);
    for (const std::string& line : logged)
        EXPECT_NE(line.find("rebuilt"), std::string::npos) << line;
}

// --- The store folder swapped, the index put back --------------------------

// The folder's files copied into a new folder `to` (the owner's only), as a
// restore or a sync tool puts a copy in a store's place.
void CopyFolder(const fs::path& from, const fs::path& to)
{
    fs::create_directory(to);
    fs::permissions(to, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (!entry.is_regular_file())
            continue;
        fs::copy_file(entry.path(), to / entry.path().filename());
        fs::permissions(to / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Every file of the folder with what it holds.
std::map<std::string, std::string> FolderFiles(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// The names of the files made, removed or changed between two readings.
std::set<std::string> ChangedFiles(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after)
{
    std::set<std::string> changed;
    for (const auto& [name, bytes] : before)
        if (!after.count(name) || after.at(name) != bytes)
            changed.insert(name);
    for (const auto& [name, bytes] : after)
        if (!before.count(name))
            changed.insert(name);
    return changed;
}

// The process waits for a flock (the kernel's lock list shows it blocked).
bool WaitsForALock(pid_t pid)
{
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        bool blocked = false;
        while (words >> word) {
            blocked = blocked || word == "->";
            if (blocked && word == std::to_string(pid))
                return true;
        }
    }
    return false;
}

// "MY" as a process of its own sees it: name -> friendly name.
std::map<std::string, std::string> ListedByAnotherProcess()
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    const pid_t lister = Spawn({"list"}, pipeFds[1]);
    close(pipeFds[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    EXPECT_EQ(Wait(lister), 0);
    std::map<std::string, std::string> entries;
    std::istringstream lines(text);
    std::string name, friendly;
    while (lines >> name >> friendly)
        entries[name] = friendly;
    return entries;
}

// A writer waits for the store's lock while its holder moves the store
// folder away and puts a copy in its place (a restore, a sync tool, a second
// instance repairing the store). The writer's change lands in the folder the
// path names now, and nothing of the folder moved away changes.
TEST_F(StoreConcurrencyTest, AChangeThatWaitedWhileTheFolderWasSwappedLandsInTheFolderThePathNames)
{
    struct Case {
        const char* kind;
        const char* name;
        const char* value;
        std::map<std::string, std::string> after;
    };
    const std::vector<Case> cases = {
        {"add", "B", "fb", {{"A", "fa"}, {"B", "fb"}}},
        {"set", "A", "renamed", {{"A", "renamed"}}},
        {"delete", "A", "-", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TearDown();
        SetUp();
        HCERTSTORE store = OpenStore(L"MY");
        ASSERT_NE(store, nullptr);
        CertFreeCertificateContext(Add(store, "A", "fa"));
        CertCloseStore(store, 0);

        int report[2];
        int go[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const pid_t writer = Spawn({"change", c.kind, c.name, c.value}, report[1], go[0]);
        close(report[1]);
        close(go[0]);
        ASSERT_GT(writer, 0);
        char ready = 0;
        ASSERT_EQ(read(report[0], &ready, 1), 1);
        close(report[0]);

        const int lock = open((StoreDir() / "lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        ASSERT_EQ(write(go[1], "x", 1), 1);
        close(go[1]);
        for (int i = 0; i < 30000 && !WaitsForALock(writer); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(WaitsForALock(writer)) << "the writer never waited for the store's lock";
        const fs::path moved = root() / "certstores" / "MY.moved";
        fs::rename(StoreDir(), moved);
        CopyFolder(moved, StoreDir());
        const std::map<std::string, std::string> movedFiles = FolderFiles(moved);
        close(lock);

        EXPECT_EQ(Wait(writer), 0);
        EXPECT_EQ(ListedByAnotherProcess(), c.after);
        EXPECT_EQ(ChangedFiles(movedFiles, FolderFiles(moved)), std::set<std::string>{})
            << "changed in the folder moved away";
        ExpectIndexWhole(StoreDir());
    }
}

// The same under load: processes and threads add, rename and delete while
// another process swaps a copy of the store folder in, each time under the
// store's lock. Every change reported done is in the store afterwards: no
// entry lost, none deleted back, no older property.
TEST_F(StoreConcurrencyTest, ChangesWhileTheFolderIsSwappedAgainAndAgainAreAllKept)
{
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kCount = 16;
    CertCloseStore(OpenStore(L"MY"), 0);
    std::atomic<bool> stop{false};
    int swaps = 0;
    std::thread swapper([&] {
        const fs::path copy = root() / "certstores" / "MY.copy";
        while (!stop) {
            const int lock = open((StoreDir() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || flock(lock, LOCK_EX) != 0) {
                ADD_FAILURE() << "the swapper cannot lock the store";
                return;
            }
            CopyFolder(StoreDir(), copy);
            // The copy takes the folder's place in one step: the path always
            // names a store folder.
            if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, StoreDir().c_str(), RENAME_EXCHANGE) != 0)
                ADD_FAILURE() << "the swap failed: " << errno;
            close(lock);
            std::error_code ec;
            fs::remove_all(copy, ec);
            ++swaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<pid_t> workers;
    std::map<std::string, std::string> expected;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string tag = "s" + std::to_string(p);
        workers.push_back(Spawn({"churn", tag, std::to_string(kThreads), std::to_string(kCount)}));
        ExpectChurn(expected, tag, kThreads, kCount);
    }
    for (pid_t w : workers)
        EXPECT_EQ(Wait(w), 0);
    stop = true;
    swapper.join();
    EXPECT_GT(swaps, 0);

    ExpectStoreHolds(expected, CERT_STORE_READONLY_FLAG);
}

// Processes and threads add, rename and delete while an index that names
// none of their entries is put back again and again (a restore of the index
// alone), without the store's lock. A rename or delete through a context
// whose entry the index no longer names finds the entry's files and makes
// the change: every one reported done is there afterwards.
TEST_F(StoreConcurrencyTest, ChangesWhileAStaleIndexIsPutBackAgainAndAgainAreAllKept)
{
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kCount = 16;
    HCERTSTORE first = OpenStore(L"MY");
    ASSERT_NE(first, nullptr);
    CertFreeCertificateContext(Add(first, "anchor", "f"));
    CertCloseStore(first, 0);
    std::string stale;
    {
        std::ifstream in(StoreDir() / "index", std::ios::binary);
        stale.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(stale.empty());
    std::atomic<bool> stop{false};
    int putBack = 0;
    std::thread restorer([&] {
        const fs::path aside = root() / "index.stale";
        while (!stop) {
            {
                std::ofstream(aside, std::ios::binary | std::ios::trunc) << stale;
            }
            fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write);
            std::error_code ec;
            fs::rename(aside, StoreDir() / "index", ec);
            putBack += !ec;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<pid_t> workers;
    std::map<std::string, std::string> expected{{"anchor", "f"}};
    for (int p = 0; p < kProcesses; ++p) {
        const std::string tag = "i" + std::to_string(p);
        workers.push_back(Spawn({"churn", tag, std::to_string(kThreads), std::to_string(kCount)}));
        ExpectChurn(expected, tag, kThreads, kCount);
    }
    for (pid_t w : workers)
        EXPECT_EQ(Wait(w), 0);
    stop = true;
    restorer.join();
    EXPECT_GT(putBack, 0);

    ExpectStoreHolds(expected);
}

}  // namespace
