// The virtual store card through its three providers and its card module,
// the module driven directly through the loader.
#include "platform/win_storecard.h"

#include <sys/stat.h>

#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "platform/internal/Owners.h"
#include "platform/win_advapi32.h"
#include "platform/win_cardmod.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_loader.h"
#include "platform/win_ncrypt.h"
#include "platform/win_registry.h"
#include "platform/win_scard.h"
#include "platform/win_testhooks.h"
#include "platform/tests/temp_root_test.h"

namespace {

using namespace win;
using keys::Bytes;
using X509Owner = std::unique_ptr<X509, internal::Free<X509_free>>;

const wchar_t kBaseCsp[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kSorvat[] = L"SorvatCSP";
const wchar_t kReader0[] = L"Jex Virtual Reader 0";
const wchar_t kReader1[] = L"Jex Virtual Reader 1";
const wchar_t kNumberA[] = L"9203050100000001";
const wchar_t kNumberB[] = L"9203050100000002";
// The PIN every card in this file is made with; the card file must not contain it in plain text.
const char kPin[] = "Pin-Secret-77";

// Builds a certificate for key with subject cn, valid from now for 3600 seconds with serial 11.
// With a null issuer it is self-signed, its issuer being its own subject; otherwise the issuer's
// subject is copied and signer signs it.
X509Owner MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer)
{
    X509Owner x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 11);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x.get(), key);
    X509_sign(x.get(), signer, EVP_sha256());
    return x;
}

// Two-pass encoding: the first call returns the length, the second writes into the sized buffer
// and advances p, a copy, so der keeps its start.
Bytes Der(X509* x)
{
    int len = i2d_X509(x, nullptr);
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    return der;
}

// The wide characters and their terminator as raw bytes: "beta" gives 5 × sizeof(wchar_t) bytes,
// the form the container-name properties take and return.
Bytes NameBytes(const std::wstring& name)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(name.c_str());
    return Bytes(p, p + (name.size() + 1) * sizeof(wchar_t));
}

// Reads four bytes at offset at in host order; the caller must keep at + 4 within b.
DWORD Le32(const Bytes& b, std::size_t at)
{
    DWORD v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The card module, loaded through the layer as the providers load it.
struct Module {
    HMODULE handle = nullptr;
    PFN_STORE_CARD_GET_CONTEXT get = nullptr;
    PFN_STORE_CARD_DESTROY_CONTEXT destroy = nullptr;

    Module()
    {
        std::string path = (ProgramLibraryFolder() / kStoreCardModuleFile).string();
        handle = LoadLibraryA(path.c_str());
        if (handle) {
            get = reinterpret_cast<PFN_STORE_CARD_GET_CONTEXT>(GetProcAddress(handle, kStoreCardGetContextExport));
            destroy =
                reinterpret_cast<PFN_STORE_CARD_DESTROY_CONTEXT>(GetProcAddress(handle, kStoreCardDestroyContextExport));
        }
    }
    ~Module()
    {
        if (handle)
            FreeLibrary(handle);
    }
};

// One card context of the module.
class Context {
public:
    // status_ keeps the module's answer; only a context that opened with 0 is destroyed later.
    Context(const Module& m, const std::wstring& reader) : m_(m) { status_ = m_.get(WideToUtf8(reader).c_str(), &data_); }
    ~Context()
    {
        if (status_ == 0)
            m_.destroy(&data_);
    }
    DWORD status() const { return status_; }
    CARD_DATA* data() { return &data_; }

    // Starts with a 1024-byte buffer, or with in when given, since some properties read their
    // input from the buffer as Index does. On SCARD_E_INSUFFICIENT_BUFFER it resizes to the
    // reported length and asks again; on any failure out ends empty.
    DWORD Get(LPCWSTR name, Bytes& out, DWORD flags = 0, Bytes in = {})
    {
        out = in.empty() ? Bytes(1024) : in;
        DWORD len = 0;
        DWORD s = data_.pfnCardGetProperty(&data_, name, out.data(), static_cast<DWORD>(out.size()), &len, flags);
        if (s == SCARD_E_INSUFFICIENT_BUFFER) {
            out.resize(len);
            s = data_.pfnCardGetProperty(&data_, name, out.data(), len, &len, flags);
        }
        out.resize(s == 0 ? len : 0);
        return s;
    }
    // An empty in goes as a null pointer and length 0, which is how the tests send commands
    // without input.
    DWORD Set(LPCWSTR name, Bytes in, DWORD flags = 0)
    {
        return data_.pfnCardSetProperty(&data_, name, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                        flags);
    }
    // One call with a size-byte buffer and no retry; on success out holds the answer, on other
    // failures it is empty.
    DWORD GetC(BYTE index, LPCWSTR name, Bytes& out, DWORD size = 1024)
    {
        out.assign(size, 0);
        DWORD len = 0;
        DWORD s = data_.pfnCardGetContainerProperty(&data_, index, name, out.data(), size, &len, 0);
        out.resize(s == 0 ? len : 0);
        if (s == SCARD_E_INSUFFICIENT_BUFFER)
            out.resize(len);  // tells the test the length asked for
        return s;
    }
    DWORD SetC(BYTE index, LPCWSTR name, Bytes in, DWORD flags = 0)
    {
        return data_.pfnCardSetContainerProperty(&data_, index, name, in.empty() ? nullptr : in.data(),
                                                 static_cast<DWORD>(in.size()), flags);
    }
    // The container name is the input in the buffer and a one-byte answer is its index; on failure
    // index is left as it was, so callers set it first.
    DWORD Index(const std::wstring& container, BYTE& index)
    {
        Bytes out;
        DWORD s = Get(kCpContainerIndex, out, 0, NameBytes(container));
        if (s == 0 && out.size() == 1)
            index = out[0];
        return s;
    }
    // Sends the PIN bytes without terminator and asks for a session PIN without an output buffer;
    // the tries-left count is dropped.
    DWORD Login(const char* pin)
    {
        Bytes p(pin, pin + std::strlen(pin));
        DWORD attempts = 0;
        return data_.pfnCardAuthenticateEx(&data_, ROLE_USER, CARD_AUTHENTICATE_GENERATE_SESSION_PIN, p.data(),
                                           static_cast<DWORD>(p.size()), nullptr, nullptr, &attempts);
    }
    // No PIN bytes go in, so the module has to get the PIN from the installed prompt or its
    // extended cache, as PinTriesPromptAndExtendedCache shows.
    DWORD LoginWithoutPin()
    {
        BYTE session[256] = {};
        PBYTE out = session;
        DWORD len = 0;
        return data_.pfnCardAuthenticateEx(&data_, ROLE_USER, CARD_AUTHENTICATE_GENERATE_SESSION_PIN, nullptr, 0,
                                           &out, &len, nullptr);
    }
    DWORD Logout() { return data_.pfnCardDeauthenticateEx(&data_, PIN_SET_USER, 0); }

private:
    const Module& m_;
    CARD_DATA data_{};
    DWORD status_ = 0;
};

class StoreCardTest : public platform_test::TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        // Hooks are reset per test so faults injected in one test do not reach the next.
        testhooks::Reset();
        testhooks::SetJournalOn(true);  // these tests read the call journal
        // The PIN prompt is cleared here and in TearDown, so a prompt installed by one test does
        // not stay for another.
        SetStoreCardPinPrompt(nullptr);
        ASSERT_EQ(JexIntroduceStoreCardType(kStoreCardTypeName, StoreCardDefaultAtr()), 0);
    }
    void TearDown() override
    {
        SetStoreCardPinPrompt(nullptr);
        // Every provider handle taken by Acquire or GenError is released here, so tests need not
        // release them.
        for (auto h : provs_)
            CryptReleaseContext(h, 0);
        TempRootTest::TearDown();
    }

    // Creates the card with kPin and the given settings, with the number overwritten, then inserts
    // it into reader.
    void MakeCard(const wchar_t* number, const wchar_t* reader, StoreCardSettings s = {})
    {
        s.number = number;
        ASSERT_EQ(JexCreateStoreCard(s, kPin), 0);
        ASSERT_EQ(JexInsertStoreCard(reader, number), 0);
    }

    // Uses EXPECT so it can still return; a failure prints the error in hex and gives 0.
    HCRYPTPROV Acquire(const std::wstring& container, const wchar_t* provider, DWORD flags)
    {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, container.c_str(), provider, PROV_RSA_FULL, flags))
            << std::hex << GetLastError();
        if (h)
            provs_.push_back(h);
        return h;
    }
    // Returns the error of the first failing call, or 0 once a key of spec and bits exists in a
    // new keyset. The keyset stays even when generation fails, which is why k3 exists empty in the
    // capacity test.
    DWORD GenError(const std::wstring& container, const wchar_t* provider, ALG_ID spec, DWORD bits = 1024)
    {
        HCRYPTPROV h = 0;
        if (!CryptAcquireContextW(&h, container.c_str(), provider, PROV_RSA_FULL, CRYPT_NEWKEYSET))
            return GetLastError();
        provs_.push_back(h);
        HCRYPTKEY key = 0;
        if (!CryptGenKey(h, spec, bits << 16, &key))
            return GetLastError();
        CryptDestroyKey(key);
        return 0;
    }
    // Exports the public blob with the size-then-data pair of calls and turns it into an OpenSSL
    // key, used to certify a card key or to get its public-key DER.
    static keys::EvpPkeyPtr PublicOf(HCRYPTKEY key)
    {
        DWORD size = 0;
        CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size);
        Bytes blob(size);
        CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size);
        return keys::ImportRsaBlob(blob, nullptr, nullptr);
    }
    std::vector<HCRYPTPROV> provs_;
};

