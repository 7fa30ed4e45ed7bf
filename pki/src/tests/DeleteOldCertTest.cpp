// The old-object clean-up without its dialogs: the rules that decide what may
// go from a full card (per customer profile, on certificates made here),
// the deletions with keep-keys, failures that count 0, and the driver's
// gate, texts and loading over a fake provider in the provider registry.
#include <openssl/x509v3.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_obj.h"
#include "pcsc_rig.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/DeleteOldCert/Cert.h"
#include "pki/src/DeleteOldCert/Container.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/Key.h"
#include "pki/src/DeleteOldCert/StartCardManager.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/Provider/Windows/CSP/CSPApi.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/FakeProvider.h"
#include "pki/src/tests/GuiSuiteTest.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "platform/win_advapi32.h"
#include "platform/win_testhooks.h"

using namespace DuzERA2Lib;
using namespace JexDeleteOldCertLibNS;
using PkiTest::Host;
using PkiTest::SoftKey;
using PkiTest::SoftKeyStore;

namespace {

// Seconds in a day; the kinds below give their validity as multiples of it, so -30 * kDay to -kDay
// is a period that ended a day ago and kDay to 30 * kDay one that starts tomorrow.
constexpr long kDay = 86400;
constexpr int kEnglish = 2;  // index of "en_US" among the supported languages

// A minimal dictionary in the loader's JSON shape, with per-language values and an optional
// per-profile override: "Gen" reads "bank key generation" under profile 1 and "key generation"
// otherwise. The driver tests also write it to disk as the resource folder's copy.
const char* kTexts = R"({"Keys":[
 {"Key":"AutoDelMsgRem","Vals":[{"Lang":"en_US","Val":"Removing"}]},
 {"Key":"ExpiredCert","Vals":[{"Lang":"en_US","Val":"expired certificate"}]},
 {"Key":"Key","Vals":[{"Lang":"en_US","Val":"key"}]},
 {"Key":"Container","Vals":[{"Lang":"en_US","Val":"container"}]},
 {"Key":"Gen","Vals":[{"Lang":"en_US","Val":"key generation"}],
  "Profiles":[{"ProfileNum":1,"Vals":[{"Lang":"en_US","Val":"bank key generation"}]}]},
 {"Key":"Imp","Vals":[{"Lang":"en_US","Val":"key import"}]}]})";

// The QC statements extension holding QcCompliance (0.4.0.1862.1.1).
void AddQcCompliance(X509* cert)
{
    static const unsigned char kValue[] = {0x30, 0x0A, 0x30, 0x08, 0x06, 0x06, 0x04, 0x00, 0x8E, 0x46, 0x01, 0x01};
    // The encoded value goes into an octet string because X509_EXTENSION_create_by_OBJ takes the
    // extension's value in that form; the 0 marks the extension non-critical.
    std::unique_ptr<ASN1_OCTET_STRING, ossl::Free<ASN1_OCTET_STRING_free>> data(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(data.get(), kValue, sizeof kValue);
    ossl::Asn1ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.3", 1));
    std::unique_ptr<X509_EXTENSION, ossl::Free<X509_EXTENSION_free>> ext(
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, data.get()));
    // Appends at the end (-1); X509_add_ext stores its own copy, so the local extension and octet
    // string are freed when the unique_ptrs go out of scope.
    X509_add_ext(cert, ext.get(), -1);
}

// What a test certificate should look like: name becomes the subject CN that GetName reports, ca
// and qualified choose the CA flag and the QC statement, and the two offsets bound the validity in
// seconds.
struct CertKind {
    const char* name;
    bool ca;
    bool qualified;
    long notBefore;
    long notAfter;
};

// The kinds the rules tell apart.
const CertKind kExpiredCa{"Expired CA", true, false, -30 * kDay, -kDay};
const CertKind kExpiredQc{"Expired QC", false, true, -30 * kDay, -kDay};
const CertKind kExpiredPlain{"Expired plain", false, false, -30 * kDay, -kDay};
const CertKind kValidCa{"Valid CA", true, false, -kDay, 30 * kDay};
const CertKind kValidPlain{"Valid plain", false, false, -kDay, 30 * kDay};
const CertKind kFuturePlain{"Future plain", false, false, kDay, 30 * kDay};
const CertKind kFutureQc{"Future QC", false, true, kDay, 30 * kDay};

// A certificate of the kind for `key` (a fresh key when null), signed by
// itself; the QC statement added before signing.
std::vector<unsigned char> MakeDer(const CertKind& kind, EVP_PKEY* key = nullptr, long serial = 7)
{
    // Made once and reused by every call, so every test certificate has the same issuer key and
    // certificates made without `key` also share one subject key.
    static PkiTest::EvpPkeyPtr shared = PkiTest::MakeRsaKey(1024);
    PkiTest::CertSpec spec;
    spec.cn = kind.name;
    spec.key = key ? key : shared.get();
    spec.issuerKey = shared.get();
    spec.ca = kind.ca;
    spec.notBefore = kind.notBefore;
    spec.notAfter = kind.notAfter;
    spec.serial = serial;
    PkiTest::X509Ptr cert = PkiTest::MakeCert(spec);
    // MakeCert has already signed the certificate, so adding the extension afterwards needs a new
    // signature with the shared issuer key; otherwise the signature would cover the certificate as
    // it was before the extension.
    if (kind.qualified) {
        AddQcCompliance(cert.get());
        X509_sign(cert.get(), shared.get(), EVP_sha256());
    }
    return PkiTest::Der(cert.get());
}

