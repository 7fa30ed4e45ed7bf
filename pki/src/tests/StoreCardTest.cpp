// The store card through the two Microsoft smart-card providers and its
// minidriver, on the layer's virtual store card: key generation with the
// card's signature key type, the key-origin proof as request attribute,
// requests, certificates, roots and partners, e-sign slots, a full card, a
// lost card context, and two cards of one type in two readers.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jexstd/JexException.h"
#include "pcsc_rig.h"
#include "pki/src/CNG/ProviderCNG.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/RequestPkcs10.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/internal/Owners.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/tests/BridgeTestKeys.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "platform/win_advapi32.h"
#include "platform/win_error.h"
#include "platform/win_storecard.h"
#include "platform/win_testhooks.h"
#include "testkit/JexTestKit.h"

using namespace DuzERA2Lib;

namespace {

constexpr const wchar_t* kBaseCsp = L"Microsoft Base Smart Card Crypto Provider";
constexpr const wchar_t* kCardKsp = L"Microsoft Smart Card Key Storage Provider";
constexpr const wchar_t* kReaderA = L"Jex Virtual Reader 0";
constexpr const wchar_t* kReaderB = L"Jex Virtual Reader 1";
constexpr const wchar_t* kNumberA = L"9203050100000001";
constexpr const wchar_t* kNumberB = L"9203050100000002";
constexpr const char* kPin = "1234";

// The CSP with the old-object clean-up replaced by one that deletes the
// card's oldest container and counts its calls.
class CleaningCsp : public ProviderCSP {
public:
    explicit CleaningCsp(std::function<int()> cleanUp)
        : ProviderCSP(win::PROV_RSA_FULL, kBaseCsp), m_cleanUp(std::move(cleanUp))
    {
    }
    int calls = 0;

protected:
    int DeleteOldObjects(int, ParentWindow, bool) override
    {
        ++calls;
        return m_cleanUp();
    }

private:
    std::function<int()> m_cleanUp;
};

struct Failure {
    int number = 0;
    std::uint32_t system = 0;
    std::wstring message;
};

Failure FailureOf(const std::function<void()>& call)
{
    Failure f;
    try {
        call();
        f.message = L"<no exception>";
    } catch (const DuzERA2Exception& e) {
        f.number = e.GetErrorNumber();
        f.system = e.GetSystemError();
        f.message = e.GetMessage();
    } catch (const jexstd::JexException& e) {
        f.number = -1;
        f.message = e.GetMessage();
    }
    return f;
}

std::string Pem(X509* cert)
{
    return PkiTest::Pem(cert);
}

PkiTest::CertSpec Spec(const char* cn, EVP_PKEY* key, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr,
                       bool ca = false)
{
    PkiTest::CertSpec spec;
    spec.cn = cn;
    spec.key = key;
    spec.issuer = issuer;
    spec.issuerKey = issuerKey;
    spec.ca = ca;
    return spec;
}

class StoreCardTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        LoggingTest::SetUp();
        AttachHost();
        win::testhooks::Reset();
        win::testhooks::SetJournalOn(true);  // these tests read the call journal
        savedFlags = GlobalOpts::Instance().flags;
        GlobalOpts::Instance().flags = GlobalOpts::FlagNoExportQuestion;
        ASSERT_EQ(0, win::JexIntroduceStoreCardType(win::kStoreCardTypeName, win::StoreCardDefaultAtr()));
        // Logins bring no PIN: the card asks the layer's prompt.
        win::SetStoreCardPinPrompt([this](const std::wstring&, const std::wstring&, std::string& pin) {
            ++pinPrompts;
            pin = kPin;
            return true;
        });
    }
    void TearDown() override
    {
        win::SetStoreCardPinPrompt(nullptr);
        GlobalOpts::Instance().flags = savedFlags;
        win::testhooks::Reset();
        LoggingTest::TearDown();
    }

    static win::StoreCardSettings Card(const wchar_t* number)
    {
        win::StoreCardSettings settings;
        settings.number = number;
        return settings;
    }
    static void MakeCard(const win::StoreCardSettings& settings, const wchar_t* reader)
    {
        ASSERT_EQ(0, win::JexCreateStoreCard(settings, kPin));
        ASSERT_EQ(0, win::JexInsertStoreCard(reader, settings.number));
    }
    static std::unique_ptr<ProviderCSP> Csp() { return ProviderCSP::Create(win::PROV_RSA_FULL, kBaseCsp); }

    // Lines of the library naming `what`.
    static int Mentions(const std::wstring& what)
    {
        int count = 0;
        for (const PkiTest::Line& line : PkiTest::Host::Get().Lines())
            if (line.text.find(what) != std::wstring::npos)
                ++count;
        return count;
    }

    std::uint32_t savedFlags = 0;
    int pinPrompts = 0;
};

}  // namespace