// --- The module and how it is found ---------------------------------------------

TEST_F(StoreCardTest, ReadingTheCardLoadsItsModuleFromTheLibraryFolder)
{
    MakeCard(kNumberA, kReader0);
    // A verify-only context on the reader's card makes the base CSP load the card module, which
    // the test then looks for.
    Acquire(std::wstring(L"\\\\.\\") + kReader0 + L"\\", kBaseCsp, CRYPT_VERIFYCONTEXT);

    // The modules of the process, as the minidriver discovery lists them.
    DWORD needed = 0;
    // Called first with no array, needed reports the bytes required; the second call fills them.
    ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), nullptr, 0, &needed));
    std::vector<HMODULE> modules(needed / sizeof(HMODULE));
    ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), modules.data(), needed, &needed));
    const std::regex pattern(kStoreCardModulePattern);
    std::string found;
    for (HMODULE m : modules) {
        char path[4096];
        DWORD n = GetModuleFileNameA(m, path, sizeof path);
        ASSERT_GT(n, 0u);
        // The last module whose path matches the pattern wins, and that path must be the module
        // file in the library folder.
        if (std::regex_search(path, pattern))
            found = path;
    }
    EXPECT_EQ(found, (ProgramLibraryFolder() / kStoreCardModuleFile).string());
    ASSERT_NE(GetModuleHandleA("JexSorvatMinidriver.dll"), nullptr);

    // A short buffer: the Windows sizing rules.
    char small[8];
    // With 8 characters of room for a longer path the call returns 8, sets
    // ERROR_INSUFFICIENT_BUFFER and leaves 7 characters plus a terminator.
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleA("JexSorvatMinidriver.dll"), small, sizeof small), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::strlen(small), 7u);
}

TEST_F(StoreCardTest, ModuleNamesWithAPathAreNotLoaded)
{
    MakeCard(kNumberA, kReader0);
    // Each name with a directory part, or "..", is registered as the card module and then refused
    // when loading for the reader.
    for (const wchar_t* name : {L"/tmp/libJexSorvatMinidriver.so", L"../lib/libJexSorvatMinidriver.so", L".."}) {
        ASSERT_EQ(SCardSetCardTypeProviderNameW(0, kStoreCardTypeName, SCARD_PROVIDER_CARD_MODULE, name), 0);
        EXPECT_FALSE(LoadCardModuleForReader(kReader0)) << WideToUtf8(name);
    }
    // A bare name of a file that does not exist fails too; after registering the type again,
    // loading succeeds.
    ASSERT_EQ(SCardSetCardTypeProviderNameW(0, kStoreCardTypeName, SCARD_PROVIDER_CARD_MODULE, L"libMissing.so"), 0);
    EXPECT_FALSE(LoadCardModuleForReader(kReader0));
    ASSERT_EQ(JexIntroduceStoreCardType(kStoreCardTypeName, StoreCardDefaultAtr()), 0);
    EXPECT_TRUE(LoadCardModuleForReader(kReader0));
}