// A store certificate whose deletions are counted (or fail).
class RecordingCert : public CertificateMemory {
public:
    // `deletions` is shared with the test, so the count can be read after the wrapper is gone;
    // failWith 0 lets DeleteCertificate succeed, 1 raises the library's exception 217 and 2 throws
    // std::runtime_error.
    RecordingCert(const std::vector<unsigned char>& der, std::shared_ptr<int> deletions, int failWith = 0)
        : CertificateMemory(JexCrypt2Lib::X509Certificate(der.data(), static_cast<int>(der.size())), nullptr),
          m_deletions(std::move(deletions)),
          m_failWith(failWith)
    {
    }
    void DeleteCertificate() override
    {
        if (m_failWith == 1)
            RaiseDuzERA2Exception(217, L"store refused");
        if (m_failWith == 2)
            throw std::runtime_error("broken store");
        // Reached only when no failure was asked for, so the count moves only on real deletions.
        ++*m_deletions;
    }

private:
    std::shared_ptr<int> m_deletions;
    int m_failWith;
};

// A key whose deletions fail: 1 with the library's exception, 2 with another.
class FailingKey : public SoftKey {
public:
    // Both ways of deleting fail, so neither the key nor its certificate can be removed through
    // this key; the soft store therefore never records a deletion.
    FailingKey(EVP_PKEY* key, const std::wstring& name, int failWith, std::shared_ptr<SoftKeyStore> store)
        : SoftKey(key, name, nullptr, std::move(store)), m_failWith(failWith)
    {
    }
    void DeleteKey() override { Fail(); }
    void DeleteCorrespondingCert() override { Fail(); }

private:
    void Fail()
    {
        // Only 1 takes the library's exception path; every other value, including the 2 the tests
        // pass, ends in the std::runtime_error.
        if (m_failWith == 1)
            RaiseDuzERA2Exception(101, L"card refused");
        throw std::runtime_error("broken card");
    }
    int m_failWith;
};

// A fake provider with a root store and partner certificates.
class CleanupProvider : public PkiTest::FakeProvider {
public:
    explicit CleanupProvider(const std::wstring& name) : FakeProvider(name, 2) { }

    // Kept as DER and turned into fresh certificate objects on every call, so each load of the
    // provider sees a new store and new partner list.
    std::vector<std::vector<unsigned char>> roots;
    std::vector<std::vector<unsigned char>> partners;
    bool noRootStore = false;

    std::unique_ptr<ICertStore> GetRootCertStoreImpl() override
    {
        // Lets a test see a provider without a root store; the object stays usable otherwise.
        if (noRootStore)
            return nullptr;
        auto store = std::make_unique<CertStoreMemory>(this);
        for (const auto& der : roots)
            store->Add(std::make_unique<CertificateMemory>(
                JexCrypt2Lib::X509Certificate(der.data(), static_cast<int>(der.size())), nullptr));
        return store;
    }
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() override
    {
        std::vector<std::unique_ptr<ICertificate>> out;
        for (const auto& der : partners)
            out.push_back(std::make_unique<CertificateMemory>(
                JexCrypt2Lib::X509Certificate(der.data(), static_cast<int>(der.size())), nullptr));
        return out;
    }
};

class DeleteOldCertTest : public PkiTest::LoggingTest {
protected:
    // The QC statements are read through the extension methods the library's
    // start-up registers.
    static void SetUpTestSuite()
    {
        // The crypto start-up runs before the extension methods are registered, once for the whole
        // suite rather than per test.
        JEX_OpenSSL_Crypto_Startup();
        JEX_X509Ext_AddAll();
    }
    void SetUp() override
    {
        LoggingTest::SetUp();
        // Log lines are then collected by Host::Get(); the tests look up error lines at level 2
        // and information lines at level 5.
        AttachHost();
    }

    // A clean-up context of the profile with the tests' texts.
    static std::unique_ptr<DeleteCert> Context(int profile, int mode = 1, const std::wstring& provider = L"",
                                               bool noRetry = false)
    {
        // Built from the in-memory texts rather than a file, so these tests need no dictionary on
        // disk.
        auto context = std::make_unique<DeleteCert>(kTexts);
        context->SetParameters(profile, provider, L"", mode, nullptr, noRetry);
        // Index 2 is the English entry; DeleteCert::Delete rejects 3 and -1 as "Wrong language!".
        EXPECT_TRUE(context->SetLanguageIndex(kEnglish));
        return context;
    }

    // A key named `name` with key flags (0x1 signature, 0x2 key exchange)
    // carrying `certDer` (none when empty).
    std::shared_ptr<SoftKey> MakeKey(const std::wstring& name, unsigned flags,
                                     const std::vector<unsigned char>& certDer = {})
    {
        // Every key gets its own store, recorded in `stores`, so a test can later check whether
        // that key or its certificate was deleted; stores.back() refers to the latest key only
        // until MakeKey is called again.
        auto store = std::make_shared<SoftKeyStore>();
        store->certificate = certDer;
        // All keys made here share keyMaterial, so a certificate made by MakeDer with
        // keyMaterial.get() belongs to any of them.
        auto key = std::make_shared<SoftKey>(keyMaterial.get(), name, nullptr, store);
        key->SetKeyFlags(flags);
        stores.push_back(store);
        return key;
    }

    std::shared_ptr<ICertificate> StoreCert(const CertKind& kind, std::shared_ptr<int> deletions = nullptr,
                                            int failWith = 0)
    {
        // Without a caller's counter a fresh one is made that nobody reads, for tests that only
        // care about the answers of the rules.
        return std::make_shared<RecordingCert>(MakeDer(kind), deletions ? deletions : std::make_shared<int>(0),
                                               failWith);
    }

    // A fresh key per test, so keys of one test never match certificates of another.
    PkiTest::EvpPkeyPtr keyMaterial = PkiTest::MakeRsaKey(1024);
    std::vector<std::shared_ptr<SoftKeyStore>> stores;
};

// Local date "dd/mm/yyyy hh:mm:ss" of `daysAgo` days back, as a key name
// stamps it.
std::wstring StampDaysAgo(int daysAgo)
{
    // Whole days are subtracted in seconds, e.g. 8 days back is 691200 seconds before now, and the
    // result is rendered in the local zone set by FixedZone.
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * kDay;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &tm);
    // Widens byte by byte, which keeps the text intact because the format yields only ASCII
    // digits, slashes, spaces and colons.
    return std::wstring(text, text + std::strlen(text));
}

