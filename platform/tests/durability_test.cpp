// What the key containers, the store card and the atomic write promise
// under kills, races between processes and files planted in the platform
// root.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>

#include "platform/internal/Owners.h"
#include "platform/internal/SafeOpen.h"
#include "platform/win_advapi32.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_layerlog.h"
#include "platform/win_lognotice.h"
#include "platform/win_ncrypt.h"
#include "platform/win_root.h"
#include "platform/win_storecard.h"
#include "platform/win_testhooks.h"
#include "platform/tests/run_in_child.h"
#include "platform/tests/temp_root_test.h"

namespace {

using namespace win;
namespace fs = std::filesystem;
using keys::Bytes;
using keys::ContainerStore;
using keys::EvpPkeyPtr;
using keys::KeyMeta;
using platform_test::ChildEnd;
using platform_test::LimitAddressSpace;
using platform_test::RunInChild;

// Provider name for every CryptoAPI call in these tests; the containers it opens with PROV_RSA_AES
// are the ones the tests then find in the "capi" store.
const wchar_t kAes[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
// Reader that MakeCard inserts the store card into.
const wchar_t kReader[] = L"Jex Virtual Reader 0";
// Number of the store card that MakeCard creates; keys::EncodeName of it, after "storecard-",
// names the card's store folder under "keys".
const wchar_t kCardNumber[] = L"9203050100000001";

// Builds a wide container name from a prefix and an index, through UTF-8: Name("gen", 3) gives
// L"gen3".
std::wstring Name(const char* prefix, int i)
{
    return Utf8ToWide(prefix + std::to_string(i));
}

// Runs op(first), op(first + 1), ... in a child that reports each finished
// step through a pipe, and kills it (SIGKILL) after `delayUs`. The steps
// the child reported are returned; a child that stopped by itself fails.
std::vector<int> RunAndKill(const std::function<bool(int)>& op, int first, useconds_t delayUs)
{
    // One pipe carries ints one way: the child writes the ready marker and then each finished
    // step, and the parent reads them.
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // The child never returns into the test: it loops until it is killed, or leaves with _exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The delay counts from here, whatever starting the child took.
        const int ready = -1;
        // The parent blocks on this marker before it starts sleeping, so fork and start-up time
        // are not part of `delayUs`.
        if (::write(fds[1], &ready, sizeof ready) != sizeof ready)
            ::_exit(4);
        // The loop has no end of its own. The child stops itself only when op fails (exit 3) or
        // the pipe write fails (exit 4), and the parent counts either as a failure.
        for (int i = first;; ++i) {
            if (!op(i))
                ::_exit(3);
            // A step is reported only after op(i) returned true. A kill between op and this write
            // leaves a finished step unreported, so callers also accept the step after the last
            // reported one. A 4-byte write is below PIPE_BUF, so it is never split.
            if (::write(fds[1], &i, sizeof i) != sizeof i)
                ::_exit(4);
        }
    }
    ::close(fds[1]);
    // Waits for the child's ready marker. Only after it does the parent sleep and kill.
    int ready = 0;
    EXPECT_EQ(::read(fds[0], &ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
    ::usleep(delayUs);
    ::kill(pid, SIGKILL);
    // The child is reaped before the pipe is read. The parent closed its write end, so the reads
    // below end at EOF once the buffered steps are drained.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS tells the two exits apart: 3 means op failed, 4 means the pipe write failed.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << WEXITSTATUS(status);
    // Steps come back in the order the child wrote them, so done.back() is the last step reported.
    std::vector<int> done;
    int v = 0;
    // Reads whole ints until EOF. A partial int would also end the loop.
    while (::read(fds[0], &v, sizeof v) == sizeof v)
        done.push_back(v);
    ::close(fds[0]);
    return done;
}

// Names under `dir` that a write in progress or a killed one would leave.
std::vector<std::string> Leftovers(const fs::path& dir)
{
    // Collects the full paths of every match; an empty result is what the tests expect after a
    // sweep.
    std::vector<std::string> found;
    // The error_code overloads stop the walk at the first error instead of throwing, so an
    // unreadable folder ends the walk quietly.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Atomic-write temporaries have ".tmp-" anywhere in their name (as in
        // "a.req.tmp-<pid>-3-77"). Staging names, delete names and key-write notes start with
        // ".new-", ".del-" or ".keywrite-".
        if (name.find(".tmp-") != std::string::npos || name.rfind(".new-", 0) == 0 || name.rfind(".del-", 0) == 0 ||
            name.rfind(".keywrite-", 0) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

// Key files in the containers under `keysDir` that no metadata names.
std::vector<std::string> KeyFilesWithoutMetadata(const fs::path& keysDir)
{
    // Collects every key file that no metadata names; an empty result is what the tests expect.
    std::vector<std::string> found;
    std::error_code ec;
    // The walk is the same error_code walk as in Leftovers, so it does not throw on an unreadable
    // folder.
    for (auto it = fs::recursive_directory_iterator(keysDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        // Matches "key-*.pem" files whose folder name does not start with '.', and whose sibling
        // of the same stem with ".meta" does not exist. symlink_status counts a dangling link as
        // existing. Example: c2/key-2.pem without c2/key-2.meta is reported.
        if (name.rfind("key-", 0) == 0 && p.extension() == ".pem" && p.parent_path().filename().string()[0] != '.' &&
            !fs::exists(fs::symlink_status(fs::path(p).replace_extension(".meta"))))
            found.push_back(p.string());
    }
    return found;
}

// Sets a path's access and modification times to `seconds` before now.
void Age(const fs::path& p, int seconds)
{
    // Element 0 of the times array is the access time and element 1 the modification time.
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    // Both times get the same back-dated value.
    times[0].tv_sec -= seconds;
    // The modification time is a copy of the access time.
    times[1] = times[0];
    ::lutimes(p.c_str(), times);
}

// The next write may take a killed writer's named temporaries (made where
// the file system has no O_TMPFILE) only when they are a minute old: let
// that minute pass.
void AgeTemporaries(const fs::path& dir)
{
    // 120 seconds back is past the one-minute age the next write waits for.
    std::error_code ec;
    // Only names with ".tmp-" are aged. Other leftovers keep their times.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().find(".tmp-") != std::string::npos)
            Age(it->path(), 120);
}

// Every container of the store is whole: each key its metadata names loads
// and is the key the metadata describes. Answers the containers.
std::set<std::wstring> CheckContainersWhole(const std::string& storeName)
{
    // Opens the store by its folder name under "keys", such as "capi" or "storecard-<encoded
    // number>".
    ContainerStore store(storeName);
    // Names are collected even when a check below fails, so callers can still test which
    // containers exist.
    std::set<std::wstring> names;
    // Lists every container in the store.
    for (const auto& name : store.List()) {
        // Every listed container is returned, whole or not.
        names.insert(name);
        // Every key spec of a container must have metadata that loads and a key file that loads.
        for (DWORD spec : store.KeySpecs(name)) {
            KeyMeta meta;
            // The metadata of every listed key spec must load.
            EXPECT_TRUE(store.LoadMeta(name, spec, meta)) << WideToUtf8(name);
            // The key file itself must load.
            EvpPkeyPtr key = store.LoadKey(name, spec);
            // A spec listed with no loadable key means the container claims a key it does not
            // hold.
            EXPECT_TRUE(key) << WideToUtf8(name) << " claims key " << spec << " it does not have";
            // Rebuilds the public key that the metadata describes.
            EvpPkeyPtr pub = keys::PublicKeyFromMeta(meta);
            // The two keys are compared only when both loaded; the EXPECTs above already report a
            // failed load.
            if (key && pub) {
                // EVP_PKEY_eq returns 1 only when the loaded key is the one the metadata
                // describes, so a key file swapped under other metadata fails here.
                EXPECT_EQ(EVP_PKEY_eq(key.get(), pub.get()), 1) << WideToUtf8(name);
            }
        }
    }
    return names;
}

class DurabilityTest : public platform_test::TempRootTest {
protected:
    // Sets up each test from a fresh state.
    void SetUp() override
    {
        // The base fixture sets up the temporary platform root first.
        TempRootTest::SetUp();
        // Test hooks and log notices that are said once are reset on both sides of each test, so
        // one test's state never silences or alters another test's expectations.
        testhooks::Reset();
        // Notices said once become due again in this test.
        ResetNoLogNotice();
        // Kill delays differ on every run; the SCOPED_TRACE lines print the delay each round used.
        rng_.seed(std::random_device{}());
    }
    // Undoes what a test may have left before the base fixture removes the root.
    void TearDown() override
    {
        // Clears the passphrase callback that the work-factor test installs.
        keys::SetPassphraseCallback(nullptr);
        // Hooks a test set do not reach the next test.
        testhooks::Reset();
        // Notices already said in this test are said again in the next.
        ResetNoLogNotice();
        // The base fixture tears down last, after the layer's own state is reset.
        TempRootTest::TearDown();
    }
    // A kill point anywhere in the first few steps: the span comes from one
    // step timed here, so the kills spread over the steps however loaded the
    // machine is.
    useconds_t Delay(useconds_t step) { return std::uniform_int_distribution<useconds_t>(0, 6 * step + 500)(rng_); }
    // Gives the wall time of one run of `step` in microseconds, the scale for Delay. For a 2000 us
    // step, Delay draws from 0 to 6*2000+500 = 12500 us.
    static useconds_t TimeOf(const std::function<void()>& step)
    {
        // steady_clock does not jump when the system clock is set.
        const auto start = std::chrono::steady_clock::now();
        // The timed step also leaves its containers in the stores.
        step();
        // Casts the microsecond count to useconds_t for Delay and usleep.
        return static_cast<useconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }

    // CRYPT_NEWKEYSET creates the container and fails if one of that name exists already, so every
    // call needs a fresh name.
    static bool GenerateIn(const std::wstring& container)
    {
        // The context that the new container is made in.
        HCRYPTPROV prov = 0;
        // Fails without creating a key when the container name is taken.
        if (!CryptAcquireContextW(&prov, container.c_str(), kAes, PROV_RSA_AES, CRYPT_NEWKEYSET))
            return false;
        // Receives the generated key handle.
        HCRYPTKEY key = 0;
        // The upper 16 bits of the flags carry the key length: 1024u << 16 asks for a 1024-bit
        // signature key.
        const bool ok = CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key);
        // The key and the context are released whether or not generation worked.
        CryptDestroyKey(key);
        // Releases the context that made the container.
        CryptReleaseContext(prov, 0);
        // Only CryptGenKey's result is returned; creating the container succeeded already.
        return ok;
    }
    // Creates, sizes and finalizes a persisted 1024-bit RSA exchange key named `container` in a
    // CNG provider; the && chain stops at the first failing call.
    static bool FinalizeIn(const wchar_t* provider, const std::wstring& container)
    {
        // Opens the CNG storage provider named by `provider`.
        NCRYPT_PROV_HANDLE ksp = 0;
        // A provider that does not open fails the call at once.
        if (NCryptOpenStorageProvider(&ksp, provider, 0) != 0)
            return false;
        // Filled only when the persisted key is created.
        NCRYPT_KEY_HANDLE h = 0;
        // The length property below is set from this value.
        DWORD bits = 1024;
        // The key exists in the store only once NCryptFinalizeKey succeeds.
        bool ok = NCryptCreatePersistedKey(ksp, &h, L"RSA", container.c_str(), AT_KEYEXCHANGE, 0) == 0 &&
                  NCryptSetProperty(h, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<BYTE*>(&bits), sizeof bits, 0) == 0 &&
                  NCryptFinalizeKey(h, 0) == 0;
        // h stays 0 when NCryptCreatePersistedKey failed, so there is nothing to free.
        if (h)
            NCryptFreeObject(h);
        // The provider handle is freed on every path that opened it.
        NCryptFreeObject(ksp);
        // True only when all three calls succeeded.
        return ok;
    }
    // Opens the exchange key of `container` and deletes it; true only when both succeed.
    static bool DeleteKeyOf(const wchar_t* provider, const std::wstring& container)
    {
        // Opens the CNG storage provider named by `provider`.
        NCRYPT_PROV_HANDLE ksp = 0;
        // A provider that does not open fails the call at once.
        if (NCryptOpenStorageProvider(&ksp, provider, 0) != 0)
            return false;
        // Receives the opened key, which is then deleted.
        NCRYPT_KEY_HANDLE h = 0;
        // The && chain skips the delete when the key does not open.
        bool ok = NCryptOpenKey(ksp, &h, container.c_str(), AT_KEYEXCHANGE, 0) == 0 && NCryptDeleteKey(h, 0) == 0;
        // Frees the provider handle.
        NCryptFreeObject(ksp);
        // True only when the key opened and was deleted.
        return ok;
    }
    // Registers the store card type, creates the card (room for 200 containers, 1 << 20 bytes of
    // memory) and inserts it into kReader, in that order.
    void MakeCard()
    {
        // The card type is registered first, with the default ATR.
        ASSERT_EQ(JexIntroduceStoreCardType(kStoreCardTypeName, StoreCardDefaultAtr()), 0);
        // Settings of the card created below.
        StoreCardSettings s;
        // The number later tests find the card's store by.
        s.number = kCardNumber;
        // Room for 200 containers, far more than the tests make.
        s.maxContainers = 200;
        // 1 << 20 bytes of card memory.
        s.memory = 1 << 20;
        // The card is created with these settings before it is inserted.
        ASSERT_EQ(JexCreateStoreCard(s, "1234"), 0);
        // Inserted into kReader; the store-card KSP works on it from here on.
        ASSERT_EQ(JexInsertStoreCard(kReader, kCardNumber), 0);
    }

    // Reseeded in each SetUp; only Delay draws from it.
    std::mt19937 rng_;
};

// --- Kills ---------------------------------------------------------------------------

TEST_F(DurabilityTest, KilledKeyGenerationLeavesWholeContainersAndNoTemporaries)
{
    // One CryptoAPI key and one CNG key; the time taken scales the kill delays. The containers
    // "timed" and "cngtimed" stay in the stores.
    const useconds_t step =
        TimeOf([] { EXPECT_TRUE(GenerateIn(L"timed") && FinalizeIn(MS_KEY_STORAGE_PROVIDER, L"cngtimed")); });
    // Index of the first step the next child runs; it only grows, so each container name is used
    // once.
    int next = 0;
    // Ten kills, each after a delay of its own.
    for (int round = 0; round < 10; ++round) {
        // Delay draws from 0 to 6 * step + 500 us.
        const useconds_t delay = Delay(step);
        // The round and its delay appear in every failure message of this round.
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay) + " us");
        // Each step makes one container in each store.
        const auto done = RunAndKill(
            [](int i) { return GenerateIn(Name("gen", i)) && FinalizeIn(MS_KEY_STORAGE_PROVIDER, Name("cng", i)); },
            next, delay);
        // Every CryptoAPI container, including any the kill cut short, must be whole.
        const auto capi = CheckContainersWhole("capi");
        // A step reported done must have left its CryptoAPI container with at least one key.
        for (int i : done)
            EXPECT_TRUE(capi.count(Name("gen", i)) && !ContainerStore("capi").KeySpecs(Name("gen", i)).empty())
                << "reported key gen" << i << " is missing";
        // Skips the step the kill may have cut (whose container may exist, which CRYPT_NEWKEYSET
        // would refuse) and one more. Example: next 0 and done {0,1,2} give next 5.
        next += static_cast<int>(done.size()) + 2;
        // The next write in the store sweeps what the kill left.
        AgeTemporaries(root());
        // Generation must still work after a kill, and it is the write that sweeps.
        ASSERT_TRUE(GenerateIn(Name("after", round)));
        // The CNG store gets its own write after the kill.
        ASSERT_TRUE(FinalizeIn(MS_KEY_STORAGE_PROVIDER, Name("cngafter", round)));
        // After the aged temporaries are swept, no temporary or note is left in the root.
        EXPECT_EQ(Leftovers(root()), std::vector<std::string>{});
        // No key file is left that no metadata names.
        EXPECT_EQ(KeyFilesWithoutMetadata(root() / "keys"), std::vector<std::string>{});
    }
    // The CNG store: each key's container came whole or not at all.
    for (const auto& st : fs::directory_iterator(root() / "keys")) {
        // The folder name is the store name ContainerStore opens.
        const std::string storeName = st.path().filename().string();
        // The CryptoAPI store was already checked in every round.
        if (storeName == "capi")
            continue;
        // Whatever exists there must be whole and hold at least one key.
        for (const auto& name : CheckContainersWhole(storeName))
            EXPECT_FALSE(ContainerStore(storeName).KeySpecs(name).empty()) << WideToUtf8(name) << " is empty";
    }
}

// Runs `write` in a child whose files may grow to `limit` bytes only: the
// write that goes past it kills the child (SIGXFSZ) right there. Answers
// the signal that ended the child (0: none).
int KilledAtFileSize(rlim_t limit, const std::function<void()>& write)
{
    // The child applies the limits only to itself, so the test process keeps normal limits.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // No core file when the limit kills the child; the file-size limit caps any file the child
        // writes at `limit` bytes.
        const struct rlimit noCore {
            0, 0
        }, size{limit, limit};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &size);
        // Crossing the limit raises SIGXFSZ, whose default action ends the process at that write.
        write();
        ::_exit(0);
    }
    // Receives how the child ended.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit, even after a write that failed some other way, answers 0, and the caller then
    // fails its ASSERT_EQ against SIGXFSZ.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A key write killed half way. While its files are staged (a new key in a
// container made before, as CRYPT_NEWKEYSET makes it; or a key replaced)
// the container stays as it was, an old key whole. Killed between putting
// the key file and its metadata in place (no file grows there, so what such
// a kill leaves is planted: the key file without metadata, and the writer's
// note), the next writer in the store takes the key file away, so none is
// left that no metadata names.
TEST_F(DurabilityTest, KeyWritesKilledHalfWayLeaveNoKeyFileWithoutMetadata)
{
    // The CryptoAPI store folder where the third case plants its files.
    const fs::path store = root() / "keys" / "capi";
    // A 1024-bit key for new keys and a 2048-bit one for the replacement, whose key file is larger
    // than the second case's 1024-byte limit.
    EvpPkeyPtr small = keys::GenerateRsa(1024), large = keys::GenerateRsa(2048);
    // One way of cutting a key write short, and what the container must hold afterwards.
    struct Case {
        // Printed by SCOPED_TRACE for the case.
        const char* name;
        // Prepares the container; runs under ASSERT_NO_FATAL_FAILURE.
        std::function<void()> before;
        // Above the note, below what the killed write writes; 0: no kill,
        // `write` plants what one leaves.
        rlim_t limit;
        // The write that is killed or, when limit is 0, plants what a kill leaves.
        std::function<void()> write;
        // Compared with KeySpecs right after the kill and again after the next write.
        std::vector<DWORD> kept;  // the container's keys after the kill
    };
    // Each case uses container c<n>, with n its position here, matching the name used in its
    // `before` step.
    const Case cases[] = {
        {"new key, killed writing its metadata",
         [] { ASSERT_TRUE(ContainerStore("capi").Create(L"c0")); },
         4096,
         [&] {
             // The store of the container the write goes into.
             ContainerStore cs("capi");
             // StoreKey runs with the store's Lock held for it.
             ContainerStore::Lock lock(cs);
             // Metadata of the new signature key.
             KeyMeta meta;
             // Written as the signature key.
             meta.spec = AT_SIGNATURE;
             // An RSA key.
             meta.algorithm = "RSA";
             meta.certificate.assign(8192, 0x30);  // metadata larger than the key file
             // The 1024-bit key file fits under the 4096-byte limit and the 8192-byte certificate
             // does not, so the kill comes while the metadata is written.
             cs.StoreKey(L"c0", meta, small.get());
         },
         {}},
        {"key replaced, killed writing the new key file",
         [] { ASSERT_TRUE(GenerateIn(L"c1")); },
         1024,
         [&] {
             // Replaces c1's signature key through CryptoAPI with the 2048-bit key; its key file
             // passes the 1024-byte limit.
             HCRYPTPROV prov = 0;
             // Holds the exported blob of the 2048-bit key.
             Bytes blob;
             // Receives the imported key handle.
             HCRYPTKEY key = 0;
             // The container already exists, so flags are 0. CryptImportKey is reached only when
             // the context is acquired and the blob exported.
             if (CryptAcquireContextW(&prov, L"c1", kAes, PROV_RSA_AES, 0) &&
                 keys::ExportRsaBlob(large.get(), true, CALG_RSA_SIGN, blob))
                 CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key);
         },
         {AT_SIGNATURE}},
        {"new key, killed between its key file and its metadata",
         [] { ASSERT_TRUE(ContainerStore("capi").Create(L"c2")); },
         0,
         [&] {
             // Writes the 1024-bit key as unencrypted PKCS#8 PEM into memory.
             internal::BioPtr bio(BIO_new(BIO_s_mem()));
             // The PEM text is the key file's content.
             ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), small.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
             // Points at the PEM text in the memory BIO.
             BUF_MEM* pem = nullptr;
             // pem->data and pem->length give the bytes to write.
             BIO_get_mem_ptr(bio.get(), &pem);
             // The note names the container on one line and the key spec (2, AT_SIGNATURE) on the
             // next, as a writer leaves it before placing the files.
             ASSERT_TRUE(WriteFileAtomic(store / ".keywrite-1-killed", std::string_view("c2\n2\n"), 0600));
             // The key file the note announces, placed without its metadata.
             ASSERT_TRUE(WriteFileAtomic(store / "c2" / "key-2.pem", std::string_view(pem->data, pem->length), 0600));
             // The planted state holds exactly one key file that no metadata names.
             ASSERT_EQ(KeyFilesWithoutMetadata(store), std::vector<std::string>{(store / "c2" / "key-2.pem").string()});
         },
         {}},
    };
    // Index that gives the case's container name c<n> and its "next<n>" writer.
    int n = 0;
    // The cases run in order against one store.
    for (const Case& c : cases) {
        // Failures name the case.
        SCOPED_TRACE(c.name);
        // The container the case works on.
        const std::wstring container = Name("c", n);
        // A fatal failure inside `before` ends the test instead of only the lambda.
        ASSERT_NO_FATAL_FAILURE(c.before());
        // A nonzero limit means a real kill in a child; zero means the write plants in this
        // process.
        if (c.limit != 0)
            ASSERT_EQ(KilledAtFileSize(c.limit, c.write), SIGXFSZ);
        else
            ASSERT_NO_FATAL_FAILURE(c.write());
        // The keys it had, whole; a replaced one is the old key still.
        EXPECT_EQ(ContainerStore("capi").KeySpecs(container), c.kept);
        // Its return value is not needed here; its EXPECTs check the whole store.
        CheckContainersWhole("capi");
        // When the container keeps a key, that key must still be the old one.
        if (!c.kept.empty()) {
            // The old key must still load.
            EvpPkeyPtr old = ContainerStore("capi").LoadKey(container, AT_SIGNATURE);
            // It must load and must not equal the replacement.
            EXPECT_TRUE(old && EVP_PKEY_eq(old.get(), large.get()) != 1);
        }

        // A write in the same store handles the note: it removes the planted key file and the note
        // itself.
        ASSERT_TRUE(GenerateIn(Name("next", n)));
        // No key file is left that no metadata names.
        EXPECT_EQ(KeyFilesWithoutMetadata(root() / "keys"), std::vector<std::string>{});
        // No temporary or note is left.
        EXPECT_EQ(Leftovers(root()), std::vector<std::string>{});
        // The container survives the sweep, even when it is left without keys.
        EXPECT_TRUE(ContainerStore("capi").Exists(container));
        // The sweep leaves the container's keys as the kill left them.
        EXPECT_EQ(ContainerStore("capi").KeySpecs(container), c.kept);
        // Moves to the next case's container name.
        ++n;
    }
}