TEST_F(StoreCardTest, ContextsOfTheModule)
{
    MakeCard(kNumberA, kReader0);
    // Reader 1 exists but has no card.
    ASSERT_EQ(JexAddVirtualReader(kReader1), 0);
    Module m;
    ASSERT_TRUE(m.get && m.destroy);
    struct Case {
        const wchar_t* reader;
        DWORD status;
    } cases[] = {{kReader0, 0}, {kReader1, SCARD_E_NO_SMARTCARD}, {L"No Such Reader", SCARD_E_UNKNOWN_READER}};
    for (const auto& c : cases) {
        Context ctx(m, c.reader);
        EXPECT_EQ(ctx.status(), c.status) << WideToUtf8(c.reader);
    }
    Context ctx(m, kReader0);
    EXPECT_EQ(ctx.data()->dwVersion, CARD_DATA_CURRENT_VERSION);
    // A null reader name is refused with SCARD_E_INVALID_PARAMETER.
    EXPECT_EQ(m.get(nullptr, ctx.data()), SCARD_E_INVALID_PARAMETER);
    Bytes out;
    EXPECT_EQ(ctx.Get(L"No such property", out), SCARD_E_INVALID_PARAMETER);

    // Injected faults, one call each, for the property named; the journal
    // names the calls.
    testhooks::ClearJournal();
    // Each fault fires once, only for calls that name its property: the first read of each
    // property fails and the next succeeds.
    testhooks::InjectFault("CardGetProperty", SCARD_E_INSUFFICIENT_BUFFER, 1, kCpDefaultSignatureKeyType);
    testhooks::InjectFault("CardGetProperty", SCARD_W_REMOVED_CARD, 1, kCpDefaultContainer);
    BYTE b = 0;
    DWORD len = 99;
    EXPECT_EQ(ctx.data()->pfnCardGetProperty(ctx.data(), kCpDefaultSignatureKeyType, &b, 1, &len, 0),
              SCARD_E_INSUFFICIENT_BUFFER);
    // The injected buffer fault reports a length of 0, overwriting the 99 set before.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(ctx.data()->pfnCardGetProperty(ctx.data(), kCpDefaultSignatureKeyType, &b, 1, &len, 0), 0u);
    EXPECT_EQ(ctx.Get(kCpDefaultContainer, out), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(ctx.Get(kCpDefaultContainer, out), 0u);
    Context again(m, kReader0);
    auto journal = testhooks::Journal();
    // Five entries: the four property reads after ClearJournal and the GetCardContext of again;
    // again's destroy has not run yet. Entry 0's provider field holds the property name.
    ASSERT_EQ(journal.size(), 5u);
    EXPECT_EQ(journal[0].function, "CardGetProperty");
    EXPECT_EQ(journal[0].provider, kCpDefaultSignatureKeyType);
    EXPECT_EQ(journal[4].function, "GetCardContext");
    EXPECT_EQ(journal[4].provider, kReader0);
}

// --- Properties through the module, seen by the providers -----------------------

TEST_F(StoreCardTest, CardPropertiesRoundTrip)
{
    MakeCard(kNumberA, kReader0);
    // Two containers through SorvatCSP; beta, made second, has index 1.
    Acquire(L"alpha", kSorvat, CRYPT_NEWKEYSET);
    Acquire(L"beta", kSorvat, CRYPT_NEWKEYSET);
    Module m;
    Context ctx(m, kReader0);
    ASSERT_EQ(ctx.status(), 0u);

    BYTE index = 0xFF;
    ASSERT_EQ(ctx.Index(L"beta", index), 0u);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(ctx.Index(L"gamma", index), SCARD_E_NO_KEY_CONTAINER);

    // Default container: none, set through the module, read by the CSP.
    Bytes out;
    ASSERT_EQ(ctx.Get(kCpDefaultContainer, out), 0u);
    // With no default container the read succeeds with an empty answer.
    EXPECT_TRUE(out.empty());
    // Only an existing container can become the default.
    EXPECT_EQ(ctx.Set(kCpDefaultContainer, NameBytes(L"gamma")), SCARD_E_NO_KEY_CONTAINER);
    ASSERT_EQ(ctx.Set(kCpDefaultContainer, NameBytes(L"beta")), 0u);
    ASSERT_EQ(ctx.Get(kCpDefaultContainer, out), 0u);
    EXPECT_EQ(out, NameBytes(L"beta"));
    // An empty container name opens the default container, so the module's setting decides what
    // PP_CONTAINER reports.
    HCRYPTPROV def = Acquire(L"", kBaseCsp, 0);
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(def, PP_CONTAINER, nullptr, &size, 0));
    std::string name(size, '\0');
    ASSERT_TRUE(CryptGetProvParam(def, PP_CONTAINER, reinterpret_cast<BYTE*>(name.data()), &size, 0));
    EXPECT_STREQ(name.c_str(), "beta");

    // Default signature key type and the extended PIN cache mode: one byte.
    ASSERT_EQ(ctx.Get(kCpDefaultSignatureKeyType, out), 0u);
    EXPECT_EQ(out, Bytes{0});
    // One byte: 0 at first; 2 is accepted and read back, 3 is refused.
    ASSERT_EQ(ctx.Set(kCpDefaultSignatureKeyType, {2}), 0u);
    ASSERT_EQ(ctx.Get(kCpDefaultSignatureKeyType, out), 0u);
    EXPECT_EQ(out, Bytes{2});
    EXPECT_EQ(ctx.Set(kCpDefaultSignatureKeyType, {3}), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(ctx.Set(kCpExtendedPinCacheMode, {1}), 0u);
    // The cache mode must be exactly one byte: {1, 0} is refused even though its first byte is
    // valid.
    EXPECT_EQ(ctx.Set(kCpExtendedPinCacheMode, {1, 0}), SCARD_E_INVALID_PARAMETER);
    // Invalidating the cached card data takes no input.
    EXPECT_EQ(ctx.Set(kCpInvalidateCardData, {}), 0u);

    // A buffer too small for an answer: the size needed.
    BYTE one = 0;
    DWORD len = 0;
    EXPECT_EQ(ctx.data()->pfnCardGetProperty(ctx.data(), kCpFreeESignSlots, &one, 1, &len, 0),
              SCARD_E_INSUFFICIENT_BUFFER);
    // The free e-sign slot answer is 8 bytes, two 32-bit counts, so a 1-byte buffer is told 8.
    EXPECT_EQ(len, 8u);
}

TEST_F(StoreCardTest, RequestStoredByOneRouteIsReadByTheOther)
{
    MakeCard(kNumberA, kReader0);
    HCRYPTPROV prov = Acquire(L"req", kSorvat, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
    const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
    // The KP_REQUEST blob is a zero byte, the text's length in the next byte with three zero bytes
    // after it, then the text; the pem is short enough for its length to fit in that byte.
    Bytes blob{0, static_cast<BYTE>(pem.size()), 0, 0, 0};
    blob.insert(blob.end(), pem.begin(), pem.end());
    ASSERT_TRUE(CryptSetKeyParam(key, KP_REQUEST, blob.data(), 0));

    Module m;
    Context ctx(m, kReader0);
    BYTE index = 0;
    ASSERT_EQ(ctx.Index(L"req", index), 0u);
    Bytes out;
    // The module's request property holds only the text, without the 5-byte header.
    ASSERT_EQ(ctx.GetC(index, kCcpCertRequest, out), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), pem);

    // Written through the module, read through the maker's CSP as its blob.
    const std::string other = "renewal request";
    // Raw text written through the module comes back from the CSP wrapped in the same header.
    ASSERT_EQ(ctx.SetC(index, kCcpCertRequest, Bytes(other.begin(), other.end())), 0u);
    DWORD size = 0;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_REQUEST, nullptr, &size, 0));
    Bytes back(size);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_REQUEST, back.data(), &size, 0));
    Bytes expected{0, static_cast<BYTE>(other.size()), 0, 0, 0};
    expected.insert(expected.end(), other.begin(), other.end());
    EXPECT_EQ(back, expected);

    // Deleting needs the user logged in.
    EXPECT_EQ(ctx.SetC(index, kCcpCertRequest, {}), SCARD_W_SECURITY_VIOLATION);
    ASSERT_EQ(ctx.Login(kPin), 0u);
    ASSERT_EQ(ctx.SetC(index, kCcpCertRequest, {}), 0u);
    ASSERT_EQ(ctx.Logout(), 0u);
    // After the delete the module reads an empty request successfully, while the CSP reports
    // failure.
    ASSERT_EQ(ctx.GetC(index, kCcpCertRequest, out), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(CryptGetKeyParam(key, KP_REQUEST, nullptr, &size, 0));
}