// The key-name rule counts local days: a fixed zone for the test.
class FixedZone {
public:
    // TZ is copied into m_old before setenv, because the pointer getenv returns may not survive a
    // later setenv; tzset makes localtime pick up the new zone.
    explicit FixedZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts TZ back as it was, or removes it when it was unset, and calls tzset again so later
    // tests see the original zone.
    ~FixedZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

}  // namespace

// ---- rules ----

TEST_F(DeleteOldCertTest, CertificateRulesPerProfile)
{
    // Reading the table: the expired CA and both qualified kinds go automatically under every
    // profile; the expired CA and the expired and future plain ones are offered under profiles 1
    // and 2; the valid kinds are never touched.
    struct Case {
        const CertKind* kind;
        bool automatic;     // every profile
        bool offeredBank;   // profiles 1 and 2 (profile 3 never offers)
    } cases[] = {
        {&kExpiredCa, true, true},     {&kExpiredQc, true, false},    {&kExpiredPlain, false, true},
        {&kValidCa, false, false},     {&kValidPlain, false, false},  {&kFuturePlain, false, true},
        {&kFutureQc, true, false},
    };
    for (int profile : {1, 2, 3}) {
        auto context = Context(profile);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kind->name) + " profile " + std::to_string(profile));
            // Profile 3 never offers anything, whatever the bank column says.
            const bool offered = profile == 3 ? false : c.offeredBank;
            // A store certificate and the same certificate beside a key.
            CertPtr inStore = Cert::CreateInstanceByProfile(StoreCert(*c.kind), false, context.get());
            CertPtr onKey = Cert::CreateInstanceByProfile(MakeDer(*c.kind), false, MakeKey(L"k", 0x1), context.get());
            for (const CertPtr& cert : {inStore, onKey}) {
                ASSERT_TRUE(cert);
                // Only profile 3 builds the default implementation; profiles 1 and 2 get another
                // one.
                EXPECT_EQ(profile == 3, dynamic_cast<CertDefaultImpl*>(cert.get()) != nullptr);
                EXPECT_EQ(c.automatic, cert->CanBeDeletedAutomatically());
                EXPECT_EQ(offered, cert->CanBeOffered());
                EXPECT_EQ(c.kind->ca, cert->IsCA());
                EXPECT_EQ(c.kind->qualified, cert->IsQualified());
            }
            // A key answers for its certificate.
            KeyPtr key = Key::CreateInstanceByProfile(MakeKey(L"k", 0x1, MakeDer(*c.kind)), true, false, context.get());
            ASSERT_TRUE(key->GetCert());
            EXPECT_EQ(c.automatic, key->CanBeDeletedAutomatically());
            EXPECT_EQ(offered, key->CanBeOffered());
        }
    }
}

TEST_F(DeleteOldCertTest, DeletedCertificateIsNoLongerOffered)
{
    auto context = Context(1);
    auto deletions = std::make_shared<int>(0);
    CertPtr cert = Cert::CreateInstanceByProfile(StoreCert(kExpiredPlain, deletions), false, context.get());
    ASSERT_TRUE(cert->CanBeOffered());
    // Delete returns the number of objects removed, here 1, and the counter proves
    // DeleteCertificate ran once.
    EXPECT_EQ(1, cert->Delete(false));
    EXPECT_EQ(1, *deletions);
    EXPECT_TRUE(cert->IsDeleted());
    EXPECT_FALSE(cert->CanBeOffered());
}

TEST_F(DeleteOldCertTest, FactoriesByProfileAndMisuse)
{
    // Profile 0 has no rules, so both factories return null instead of throwing.
    auto none = Context(0);
    EXPECT_EQ(nullptr, Cert::CreateInstanceByProfile(StoreCert(kExpiredCa), false, none.get()));
    EXPECT_EQ(nullptr, Key::CreateInstanceByProfile(MakeKey(L"k", 0x1), true, false, none.get()));
    auto bank = Context(2);
    // Profile 2 builds its keys with KeyVarnekImpl.
    EXPECT_NE(nullptr, dynamic_cast<KeyVarnekImpl*>(
                           Key::CreateInstanceByProfile(MakeKey(L"k", 0x1), true, false, bank.get()).get()));

    // Each call passes a null or empty input; all must raise error 102, and only the DER factory
    // given no key names the key in its message.
    struct Case {
        std::function<void()> call;
        const wchar_t* message;
    } cases[] = {
        {[&] { Cert::CreateInstanceByProfile(std::shared_ptr<ICertificate>(), false, bank.get()); },
         L"Context or CertPtr is set to NULL!"},
        {[&] { Cert::CreateInstanceByProfile(StoreCert(kExpiredCa), false, nullptr); },
         L"Context or CertPtr is set to NULL!"},
        {[&] { Cert::CreateInstanceByProfile(std::vector<unsigned char>(), false, MakeKey(L"k", 1), bank.get()); },
         L"Context or CertPtr is set to NULL!"},
        {[&] { Cert::CreateInstanceByProfile(MakeDer(kExpiredCa), false, nullptr, bank.get()); },
         L"Key is null pointer!"},
        {[&] { Key::CreateInstanceByProfile(nullptr, true, false, bank.get()); }, L"Context or KeyPtr is set to NULL!"},
        {[&] { Key::CreateInstanceByProfile(MakeKey(L"k", 1), true, false, nullptr); },
         L"Context or KeyPtr is set to NULL!"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only when the call returned normally; an exception of another type would
            // leave the loop and fail the test.
            ADD_FAILURE() << "no exception for " << std::string(c.message, c.message + wcslen(c.message));
        } catch (const DuzERA2Exception& e) {
            EXPECT_EQ(102, e.GetErrorNumber());
            EXPECT_EQ(c.message, e.GetMessage());
        }
    }
}