// A key-write note larger than a note can be is damaged: the next key write
// of its store removes it unread, says so once in the log and goes on. Here
// with an address-space limit far below the note's size, which reading it
// whole would exceed. A small note that names no key goes the same way.
TEST_F(DurabilityTest, DamagedKeyWriteNotesAreRemovedUnreadAndTheWriteGoesOn)
{
    // Makes the CryptoAPI store and one CNG store, so that there are two store folders to plant
    // notes in.
    ASSERT_TRUE(GenerateIn(L"first"));
    // Makes the CNG store, the second folder under "keys".
    ASSERT_TRUE(FinalizeIn(MS_KEY_STORAGE_PROVIDER, L"cngfirst"));
    // The CryptoAPI store first: its key is written first.
    std::vector<fs::path> stores{root() / "keys" / "capi"};
    // Every other folder under "keys" follows capi.
    for (const auto& e : fs::directory_iterator(root() / "keys"))
        if (e.path() != stores.front())
            stores.push_back(e.path());
    // Exactly the two stores made above.
    ASSERT_EQ(stores.size(), 2u);
    // One damaged note to plant in each store.
    struct Case {
        // Names the case in SCOPED_TRACE.
        const char* what;
        // Size the note file is set to.
        off_t size;  // 0: the text's
        // The note's text.
        const char* text;
        // The reason the log must give.
        const char* why;
    };
    // Two notes too large to be one (a sparse 3 GiB file and 4097 bytes, one past 4096) and one
    // small note whose container line leaves the store.
    const Case cases[] = {
        {"3 GiB, sparse", off_t{3} << 30, "first\n2\n", "it holds more than 4096 bytes"},
        {"one byte more than a note can hold", 4097, "first\n2\n", "it holds more than 4096 bytes"},
        {"naming no key of a container", 0, "../../elsewhere\n2\n", "it names no key of a container"},
    };
    // Index that tells each case's notes and containers apart.
    int n = 0;
    // Each case plants and then writes on its own.
    for (const Case& c : cases) {
        // Failures name the case.
        SCOPED_TRACE(c.what);
        // The log lines the child must report, in store order.
        std::string expected;
        // One note of the same kind in each store.
        for (const fs::path& store : stores) {
            // The ".keywrite-" prefix marks it as a note.
            const fs::path note = store / (".keywrite-damaged-" + std::to_string(n));
            // O_EXCL refuses a name left by an earlier case.
            const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            // The note must be created.
            ASSERT_GE(fd, 0);
            // The text is written first, as a real note begins.
            const std::size_t length = std::strlen(c.text);
            // The whole text must be written.
            ASSERT_EQ(::write(fd, c.text, length), static_cast<ssize_t>(length));
            // ftruncate extends the file with a hole, so the 3 GiB note reports its size without
            // using the space.
            if (c.size != 0) {
                // The note now reports the case's size.
                ASSERT_EQ(::ftruncate(fd, c.size), 0);
            }
            ::close(fd);
            // One line per store, capi first, matching the order of the writes below: GenerateIn,
            // then FinalizeIn.
            expected += "The key-write note '" + note.string() + "' is damaged (" + c.why + "); it is removed\n";
        }
        // Receives the child's exit status and report.
        ChildEnd end;
        // A fatal failure inside RunInChild ends the test.
        ASSERT_NO_FATAL_FAILURE(RunInChild(
            [n](std::string& report) {
                // 256 MiB of address space: reading the 3 GiB note whole would fail in this child.
                LimitAddressSpace(rlim_t{256} << 20);
                // Every log line goes into the report that is compared with `expected`.
                SetLayerLogSink([&report](const std::string& line) { report += line + "\n"; });
                // A failed write is reported too, so it shows up as a difference from `expected`.
                if (!GenerateIn(Name("gen", n)))
                    report += "CryptGenKey failed\n";
                // The CNG write that must get past the CNG store's note.
                if (!FinalizeIn(MS_KEY_STORAGE_PROVIDER, Name("cng", n)))
                    report += "NCryptFinalizeKey failed\n";
                // Removes the sink before the child returns.
                SetLayerLogSink(nullptr);
            },
            end));
        // A child that crashed or ran out of memory fails here.
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << "child ended with " << end.status;
        // Exactly one line per damaged note, and no failure line.
        EXPECT_EQ(end.report, expected);
        // The notes themselves must be gone.
        EXPECT_EQ(Leftovers(root()), std::vector<std::string>{});
        // The write after the damaged note made its container.
        EXPECT_TRUE(ContainerStore("capi").Exists(Name("gen", n)));
        // Each case on its own, whatever the one before left.
        for (const fs::path& store : stores)
            fs::remove(store / (".keywrite-damaged-" + std::to_string(n)));
        // Next case, next note names.
        ++n;
    }
    // The key made before any note was planted is untouched by all three cases.
    EXPECT_TRUE(ContainerStore("capi").LoadKey(L"first", AT_SIGNATURE));
}