// --- Capacity ----------------------------------------------------------------------

TEST_F(StoreCardTest, CardFullOnGenerationFinalisationAndCertificateImport)
{
    auto caKey = keys::GenerateRsa(1024);
    auto root = MakeCert(caKey.get(), "Root CA", nullptr, caKey.get());
    Bytes rootDer = Der(root.get());
    StoreCardSettings s;
    s.memory = 2 * 3 * 256 + rootDer.size() + 100;  // two 2048-bit keys, the root and a little
    // At most three containers on the card.
    s.maxContainers = 3;
    MakeCard(kNumberA, kReader0, s);
    Module m;
    Context ctx(m, kReader0);
    // The root goes on first, so its bytes count against the memory and the later certificate
    // import has its root.
    ASSERT_EQ(ctx.Set(kCpImportRootCertDer, rootDer), 0u);

    // CryptoAPI generation.
    EXPECT_EQ(GenError(L"k1", kBaseCsp, AT_KEYEXCHANGE, 2048), 0u);
    EXPECT_EQ(GenError(L"k2", kSorvat, AT_SIGNATURE, 2048), 0u);
    // k1 and k2 use the key room; k3's keyset is created by GenError but its 1024-bit key no
    // longer fits.
    EXPECT_EQ(GenError(L"k3", kBaseCsp, AT_KEYEXCHANGE), SCARD_E_WRITE_TOO_MANY);
    // The container limit: k3 exists (empty), a fourth does not fit.
    EXPECT_EQ(GenError(L"k4", kBaseCsp, AT_KEYEXCHANGE), SCARD_E_WRITE_TOO_MANY);

    // CNG finalisation.
    NCRYPT_PROV_HANDLE ksp = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&ksp, MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0), 0);
    NCRYPT_KEY_HANDLE h = 0;
    // k3 already exists, empty, from the failed generation; the lack of room shows at
    // NCryptFinalizeKey.
    ASSERT_EQ(NCryptCreatePersistedKey(ksp, &h, L"RSA", L"k3", AT_KEYEXCHANGE, 0), 0);
    DWORD bits = 1024;
    ASSERT_EQ(NCryptSetProperty(h, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<BYTE*>(&bits), sizeof bits, 0), 0);
    EXPECT_EQ(static_cast<DWORD>(NCryptFinalizeKey(h, 0)), SCARD_E_WRITE_TOO_MANY);
    NCryptFreeObject(h);

    // Certificate import through each route.
    HCRYPTPROV prov = Acquire(L"k1", kBaseCsp, 0);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    auto pub = PublicOf(key);
    auto leaf = MakeCert(pub.get(), "Holder", root.get(), caKey.get());
    Bytes leafDer = Der(leaf.get());
    // The leaf certifies k1's own key and its root is on the card, so each refusal here is for
    // lack of room, in each route's own code: NTE_FAIL for CryptoAPI, SCARD_E_WRITE_TOO_MANY for
    // the module, NTE_NO_MEMORY for CNG.
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, leafDer.data(), 0));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    BYTE index = 0;
    ASSERT_EQ(ctx.Index(L"k1", index), 0u);
    EXPECT_EQ(ctx.SetC(index, kCcpKeyCertificate, leafDer, AT_KEYEXCHANGE), SCARD_E_WRITE_TOO_MANY);
    NCRYPT_KEY_HANDLE k1 = 0;
    ASSERT_EQ(NCryptOpenKey(ksp, &k1, L"k1", AT_KEYEXCHANGE, 0), 0);
    EXPECT_EQ(static_cast<DWORD>(NCryptSetProperty(k1, NCRYPT_CERTIFICATE_PROPERTY, leafDer.data(),
                                                   static_cast<DWORD>(leafDer.size()), 0)),
              NTE_NO_MEMORY);

    // Deleting a key makes room again.
    HCRYPTPROV gone = 0;
    // Deleting k2 frees its key's room; the same k1 handle then takes the certificate.
    ASSERT_TRUE(CryptAcquireContextW(&gone, L"k2", kSorvat, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(NCryptSetProperty(k1, NCRYPT_CERTIFICATE_PROPERTY, leafDer.data(), static_cast<DWORD>(leafDer.size()), 0),
              0);
    DWORD size = 0;
    // A certificate set through CNG is seen through the CryptoAPI key handle opened before.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(size, leafDer.size());
    NCryptFreeObject(k1);
    NCryptFreeObject(ksp);
    CryptDestroyKey(key);
}

// --- E-sign slots ---------------------------------------------------------------------

TEST_F(StoreCardTest, ESignSlotsPerClass)
{
    StoreCardSettings s;
    // One RSA-2048 slot, no RSA-4096 slot, one ECC slot.
    s.eSignSlots[ESIGN_CLASS_RSA_2048] = 1;
    s.eSignSlots[ESIGN_CLASS_RSA_4096] = 0;
    s.eSignSlots[ESIGN_CLASS_ECC] = 1;
    MakeCard(kNumberA, kReader0, s);
    Module m;
    Context ctx(m, kReader0);
    auto slots = [&](DWORD cls) {
        Bytes out;
        EXPECT_EQ(ctx.Get(kCpFreeESignSlots, out, cls), 0u);
        // Two 32-bit counts, free then total; any length other than 8 bytes becomes (~0, ~0) so
        // the comparison fails visibly.
        return out.size() == 8 ? std::make_pair(Le32(out, 0), Le32(out, 4)) : std::make_pair(~0u, ~0u);
    };
    EXPECT_EQ(slots(ESIGN_CLASS_RSA_2048), std::make_pair(1u, 1u));
    EXPECT_EQ(slots(ESIGN_CLASS_RSA_4096), std::make_pair(0u, 0u));
    Bytes out;
    // The class travels in the flags argument; the value 3 is refused.
    EXPECT_EQ(ctx.Get(kCpFreeESignSlots, out, 3), SCARD_E_INVALID_PARAMETER);

    // The maker's CSP: key spec 6 asks for an e-sign key.
    EXPECT_EQ(GenError(L"qual", kSorvat, 6), 0u);
    EXPECT_EQ(slots(ESIGN_CLASS_RSA_2048), std::make_pair(0u, 1u));
    // With the one RSA-2048 slot used, spec 10 fails with SCARD_E_WRITE_TOO_MANY, while a plain
    // AT_SIGNATURE key still fits.
    EXPECT_EQ(GenError(L"qual2", kSorvat, 10), SCARD_E_WRITE_TOO_MANY);
    EXPECT_EQ(GenError(L"plain", kSorvat, AT_SIGNATURE), 0u);
    BYTE index = 0;
    ASSERT_EQ(ctx.Index(L"qual", index), 0u);
    // The e-sign flag is four bytes: 1 on the e-sign container, 0 on the plain one.
    ASSERT_EQ(ctx.GetC(index, kCcpContainerIsESign, out, 4), 0u);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0}));
    ASSERT_EQ(ctx.Index(L"plain", index), 0u);
    ASSERT_EQ(ctx.GetC(index, kCcpContainerIsESign, out, 4), 0u);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));

    // Through the smart-card KSP: an AT_SIGNATURE key while the default
    // signature key type is set is an e-sign key (ECC here).
    ASSERT_EQ(ctx.Set(kCpDefaultSignatureKeyType, {1}), 0u);
    NCRYPT_PROV_HANDLE ksp = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&ksp, MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0), 0);
    for (const wchar_t* name : {L"ec1", L"ec2"}) {
        NCRYPT_KEY_HANDLE h = 0;
        ASSERT_EQ(NCryptCreatePersistedKey(ksp, &h, L"ECDSA_P256", name, AT_SIGNATURE, 0), 0);
        SECURITY_STATUS st = NCryptFinalizeKey(h, 0);
        // The card has one ECC slot: ec1 takes it and ec2's finalisation fails.
        EXPECT_EQ(static_cast<DWORD>(st), std::wstring(name) == L"ec1" ? 0u : SCARD_E_WRITE_TOO_MANY);
        NCryptFreeObject(h);
    }
    NCryptFreeObject(ksp);
    // The ECC slot is now used: 0 free of 1.
    EXPECT_EQ(slots(ESIGN_CLASS_ECC), std::make_pair(0u, 1u));
    ASSERT_EQ(ctx.Index(L"ec1", index), 0u);
    ASSERT_EQ(ctx.GetC(index, kCcpContainerIsESign, out, 4), 0u);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0}));
}