TEST_F(StoreCardTest, ESignKeyGenerationSetsTheCardsKeyTypeOnlyWhileItRuns)
{
    MakeCard(Card(kNumberA), kReaderA);
    auto provider = Csp();
    ASSERT_TRUE(provider->IsMinidriverProvider());
    JexMinidriver& minidriver = provider->GetMinidriver(L"");
    EXPECT_EQ(0, minidriver.GetDefaultSignatureKeyType());

    struct Case {
        unsigned flags;   // library key flags
        bool eSign;       // made as an e-sign key of the card
        unsigned keySpec;  // the key spec the card generates with
    } cases[] = {
        {0x8, true, 2},    // key spec 6: card type 2, generated as AT_SIGNATURE
        {0x10, true, 2},   // key spec 10: card type 1
        {0x1, false, 2},   // a plain signature key leaves the card alone
        {0x2, false, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const std::wstring name = L"key" + std::to_wstring(n++);
        win::testhooks::ClearJournal();
        IPrivateKeyPtr key = provider->GenerateKeyRSA(2048, name, c.flags, nullptr);
        ASSERT_TRUE(key);
        EXPECT_EQ(c.eSign, provider->IsESignKey(name, c.flags));
        std::vector<unsigned> specs;
        for (const auto& entry : win::testhooks::Journal())
            if (entry.function == "CryptGenKey")
                specs.push_back(entry.param);
        EXPECT_EQ(std::vector<unsigned>{c.keySpec}, specs);
        // The previous type is back once the generation is over.
        EXPECT_EQ(0, minidriver.GetDefaultSignatureKeyType());
    }

    // The card's type while a guard lives, and back afterwards.
    for (auto [spec, type] : {std::pair<unsigned, int>{6, 2}, {10, 1}, {2, 0}}) {
        JexMinidriver::DefaultSignatureKeyTypeGuard guard(&minidriver, spec);
        EXPECT_EQ(spec == 2 ? 2u : 2u, guard.GetKeySpec());
        EXPECT_EQ(type, minidriver.GetDefaultSignatureKeyType());
    }
    EXPECT_EQ(0, minidriver.GetDefaultSignatureKeyType());
    JexMinidriver::DefaultSignatureKeyTypeGuard none(nullptr, 6);
    EXPECT_EQ(6u, none.GetKeySpec());
    EXPECT_EQ(L"ConvertDefaultSignatureKeyTypeWinToMinidriver wrong keySpec (3), known keySpecs are : 10 or 6",
              FailureOf([] { JexMinidriver::ConvertDefaultSignatureKeyTypeWinToMinidriver(3); }).message);
}

TEST_F(StoreCardTest, KeyOriginProofBecomesTheRequestAttribute)
{
    struct Case {
        win::WORD format;
        std::size_t cryptogram;
        const char* oid;
    } cases[] = {
        {0x2A01, 0, "1.3.6.1.4.1.51871.4.1"},
        {0x2A02, 32, "1.3.6.1.4.1.51871.4.8"},
        // A proof longer than the first buffer of 1024 bytes.
        {0x2A03, 1500, "1.3.6.1.4.1.51871.4.10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        PkiTest::Host::Get().Reset();
        win::StoreCardSettings settings = Card(kNumberA);
        settings.proofFormat = c.format;
        if (c.cryptogram)
            settings.proofCryptogramSize = c.cryptogram;
        win::JexDeleteStoreCard(kNumberA);
        MakeCard(settings, kReaderA);

        auto csp = Csp();
        ProviderCNG ksp(kCardKsp);
        IPrivateKeyPtr key = csp->GenerateKeyRSA(2048, L"proved", 0x1, nullptr);
        ASSERT_TRUE(key);
        std::string oid;
        std::vector<unsigned char> value;
        key->GetAttributeSmartCardInfo(oid, value);
        EXPECT_EQ(c.oid, oid);
        EXPECT_FALSE(value.empty());

        // The same proof through the key storage provider's key.
        IPrivateKeyPtr cngKey = ksp.GetKey(L"proved", 0);
        ASSERT_TRUE(cngKey);
        std::string cngOid;
        std::vector<unsigned char> cngValue;
        cngKey->GetAttributeSmartCardInfo(cngOid, cngValue);
        EXPECT_EQ(oid, cngOid);
        EXPECT_EQ(value, cngValue);

        // Into a request signed by the card's key, which OpenSSL accepts.
        RequestPkcs10 request;
        request.AddSubjectItem("CN", L"Card Holder", MBSTRING_UTF8);
        request.AddAttribute(oid, value);
        const std::vector<unsigned char> der = request.Create(key, "SHA256", nullptr, -1);
        const unsigned char* p = der.data();
        ossl::X509ReqPtr parsed(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(parsed);
        ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
        EXPECT_EQ(1, X509_REQ_verify(parsed.get(), pub.get()));
        ossl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
        EXPECT_GE(X509_REQ_get_attr_by_OBJ(parsed.get(), object.get(), -1), 0);
    }
}

TEST_F(StoreCardTest, PendingRequestIsSharedByBothRoutesAndDeletedAfterLogin)
{
    MakeCard(Card(kNumberA), kReaderA);
    auto csp = Csp();
    ProviderCNG ksp(kCardKsp);
    IPrivateKeyPtr cspKey = csp->GenerateKeyRSA(2048, L"pending", 0x1, nullptr);
    ASSERT_TRUE(cspKey);
    const std::string request = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

    // Stored through the CryptoAPI key, read through the CNG provider and key.
    cspKey->ImportRequest(request + std::string(1, '\0') + "after the NUL");
    EXPECT_EQ(request, ksp.ExportRequest(L"pending"));
    IPrivateKeyPtr cngKey = ksp.GetKey(L"pending", 0);
    ASSERT_TRUE(cngKey);
    EXPECT_EQ(request, cngKey->ExportRequest());

    // Stored through CNG, read through CryptoAPI.
    const std::string second = "-----BEGIN NEW CERTIFICATE REQUEST-----\nMIIC\n-----END NEW CERTIFICATE REQUEST-----\n";
    cngKey->ImportRequest(second);
    EXPECT_EQ(second, cspKey->ExportRequest());
    EXPECT_EQ(second, csp->ExportRequest(L"pending"));

    // Deleting needs the user's login, which asks the PIN once.
    EXPECT_EQ(0, pinPrompts);
    cngKey->DeleteRequest();
    EXPECT_EQ(1, pinPrompts);
    EXPECT_EQ("", cspKey->ExportRequest());

    // A container the card does not know has no index.
    EXPECT_NE(0, FailureOf([&] { csp->ExportRequest(L"no such container"); }).number);

    // The default container, through both providers.
    csp->SetAsDefaultContainer(L"pending");
    EXPECT_EQ(L"pending", ksp.GetDefaultContainer());

    // On a card without a verified session a cancelled PIN prompt fails the
    // login with 204 and keeps the request.
    MakeCard(Card(kNumberB), kReaderB);
    win::SetStoreCardPinPrompt([](const std::wstring&, const std::wstring&, std::string&) { return false; });
    ProviderCNG other(kCardKsp);
    other.SetReaderName(kReaderB);
    ASSERT_TRUE(static_cast<IProvider&>(other).GenerateKeyRSA(2048, L"kept", 0x1, nullptr));
    other.ImportRequest(request, L"kept");
    Failure cancelled = FailureOf([&] { other.DeleteRequest(L"kept"); });
    EXPECT_EQ(204, cancelled.number);
    EXPECT_EQ(L"Failed to authenticate to card!", cancelled.message);
    EXPECT_EQ(request, other.ExportRequest(L"kept"));
}

TEST_F(StoreCardTest, FullCardRunsTheCleanUpOnceAndRetriesOnce)
{
    win::StoreCardSettings settings = Card(kNumberA);
    settings.maxContainers = 1;
    MakeCard(settings, kReaderA);
    {
        auto first = Csp();
        ASSERT_TRUE(first->GenerateKeyRSA(2048, L"old", 0x1, nullptr));
    }

    // The clean-up deletes the old key: one clean-up, one retry, a new key.
    CleaningCsp cleaning([] {
        auto csp = ProviderCSP::Create(win::PROV_RSA_FULL, kBaseCsp);
        IPrivateKeyPtr old = static_cast<IProvider&>(*csp).GetKey(L"old");
        if (!old)
            return 0;
        old->DeleteKey();
        return 1;
    });
    IPrivateKeyPtr made = cleaning.GenerateKeyRSA(2048, L"new", 0x1, nullptr);
    ASSERT_TRUE(made);
    EXPECT_EQ(L"new", made->GetName());
    EXPECT_EQ(1, cleaning.calls);

    // A clean-up that frees nothing: the card-full error, no retry.
    CleaningCsp useless([] { return 0; });
    Failure full = FailureOf([&] { useless.GenerateKeyRSA(2048, L"third", 0x1, nullptr); });
    EXPECT_EQ(229, full.number);
    EXPECT_EQ(1, useless.calls);
    // A clean-up that claims to free space but does not: still one retry.
    CleaningCsp liar([] { return 1; });
    EXPECT_EQ(229, FailureOf([&] { liar.GenerateKeyRSA(2048, L"fourth", 0x1, nullptr); }).number);
    EXPECT_EQ(1, liar.calls);
}

TEST_F(StoreCardTest, FullCardOnCertificateImportIsCardFull)
{
    auto rootKey = PkiTest::MakeRsaKey(2048);
    auto root = PkiTest::MakeCert(Spec("Card Root", rootKey.get(), nullptr, nullptr, true));
    // Room for the root and the key, not for the key's certificate.
    win::StoreCardSettings settings = Card(kNumberA);
    settings.memory = PkiTest::Der(root.get()).size() + 3 * 256 + 100;
    MakeCard(settings, kReaderA);
    auto csp = Csp();
    csp->ImportRootCertificate(CertificatesTools::ParseCertBlock(Pem(root.get())));
    IPrivateKeyPtr key = csp->GenerateKeyRSA(2048, L"k", 0x1, nullptr);
    ASSERT_TRUE(key);
    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    auto cert = PkiTest::MakeCert(Spec("Holder", pub.get(), root.get(), rootKey.get()));
    // The clean-up is asked; the default profile allows none, so the card
    // stays full.
    const Failure full = FailureOf([&] { key->ImportCertificate(PkiTest::Der(cert.get())); });
    EXPECT_EQ(229, full.number);
    EXPECT_EQ(win::SCARD_E_WRITE_TOO_MANY, full.system);
    EXPECT_TRUE(PkiTest::Host::Get().Has(2, L"This profile is not alowed to automatic delete! Profile = 0"));
}

TEST_F(StoreCardTest, LostCardContextIsReloadedOnce)
{
    MakeCard(Card(kNumberA), kReaderA);
    auto csp = Csp();
    ASSERT_TRUE(csp->GenerateKeyRSA(2048, L"k", 0x1, nullptr));
    csp->SetAsDefaultContainer(L"k");
    JexMinidriver& minidriver = csp->GetMinidriver(L"");
    ASSERT_TRUE(minidriver.HasCardContext());
    EXPECT_EQ(kReaderA, minidriver.GetReaderName());

    const std::wstring load = L"Start function DuzERA2Lib::JexMinidriver::LoadCardContext";
    // A card reset loses the context for real.
    ASSERT_EQ(0, win::JexResetStoreCard(kReaderA));
    PkiTest::Host::Get().Reset();
    EXPECT_EQ(L"k", csp->GetDefaultContainer());
    EXPECT_EQ(1, Mentions(load));
    PkiTest::Host::Get().Reset();
    EXPECT_EQ(L"k", csp->GetDefaultContainer());
    EXPECT_EQ(0, Mentions(load)) << "the new context serves the next call";

    // Each card function: a lost-context answer costs one reload and one
    // more call; a second one in a row is reported.
    struct Case {
        const char* function;
        const wchar_t* property;
        std::function<void()> call;
    } cases[] = {
        {"CardGetProperty", win::kCpDefaultContainer, [&] { EXPECT_EQ(L"k", csp->GetDefaultContainer()); }},
        {"CardSetProperty", win::kCpDefaultContainer, [&] { csp->SetAsDefaultContainer(L"k"); }},
        {"CardGetContainerProperty", win::kCcpCertRequest, [&] { EXPECT_EQ("", csp->ExportRequest(L"k")); }},
        {"CardSetContainerProperty", win::kCcpCertRequest, [&] { csp->ImportRequest("req", L"k"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        for (win::DWORD status : {win::SCARD_W_REMOVED_CARD, win::SCARD_E_INVALID_HANDLE, win::SCARD_E_NO_SERVICE,
                                  win::SCARD_E_SERVICE_STOPPED}) {
            win::testhooks::InjectFault(c.function, status, 1, c.property);
            PkiTest::Host::Get().Reset();
            EXPECT_EQ(L"<no exception>", FailureOf(c.call).message);
            EXPECT_EQ(1, Mentions(load)) << std::hex << status;
        }
        win::testhooks::InjectFault(c.function, win::SCARD_W_REMOVED_CARD, 2, c.property);
        PkiTest::Host::Get().Reset();
        const Failure twice = FailureOf(c.call);
        EXPECT_EQ(204, twice.number);
        EXPECT_EQ(win::SCARD_W_REMOVED_CARD, twice.system);
        EXPECT_EQ(1, Mentions(load));
        // Another failure is no lost context: no reload.
        win::testhooks::InjectFault(c.function, win::SCARD_E_UNEXPECTED, 1, c.property);
        PkiTest::Host::Get().Reset();
        EXPECT_EQ(win::SCARD_E_UNEXPECTED, FailureOf(c.call).system);
        EXPECT_EQ(0, Mentions(load));
        if (std::string(c.function) == "CardSetContainerProperty")
            csp->DeleteRequest(L"k");
    }
    EXPECT_EQ(L"MiniDriver GetCardProperty with minidriver option 'Jex Sorvat Minidriver default container' failed!",
              [&] {
                  win::testhooks::InjectFault("CardGetProperty", win::SCARD_E_UNEXPECTED, 1, win::kCpDefaultContainer);
                  return FailureOf([&] { csp->GetDefaultContainer(); }).message;
              }());

    // A context lost inside a login: the reload keeps the card data where
    // the login guard holds it, and the guard logs out on the new context.
    csp->ImportRequest("req", L"k");
    win::testhooks::InjectFault("CardSetContainerProperty", win::SCARD_W_REMOVED_CARD, 1, win::kCcpCertRequest);
    const Failure underLogin = FailureOf([&] { csp->DeleteRequest(L"k"); });
    // Whether the new context still has the login is the card's matter;
    // either way the request is gone or kept as a whole.
    if (underLogin.number == 0) {
        EXPECT_EQ("", csp->ExportRequest(L"k"));
    } else {
        EXPECT_EQ(204, underLogin.number);
        EXPECT_EQ("req", csp->ExportRequest(L"k"));
    }

    // The card gone: the reload fails with 204 and the reader named.
    ASSERT_EQ(0, win::JexRemoveStoreCard(kReaderA));
    Failure gone = FailureOf([&] { minidriver.GetDefaultContainer(); });
    EXPECT_EQ(204, gone.number);
    EXPECT_EQ(L"Failed to acquire context for reader 'Jex Virtual Reader 0'", gone.message);
    // Back in the reader: the next call loads a context again.
    ASSERT_EQ(0, win::JexInsertStoreCard(kReaderA, kNumberA));
    EXPECT_EQ(L"k", minidriver.GetDefaultContainer());
}

TEST_F(StoreCardTest, RootAndPartnerCertificatesOnTheCard)
{
    MakeCard(Card(kNumberA), kReaderA);
    auto csp = Csp();
    ProviderCNG ksp(kCardKsp);
    IPrivateKeyPtr key = static_cast<IProvider&>(ksp).GenerateKeyRSA(2048, L"holder", 0x1, nullptr);
    ASSERT_TRUE(key);

    auto rootKey = PkiTest::MakeRsaKey(2048);
    auto root = PkiTest::MakeCert(Spec("Card Root", rootKey.get(), nullptr, nullptr, true));
    ossl::EvpPkeyPtr pub = key->GetPublicEVP_PKEY();
    auto cert = PkiTest::MakeCert(Spec("Holder", pub.get(), root.get(), rootKey.get()));

    // Without its root the card refuses the key's certificate.
    Failure needRoot = FailureOf([&] { key->ImportCertificate(PkiTest::Der(cert.get())); });
    EXPECT_EQ(221, needRoot.number);
    EXPECT_EQ(win::ERROR_NOT_FOUND, needRoot.system);
    EXPECT_EQ(L"Can not import certificate! Need root certificate!", needRoot.message);

    csp->ImportRootCertificate(CertificatesTools::ParseCertBlock(Pem(root.get())));
    key->ImportCertificate(PkiTest::Der(cert.get()));
    EXPECT_TRUE(key->HasCorrespondingCert());
    EXPECT_EQ(PkiTest::Der(cert.get()), key->GetCorrespondingCert());

    // Deleting the root needs the login; a second delete finds nothing.
    csp->DeleteRootCertificate(Pem(root.get()));
    EXPECT_EQ(1, pinPrompts);
    EXPECT_EQ(204, FailureOf([&] { csp->DeleteRootCertificate(Pem(root.get())); }).number);

    // Partners: imported through one provider, listed through the other.
    auto partnerKey = PkiTest::MakeRsaKey(2048);
    auto partner = PkiTest::MakeCert(Spec("Partner One", partnerKey.get()));
    auto partner2 = PkiTest::MakeCert(Spec("Partner Two", partnerKey.get()));
    EXPECT_TRUE(ksp.GetPartnerCertificates().empty());
    csp->ImportPartnerCertificate(Pem(partner.get()));
    ksp.ImportPartnerCertificate(Pem(partner2.get()));
    auto partners = ksp.GetPartnerCertificates();
    ASSERT_EQ(2u, partners.size());
    std::vector<std::vector<unsigned char>> ders;
    for (const auto& p : partners)
        ders.push_back(p->Export());
    EXPECT_NE(ders.end(), std::find(ders.begin(), ders.end(), PkiTest::Der(partner.get())));
    EXPECT_NE(ders.end(), std::find(ders.begin(), ders.end(), PkiTest::Der(partner2.get())));
    csp->DeletePartnerCertificate(Pem(partner.get()));
    partners = csp->GetPartnerCertificates();
    ASSERT_EQ(1u, partners.size());
    EXPECT_EQ(PkiTest::Der(partner2.get()), partners[0]->Export());
}

TEST_F(StoreCardTest, ESignSlotsPerClass)
{
    win::StoreCardSettings settings = Card(kNumberA);
    settings.eSignSlots[0] = 3;
    settings.eSignSlots[1] = 1;
    settings.eSignSlots[2] = 5;
    MakeCard(settings, kReaderA);
    auto csp = Csp();
    struct Case {
        int slotClass;
        int free;
        int total;
    } before[] = {{0, 3, 3}, {1, 1, 1}, {2, 5, 5}};
    for (const Case& c : before) {
        int free = -1, total = -1;
        csp->GetFreeESignSlotsImpl(c.slotClass, free, total);
        EXPECT_EQ(c.free, free) << c.slotClass;
        EXPECT_EQ(c.total, total) << c.slotClass;
    }
    // An e-sign key of 2048 bits takes a slot of class 0 only.
    ASSERT_TRUE(csp->GenerateKeyRSA(2048, L"esign", 0x8, nullptr));
    int free = -1, total = -1;
    csp->GetFreeESignSlotsImpl(0, free, total);
    EXPECT_EQ(2, free);
    EXPECT_EQ(3, total);
    csp->GetFreeESignSlotsImpl(2, free, total);
    EXPECT_EQ(5, free);

    JexMinidriver& minidriver = csp->GetMinidriver(L"");
    EXPECT_EQ(L"Bad parameter: freeSlots or totalSlots is nullptr",
              FailureOf([&] { minidriver.GetFreeESignSlots(0, nullptr, &total); }).message);
    EXPECT_TRUE(minidriver.IsEsignKey(L"esign"));
}

TEST_F(StoreCardTest, TwoCardsOfOneTypeInTwoReadersStayApart)
{
    MakeCard(Card(kNumberA), kReaderA);
    MakeCard(Card(kNumberB), kReaderB);
    for (bool cng : {false, true}) {
        SCOPED_TRACE(cng ? "CNG" : "CryptoAPI");
        std::unique_ptr<IProviderWin> provider;
        if (cng)
            provider = std::make_unique<ProviderCNG>(kCardKsp);
        else
            provider = Csp();
        const std::wstring suffix = cng ? L"-cng" : L"-csp";

        provider->SetReaderName(kReaderA);
        ASSERT_TRUE(provider->GenerateKeyRSA(2048, L"a" + suffix, 0x1, nullptr));
        provider->SetAsDefaultContainer(L"a" + suffix);
        provider->ImportRequest("request of A", L"a" + suffix);
        EXPECT_EQ(kReaderA, provider->GetMinidriver(L"").GetReaderName());

        // The other card: its own context, its own default container.
        provider->SetReaderName(kReaderB);
        EXPECT_EQ(kReaderB, provider->GetCurrentReaderName());
        EXPECT_NE(L"a" + suffix, provider->GetDefaultContainer());
        EXPECT_EQ(kReaderB, provider->GetMinidriver(L"").GetReaderName());
        ASSERT_TRUE(provider->GenerateKeyRSA(2048, L"b" + suffix, 0x1, nullptr));
        provider->SetAsDefaultContainer(L"b" + suffix);
        EXPECT_NE(0, FailureOf([&] { provider->ExportRequest(L"a" + suffix); }).number);

        // Back to the first card: what was set there is still there.
        provider->SetReaderName(kReaderA);
        JexMinidriver* first = &provider->GetMinidriver(L"");
        // The same card again keeps its context.
        provider->SetReaderName(kReaderA);
        EXPECT_EQ(first, &provider->GetMinidriver(L""));
        EXPECT_EQ(L"a" + suffix, provider->GetDefaultContainer());
        EXPECT_EQ("request of A", provider->ExportRequest(L"a" + suffix));
    }
    // Each card holds its own keys only.
    ProviderCNG ksp(kCardKsp);
    ksp.SetReaderName(kReaderB);
    EXPECT_EQ(nullptr, ksp.GetKey(L"a-csp", 0));
    EXPECT_NE(nullptr, ksp.GetKey(L"b-csp", 0));
}

TEST_F(StoreCardTest, BufferTooSmallWithoutALength)
{
    MakeCard(Card(kNumberA), kReaderA);
    auto csp = Csp();
    ASSERT_TRUE(csp->GenerateKeyRSA(2048, L"k", 0x1, nullptr));
    JexMinidriver& minidriver = csp->GetMinidriver(L"");
    const std::vector<unsigned char> proof = minidriver.GetAttributeSmartCardInfo(L"k");
    EXPECT_EQ(58u, proof.size());

    // The key-origin proof is asked again with 5120 bytes.
    win::testhooks::InjectFault("CardGetContainerProperty", win::SCARD_E_INSUFFICIENT_BUFFER, 1,
                                win::kCcpKeyOriginProof);
    EXPECT_EQ(proof, minidriver.GetAttributeSmartCardInfo(L"k"));
    // Other properties report it.
    win::testhooks::InjectFault("CardGetContainerProperty", win::SCARD_E_INSUFFICIENT_BUFFER, 1, win::kCcpCertRequest);
    Failure container = FailureOf([&] { minidriver.ExportRequest(L"k"); });
    EXPECT_EQ(204, container.number);
    EXPECT_EQ(L"Unknown buffer size.", container.message);
    EXPECT_EQ(win::SCARD_E_INSUFFICIENT_BUFFER, container.system);
    win::testhooks::InjectFault("CardGetProperty", win::SCARD_E_INSUFFICIENT_BUFFER, 1, win::kCpDefaultContainer);
    Failure card = FailureOf([&] { minidriver.GetDefaultContainer(); });
    EXPECT_EQ(L"Unknown buffer size.", card.message);
    EXPECT_EQ(0u, card.system);

    // A container the card does not know.
    EXPECT_EQ(L"MiniDriver GetCardProperty with minidriver option 'Jex Sorvat Minidriver container index' failed!",
              FailureOf([&] { minidriver.ExportRequest(L"none"); }).message);
}