// Gives every file and folder from `top` down to `uid`.
void ChownTree(const fs::path& top, uid_t uid)
{
    // lchown changes links themselves, not their targets; the recursive iterator does not enter
    // linked folders.
    ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0);
    // Every entry below the root, deepest included.
    for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// A key store folder its owner made read-only (0500) cannot take the note of
// a key write, while its containers still take their keys: a key is written
// into an existing container as it was before there were notes, said once in
// the log. A container folder that is read-only too refuses the write with
// ERROR_ACCESS_DENIED, as it did before. Root ignores the folders' rights,
// so then the writes are made as "nobody", who is given the platform root.
TEST_F(DurabilityTest, KeysAreWrittenIntoContainersOfAReadOnlyStoreFolder)
{
    // Both containers get a signature key before the folders are made read-only.
    ASSERT_TRUE(GenerateIn(L"open"));
    // "closed" later gets a read-only folder.
    ASSERT_TRUE(GenerateIn(L"closed"));
    // The CryptoAPI store, made read-only below.
    const fs::path store = root() / "keys" / "capi";
    // Root ignores the folder rights, so the writes are made as nobody.
    const bool asRoot = ::geteuid() == 0;
    // Uid and gid used for nobody.
    constexpr uid_t kNobody = 65534;
    // Only as root is the tree given away.
    if (asRoot) {
        // The root tree goes to nobody, who makes the writes.
        ASSERT_NO_FATAL_FAILURE(ChownTree(root(), kNobody));
    }
    // The "closed" container gets owner read and search only.
    ASSERT_EQ(::chmod((store / "closed").c_str(), 0500), 0);
    // The store folder last; mode 0500 still lets the owner reach its containers.
    ASSERT_EQ(::chmod(store.c_str(), 0500), 0);
    // One CryptoAPI write, with the status it must report.
    struct Case {
        // Written into the report next to the status.
        const char* what;
        // The container the write goes into.
        const wchar_t* container;
        // Key spec passed to CryptGenKey.
        ALG_ID spec;
        bool imported;  // else generated
        // Expected GetLastError value, or 0 on success.
        DWORD status;
    };
    // Cases run in this order in one child, so the notice comes before the first case's line.
    const Case cases[] = {
        {"a new key into an existing container", L"open", AT_KEYEXCHANGE, false, 0},
        {"a key replaced by an imported one", L"open", AT_SIGNATURE, true, 0},
        {"a new key into a read-only container", L"closed", AT_KEYEXCHANGE, false, ERROR_ACCESS_DENIED},
    };
    // Key for the import case; exported with CALG_RSA_SIGN so it lands in the signature slot.
    EvpPkeyPtr replacement = keys::GenerateRsa(1024);
    // The exported blob the child imports.
    Bytes blob;
    // The blob must be ready before the child starts.
    ASSERT_TRUE(keys::ExportRsaBlob(replacement.get(), true, CALG_RSA_SIGN, blob));
    // Not wrapped in ASSERT_NO_FATAL_FAILURE: the folders get their rights and
    // owner back whatever happened to the child.
    ChildEnd end;
    // Any failure of this call is seen through `end`.
    RunInChild(
        [&](std::string& report) {
            // The group is changed before the user, because after setuid a process without
            // privilege cannot change its group.
            if (asRoot && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                // The report then differs from `expected`.
                report = "cannot become nobody";
                // No write is made as root.
                return;
            }
            // The layer's notice lands in the report before the case lines.
            SetLayerLogSink([&report](const std::string& line) { report += line + "\n"; });
            // Every case runs in this one child.
            for (const Case& c : cases) {
                // The context of the container named by the case.
                HCRYPTPROV prov = 0;
                // Receives the new or imported key.
                HCRYPTKEY key = 0;
                // Acquire with flags 0 opens the existing container; a failure anywhere leaves
                // GetLastError for the report.
                const bool ok =
                    CryptAcquireContextW(&prov, c.container, kAes, PROV_RSA_AES, 0) &&
                    (c.imported ? CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key)
                                : CryptGenKey(prov, c.spec, 1024u << 16, &key));
                // Status in decimal, one line per case, matching the `expected` lines built from
                // `cases`.
                report += std::string(c.what) + ": " + std::to_string(ok ? 0 : GetLastError()) + "\n";
                // Both handles are released even when the write failed.
                CryptDestroyKey(key);
                // Releases the context before the next case.
                CryptReleaseContext(prov, 0);
            }
            // Removes the sink before the child returns.
            SetLayerLogSink(nullptr);
        },
        end);
    ::chmod(store.c_str(), 0700);
    ::chmod((store / "closed").c_str(), 0700);
    // As root, the tree goes back to root.
    if (asRoot) {
        // The tree goes back to root, who cleans it up.
        ASSERT_NO_FATAL_FAILURE(ChownTree(root(), 0));
    }
    // The notice appears once, at the first write into the store, whatever the number of cases
    // after it.
    std::string expected = "The key store folder '" + store.string() +
                           "' cannot take the note of a key write (access is denied): keys are written into its "
                           "containers without it, and a write killed half way may leave a key file that no metadata "
                           "names\n";
    // Then each case's status line.
    for (const Case& c : cases)
        expected += std::string(c.what) + ": " + std::to_string(c.status) + "\n";
    // The child must have exited by itself with 0.
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << "child ended with " << end.status;
    // The report must hold the notice once and then each case's status.
    EXPECT_EQ(end.report, expected);
    // The keys written are whole, and nothing is left half done.
    EXPECT_EQ(ContainerStore("capi").KeySpecs(L"open"), (std::vector<DWORD>{AT_KEYEXCHANGE, AT_SIGNATURE}));
    // The read-only container kept only its first key.
    EXPECT_EQ(ContainerStore("capi").KeySpecs(L"closed"), std::vector<DWORD>{AT_SIGNATURE});
    // Both containers are whole after the refused write.
    EXPECT_EQ(CheckContainersWhole("capi"), (std::set<std::wstring>{L"closed", L"open"}));
    // The signature key of "open" after the import.
    EvpPkeyPtr replaced = ContainerStore("capi").LoadKey(L"open", AT_SIGNATURE);
    // The imported key must load.
    ASSERT_TRUE(replaced);
    // It equals the imported key.
    EXPECT_EQ(EVP_PKEY_eq(replaced.get(), replacement.get()), 1);
    // The writes without a note left no key file without metadata.
    EXPECT_EQ(KeyFilesWithoutMetadata(root() / "keys"), std::vector<std::string>{});
    // No temporary or note is left.
    EXPECT_EQ(Leftovers(root()), std::vector<std::string>{});
}