// --- Key-origin proofs -------------------------------------------------------------------

// The card's secret, read from its file the way only a test may.
Bytes CardSecret(const std::wstring& number)
{
    // Takes the 64 hex characters after "secret=" in the card's .card file, giving 32 bytes; the
    // file must contain that entry.
    std::string text;
    ReadFileBytes(keys::ContainerStore("storecard-" + keys::EncodeName(number)).Dir() / ".card", text);
    auto at = text.find("secret=");
    std::string hex = text.substr(at + 7, 64);
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// HMAC-SHA-256, so 32 bytes out.
Bytes Hmac(const Bytes& key, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

// format is the proof format set on the card, cryptogram the cryptogram size setting, size the
// whole proof length the test expects.
struct ProofCase {
    WORD format;
    std::size_t cryptogram;
    std::size_t size;
};

class StoreCardProofTest : public StoreCardTest, public ::testing::WithParamInterface<ProofCase> { };

TEST_P(StoreCardProofTest, LayoutByteByByte)
{
    const ProofCase c = GetParam();
    StoreCardSettings s;
    s.proofFormat = c.format;
    s.proofCryptogramSize = c.cryptogram;
    // The application byte 7 appears in the proof of the formats other than 0x2A01.
    s.cardApplication = 7;
    MakeCard(kNumberA, kReader0, s);
    HCRYPTPROV prov = Acquire(L"proved", kSorvat, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
    Bytes spki;
    ASSERT_TRUE(keys::PublicKeyDer(PublicOf(key).get(), spki));

    DWORD size = 0;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_PROOF, nullptr, &size, 0));
    Bytes proof(size);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_PROOF, proof.data(), &size, 0));
    ASSERT_EQ(proof.size(), c.size);

    const std::string number = "9203050100000001";
    // Every proof starts with the format as two big-endian bytes.
    Bytes expected{static_cast<BYTE>(c.format >> 8), static_cast<BYTE>(c.format)};
    Bytes secret = CardSecret(kNumberA);
    // Format 0x2A01: the 16-character number, the SHA-1 of the public-key DER (20 bytes) and the
    // first 20 bytes of HMAC over number and key DER with the card secret: 2 + 16 + 20 + 20 = 58;
    // the cryptogram size is not used.
    if (c.format == 0x2A01) {
        expected.insert(expected.end(), number.begin(), number.end());
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(spki.data(), spki.size(), digest);
        expected.insert(expected.end(), digest, digest + 20);
        Bytes data(number.begin(), number.end());
        data.insert(data.end(), spki.begin(), spki.end());
        Bytes mac = Hmac(secret, data);
        expected.insert(expected.end(), mac.begin(), mac.begin() + 20);
    } else {
        std::string name = "Jex Starcos 3.7";
        // The card name padded with zeros to 24 bytes; with the application byte and number the
        // header is 2 + 24 + 1 + 16 = 43.
        name.resize(24, '\0');
        expected.insert(expected.end(), name.begin(), name.end());
        expected.push_back(7);
        expected.insert(expected.end(), number.begin(), number.end());
        ASSERT_EQ(expected.size(), 43u);
        Bytes cryptogram;
        // HMAC blocks over counter, header and key DER, 32 bytes each, cut to the setting: 2000
        // takes 63 blocks (counters 0 to 62, 2016 bytes) cut to 2000, a total of 2043; 1 gives 44
        // and 32 gives 75.
        for (BYTE counter = 0; cryptogram.size() < c.cryptogram; ++counter) {
            Bytes block{counter};
            block.insert(block.end(), expected.begin(), expected.end());
            block.insert(block.end(), spki.begin(), spki.end());
            Bytes mac = Hmac(secret, block);
            cryptogram.insert(cryptogram.end(), mac.begin(), mac.end());
        }
        cryptogram.resize(c.cryptogram);
        expected.insert(expected.end(), cryptogram.begin(), cryptogram.end());
    }
    EXPECT_EQ(proof, expected);

    // The module answers the same bytes; a proof above 1024 bytes asks for
    // a bigger buffer with its length.
    Module m;
    Context ctx(m, kReader0);
    BYTE index = 0;
    ASSERT_EQ(ctx.Index(L"proved", index), 0u);
    Bytes viaModule;
    DWORD st = ctx.GetC(index, kCcpKeyOriginProof, viaModule, 1024);
    // Only the 2043-byte case is above 1024; GetC then reports the needed length, and 5120 bytes
    // hold it.
    if (c.size > 1024) {
        EXPECT_EQ(st, SCARD_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(viaModule.size(), c.size);
        ASSERT_EQ(ctx.GetC(index, kCcpKeyOriginProof, viaModule, 5120), 0u);
    } else {
        ASSERT_EQ(st, 0u);
    }
    EXPECT_EQ(viaModule, expected);
}