TEST_F(DeleteOldCertTest, KeyWithoutCertificateIsJudgedByTheStampInItsName)
{
    // Stamps in key names are read in local time, so the zone is fixed for the duration of the
    // test.
    FixedZone zone("Europe/Prague");
    auto bank = Context(1);
    auto standard = Context(3);
    // A stamp of today or 4 days back keeps the key from being offered, while 8 days back, a date
    // long past, no date at all, or a date without two-digit day and month lets it be offered.
    struct Case {
        std::wstring name;
        bool offered;
    } cases[] = {
        {L"no date in this name", true},
        {L"req " + StampDaysAgo(8) + L" x", true},
        {L"15/03/2024 10:00:00", true},
        {L"req " + StampDaysAgo(4), false},
        {L"req " + StampDaysAgo(0), false},
        // Not a stamp: the rule sees none.
        {L"req 1/3/2024 10:00:00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        KeyPtr key = Key::CreateInstanceByProfile(MakeKey(c.name, 0x1), true, false, bank.get());
        EXPECT_FALSE(key->GetCert());
        // A key without a certificate is never deleted automatically, whatever its name says.
        EXPECT_FALSE(key->CanBeDeletedAutomatically());
        EXPECT_EQ(c.offered, key->CanBeOffered());
        // The default rules never offer a key.
        EXPECT_FALSE(Key::CreateInstanceByProfile(MakeKey(c.name, 0x1), true, false, standard.get())->CanBeOffered());
    }
    // A deleted key is not offered again.
    KeyPtr key = Key::CreateInstanceByProfile(MakeKey(L"plain", 0x1), true, false, bank.get());
    // A lone key counts 1, and its store records the deletion.
    EXPECT_EQ(1, key->Delete(false));
    EXPECT_TRUE(stores.back()->deleted);
    EXPECT_FALSE(key->CanBeOffered());
}

// ---- containers ----

TEST_F(DeleteOldCertTest, KeepKeysKeepsOnlyKeyExchangeKeys)
{
    // keepKeys spares only the key-exchange key: with the certificate on the signature key that
    // key goes either way (2 objects) and the exchange key stays; with the certificate on the
    // exchange key, keep removes the certificate alone (1) and no keep removes certificate and
    // exchange key (2).
    struct Case {
        const char* title;
        bool certOnExchangeKey;  // else on the signature key
        bool keepKeys;
        int result;
        bool signatureGone;
        bool exchangeGone;
    } cases[] = {
        {"cert on signature key, keep", false, true, 2, true, false},
        {"cert on signature key, no keep", false, false, 2, true, false},
        {"cert on exchange key, keep", true, true, 1, false, false},
        {"cert on exchange key, no keep", true, false, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto context = Context(1);
        PkiTest::FakeProvider provider(L"Keys KSP");
        auto signature = MakeKey(L"box", 0x1,
                                 c.certOnExchangeKey ? std::vector<unsigned char>()
                                                     : MakeDer(kExpiredPlain, keyMaterial.get()));
        auto signatureStore = stores.back();
        // The exchange key has its own key material, so a certificate made for it does not belong
        // to the signature key.
        PkiTest::EvpPkeyPtr other = PkiTest::MakeRsaKey(1024);
        auto exchangeStore = std::make_shared<SoftKeyStore>();
        if (c.certOnExchangeKey)
            exchangeStore->certificate = MakeDer(kExpiredPlain, other.get());
        auto exchange = std::make_shared<SoftKey>(other.get(), L"box", nullptr, exchangeStore);
        exchange->SetKeyFlags(0x2);
        provider.stored = {signature, exchange};

        Container container(signature, &provider, false, context.get());
        container.SetSecondKey(exchange);
        // Two keys and one certificate; the certificate sits at index 0 when on the signature key
        // and at index 1 when on the exchange key.
        ASSERT_EQ(3u, container.GetMembers().size());
        EXPECT_TRUE(container.GetMembers()[c.certOnExchangeKey ? 1 : 0]->IsCertificate());
        // An expired plain certificate under profile 1 is offered but not automatic, so the
        // container is too.
        ASSERT_TRUE(container.CanBeOffered());
        EXPECT_FALSE(container.CanBeDeletedAutomatically());

        EXPECT_EQ(c.result, container.Delete(c.keepKeys));
        EXPECT_TRUE(container.IsDeleted());
        EXPECT_TRUE((c.certOnExchangeKey ? exchangeStore : signatureStore)->certificate.empty());
        EXPECT_EQ(c.signatureGone, signatureStore->deleted);
        EXPECT_EQ(c.exchangeGone, exchangeStore->deleted);
    }
}

TEST_F(DeleteOldCertTest, ContainerWithoutOfferedCertificateDeletesItsKeys)
{
    // Under profile 2, keys with no certificate and no stamp in their name are offered, so the
    // container is.
    auto context = Context(2);
    for (bool keepKeys : {true, false}) {
        PkiTest::FakeProvider provider(L"Keys KSP");
        auto signature = MakeKey(L"old key", 0x1);
        auto signatureStore = stores.back();
        auto exchange = MakeKey(L"old key", 0x2);
        auto exchangeStore = stores.back();
        Container container(signature, &provider, false, context.get());
        container.SetSecondKey(exchange);
        ASSERT_TRUE(container.CanBeOffered());
        // Without a certificate the description is the container name followed by three empty
        // fields.
        EXPECT_EQ(std::vector<std::wstring>({L"old key", L"", L"", L""}), container.GetDescription());
        // The signature key goes either way; the exchange key is spared when keepKeys is set, so
        // the count is 1 or 2.
        EXPECT_EQ(keepKeys ? 1 : 2, container.Delete(keepKeys));
        EXPECT_TRUE(signatureStore->deleted);
        EXPECT_EQ(!keepKeys, exchangeStore->deleted);
        // Deleted: no description any more.
        EXPECT_EQ(std::vector<std::wstring>(4), container.GetDescription());
    }
    // A single key: its certificate and the key itself.
    PkiTest::FakeProvider provider(L"Keys KSP");
    // An expired CA certificate makes the container automatic; its only key is a signature key, so
    // keepKeys does not spare it and the count is 2.
    auto single = MakeKey(L"single", 0x1, MakeDer(kExpiredCa));
    Container container(single, &provider, false, context.get());
    ASSERT_TRUE(container.CanBeDeletedAutomatically());
    EXPECT_EQ(2, container.Delete(true));
    EXPECT_TRUE(stores.back()->certificate.empty());
    EXPECT_TRUE(stores.back()->deleted);
}

TEST_F(DeleteOldCertTest, FailedDeletionsCountZeroAndDoNotThrow)
{
    auto context = Context(1);
    struct Case {
        int failWith;
        const wchar_t* certLine;
        // certLine and keyLine are the fixed error texts logged for failure 2; for failure 1 the
        // library exceptions' own messages are looked for instead.
        const wchar_t* keyLine;
    } cases[] = {
        {1, nullptr, nullptr},
        {2, L"Unspecified error while deleting certifiate!",
         L"Unspecified error while deleting key in JEXDELETEODLCERTNS::Key::Delete!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failWith);
        // The log is cleared so each case finds only its own lines.
        Host::Get().Reset();
        CertPtr stored = Cert::CreateInstanceByProfile(StoreCert(kExpiredCa, nullptr, c.failWith), false,
                                                      context.get());
        EXPECT_EQ(0, stored->Delete(false));
        EXPECT_FALSE(stored->IsDeleted());

        auto store = std::make_shared<SoftKeyStore>();
        store->certificate = MakeDer(kExpiredPlain, keyMaterial.get());
        auto failing = std::make_shared<FailingKey>(keyMaterial.get(), L"broken", c.failWith, store);
        KeyPtr key = Key::CreateInstanceByProfile(failing, true, false, context.get());
        EXPECT_EQ(0, key->Delete(false));
        EXPECT_FALSE(key->IsDeleted());
        // The key's certificate is removed through the same failing key, so it counts 0 as well.
        EXPECT_EQ(0, key->GetCert()->Delete(false));

        PkiTest::FakeProvider provider(L"Keys KSP");
        Container container(failing, &provider, false, context.get());
        // Every member fails, so the container counts 0 and stays undeleted rather than throwing.
        EXPECT_EQ(0, container.Delete(false));
        EXPECT_FALSE(container.IsDeleted());

        if (c.certLine) {
            EXPECT_TRUE(Host::Get().Has(2, c.certLine));
            EXPECT_TRUE(Host::Get().Has(2, c.keyLine));
        } else {
            bool store = false, card = false;
            // Substrings are searched because the logged line wraps the exception's message in
            // more text.
            for (const std::wstring& line : Host::Get().Texts(2)) {
                store |= line.find(L"store refused") != std::wstring::npos;
                card |= line.find(L"card refused") != std::wstring::npos;
            }
            EXPECT_TRUE(store);
            EXPECT_TRUE(card);
        }
    }
}

// ---- texts ----

TEST_F(DeleteOldCertTest, TextsForProgressAndList)
{
    FixedZone zone("Europe/Prague");
    auto bank = Context(1);
    // Profile 1 with mode 1 takes the profile's override of "Gen"; profile 3 with mode 2 takes the
    // plain "Imp" text.
    EXPECT_EQ(L"bank key generation", bank->GetModeText());
    EXPECT_EQ(L"key import", Context(3, 2)->GetModeText());
    EXPECT_EQ("key", bank->GetText("Key"));

    PkiTest::CertSpec spec;
    spec.cn = "Jana Nováková";
    spec.key = keyMaterial.get();
    spec.serial = 4096;
    spec.notBefore = -40 * kDay;
    spec.notAfter = -10 * kDay;
    PkiTest::X509Ptr made = PkiTest::MakeCert(spec);
    // The name carries a reader prefix; the description and the texts must show only the part
    // after the last backslash, "box".
    auto key = MakeKey(L"\\\\.\\Reader 0\\box", 0x1, PkiTest::Der(made.get()));
    KeyPtr keyObject = Key::CreateInstanceByProfile(key, true, false, bank.get());
    CertPtr cert = keyObject->GetCert();
    ASSERT_TRUE(cert);
    EXPECT_EQ(L"Jana Nováková", cert->GetName());
    const std::vector<std::wstring> description = cert->GetDescription();
    ASSERT_EQ(4u, description.size());
    EXPECT_EQ(L"box", description[0]);
    EXPECT_EQ(L"Jana Nováková", description[1]);
    // The serial 4096 is shown in decimal.
    EXPECT_EQ(L"4096", description[2]);
    // The last field is the validity period formatted with "date2", start and end joined by " - ".
    const std::string dates = FormatTime(cert->GetX509Certificate().GetNotBefore(), "date2", true) + " - " +
                              FormatTime(cert->GetX509Certificate().GetNotAfter(), "date2", true);
    EXPECT_EQ(std::wstring(dates.begin(), dates.end()), description[3]);

    EXPECT_EQ(L"Removing expired certificate QC CN \"Jana Nováková\"...", cert->GetRemovingText());
    EXPECT_EQ(L"Removing key QC \"box\"...", keyObject->GetRemovingText());
    // A container built without a provider still describes itself by its certificate.
    Container container(key, nullptr, false, bank.get());
    EXPECT_EQ(L"Removing container \"box\"...", container.GetRemovingText());
    EXPECT_EQ(description, container.GetDescription());
    CertPtr ca = Cert::CreateInstanceByProfile(StoreCert(kExpiredCa), false, bank.get());
    EXPECT_EQ(L"Removing expired certificate CA CN \"Expired CA\"...", ca->GetRemovingText());
    // A store certificate has no container, so its first description field is empty.
    EXPECT_EQ(L"", ca->GetDescription()[0]);
}

// ---- the driver ----

TEST_F(DeleteOldCertTest, ProfileGateAndDictionaryFailures)
{
    // Profiles outside the accepted ones return -1 without loading anything and log the rejected
    // profile.
    for (int profile : {0, 4, -1}) {
        EXPECT_EQ(-1, DeleteCert::Delete(profile, L"Any", L"", 1, kEnglish, nullptr, false));
        EXPECT_TRUE(Host::Get().Has(
            2, L"This profile is not alowed to automatic delete! Profile = " + std::to_wstring(profile)));
    }

    // No texts beside the module nor in the resource folder: 102.
    PkiTest::TempDir dir;
    // The module is placed three directories deep, so the resource folder the loader falls back to
    // sits beside "a" under the temporary directory, in res/all.
    const std::filesystem::path module = dir.path / "a" / "b" / "c";
    std::filesystem::create_directories(module);
    TestHooks::SetModuleDirectory(module.string() + "/");
    try {
        DeleteCert::Delete(3, L"Any", L"", 1, kEnglish, nullptr, false);
        ADD_FAILURE() << "no exception";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(102, e.GetErrorNumber());
        // When neither place has the file, the message names the path beside the module.
        EXPECT_EQ(L"Can not load translator file '" + module.wstring() + L"/GUI_deleteOld_texts.json'",
                  e.GetMessage());
    }

    // The resource folder's copy is taken; a language index out of range is 102.
    std::filesystem::create_directories(dir.path / "res" / "all");
    // With the resource folder's copy in place loading succeeds, so the next failure comes from
    // the language index: 3 and -1 are both out of range.
    std::ofstream(dir.path / "res" / "all" / "GUI_deleteOld_texts.json") << kTexts;
    for (int language : {3, -1}) {
        try {
            DeleteCert::Delete(3, L"Any", L"", 1, language, nullptr, false);
            ADD_FAILURE() << "no exception";
        } catch (const DuzERA2Exception& e) {
            EXPECT_EQ(102, e.GetErrorNumber());
            EXPECT_EQ(L"Wrong language!", e.GetMessage());
        }
    }
    // The information line still names the path beside the module, though the file was read from
    // the resource folder.
    EXPECT_TRUE(Host::Get().Has(5, L"Translations loaded: " + module.wstring() + L"/GUI_deleteOld_texts.json"));
    EXPECT_TRUE(Host::Get().Has(5, L"DeleteOldCert Destructor"));
    // A malformed dictionary raises the loader's error.
    std::ofstream(module / "GUI_deleteOld_texts.json") << "{";
    try {
        DeleteCert context;
        ADD_FAILURE() << "no exception";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(101, e.GetErrorNumber());
    }
}

class DeleteOldCertLoadTest : public DeleteOldCertTest {
protected:
    void SetUp() override
    {
        DeleteOldCertTest::SetUp();
        // Providers are unloaded before the loaders change, so the registry loads anew from the
        // two fakes; "Rootless KSP" is a plain fake used for a failing root store.
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(nullptr, [](ProviderList& list) {
            list.push_back(std::make_unique<CleanupProvider>(L"Cleanup KSP"));
            list.push_back(std::make_unique<PkiTest::FakeProvider>(L"Rootless KSP"));
        });
        // The lookup loads the fake family; the cast reaches the fields the tests fill.
        provider = dynamic_cast<CleanupProvider*>(ProviderManager::Instance().GetProvider(L"Cleanup KSP"));
        ASSERT_TRUE(provider);
    }
    void TearDown() override
    {
        ProviderManager::Instance().UnloadProviders();
        // Loaders are cleared after unloading, so later tests do not reload these fakes.
        ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
        DeleteOldCertTest::TearDown();
    }
    CleanupProvider* provider = nullptr;
};

TEST_F(DeleteOldCertLoadTest, LoadsExpiredCertificatesAndQualifyingContainersInOrder)
{
    FixedZone zone("Europe/Prague");
    // Distinct serials keep the certificates apart, since MakeDer would otherwise give each serial
    // 7.
    provider->roots = {MakeDer(kValidCa), MakeDer(kExpiredCa, nullptr, 1), MakeDer(kFuturePlain, nullptr, 2)};
    provider->partners = {MakeDer(kExpiredPlain, nullptr, 3), MakeDer(kValidPlain, nullptr, 4)};
    // "c": an expired qualified certificate (automatic under every profile);
    // "a": two keys, the signature key's certificate valid, the exchange key
    // without one (offered by the bank rules only); "b": nothing to do.
    auto c = MakeKey(L"c", 0x1, MakeDer(kExpiredQc));
    auto aSignature = MakeKey(L"a", 0x1, MakeDer(kValidPlain));
    auto b = MakeKey(L"b", 0x1, MakeDer(kValidCa));
    auto aExchange = MakeKey(L"a", 0x2);
    // The provider lists c before a, but the driver reports a before c under profile 1, and never
    // b.
    provider->stored = {c, aSignature, b, aExchange};

    struct Case {
        int profile;
        std::vector<std::wstring> containers;
    } cases[] = {{3, {L"c"}}, {1, {L"a", L"c"}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.profile);
        Host::Get().Reset();
        // The provider name is given in lower case and still finds "Cleanup KSP".
        auto context = Context(k.profile, 1, L"cleanup ksp");
        ASSERT_TRUE(context->LoadProvider());
        EXPECT_EQ(provider, context->GetProvider());
        EXPECT_FALSE(context->IsOldSorvat());
        EXPECT_EQ("1.0", context->GetProviderVersion());
        // Expired roots (CA, then the one valid only from tomorrow), then partners.
        ASSERT_EQ(3u, context->GetObjects().size());
        EXPECT_EQ(L"Expired CA", context->GetObjects()[0]->GetName());
        EXPECT_EQ(L"Future plain", context->GetObjects()[1]->GetName());
        EXPECT_EQ(L"Expired plain", context->GetObjects()[2]->GetName());
        std::vector<std::wstring> names;
        for (const ContainerPtr& container : context->GetContainers())
            names.push_back(container->GetName());
        EXPECT_EQ(k.containers, names);
        // The two keys of "a" form one container.
        for (const ContainerPtr& container : context->GetContainers())
            if (container->GetName() == L"a") {
                EXPECT_EQ(aSignature, container->GetFirstKey());
                EXPECT_EQ(aExchange, container->GetSecondKey());
                EXPECT_EQ(3u, container->GetMembers().size());
            }
        EXPECT_TRUE(Host::Get().Has(5, L"Is OldSorvat: FALSE"));
        EXPECT_TRUE(Host::Get().Has(5, L"Found expired root certs: 2"));
        EXPECT_TRUE(Host::Get().Has(5, L"Found expired partners certs: 1"));
        EXPECT_TRUE(Host::Get().Has(
            5, L"Found containers with objects to delete: " + std::to_wstring(k.containers.size())));

        // Loading again starts from scratch; the count restarts too.
        context->IncrementDeletedCount(2);
        EXPECT_EQ(2, context->GetDeletedCount());
        ASSERT_TRUE(context->LoadProvider());
        EXPECT_EQ(0, context->GetDeletedCount());
        EXPECT_EQ(3u, context->GetObjects().size());
        EXPECT_EQ(k.containers.size(), context->GetContainers().size());
    }
}

TEST_F(DeleteOldCertLoadTest, LoadingFailuresGiveFalse)
{
    struct Case {
        std::wstring provider;
        // An empty provider name fails without a required error line; an unknown name and a
        // provider without a root store each log their detail.
        const wchar_t* detail;  // in the Error line (null: no line asked)
    } cases[] = {
        {L"", nullptr},
        {L"No Such KSP", L"Can not load this provider!"},
        {L"Rootless KSP", L"RootStore is NULL pointer!"},
    };
    for (const Case& c : cases) {
        Host::Get().Reset();
        auto context = Context(3, 1, c.provider);
        EXPECT_FALSE(context->LoadProvider());
        EXPECT_TRUE(context->GetObjects().empty());
        if (!c.detail)
            continue;
        bool found = false;
        for (const std::wstring& line : Host::Get().Texts(2))
            found |= line.find(c.detail) != std::wstring::npos;
        EXPECT_TRUE(found);
    }
    // A certificate on a key that does not parse: false, not an exception.
    provider->stored = {MakeKey(L"bad", 0x1, {0x30, 0x03, 0x02, 0x01, 0x01})};
    auto context = Context(3, 1, L"Cleanup KSP");
    EXPECT_FALSE(context->LoadProvider());
    // Without a provider the objects cannot be listed.
    auto bare = Context(3);
    try {
        // Listing objects needs a loaded provider and raises 228 without one.
        bare->LoadPossibleDeletingObjects();
        ADD_FAILURE() << "no exception";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(228, e.GetErrorNumber());
        EXPECT_EQ(L"Can not load this provider!", e.GetMessage());
    }
}

// ---- old store card: the maker's CSP by version ----

namespace hooks = win::testhooks;

class DeleteOldCertCspTest : public DeleteOldCertTest {
protected:
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        DeleteOldCertTest::SetUp();
        // The hook settings are reset before each test so version changes made by one case do not
        // leak into the next.
        hooks::Reset();
        ProviderManager::Instance().UnloadProviders();
        // The CSP family comes from ProviderCSP::LoadProviders over the hooks, next to one fake
        // KSP for the non-CSP case.
        ProviderManagerImplWin::SetFamilyLoaders(&ProviderCSP::LoadProviders, [](ProviderList& list) {
            list.push_back(std::make_unique<CleanupProvider>(L"Old KSP"));
        });
    }
    void TearDown() override
    {
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
        hooks::Reset();
        DeleteOldCertTest::TearDown();
    }
};

TEST_F(DeleteOldCertCspTest, OldStoreCardIsTheMakersCspBelow264)
{
    struct Case {
        win::DWORD version;
        const char* text;
        bool old;
    } cases[] = {{0x0209, "2.9", true}, {0x0240, "2.64", false}, {0x0300, "3.0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Unloaded per case so the next load reads the changed version.
        ProviderManager::Instance().UnloadProviders();
        auto settings = *hooks::FindProvider(L"SorvatCSP");
        settings.version = c.version;
        settings.cardBacked = false;
        hooks::SetProvider(settings);
        auto context = Context(3, 1, L"SorvatCSP");
        // The result is not checked; only the flags and version the context read from the provider
        // matter here.
        context->LoadProvider();
        EXPECT_TRUE(context->IsProviderCSP());
        EXPECT_EQ(c.text, context->GetProviderVersion());
        EXPECT_EQ(c.old, context->IsOldSorvat());
    }
    // A provider that is not a CSP never is, whatever its version.
    auto context = Context(3, 1, L"Old KSP");
    ASSERT_TRUE(context->LoadProvider());
    EXPECT_FALSE(context->IsProviderCSP());
    EXPECT_FALSE(context->IsOldSorvat());
}

TEST_F(DeleteOldCertCspTest, EmptyContainerOfACspIsRemovedAsSuch)
{
    auto csp = ProviderCSP::Create(win::PROV_RSA_AES, L"Microsoft Enhanced RSA and AES Cryptographic Provider");
    // A real, empty container is created through the hooked API, so deleting it can be verified by
    // enumeration.
    ASSERT_TRUE(csp->Api().AcquireContextForContainer(L"empty box", win::CRYPT_NEWKEYSET));
    ASSERT_EQ(std::vector<std::wstring>{L"empty box"}, csp->EnumerateContainersImpl());
    // No members: the profile gives no objects for the container's key.
    auto context = Context(0);
    Container container(MakeKey(L"empty box", 0x1), csp.get(), false, context.get());
    EXPECT_TRUE(container.GetMembers().empty());
    EXPECT_EQ(1, container.Delete(false));
    EXPECT_TRUE(container.IsDeleted());
    EXPECT_TRUE(csp->EnumerateContainersImpl().empty());
}

TEST_F(DeleteOldCertTest, OldStoreCardKeepingKeysDeletesTheCertificateOnly)
{
    auto context = Context(1);
    PkiTest::FakeProvider provider(L"Keys KSP");
    auto signature = MakeKey(L"box", 0x1, MakeDer(kExpiredPlain, keyMaterial.get()));
    auto signatureStore = stores.back();
    auto exchange = MakeKey(L"box", 0x2);
    auto exchangeStore = stores.back();
    // The third argument marks the old store card.
    Container container(signature, &provider, true, context.get());
    container.SetSecondKey(exchange);
    // The certificate goes; the old card keeps the container, and the run
    // counts nothing.
    EXPECT_EQ(0, container.Delete(true));
    EXPECT_FALSE(container.IsDeleted());
    EXPECT_TRUE(signatureStore->certificate.empty());
    EXPECT_FALSE(signatureStore->deleted);
    EXPECT_FALSE(exchangeStore->deleted);

    // A key alone in its container goes without a question.
    KeyPtr alone = Key::CreateInstanceByProfile(MakeKey(L"alone", 0x1), true, true, context.get());
    EXPECT_EQ(1, alone->Delete(false));
    EXPECT_TRUE(stores.back()->deleted);
    EXPECT_TRUE(alone->IsDeleted());
}

// ---- old store card: the whole-container question (real dialogs) ----

namespace {

using PkiTest::HaveDisplay;

class GuiDeleteOldCertTest : public DeleteOldCertTest {
protected:
    // The GUI is started for the suite only when a display exists; SetUp skips each test
    // otherwise.
    static void SetUpTestSuite()
    {
        DeleteOldCertTest::SetUpTestSuite();
        if (HaveDisplay())
            DuzERA2_GUI::Initialize();
    }
    static void TearDownTestSuite()
    {
        if (HaveDisplay())
            DuzERA2_GUI::Uninitialize();
    }
    void SetUp() override
    {
        DeleteOldCertTest::SetUp();
        if (!HaveDisplay())
            GTEST_SKIP() << "no display";
        // Initialize is called again per test and must succeed before texts are loaded.
        ASSERT_TRUE(DuzERA2_GUI::Initialize());
        ASSERT_TRUE(GlobalOpts::Instance().texts.LoadFile(GetModuleDirectory() + "GUI_texts.json"));
        ASSERT_TRUE(GlobalOpts::Instance().texts.SetLanguage("en_US"));
        // Every box answers from the script; the card-manager notice, shown
        // after the first No, is closed with OK.
        DuzERA2_GUI::SetMessageBoxFunction([this](const wxString& message, const wxString&, long) {
            messages.push_back(message.ToStdWstring());
            if (answers.empty())
                return int(wxID_NO);
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        });
        // Any modal window shown must be the card-manager notice; the OK click is queued with
        // CallAfter so it is handled once the modal loop runs and lets the window close.
        DuzERA2_GUI::SetDialogHook([](wxModalWindow& window) {
            auto* notice = dynamic_cast<StartCardManager*>(&window);
            // A failed ASSERT here returns only from the hook, not from the test.
            ASSERT_TRUE(notice);
            notice->CallAfter([notice] {
                wxCommandEvent event(wxEVT_BUTTON, StartCardManager::IdOk);
                event.SetEventObject(notice);
                notice->GetEventHandler()->ProcessEvent(event);
            });
        });
    }
    void TearDown() override
    {
        DuzERA2_GUI::SetDialogHook(nullptr);
        DuzERA2_GUI::SetMessageBoxFunction(nullptr);
        DeleteOldCertTest::TearDown();
    }

    // Filled per case with the answers the message box gives in order.
    std::deque<int> answers;
    std::vector<std::wstring> messages;
};

}  // namespace

TEST_F(GuiDeleteOldCertTest, OldStoreCardAsksBeforeAWholeContainerGoes)
{
    DeleteCert context;
    context.SetParameters(1, L"", L"", 1, nullptr, false);
    ASSERT_TRUE(context.SetLanguageIndex(kEnglish));
    struct Case {
        bool container;  // else the key object of the signature key
        int answer;
        int result;
    } cases[] = {{false, wxID_NO, 0}, {false, wxID_YES, 1}, {true, wxID_NO, 0}, {true, wxID_YES, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.container) + " " + std::to_string(c.answer));
        answers = {c.answer};
        messages.clear();
        PkiTest::FakeProvider provider(L"Old CSP");
        auto signature = MakeKey(L"\\\\.\\Reader 0\\box", 0x1, MakeDer(kExpiredPlain, keyMaterial.get()));
        auto signatureStore = stores.back();
        auto exchange = MakeKey(L"\\\\.\\Reader 0\\box", 0x2);
        int result = -1;
        if (c.container) {
            Container container(signature, &provider, true, &context);
            container.SetSecondKey(exchange);
            result = container.Delete(false);
            EXPECT_EQ(result > 0, container.IsDeleted());
        } else {
            KeyPtr key = Key::CreateInstanceByProfile(signature, false, true, &context);
            result = key->Delete(false);
            EXPECT_EQ(result > 0, key->IsDeleted());
        }
        EXPECT_EQ(c.result, result);
        // The old card removes the whole container with its first key.
        EXPECT_EQ(c.answer == wxID_YES, signatureStore->deleted);
        EXPECT_FALSE(stores.back()->deleted);
        // Exactly one question per case, naming the container by "box" without the reader prefix.
        ASSERT_EQ(1u, messages.size());
        EXPECT_NE(std::wstring::npos, messages[0].find(L"box"));
        EXPECT_EQ(std::wstring::npos, messages[0].find(L"Reader 0"));
    }
}