TEST_F(DurabilityTest, KilledContainerDeleteLeavesTheWholeContainerOrNone)
{
    // Forty containers to delete across the kills.
    constexpr int kContainers = 40;
    // Spec numbers 1 to 6, one key file and one metadata file each.
    constexpr DWORD kSpecs = 6;
    // One 512-bit key is stored under every spec of every container.
    auto key = keys::GenerateRsa(512);
    // Forty containers, del0 to del39.
    for (int i = 0; i < kContainers; ++i) {
        // Opened anew for each container.
        ContainerStore store("capi");
        // An empty container per index.
        ASSERT_TRUE(store.Create(Name("del", i)));
        // Many files per container, so a delete has many steps to cut.
        for (DWORD spec = 1; spec <= kSpecs; ++spec) {
            // Metadata for one spec.
            KeyMeta meta;
            // Specs 1 to 6 are plain numbers here.
            meta.spec = spec;
            // An RSA key.
            meta.algorithm = "RSA";
            // The same key under every spec of every container.
            ASSERT_TRUE(store.StoreKey(Name("del", i), meta, key.get()));
        }
    }
    // Timing deletes the last container, del39, so it is recorded as deleted from the start.
    const useconds_t step = TimeOf([] {
        // Context used only for the delete.
        HCRYPTPROV prov = 0;
        EXPECT_TRUE(
            CryptAcquireContextW(&prov, Name("del", kContainers - 1).c_str(), kAes, PROV_RSA_AES, CRYPT_DELETEKEYSET));
    });
    // Indices whose delete was reported done.
    std::set<int> deleted{kContainers - 1};
    // First index still present, where the next child starts.
    int next = 0;
    // Stops after 20 rounds, or once del0 to del38 are all gone.
    for (int round = 0; round < 20 && next < kContainers - 1; ++round) {
        // Delay draws from 0 to 6 * step + 500 us.
        const useconds_t delay = Delay(step);
        // Failures show the round's delay.
        SCOPED_TRACE("kill after " + std::to_string(delay) + " us");
        // Each step deletes one container.
        const auto done = RunAndKill(
            [](int i) {
                // The child pauses here instead of deleting an already deleted container, which
                // would fail and end it before the kill.
                if (i >= kContainers - 1)
                    ::pause();
                // CRYPT_DELETEKEYSET deletes the container and leaves no context to release.
                HCRYPTPROV prov = 0;
                // True only when the delete succeeded.
                return CryptAcquireContextW(&prov, Name("del", i).c_str(), kAes, PROV_RSA_AES, CRYPT_DELETEKEYSET) !=
                       FALSE;
            },
            next, delay);
        // Every reported delete is recorded for all later rounds.
        deleted.insert(done.begin(), done.end());
        // Containers still there must be whole.
        const auto left = CheckContainersWhole("capi");
        // A delete reported done may not leave the container.
        for (int i : deleted)
            EXPECT_EQ(left.count(Name("del", i)), 0u) << "reported deleted del" << i << " is still there";
        // Each remaining delN container must still hold all six specs.
        for (const auto& name : left)
            if (name.rfind(L"del", 0) == 0) {
                // Anything less than six specs means the delete was cut half way.
                EXPECT_EQ(ContainerStore("capi").KeySpecs(name).size(), kSpecs)
                    << WideToUtf8(name) << " is half deleted";
            }
        // The next child starts at the first container still present, so one whose delete was cut
        // but left whole is deleted again.
        next = 0;
        // Example: del0 to del4 gone gives next 5.
        while (next < kContainers && !left.count(Name("del", next)))
            ++next;
        // Lets the next write take what the kill left.
        AgeTemporaries(root());
        // The next write must still work, and it sweeps.
        ASSERT_TRUE(GenerateIn(Name("after", round)));
        // No temporary or note is left.
        EXPECT_EQ(Leftovers(root()), std::vector<std::string>{});
    }
}