// One case per format, and a 2000-byte cryptogram to pass the module's 1024-byte first buffer.
INSTANTIATE_TEST_SUITE_P(Formats, StoreCardProofTest,
                         ::testing::Values(ProofCase{0x2A01, 32, 58}, ProofCase{0x2A02, 1, 44},
                                           ProofCase{0x2A03, 32, 75}, ProofCase{0x2A02, 2000, 2043}));

TEST_F(StoreCardTest, ImportedKeysHaveNoOriginProof)
{
    MakeCard(kNumberA, kReader0);
    // The key is made in software and imported, so it has no proof: CryptoAPI fails and the module
    // answers SCARD_E_FILE_NOT_FOUND.
    auto soft = keys::GenerateRsa(1024);
    Bytes blob;
    ASSERT_TRUE(keys::ExportRsaBlob(soft.get(), true, CALG_RSA_SIGN, blob));
    HCRYPTPROV prov = Acquire(L"imported", kSorvat, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
    DWORD size = 0;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_PROOF, nullptr, &size, 0));
    Module m;
    Context ctx(m, kReader0);
    BYTE index = 0;
    ASSERT_EQ(ctx.Index(L"imported", index), 0u);
    Bytes out;
    EXPECT_EQ(ctx.GetC(index, kCcpKeyOriginProof, out), SCARD_E_FILE_NOT_FOUND);
    CryptDestroyKey(key);
}

// --- Roots, partners, certificates ------------------------------------------------------------

TEST_F(StoreCardTest, CardCertificatesNeedTheirRootOnTheCard)
{
    MakeCard(kNumberA, kReader0);
    HCRYPTPROV prov = Acquire(L"holder", kBaseCsp, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
    auto pub = PublicOf(key);
    auto caKey = keys::GenerateRsa(1024);
    auto root = MakeCert(caKey.get(), "Root CA", nullptr, caKey.get());
    auto leaf = MakeCert(pub.get(), "Holder", root.get(), caKey.get());
    Bytes leafDer = Der(leaf.get()), rootDer = Der(root.get());

    Module m;
    Context ctx(m, kReader0);
    BYTE index = 0;
    ASSERT_EQ(ctx.Index(L"holder", index), 0u);
    // No root yet: every route refuses.
    EXPECT_EQ(ctx.SetC(index, kCcpKeyCertificate, leafDer, AT_KEYEXCHANGE), ERROR_NOT_FOUND);
    // The module's ERROR_NOT_FOUND appears as NTE_NOT_FOUND in both providers.
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, leafDer.data(), 0));
    EXPECT_EQ(GetLastError(), NTE_NOT_FOUND);
    NCRYPT_PROV_HANDLE ksp = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&ksp, MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0), 0);
    NCRYPT_KEY_HANDLE nk = 0;
    ASSERT_EQ(NCryptOpenKey(ksp, &nk, L"holder", AT_KEYEXCHANGE, 0), 0);
    EXPECT_EQ(static_cast<DWORD>(NCryptSetProperty(nk, NCRYPT_CERTIFICATE_PROPERTY, leafDer.data(),
                                                   static_cast<DWORD>(leafDer.size()), 0)),
              NTE_NOT_FOUND);

    // A leaf is no root; the root in a JCF-like container is.
    EXPECT_EQ(ctx.Set(kCpImportRootCertDer, leafDer), SCARD_E_INVALID_PARAMETER);
    // A 7-byte marker followed by the root's DER.
    Bytes container = {'J', 'E', 'X', 'S', 'I', 'G', '1'};
    container.insert(container.end(), rootDer.begin(), rootDer.end());
    ASSERT_EQ(ctx.Set(kCpImportRootCertJcf, container), 0u);
    // A certificate of another key is refused.
    auto stranger = MakeCert(caKey.get(), "Stranger", root.get(), caKey.get());
    // Stranger's certificate is for the CA key, not the container's key, so it is refused.
    EXPECT_EQ(ctx.SetC(index, kCcpKeyCertificate, Der(stranger.get()), AT_KEYEXCHANGE), SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(ctx.SetC(index, kCcpKeyCertificate, leafDer, AT_KEYEXCHANGE), 0u);

    // Seen by the other two providers, also through handles opened before.
    DWORD size = 0;
    // The CryptoAPI and CNG key handles were opened before the import and still see the
    // certificate.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(size, leafDer.size());
    Bytes viaKsp(leafDer.size());
    DWORD got = 0;
    ASSERT_EQ(NCryptGetProperty(nk, NCRYPT_CERTIFICATE_PROPERTY, viaKsp.data(), static_cast<DWORD>(viaKsp.size()),
                                &got, 0),
              0);
    EXPECT_EQ(viaKsp, leafDer);
    NCryptFreeObject(nk);
    NCryptFreeObject(ksp);

    // Deleting the root needs the user logged in; then it is gone.
    EXPECT_EQ(ctx.Set(kCpDeleteRootCert, rootDer), SCARD_W_SECURITY_VIOLATION);
    ASSERT_EQ(ctx.Login(kPin), 0u);
    ASSERT_EQ(ctx.Set(kCpDeleteRootCert, rootDer), 0u);
    // A second delete finds no root.
    EXPECT_EQ(ctx.Set(kCpDeleteRootCert, rootDer), SCARD_E_FILE_NOT_FOUND);
    CryptDestroyKey(key);
}