TEST_F(DurabilityTest, KilledAtomicWriteLeavesAWholeFileAndNoTemporaries)
{
    // The writer the program saves its ".req" files with.
    const fs::path target = root() / "request.req";
    // Each version differs in its head, its body letter and its tail, so a cut or mixed file
    // matches no version. content(3) starts "1000003-begin-", continues in 'd' and ends "-end-3".
    auto content = [](int i) {
        // One MiB of one letter per version.
        std::string text(1 << 20, static_cast<char>('a' + i % 26));
        // Sixteen chars replaced by the number and "-begin-".
        text.replace(0, 16, std::to_string(1000000 + i) + "-begin-");
        // The tail ends with the version's index.
        return text + "-end-" + std::to_string(i);
    };
    // Version 0 is written while the step is timed.
    const useconds_t step = TimeOf([&] { EXPECT_TRUE(WriteFileAtomic(target, content(0), 0600)); });
    // Starts at 0, the version written while timing.
    int current = 0;  // the version the file holds
    // Twelve kills.
    for (int round = 0; round < 12; ++round) {
        // Delay draws from 0 to 6 * step + 500 us.
        const useconds_t delay = Delay(step);
        // Failures show the round's delay.
        SCOPED_TRACE("kill after " + std::to_string(delay) + " us");
        // Versions current+1, current+2, ... until the kill.
        const auto done =
            RunAndKill([&](int i) { return WriteFileAtomic(target, content(i), 0600); }, current + 1, delay);
        // The file's bytes after the kill.
        std::string bytes;
        // The file must exist after every kill.
        ASSERT_TRUE(ReadFileBytes(target, bytes));
        // With nothing reported, the file holds the version from before this round or the one the
        // child was writing.
        const int last = done.empty() ? current : done.back();
        // Whole: the last version reported, or the one being written.
        ASSERT_TRUE(bytes == content(last) || bytes == content(last + 1)) << "a cut or mixed file";
        // The next round starts after whichever version the file holds.
        current = bytes == content(last) ? last : last + 1;
        // Receives the mode of the target.
        struct stat st { };
        // The target must still exist.
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Mode 0600 holds through every replacement.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Lets the next write take what the kill left.
        AgeTemporaries(root());
        // A write in the same folder sweeps the aged temporaries.
        ASSERT_TRUE(WriteFileAtomic(root() / "other.req", "x", 0600));
        // No temporary is left after that write.
        EXPECT_EQ(Leftovers(root()), std::vector<std::string>{});
    }
}

TEST_F(DurabilityTest, KilledCardWritesLeaveAWholeCardWithoutPhantomContainers)
{
    // The card must exist before any card write.
    MakeCard();
    // The encoded number that names the card's store.
    const std::string card = keys::EncodeName(kCardNumber);
    // The folder name ContainerStore opens for the card.
    const std::string storeName = "storecard-" + card;
    // Creating the card made its store folder.
    ASSERT_TRUE(fs::is_directory(root() / "keys" / storeName));
    // One make and one delete through the card's KSP give the time scale.
    const useconds_t step = TimeOf([] {
        EXPECT_TRUE(FinalizeIn(MS_SMART_CARD_KEY_STORAGE_PROVIDER, L"timed") &&
                    DeleteKeyOf(MS_SMART_CARD_KEY_STORAGE_PROVIDER, L"timed"));
    });
    // Index of the next card step.
    int next = 0;
    // Every step reported done across all rounds.
    std::set<int> made;
    // Ten kills.
    for (int round = 0; round < 10; ++round) {
        // Delay draws from 0 to 6 * step + 500 us.
        const useconds_t delay = Delay(step);
        // Failures show the round's delay.
        SCOPED_TRACE("kill after " + std::to_string(delay) + " us");
        // Keys made and, every other one, deleted again through the card's KSP.
        const auto done = RunAndKill(
            [](int i) {
                // A key that cannot be made ends the child.
                if (!FinalizeIn(MS_SMART_CARD_KEY_STORAGE_PROVIDER, Name("card", i)))
                    return false;
                // Odd steps keep their key; even steps delete it again right away.
                return i % 2 == 1 || DeleteKeyOf(MS_SMART_CARD_KEY_STORAGE_PROVIDER, Name("card", i));
            },
            next, delay);
        // Reported steps stay recorded for every later round.
        made.insert(done.begin(), done.end());
        // The card's containers must be whole.
        const auto names = CheckContainersWhole(storeName);
        // A container on the card must hold a key.
        for (const auto& name : names)
            EXPECT_FALSE(ContainerStore(storeName).KeySpecs(name).empty())
                << WideToUtf8(name) << " holds a card slot without a key";
        // Each reported step is checked.
        for (int i : made) {
            // Odd steps keep their key.
            const bool kept = i % 2 == 1;
            // Odd keys must remain and even ones must be gone.
            EXPECT_EQ(names.count(Name("card", i)), kept ? 1u : 0u) << "card" << i;
        }
        // Skips the step the kill may have cut and one more, as in the key-generation test.
        next += static_cast<int>(done.size()) + 2;
        // Lets the next write take what the kill left.
        AgeTemporaries(root());
        // The card must still take keys after the kill.
        ASSERT_TRUE(FinalizeIn(MS_SMART_CARD_KEY_STORAGE_PROVIDER, Name("cardafter", round)));
        // No temporary or note is left.
        EXPECT_EQ(Leftovers(root()), std::vector<std::string>{});
    }
    // Filled by the read below.
    StoreCardSettings settings;
    // After all the kills, the card's settings still read back.
    EXPECT_TRUE(JexReadStoreCardSettings(kCardNumber, settings));
}

// --- The race for one container ------------------------------------------------------

struct RaceResult {
    // Zero when CryptGenKey succeeded.
    DWORD status = 0;  // of CryptGenKey
    Bytes ownPublic;   // PUBLICKEYBLOB of the key the child made
    Bytes signature;   // CryptSignHash over kMessage, little-endian
};

// Signed and verified with sizeof, so the terminating NUL is part of the message.
const char kMessage[] = "signed by whoever won";

// Acquires the existing container before waiting, so both children hold open contexts before
// either generates. Exits 5 when the container does not open and 6 when no go byte arrives.
void RaceChild(const std::wstring& container, int goFd, int outFd)
{
    // Opened before the go byte is read.
    HCRYPTPROV prov = 0;
    // The parent created the container, so flags are 0.
    if (!CryptAcquireContextW(&prov, container.c_str(), kAes, PROV_RSA_AES, 0))
        ::_exit(5);
    // One byte per child.
    char go = 0;
    // Blocks until the parent writes the go bytes.
    if (::read(goFd, &go, 1) != 1)
        ::_exit(6);
    // What the child sends back.
    RaceResult r;
    // Receives the generated key.
    HCRYPTKEY key = 0;
    // Only one of the two racers may get the signature slot; the other's error is kept in status.
    if (CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key)) {
        // The size is asked for first.
        DWORD size = 0;
        // A null buffer asks for the size only.
        CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size);
        // Sized to what the export needs.
        r.ownPublic.resize(size);
        // The second call fills the buffer.
        CryptExportKey(key, 0, PUBLICKEYBLOB, 0, r.ownPublic.data(), &size);
    } else {
        // The loser's error.
        r.status = GetLastError();
    }
    // The hash that is signed.
    HCRYPTHASH hash = 0;
    // Filled with the signature size by the first sign call.
    DWORD sigLen = 0;
    // Signs with whatever signature key the container holds now, so the loser signs with the
    // winner's key.
    if (CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE*>(kMessage), sizeof kMessage, 0) &&
        CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &sigLen)) {
        // Sized to what the sign needs.
        r.signature.resize(sigLen);
        // An empty signature then fails Verifies in the parent.
        if (!CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, r.signature.data(), &sigLen))
            r.signature.clear();
    }
    // The message sent to the parent in one write.
    Bytes out;
    // Each field is a 4-byte length in host byte order, followed by its bytes.
    auto put = [&out](const Bytes& b) {
        // The length as a DWORD.
        DWORD n = static_cast<DWORD>(b.size());
        // The 4 length bytes.
        out.insert(out.end(), reinterpret_cast<BYTE*>(&n), reinterpret_cast<BYTE*>(&n) + 4);
        // Then the bytes themselves.
        out.insert(out.end(), b.begin(), b.end());
    };
    // Layout: status (4 bytes), then public blob, then signature. The child exits 0 when the whole
    // buffer is written and 7 otherwise.
    out.insert(out.end(), reinterpret_cast<BYTE*>(&r.status), reinterpret_cast<BYTE*>(&r.status) + 4);
    // The public blob.
    put(r.ownPublic);
    // The signature.
    put(r.signature);
    ::_exit(::write(outFd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 7);
}

// Reads the child's message until EOF and splits it into status, public blob and signature, in
// RaceChild's layout.
bool ReadRace(int fd, RaceResult& r)
{
    // The whole message.
    Bytes in;
    // Read in 4096-byte chunks.
    BYTE buf[4096];
    // Bytes read by each call.
    ssize_t n = 0;
    // Reads to EOF, which comes when the child exits and its write end closes.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        in.insert(in.end(), buf, buf + n);
    // Offset of the next field.
    std::size_t at = 0;
    // Reads one 4-byte field; false when fewer than 4 bytes remain.
    auto dword = [&](DWORD& v) {
        // Fewer than 4 bytes left.
        if (at + 4 > in.size())
            return false;
        // Host byte order, as the child wrote it.
        std::memcpy(&v, in.data() + at, 4);
        // Moves past the field.
        at += 4;
        // The field was read.
        return true;
    };
    // Reads a length-prefixed field; false when the length points past the end.
    auto bytes = [&](Bytes& b) {
        // The field's length.
        DWORD len = 0;
        // A length past the end fails the read.
        if (!dword(len) || at + len > in.size())
            return false;
        // Copies the field's bytes.
        b.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + len));
        // Moves past the field's bytes.
        at += len;
        // The field was read.
        return true;
    };
    // Fails when any field is cut short; bytes after the signature are ignored.
    return dword(r.status) && bytes(r.ownPublic) && bytes(r.signature);
}

// Checks a CryptoAPI signature over kMessage with SHA-256 in OpenSSL.
bool Verifies(EVP_PKEY* key, const Bytes& littleEndianSignature)
{
    // CryptoAPI gives the signature least significant byte first and OpenSSL wants it most
    // significant byte first, so the bytes are reversed: 01 02 .. FF becomes FF .. 02 01.
    Bytes sig(littleEndianSignature.rbegin(), littleEndianSignature.rend());
    // Digest context for the check.
    internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // True only when the context exists, init succeeds and the signature verifies.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const BYTE*>(kMessage),
                            sizeof kMessage) == 1;
}

TEST_F(DurabilityTest, TwoProcessesGeneratingIntoOneContainerOneWinsAndEachSignsWithItsOwnKey)
{
    // Eight races, each on a new container.
    for (int round = 0; round < 8; ++round) {
        // Failures show the round.
        SCOPED_TRACE("round " + std::to_string(round));
        // race0, race1, ...
        const std::wstring container = Name("race", round);
        // An empty container, so both children can open it without CRYPT_NEWKEYSET.
        ASSERT_TRUE(ContainerStore("capi").Create(container));
        // One go pipe shared by both children, and one result pipe each.
        int go[2], out[2][2];
        // Both children inherit the go pipe.
        ASSERT_EQ(::pipe(go), 0);
        // The two racers.
        pid_t pids[2];
        // Two children.
        for (int c = 0; c < 2; ++c) {
            // This child's result pipe.
            ASSERT_EQ(::pipe(out[c]), 0);
            // The child inherits both pipes.
            pids[c] = ::fork();
            // The child's branch.
            if (pids[c] == 0) {
                ::close(go[1]);
                ::close(out[c][0]);
                // RaceChild always ends with _exit, so the child never runs the loop on.
                RaceChild(container, go[0], out[c][1]);
            }
            ::close(out[c][1]);
        }
        ::close(go[0]);
        // Both start together.
        ASSERT_EQ(::write(go[1], "gg", 2), 2);
        ::close(go[1]);
        // Results of the two children.
        RaceResult r[2];
        // Each child in turn.
        for (int c = 0; c < 2; ++c) {
            // Read before waitpid: the child's single write finishes only when its data is taken
            // or buffered.
            EXPECT_TRUE(ReadRace(out[c][0], r[c]));
            ::close(out[c][0]);
            // Receives the child's exit status.
            int status = 0;
            ::waitpid(pids[c], &status, 0);
            // The child exits 0 only when it wrote its whole result.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Counts the children whose CryptGenKey succeeded.
        const int winners = (r[0].status == 0) + (r[1].status == 0);
        // Exactly one generation may succeed.
        ASSERT_EQ(winners, 1) << std::hex << r[0].status << " " << r[1].status;
        // The child whose generation succeeded.
        const RaceResult& won = r[0].status == 0 ? r[0] : r[1];
        // The child whose generation failed.
        const RaceResult& lost = r[0].status == 0 ? r[1] : r[0];
        // The loser must see NTE_EXISTS, not some other failure.
        EXPECT_EQ(lost.status, static_cast<DWORD>(NTE_EXISTS));
        // The container holds the winner's key, and it made the signatures.
        KeyMeta meta;
        // The signature key's metadata.
        ASSERT_TRUE(ContainerStore("capi").LoadMeta(container, AT_SIGNATURE, meta));
        // Public key from the stored metadata.
        auto stored = keys::PublicKeyFromMeta(meta);
        // The winner's key, from the public blob it exported.
        auto winnerKey = keys::ImportRsaBlob(won.ownPublic, nullptr, nullptr);
        // Both keys must be there.
        ASSERT_TRUE(stored && winnerKey);
        // The stored key is the winner's key.
        EXPECT_EQ(EVP_PKEY_eq(stored.get(), winnerKey.get()), 1);
        // The winner signed with its own key.
        EXPECT_TRUE(Verifies(winnerKey.get(), won.signature));
        // The loser's signature verifies with the stored key, so after losing it signed with the
        // winner's key.
        EXPECT_TRUE(Verifies(stored.get(), lost.signature));
    }
}

// --- Planted files and folders -------------------------------------------------------

class PlantedTest : public DurabilityTest {
protected:
    // Adds the "victim" container, with its signature key, to the base setup.
    void SetUp() override
    {
        // The base setup runs first.
        DurabilityTest::SetUp();
        // A failed base setup would leave no root to make the victim in.
        if (HasFatalFailure())
            return;
        // The container whose files the cases tamper with.
        ASSERT_TRUE(GenerateIn(L"victim"));
        // The victim's container folder.
        dir_ = root() / "keys" / "capi" / "victim";
        // The key file must exist before it is tampered with.
        ASSERT_TRUE(fs::is_regular_file(dir_ / "key-2.pem"));
    }
    // CryptSignHash through the container; its status.
    static DWORD SignStatus(const std::wstring& container)
    {
        // Answers GetLastError of the first step that fails, or 0 when signing works.
        HCRYPTPROV prov = 0;
        // The container is opened without flags.
        if (!CryptAcquireContextW(&prov, container.c_str(), kAes, PROV_RSA_AES, 0))
            return GetLastError();
        // The hash over the one-byte message.
        HCRYPTHASH hash = 0;
        // Stays 0 when every step succeeds.
        DWORD status = 0;
        // 512 bytes hold the signature of an RSA key up to 4096 bits; the victim's is 1024.
        BYTE sig[512];
        // The buffer size passed to the sign call.
        DWORD len = sizeof sig;
        // Any failing step sets the status from GetLastError.
        if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) ||
            !CryptHashData(hash, reinterpret_cast<const BYTE*>("m"), 1, 0) ||
            !CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig, &len))
            status = GetLastError();
        // Released on every path once the context was acquired.
        CryptDestroyHash(hash);
        // Releases the context.
        CryptReleaseContext(prov, 0);
        // 0 on success.
        return status;
    }
    // Another key's file, as someone who planted it would leave it.
    fs::path ForeignKeyFile()
    {
        // An unencrypted PEM file of a key other than the victim's.
        const fs::path p = root() / "foreign.pem";
        // A fresh 1024-bit key.
        auto key = keys::GenerateRsa(1024);
        // Opened for writing.
        internal::BioPtr bio(BIO_new_file(p.c_str(), "w"));
        // The file is written through the BIO.
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        // The case decides what to do with it.
        return p;
    }
    // The victim's container folder, set in SetUp.
    fs::path dir_;
};