TEST_F(StoreCardTest, PartnerCertificates)
{
    MakeCard(kNumberA, kReader0);
    Module m;
    Context ctx(m, kReader0);
    auto k1 = keys::GenerateRsa(1024);
    auto k2 = keys::GenerateRsa(1024);
    auto p1 = MakeCert(k1.get(), "Partner One", nullptr, k1.get());
    auto p2 = MakeCert(k2.get(), "Partner Two", nullptr, k2.get());
    // Two self-signed partner certificates with their own keys.
    ASSERT_EQ(ctx.Set(kCpImportPartnerCert, Der(p1.get())), 0u);
    ASSERT_EQ(ctx.Set(kCpImportPartnerCert, Der(p2.get())), 0u);
    Bytes bad = Der(p1.get());
    // A byte after the DER makes the input invalid.
    bad.push_back(0);
    EXPECT_EQ(ctx.Set(kCpImportPartnerCert, bad), SCARD_E_INVALID_PARAMETER);

    auto count = [&] {
        Bytes p7;
        EXPECT_EQ(ctx.Get(kCpPartnerCerts, p7), 0u);
        // Partners come back as a PKCS #7 message; counting its certificates counts the partners.
        HCERTSTORE store = CryptGetMessageCertificates(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, p7.data(),
                                                       static_cast<DWORD>(p7.size()));
        EXPECT_NE(store, nullptr);
        int n = 0;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));)
            ++n;
        CertCloseStore(store, 0);
        return n;
    };
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(ctx.Set(kCpDeletePartnerCert, Der(p1.get())), SCARD_W_SECURITY_VIOLATION);
    ASSERT_EQ(ctx.Login(kPin), 0u);
    ASSERT_EQ(ctx.Set(kCpDeletePartnerCert, Der(p1.get())), 0u);
    EXPECT_EQ(count(), 1);

    // The maker's CSP sees the same partners.
    HCRYPTPROV card = Acquire(L"", kSorvat, CRYPT_VERIFYCONTEXT);
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(card, PP_GETPARTNERIDS, nullptr, &size, 0));
    // With one partner left the partner ID list is 4 bytes.
    EXPECT_EQ(size, 4u);
}

// --- PIN and sessions --------------------------------------------------------------------------