TEST_F(PlantedTest, KeyFilesThatAreNotPlainlyOursAreRefused)
{
    // The untouched victim signs, so each refusal below comes from the planted change.
    ASSERT_EQ(SignStatus(L"victim"), 0u);
    // One change planted in the victim's files or folders.
    struct Case {
        // Printed by SCOPED_TRACE.
        const char* what;
        // Gets the victim's folder and a foreign key file.
        std::function<void(const fs::path& dir, const fs::path& foreign)> plant;
    };
    // File and folder modes that let others write, links in place of files or folders at each
    // level, and a FIFO.
    const std::vector<Case> cases = {
        {"key file 0666", [](const fs::path& d, const fs::path&) { ::chmod((d / "key-2.pem").c_str(), 0666); }},
        {"metadata 0620", [](const fs::path& d, const fs::path&) { ::chmod((d / "key-2.meta").c_str(), 0620); }},
        {"key file a link",
         [](const fs::path& d, const fs::path& f) {
             // The key file is replaced by a link to the foreign key.
             fs::remove(d / "key-2.pem");
             // The link points at the foreign key.
             fs::create_symlink(f, d / "key-2.pem");
         }},
        {"metadata a link",
         [](const fs::path& d, const fs::path&) {
             // The metadata keeps its content and only becomes a link, so only the link causes the
             // refusal.
             fs::rename(d / "key-2.meta", d / "elsewhere.meta");
             // Links back to the moved metadata.
             fs::create_symlink(d / "elsewhere.meta", d / "key-2.meta");
         }},
        {"key file a FIFO",
         [](const fs::path& d, const fs::path&) {
             // A reader that opened the FIFO plainly would wait for a writer; the case expects a
             // refusal instead.
             fs::remove(d / "key-2.pem");
             ::mkfifo((d / "key-2.pem").c_str(), 0600);
         }},
        {"container folder 0777", [](const fs::path& d, const fs::path&) { ::chmod(d.c_str(), 0777); }},
        {"store folder 0770", [](const fs::path& d, const fs::path&) { ::chmod(d.parent_path().c_str(), 0770); }},
        {"store folder a link",
         [](const fs::path& d, const fs::path&) {
             // The capi store folder.
             const fs::path store = d.parent_path();
             // The store is moved aside.
             fs::rename(store, store.parent_path() / "moved");
             // A link now stands at the store's path.
             fs::create_symlink(store.parent_path() / "moved", store);
         }},
        {"keys folder a link",
         [](const fs::path& d, const fs::path&) {
             // The whole "keys" folder.
             const fs::path keysDir = d.parent_path().parent_path();
             // The folder is moved aside.
             fs::rename(keysDir, keysDir.parent_path() / "keys-moved");
             // A link now stands at the keys folder.
             fs::create_symlink(keysDir.parent_path() / "keys-moved", keysDir);
         }},
    };
    // Each case runs on its own fresh victim.
    for (const auto& c : cases) {
        // Failures name the case.
        SCOPED_TRACE(c.what);
        // A fresh victim for every case.
        std::error_code ec;
        // Each case starts with a new keys tree; the error_code overloads do not throw when a
        // folder is absent.
        fs::remove_all(root() / "keys", ec);
        // Also removes what a link case moved aside.
        fs::remove_all(root() / "keys-moved", ec);
        // A new victim, whole, before the change is planted.
        ASSERT_TRUE(GenerateIn(L"victim"));
        // Each case gets a newly written foreign key file.
        c.plant(dir_, ForeignKeyFile());
        // Notices said once are said afresh for each case's refusal.
        ResetNoLogNotice();
        // The planted key never signs; the refusal says why.
        const DWORD status = SignStatus(L"victim");
        // The refusal is ERROR_ACCESS_DENIED in every case.
        EXPECT_EQ(status, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << std::hex << status;
        // Loading through the store directly is refused as well.
        EvpPkeyPtr loaded = ContainerStore("capi").LoadKey(L"victim", AT_SIGNATURE);
        // No key comes back.
        EXPECT_FALSE(loaded);
    }
}

// A key file of ours that group or others may read, but not write, is
// narrowed to 0600 when the key is used (said once in the layer's log) and
// then used; one others may write stays refused, and so does one that
// cannot be narrowed, and one with another name (a hard link): narrowing it
// would narrow the file of that other name too, a document outside the
// store, say.
TEST_F(PlantedTest, KeyFilesOthersMayReadAreNarrowedAtFirstUse)
{
    // Every log line the layer writes in this test.
    std::vector<std::string> logged;
    // Collects the layer's log lines.
    SetLayerLogSink([&logged](const std::string& line) { logged.push_back(line); });
    // How the file is set up beyond its mode.
    enum Plant { kMode, kImmutable, kHardLinked };
    // One key file setup and what must follow.
    struct Case {
        // Mode set on the key file.
        mode_t mode;
        // Extra change: none, immutable, or a second name.
        Plant plant;
        // Status both SignStatus calls must return.
        DWORD status;
        // Mode the file must have afterwards.
        mode_t after;
        const char* said;  // the log line after the file's path; none when empty
    };
    // Log tail for a file that was narrowed.
    const char kNarrowed[] = "' could be read by other users; it is narrowed to owner-only access (0600)";
    // Log tail for a file with a second name.
    const char kLinked[] = "' is not used: it has other links (2 names)";
    // Read bits for group or others are narrowed; write bits, an immutable file and a second name
    // are refused with the mode left as it was.
    const Case cases[] = {
        {0644, kMode, 0, 0600, kNarrowed},
        {0640, kMode, 0, 0600, kNarrowed},
        {0604, kMode, 0, 0600, kNarrowed},
        {0600, kMode, 0, 0600, ""},
        {0620, kMode, ERROR_ACCESS_DENIED, 0620, "' is not used: other users may write to it"},
        {0646, kMode, ERROR_ACCESS_DENIED, 0646, "' is not used: other users may write to it"},
        {0644, kImmutable, ERROR_ACCESS_DENIED, 0644,
         "' is not used: other users may read it and it cannot be narrowed: Operation not permitted"},
        {0644, kHardLinked, ERROR_ACCESS_DENIED, 0644, kLinked},
        {0600, kHardLinked, ERROR_ACCESS_DENIED, 0600, kLinked},
    };
    // Numbers the cases and their containers.
    int n = 0;
    // Each case on its own container.
    for (const Case& c : cases) {
        // Prints the mode digit by digit in octal: 0644 gives "mode 0644".
        SCOPED_TRACE(std::to_string(n) + ": mode 0" + std::to_string(c.mode >> 6) + std::to_string((c.mode >> 3) & 7) +
                     std::to_string(c.mode & 7) +
                     (c.plant == kImmutable    ? ", immutable"
                      : c.plant == kHardLinked ? ", hard-linked"
                                               : ""));
        // n is incremented here, so the document below is named with the next number (notes-1.txt
        // for the first case).
        const std::wstring container = Name("narrow", n++);
        // A new container with its own key file.
        ASSERT_TRUE(GenerateIn(container));
        // The container's folder name is its encoded name.
        const fs::path file = root() / "keys" / "capi" / keys::EncodeName(container) / "key-2.pem";
        // The case's mode on the key file.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // The user's document outside the store, the key file's other name.
        const fs::path document = Scratch("documents") / ("notes-" + std::to_string(n) + ".txt");
        // Only the hard-link cases add the second name.
        if (c.plant == kHardLinked) {
            // Gives the key file a second name, so its link count is 2.
            ASSERT_EQ(::link(file.c_str(), document.c_str()), 0);
        }
        // Stays -1 unless the file is made immutable.
        int fd = -1;
        // Only the immutable case.
        if (c.plant == kImmutable) {
            // The immutable flag for FS_IOC_SETFLAGS.
            int flags = FS_IMMUTABLE_FL;
            // The descriptor stays open so the flag can be cleared at the end; the file could not
            // be removed otherwise.
            fd = ::open(file.c_str(), O_RDONLY);
            // Setting the flag needs file system support and the right privilege; without them
            // only this case is skipped.
            if (fd < 0 || ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
                ::close(fd);
                // Noted on the console, and only this case is skipped.
                std::cout << "[ SKIPPED  ] the file system or the user cannot make a file immutable\n";
                // The next case runs.
                continue;
            }
        }
        // Only this case's lines are compared.
        logged.clear();
        // The file is used twice.
        EXPECT_EQ(SignStatus(container), c.status);
        // The second use adds no log line, so each file's line is said once.
        EXPECT_EQ(SignStatus(container), c.status);
        // Receives the key file's mode.
        struct stat st { };
        // lstat shows the key file itself.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        // The mode the case leaves.
        EXPECT_EQ(st.st_mode & 0777, c.after);
        // Only a file with a second name has a document to check.
        if (c.plant == kHardLinked) {
            // The document shares the key file's inode; its unchanged mode shows the file was
            // never narrowed.
            ASSERT_EQ(::lstat(document.c_str(), &st), 0);
            // The document keeps the mode the key file was given.
            EXPECT_EQ(st.st_mode & 0777, c.mode);
        }
        // At most one expected line.
        std::vector<std::string> expected;
        // An empty `said` expects no line at all.
        if (*c.said)
            expected.push_back("The private key file '" + file.string() + c.said);
        // The log must match exactly.
        EXPECT_EQ(logged, expected);
        // Clears the immutable flag so the file can be removed.
        if (fd >= 0) {
            // No flags.
            int flags = 0;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            ::close(fd);
        }
    }
    // Removes the sink.
    SetLayerLogSink(nullptr);
}

TEST_F(PlantedTest, RefusedFoldersAreAnnouncedOnceWithTheReason)
{
    // Every announcement made in this test.
    std::vector<std::string> announced;
    // Collects announcements of refused folders.
    SetNoLogAnnouncer([&announced](const std::string& line) { announced.push_back(line); });
    ::chmod(root().c_str(), 0777);
    // Signing is refused.
    EXPECT_EQ(SignStatus(L"victim"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Generation is refused too.
    EXPECT_FALSE(GenerateIn(L"second"));
    // The refused generation makes no folder.
    EXPECT_FALSE(fs::exists(root() / "keys" / "capi" / "second"));
    // The refused store lists nothing, not even the victim.
    EXPECT_EQ(ContainerStore("capi").List(), std::vector<std::wstring>{});
    // Removes the announcer.
    SetNoLogAnnouncer(nullptr);
    ::chmod(root().c_str(), 0700);
    // Three refused operations give a single announcement.
    ASSERT_EQ(announced.size(), 1u);
    // The reason is that others may write to the folder.
    EXPECT_EQ(announced[0], "The folder '" + root().string() + "' is not used: other users may write to it");
    // The same text is answered by RefusedFolderNotice.
    EXPECT_EQ(RefusedFolderNotice(), announced[0]);
    // A root that is a link.
    ResetNoLogNotice();
    // A symbolic link beside the root, pointing to it.
    const fs::path link = root().string() + "-link";
    // The link that becomes the root below.
    fs::create_symlink(root(), link);
    // JEX_PLATFORM_ROOT names the root used by the calls that follow.
    ASSERT_EQ(setenv("JEX_PLATFORM_ROOT", link.c_str(), 1), 0);
    // A root given through a link is refused.
    EXPECT_EQ(SignStatus(L"victim"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The notice names the link.
    EXPECT_EQ(RefusedFolderNotice(), "The folder '" + link.string() + "' is not used: it is a symbolic link");
    // The real root again.
    ASSERT_EQ(setenv("JEX_PLATFORM_ROOT", root().c_str(), 1), 0);
    // The link is no longer needed.
    fs::remove(link);
    // With the real root back, signing works again.
    EXPECT_EQ(SignStatus(L"victim"), 0u);
}

TEST_F(PlantedTest, FilesAndFoldersOfAnotherUserAreRefused)
{
    // Only root can give files to another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    // The other user.
    const uid_t nobody = 65534;
    // One path of the victim to give away.
    struct Case {
        // Printed by SCOPED_TRACE.
        const char* what;
        // The path handed to nobody.
        fs::path path;
    };
    // From the metadata up to the store folder, one at a time.
    for (const Case& c : {Case{"metadata", dir_ / "key-2.meta"}, Case{"key file", dir_ / "key-2.pem"},
                          Case{"container", dir_}, Case{"store", dir_.parent_path()}}) {
        // Failures name the path.
        SCOPED_TRACE(c.what);
        // Only this path changes owner.
        ASSERT_EQ(::lchown(c.path.c_str(), nobody, nobody), 0);
        // Signing is refused while it belongs to nobody.
        EXPECT_EQ(SignStatus(L"victim"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // Loading directly is refused too.
        EXPECT_FALSE(ContainerStore("capi").LoadKey(L"victim", AT_SIGNATURE));
        // Back to root, the test's own user, so each case stands alone.
        ASSERT_EQ(::lchown(c.path.c_str(), 0, 0), 0);
        // With the owner back, signing works again.
        EXPECT_EQ(SignStatus(L"victim"), 0u);
    }
}

TEST_F(DurabilityTest, CardFilesThatAreNotPlainlyOursAreRefused)
{
    // The card store must exist before its files are tampered with.
    MakeCard();
    // The card's store folder.
    const fs::path cardDir = root() / "keys" / ("storecard-" + keys::EncodeName(kCardNumber));
    // The first key on the card; the ".card" file exists after it.
    ASSERT_TRUE(FinalizeIn(MS_SMART_CARD_KEY_STORAGE_PROVIDER, L"on-card"));
    // The card's settings file.
    ASSERT_TRUE(fs::is_regular_file(cardDir / ".card"));
    // Filled by the settings reads below.
    StoreCardSettings s;
    // The untouched card reads.
    ASSERT_TRUE(JexReadStoreCardSettings(kCardNumber, s));
    ::chmod((cardDir / ".card").c_str(), 0666);
    // A settings file others may write is refused.
    EXPECT_FALSE(JexReadStoreCardSettings(kCardNumber, s));
    ::chmod((cardDir / ".card").c_str(), 0600);
    ::chmod(cardDir.c_str(), 0777);
    // So is a card folder others may write.
    EXPECT_FALSE(JexReadStoreCardSettings(kCardNumber, s));
    // A new key is refused too while the folder is open to others.
    EXPECT_FALSE(FinalizeIn(MS_SMART_CARD_KEY_STORAGE_PROVIDER, L"refused"));
    ::chmod(cardDir.c_str(), 0700);
    // With the rights back, the settings read again.
    EXPECT_TRUE(JexReadStoreCardSettings(kCardNumber, s));
}

// --- Temporaries and the work factor ---------------------------------------------------

pid_t DeadPid()
{
    // A child that exits at once.
    const pid_t pid = ::fork();
    // The child's branch.
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // Reaped, so no process runs under this pid any more.
    return pid;
}

TEST_F(DurabilityTest, StaleTemporariesOfDeadWritersGoAtTheNextWrite)
{
    // A separate folder, so only these cases' files are swept.
    const fs::path dir = Scratch("folder");
    // The pid of a writer that is no longer running.
    const std::string dead = std::to_string(DeadPid());
    // This test's own pid, a writer still running.
    const std::string self = std::to_string(::getpid());
    // One planted name and whether the next write may take it.
    struct Case {
        // The planted file's name.
        std::string name;
        // How far back its times are set, in seconds.
        int age;
        // A dangling link instead of a file.
        bool link;
        // Whether the write must remove it.
        bool removed;
    };
    // Only the first two are taken: the pattern <name>.tmp-<pid>-<n>-<n>, a dead pid, a regular
    // file, and older than a minute.
    const std::vector<Case> cases = {
        {"a.req.tmp-" + dead + "-3-77", 120, false, true},
        {"index.tmp-" + dead + "-0-1", 3600, false, true},
        {"b.req.tmp-" + dead + "-4-78", 5, false, false},    // young: its writer may still be at it
        {"c.req.tmp-" + self + "-5-79", 120, false, false},  // a live writer's
        {"d.req.tmp-" + dead + "-6-80", 120, true, false},   // not a regular file
        {"e.req.tmp-" + dead + "-x-81", 120, false, false},  // not our pattern
        {"f.req.tmp" + dead, 120, false, false},             // another writer's pattern
    };
    // Plants every case.
    for (const auto& c : cases) {
        // The planted path.
        const fs::path p = dir / c.name;
        // A dangling link, aged below with lutimes so that only its kind differs.
        if (c.link)
            fs::create_symlink("nowhere", p);
        else
            std::ofstream(p) << "secret";
        // Sets the case's age.
        Age(p, c.age);
    }
    // A write into the folder sweeps it; the temporary names are not tied to the file being
    // written.
    ASSERT_TRUE(WriteFileAtomic(dir / "a.req", "new", 0600));
    // Each case is checked.
    for (const auto& c : cases)
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed) << c.name;
    // The file's content after the write.
    std::string bytes;
    // The new file must read back.
    ASSERT_TRUE(ReadFileBytes(dir / "a.req", bytes));
    // The write itself was made.
    EXPECT_EQ(bytes, "new");
}

// The work factor a protected key file records.
long Pbkdf2Iterations(const fs::path& keyFile, int* prf)
{
    // Returns -1 unless the file is an encrypted PKCS#8 key using PBES2 with PBKDF2; *prf is set
    // only on success.
    internal::BioPtr bio(BIO_new_file(keyFile.c_str(), "r"));
    // Parses the file as encrypted PKCS#8 PEM.
    std::unique_ptr<X509_SIG, internal::Free<X509_SIG_free>> sig(
        bio ? PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // No encrypted PKCS#8 key in the file.
    if (!sig)
        return -1;
    // Filled by X509_SIG_get0.
    const X509_ALGOR* alg = nullptr;
    // The encryption algorithm of the key.
    X509_SIG_get0(sig.get(), &alg, nullptr);
    // Only PBES2 is read further.
    if (OBJ_obj2nid(alg->algorithm) != NID_pbes2)
        return -1;
    // Unpacks the PBES2 parameters.
    std::unique_ptr<PBE2PARAM, internal::Free<PBE2PARAM_free>> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
    // The key function must be PBKDF2.
    if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2)
        return -1;
    // Unpacks the PBKDF2 parameters.
    std::unique_ptr<PBKDF2PARAM, internal::Free<PBKDF2PARAM_free>> kdf(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    // The parameters must unpack.
    if (!kdf)
        return -1;
    *prf = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    // The iteration count.
    return ASN1_INTEGER_get(kdf->iter);
}

TEST_F(DurabilityTest, NewProtectedKeyFilesUseTheStrongWorkFactorAndOldOnesStillOpen)
{
    // Every load or store asks this callback for the passphrase.
    keys::SetPassphraseCallback([](const std::wstring&, bool, std::string& p) {
        // The passphrase for the files below.
        p = "correct horse";
        // Supplies the passphrase.
        return true;
    });
    // The CryptoAPI store.
    ContainerStore store("capi");
    // Metadata used for both keys.
    KeyMeta meta;
    // Written as the signature key.
    meta.spec = AT_SIGNATURE;
    // An RSA key.
    meta.algorithm = "RSA";
    // High protection makes StoreKey encrypt the key file with the passphrase.
    meta.protection = keys::KEY_PROTECTION_HIGH;
    // The key stored with the new work factor.
    auto fresh = keys::GenerateRsa(1024);
    // Its container.
    ASSERT_TRUE(store.Create(L"new"));
    // Stored with the new work factor.
    ASSERT_TRUE(store.StoreKey(L"new", meta, fresh.get()));
    // Set by Pbkdf2Iterations.
    int prf = 0;
    // New files use at least 600000 iterations.
    EXPECT_GE(Pbkdf2Iterations(root() / "keys/capi/new/key-2.pem", &prf), 600000);
    // The PRF must be HMAC-SHA256.
    EXPECT_EQ(prf, NID_hmacWithSHA256);
    // Loaded back with the passphrase.
    auto back = store.LoadKey(L"new", AT_SIGNATURE);
    // The load must work.
    ASSERT_TRUE(back);
    // The loaded key equals the stored one.
    EXPECT_EQ(EVP_PKEY_eq(back.get(), fresh.get()), 1);

    // A file as the layer wrote them before: PBES2, AES-256-CBC,
    // PBKDF2-HMAC-SHA256 with 2048 iterations.
    auto old = keys::GenerateRsa(1024);
    // StoreKey writes the metadata first; only the key file is then replaced by the older form.
    ASSERT_TRUE(store.Create(L"old"));
    // Writes the metadata and a new-style key file.
    ASSERT_TRUE(store.StoreKey(L"old", meta, old.get()));
    {
        // The unencrypted key info to seal.
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, internal::Free<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(old.get()));
        // PBES2 parameters with AES-256-CBC and 2048 iterations of PBKDF2-HMAC-SHA256.
        X509_ALGOR* pbe = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA256);
        // Both parts must exist.
        ASSERT_TRUE(info && pbe);
        // Sealed with the passphrase.
        std::unique_ptr<X509_SIG, internal::Free<X509_SIG_free>> sealed(
            PKCS8_set0_pbe("correct horse", 13, info.get(), pbe));
        // The sealing must work.
        ASSERT_TRUE(sealed);
        // PEM is built in memory.
        internal::BioPtr bio(BIO_new(BIO_s_mem()));
        // The sealed key as PEM.
        ASSERT_EQ(PEM_write_bio_PKCS8(bio.get(), sealed.get()), 1);
        // Points at the PEM text.
        BUF_MEM* mem = nullptr;
        // mem->data and mem->length give the bytes to write.
        BIO_get_mem_ptr(bio.get(), &mem);
        // The older key file replaces the new one.
        ASSERT_TRUE(WriteFileAtomic(root() / "keys/capi/old/key-2.pem", std::string_view(mem->data, mem->length)));
    }
    // The planted file really records 2048 iterations.
    EXPECT_EQ(Pbkdf2Iterations(root() / "keys/capi/old/key-2.pem", &prf), 2048);
    // A file with the low work factor still opens.
    back = store.LoadKey(L"old", AT_SIGNATURE);
    // The load must work.
    ASSERT_TRUE(back);
    // It is the old key.
    EXPECT_EQ(EVP_PKEY_eq(back.get(), old.get()), 1);

    // A wrong passphrase still opens nothing.
    keys::SetPassphraseCallback([](const std::wstring&, bool, std::string& p) {
        // A passphrase that matches no file.
        p = "wrong";
        // Supplies it.
        return true;
    });
    // The load fails.
    EXPECT_FALSE(store.LoadKey(L"old", AT_SIGNATURE));
    // The failure is reported as NTE_PERM.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PERM));
}

}  // namespace