TEST_F(StoreCardTest, PinTriesPromptAndExtendedCache)
{
    StoreCardSettings s;
    // Three PIN tries before blocking.
    s.pinTries = 3;
    MakeCard(kNumberA, kReader0, s);
    Module m;
    Context ctx(m, kReader0);

    // The PIN never lands on the card in the clear.
    auto cardFile = keys::ContainerStore("storecard-9203050100000001").Dir() / ".card";
    std::string text;
    ASSERT_TRUE(ReadFileBytes(cardFile, text));
    EXPECT_EQ(text.find(kPin), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(cardFile.c_str(), &st), 0);
    // The card file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without a PIN: no prompt installed, then a cancelled one.
    EXPECT_EQ(ctx.LoginWithoutPin(), SCARD_W_CARD_NOT_AUTHENTICATED);
    int asked = 0;
    std::string answer;
    // The prompt receives the reader and card number; an empty answer returns false and cancels
    // the login.
    SetStoreCardPinPrompt([&](const std::wstring& reader, const std::wstring& number, std::string& pin) {
        ++asked;
        EXPECT_EQ(reader, kReader0);
        EXPECT_EQ(number, kNumberA);
        pin = answer;
        return !answer.empty();
    });
    EXPECT_EQ(ctx.LoginWithoutPin(), SCARD_W_CANCELLED_BY_USER);

    // Wrong PINs count down; the right one resets the count.
    DWORD left = 0;
    Bytes wrong{'0', '0', '0', '0'};
    // Without a session PIN; the wrong PIN leaves 2 of 3 tries, reported through left.
    EXPECT_EQ(ctx.data()->pfnCardAuthenticateEx(ctx.data(), ROLE_USER, 0, wrong.data(), 4, nullptr, nullptr, &left),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(left, 2u);
    answer = kPin;
    // The prompt's PIN logs in and resets the count, so the next wrong PIN again leaves 2; asked
    // counts two prompts.
    EXPECT_EQ(ctx.LoginWithoutPin(), 0u);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ctx.data()->pfnCardAuthenticateEx(ctx.data(), ROLE_USER, 0, wrong.data(), 4, nullptr, nullptr, &left),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(left, 2u);

    // The extended PIN cache: once verified, a login without PIN asks no more.
    ASSERT_EQ(ctx.Set(kCpExtendedPinCacheMode, {1}), 0u);
    ASSERT_EQ(ctx.Login(kPin), 0u);
    answer.clear();
    // With the mode on and the PIN verified, the prompt is not asked: asked stays 2.
    EXPECT_EQ(ctx.LoginWithoutPin(), 0u);
    EXPECT_EQ(asked, 2);
    // With the mode off the next login prompts again and the empty answer cancels.
    ASSERT_EQ(ctx.Set(kCpExtendedPinCacheMode, {0}), 0u);
    EXPECT_EQ(ctx.LoginWithoutPin(), SCARD_W_CANCELLED_BY_USER);

    // Three wrong PINs block the card, the right one then too.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ctx.Login("bad"), SCARD_W_WRONG_CHV);
    // The PIN verified above reset the count to 3, so this third wrong try blocks the card.
    EXPECT_EQ(ctx.Login("bad"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(ctx.Login(kPin), SCARD_W_CHV_BLOCKED);
}

TEST_F(StoreCardTest, ResetRemovalAndMoveEndTheContext)
{
    MakeCard(kNumberA, kReader0);
    Module m;
    Bytes out;
    {
        Context ctx(m, kReader0);
        ASSERT_EQ(ctx.Login(kPin), 0u);
        // The reset ends this context: every call after it reports SCARD_W_REMOVED_CARD.
        ASSERT_EQ(JexResetStoreCard(kReader0), 0);
        EXPECT_EQ(ctx.Get(kCpDefaultSignatureKeyType, out), SCARD_W_REMOVED_CARD);
        EXPECT_EQ(ctx.Set(kCpDefaultSignatureKeyType, {1}), SCARD_W_REMOVED_CARD);
        // A new context works, and the reset closed the session.
        Context again(m, kReader0);
        ASSERT_EQ(again.Get(kCpDefaultSignatureKeyType, out), 0u);
        // {0x30} is no root, yet the answer is the login refusal, showing the session ended with
        // the reset.
        EXPECT_EQ(again.Set(kCpDeleteRootCert, {0x30}), SCARD_W_SECURITY_VIOLATION);
    }
    {
        Context ctx(m, kReader0);
        // Inserting the card in reader 1 takes it out of reader 0.
        ASSERT_EQ(JexInsertStoreCard(kReader1, kNumberA), 0);  // moved
        EXPECT_EQ(ctx.Get(kCpDefaultSignatureKeyType, out), SCARD_W_REMOVED_CARD);
        EXPECT_EQ(Context(m, kReader0).status(), SCARD_E_NO_SMARTCARD);
        Context moved(m, kReader1);
        ASSERT_EQ(moved.status(), 0u);
        ASSERT_EQ(JexRemoveStoreCard(kReader1), 0);
        EXPECT_EQ(moved.Get(kCpDefaultSignatureKeyType, out), SCARD_W_REMOVED_CARD);
    }
}

// --- Two cards -------------------------------------------------------------------------------

TEST_F(StoreCardTest, TwoCardsOfOneTypeInTwoReadersStayApart)
{
    MakeCard(kNumberA, kReader0);
    MakeCard(kNumberB, kReader1);
    const std::wstring at0 = std::wstring(L"\\\\.\\") + kReader0 + L"\\";
    const std::wstring at1 = std::wstring(L"\\\\.\\") + kReader1 + L"\\";
    // only-a is made on reader 0's card by naming the reader in the container path.
    EXPECT_EQ(GenError(at0 + L"only-a", kBaseCsp, AT_KEYEXCHANGE), 0u);

    // Card numbers through each provider.
    for (const auto& [at, number] : {std::pair{at0, "9203050100000001"}, std::pair{at1, "9203050100000002"}}) {
        HCRYPTPROV prov = Acquire(at, kSorvat, CRYPT_VERIFYCONTEXT);
        DWORD size = 0;
        ASSERT_TRUE(CryptGetProvParam(prov, PP_CARDNUMBER, nullptr, &size, 0));
        std::string got(size, '\0');
        ASSERT_TRUE(CryptGetProvParam(prov, PP_CARDNUMBER, reinterpret_cast<BYTE*>(got.data()), &size, 0));
        EXPECT_EQ(got, number);
    }
    NCRYPT_PROV_HANDLE ksp = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&ksp, MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0), 0);
    Bytes readerName = NameBytes(kReader1);
    // Pointing the smart-card KSP at reader 1 makes its lookups use card B: the GUID property
    // answers that card number, and only-a is not there.
    ASSERT_EQ(NCryptSetProperty(ksp, NCRYPT_READER_PROPERTY, readerName.data(), static_cast<DWORD>(readerName.size()), 0),
              0);
    char guid[32] = {};
    DWORD got = 0;
    ASSERT_EQ(NCryptGetProperty(ksp, NCRYPT_SMARTCARD_GUID_PROPERTY, reinterpret_cast<BYTE*>(guid), sizeof guid, &got, 0),
              0);
    // got counts bytes, so the number is read without a terminator.
    EXPECT_EQ(std::string(guid, got), "9203050100000002");
    NCRYPT_KEY_HANDLE h = 0;
    EXPECT_EQ(static_cast<DWORD>(NCryptOpenKey(ksp, &h, L"only-a", 0, 0)), NTE_BAD_KEYSET);
    NCryptFreeObject(ksp);

    // Module contexts: each reader's card, its own containers and settings.
    Module m;
    Context a(m, kReader0), b(m, kReader1);
    BYTE index = 0;
    EXPECT_EQ(a.Index(L"only-a", index), 0u);
    EXPECT_EQ(b.Index(L"only-a", index), SCARD_E_NO_KEY_CONTAINER);
    // Settings are per card: 2 on card A leaves card B at 0.
    ASSERT_EQ(a.Set(kCpDefaultSignatureKeyType, {2}), 0u);
    Bytes out;
    ASSERT_EQ(b.Get(kCpDefaultSignatureKeyType, out), 0u);
    EXPECT_EQ(out, Bytes{0});
    // A login on one card is no login on the other.
    ASSERT_EQ(a.Login(kPin), 0u);
    EXPECT_EQ(b.Set(kCpDeleteRootCert, {0x30}), SCARD_W_SECURITY_VIOLATION);
}

TEST_F(StoreCardTest, SetUpRefusesBadCards)
{
    StoreCardSettings s;
    // Numbers must be 16 digits: empty, 8 and 17 digits, and 16 characters with a letter are all
    // refused.
    for (const wchar_t* number : {L"", L"92030501", L"92030501000000012", L"920305010000000x"}) {
        s.number = number;
        EXPECT_EQ(static_cast<DWORD>(JexCreateStoreCard(s, kPin)), ERROR_INVALID_PARAMETER) << WideToUtf8(number);
    }
    s.number = kNumberA;
    // An empty PIN is refused.
    EXPECT_EQ(static_cast<DWORD>(JexCreateStoreCard(s, "")), ERROR_INVALID_PARAMETER);
    // 0x2A04 is refused, unlike the formats 0x2A01 to 0x2A03 used above.
    s.proofFormat = 0x2A04;
    EXPECT_EQ(static_cast<DWORD>(JexCreateStoreCard(s, kPin)), ERROR_INVALID_PARAMETER);
    s.proofFormat = 0x2A01;
    ASSERT_EQ(JexCreateStoreCard(s, kPin), 0);
    // A second card with the same number is refused.
    EXPECT_EQ(static_cast<DWORD>(JexCreateStoreCard(s, kPin)), ERROR_ALREADY_EXISTS);
    // kNumberB has not been created yet, so it cannot be inserted.
    EXPECT_EQ(static_cast<DWORD>(JexInsertStoreCard(kReader0, kNumberB)), ERROR_FILE_NOT_FOUND);
    s.number = kNumberB;
    s.cardName = L"Unknown Card Type";
    ASSERT_EQ(JexCreateStoreCard(s, kPin), 0);
    // A card whose name is not a registered type cannot be inserted.
    EXPECT_EQ(static_cast<DWORD>(JexInsertStoreCard(kReader0, kNumberB)), SCARD_E_UNKNOWN_CARD);
    ASSERT_EQ(JexInsertStoreCard(kReader0, kNumberA), 0);
    // The reader reports the number of the card it holds.
    EXPECT_EQ(JexStoreCardInReader(kReader0), kNumberA);
    // The card database names it by its ATR.
    SCARD_READERSTATEW state{};
    state.szReader = kReader0;
    SCARDCONTEXT sc = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &sc), 0);
    ASSERT_EQ(SCardGetStatusChangeW(sc, 0, &state, 1), 0);
    wchar_t names[256] = {};
    DWORD cch = 256;
    ASSERT_EQ(SCardListCardsW(sc, state.rgbAtr, nullptr, 0, names, &cch), 0);
    EXPECT_STREQ(names, kStoreCardTypeName);
    SCardReleaseContext(sc);
}

}  // namespace
