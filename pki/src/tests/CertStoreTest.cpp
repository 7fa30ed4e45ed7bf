// Key flag conversions, certificates and certificate stores, in a fresh
// platform root: imports of keys' certificates, partners, roots and PKCS#7
// land in the right stores, filters and look-ups, the provider's user store.
#include <openssl/pem.h>

#include "jexstd/JexException.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/tests/FakeProvider.h"
#include "pki/src/tests/LoggingTest.h"
#include "pki/src/tests/PkiCertKit.h"
#include "platform/win_crypt32.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"

using namespace DuzERA2Lib;
using PkiTest::SoftKey;

namespace {

// Returns the error number of a DuzERA2Exception thrown by f, or 0 when f returns normally; other
// exception types pass through.
template <class F>
int CodeOf(F&& f, std::wstring* message = nullptr)
{
    try {
        f();
    } catch (const DuzERA2Exception& e) {
        if (message)
            *message = e.GetMessage();
        return e.GetErrorNumber();
    }
    return 0;
}

// A provider that records what the stores hand to it.
class StoreProvider : public PkiTest::FakeProvider {
public:
    StoreProvider() : FakeProvider(L"Test KSP", 2) { }
    std::vector<std::string> partners;
    std::vector<std::string> rootPems;
    std::vector<std::string> partnerCerts;  // what GetPartnerCertificatesImpl answers
    std::vector<std::string> deletedRoots;

    void DeleteRootCertificateImpl(const std::string& cert) override { deletedRoots.push_back(cert); }

    void ImportPartnerCertificateImpl(const std::string& cert) override { partners.push_back(cert); }
    // Only the block's PEM is kept.
    void ImportRootCertificate(const CertificatesTools::CertBlock& block) override { rootPems.push_back(block.pem); }
    // Each call builds new key-less CertificateMemory objects from the PEMs in partnerCerts, in
    // their order.
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() override
    {
        std::vector<std::unique_ptr<ICertificate>> out;
        for (const std::string& pem : partnerCerts)
            out.push_back(std::make_unique<CertificateMemory>(JexCrypt2Lib::X509Certificate(pem.c_str()), nullptr));
        return out;
    }
};

// Each test starts with an EC root CA and a CA certificate issued by that root; leaves come from
// the issuing CA through Issue.
class CertStoreTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        caKey = PkiTest::MakeEcKey();
        ca = PkiTest::MakeCert({"Test Root CA", caKey.get(), nullptr, nullptr, true});
        interKey = PkiTest::MakeEcKey();
        inter = PkiTest::MakeCert({"Test Sub CA", interKey.get(), ca.get(), caKey.get(), true, true, -3600,
                                   30L * 86400, 2});
        // The hook counts every root-store question and answers with rootAnswer, which tests may
        // change; the comma operator counts first and then returns the answer.
        win::SetRootStoreConfirmation([this](win::PCCERT_CONTEXT) { return ++rootQuestions, rootAnswer; });
    }
    void TearDown() override
    {
        // The hook captures this, so it is removed before the fixture goes away.
        win::SetRootStoreConfirmation(nullptr);
        LoggingTest::TearDown();
    }

    // The EVP_PKEY is kept in keys, and the key is added to provider.stored so that look-ups by
    // public key through the provider can find it; the default flags are 0x1.
    std::shared_ptr<SoftKey> NewKey(const std::wstring& name, unsigned flags = 0x1)
    {
        keys.push_back(PkiTest::MakeEcKey());
        auto key = std::make_shared<SoftKey>(keys.back().get(), name, &provider);
        key->SetKeyFlags(flags);
        provider.stored.push_back(key);
        return key;
    }
    // A certificate from the intermediate CA for the key.
    PkiTest::X509Ptr Issue(const std::shared_ptr<SoftKey>& key, const std::string& cn, long serial,
                           long notAfter = 30L * 86400)
    {
        return PkiTest::MakeCert({cn, key->Key(), inter.get(), interKey.get(), false, true, -3600, notAfter, serial});
    }
    // A store that cannot be opened counts as empty.
    static std::size_t StoreCount(const wchar_t* name)
    {
        try {
            SystemStoreWindows store(name, true);
            return store.EnumerateCerts().size();
        } catch (const DuzERA2Exception&) {
            return 0;
        }
    }
    // Writes each certificate to a numbered file under root.path and has the openssl tool bundle
    // them with crl2pkcs7 -nocrl into one PKCS#7 PEM, in the order given; a failed run is
    // reported, and whatever was printed is returned.
    std::string Pkcs7Pem(const std::vector<X509*>& certs)
    {
        std::vector<std::string> args = {"crl2pkcs7", "-nocrl"};
        int n = 0;
        for (X509* cert : certs) {
            const std::string file = (root.path / ("c" + std::to_string(++n) + ".pem")).string();
            JexTestKit::WriteFile(file, PkiTest::Pem(cert));
            args.push_back("-certfile");
            args.push_back(file);
        }
        std::string out;
        std::string err;
        EXPECT_EQ(0, JexTestKit::RunOpenssl(args, &out, &err)) << err;
        return out;
    }

    StoreProvider provider;
    std::vector<ossl::EvpPkeyPtr> keys;
    ossl::EvpPkeyPtr caKey;
    PkiTest::X509Ptr ca;
    ossl::EvpPkeyPtr interKey;
    PkiTest::X509Ptr inter;
    int rootQuestions = 0;
    bool rootAnswer = true;
};

}  // namespace

TEST(KeyFlagsTest, Conversions)
{
    const struct {
        unsigned flags;
        int spec;  // -1: 102 "Wrong KeySpec!"
    } toSpec[] = {{0x18, 10}, {0x6, 3}, {0xC, 6}, {0x1, 2}, {0x2, 1}, {0x3, 1}, {0x0, 0}, {0x20, -1}, {0x1000, -1}};
    for (const auto& c : toSpec) {
        std::wstring message;
        unsigned spec = 0;
        const int code = CodeOf([&] { spec = ConvertKeyFlagsToKeySpec(c.flags); }, &message);
        if (c.spec < 0) {
            EXPECT_EQ(102, code);
            EXPECT_EQ(L"Wrong KeySpec!", message);
        } else {
            EXPECT_EQ(static_cast<unsigned>(c.spec), spec) << c.flags;
        }
    }
    // Single flags and specs map both ways: 0 to 0, 1 to 0x2, 2 to 0x1, 3 to 0x4, 6 to 0x8, 10 to
    // 0x10; spec 4 has no flag.
    const unsigned specs[] = {0, 1, 2, 3, 6, 10};
    const unsigned flags[] = {0, 0x2, 0x1, 0x4, 0x8, 0x10};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(flags[i], ConvertKeySpecToKeyFlags(specs[i]));
        EXPECT_EQ(specs[i], ConvertKeyFlagsToKeySpec(flags[i]));
    }
    std::wstring message;
    EXPECT_EQ(102, CodeOf([] { ConvertKeySpecToKeyFlags(4); }, &message));
    EXPECT_EQ(L"Invalid keySpec.", message);

    // Provider type codes 0, 1 and 2 map both ways to 1, 24 and 0; 3 and 13 raise 102.
    const int codes[] = {0, 1, 2};
    const unsigned types[] = {1, 24, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(types[i], ConvertProviderTypeToProvType(codes[i]));
        EXPECT_EQ(codes[i], ConvertProvTypeToProviderType(types[i]));
    }
    EXPECT_EQ(102, CodeOf([] { ConvertProviderTypeToProvType(3); }, &message));
    EXPECT_EQ(L"Invalid prov type", message);
    EXPECT_EQ(102, CodeOf([] { ConvertProvTypeToProviderType(13); }));

    // Pairs of flags and expected default spec: 0x4 gives 0, 0x9, 0x10 and 0x1 give 2, 0x3 gives
    // 1, and no flags give 0.
    const unsigned defaults[][2] = {{0x4, 0}, {0x9, 2}, {0x10, 2}, {0x3, 1}, {0x1, 2}, {0x0, 0}};
    for (const auto& d : defaults)
        EXPECT_EQ(d[1], ConvertKeyFlagsToDefaultWindowsKeySpec(d[0])) << d[0];
}

TEST_F(CertStoreTest, IssuedByNameAndKeyIdentifiers)
{
    auto key = NewKey(L"leaf");
    auto leaf = Issue(key, "Leaf", 10);
    CertificateMemory cert(JexCrypt2Lib::X509Certificate(PkiTest::Pem(leaf.get()).c_str()), nullptr);
    // The leaf names the issuing CA as its issuer, so the root is rejected.
    EXPECT_TRUE(cert.IsIssuedBy(PkiTest::Pem(inter.get())));
    EXPECT_FALSE(cert.IsIssuedBy(PkiTest::Pem(ca.get())));

    // Same name, another key: the key identifiers tell them apart.
    auto otherKey = PkiTest::MakeEcKey();
    auto impostor = PkiTest::MakeCert({"Test Sub CA", otherKey.get(), ca.get(), caKey.get(), true});
    EXPECT_FALSE(cert.IsIssuedBy(PkiTest::Pem(impostor.get())));

    // Neither has key identifiers: the names decide.
    auto bareCa = PkiTest::MakeCert({"Bare CA", otherKey.get(), nullptr, nullptr, true, false});
    auto bareLeaf = PkiTest::MakeCert({"Bare leaf", key->Key(), bareCa.get(), otherKey.get(), false, false});
    CertificateMemory bare(JexCrypt2Lib::X509Certificate(PkiTest::Pem(bareLeaf.get()).c_str()), nullptr);
    EXPECT_TRUE(bare.IsIssuedBy(PkiTest::Pem(bareCa.get())));
}

TEST_F(CertStoreTest, MemoryCertificatesOwnTheirKeys)
{
    auto key = NewKey(L"mine", 0x2);
    auto leaf = Issue(key, "Leaf", 11);
    // The certificate owns the clone it is given, not the caller's key.
    CertificateMemory cert(JexCrypt2Lib::X509Certificate(PkiTest::Pem(leaf.get()).c_str()), key->Clone());
    PrivateKeyInfo info = cert.GetPrivateKeyInfo();
    EXPECT_TRUE(info.hasKey);
    EXPECT_EQ(L"mine", info.containerName);
    EXPECT_EQ(0x2u, info.keyFlags);
    // The key never set a provider type code, and the info reports -1.
    EXPECT_EQ(-1, info.providerTypeCode);

    // Copying clones the key again, so the two pointers differ while the public key ids match.
    CertificateMemory copy(cert);
    ASSERT_NE(nullptr, copy.GetKey());
    EXPECT_NE(cert.GetKey(), copy.GetKey());
    EXPECT_EQ(key->GetPublicKeyId(), copy.GetPrivateKey()->GetPublicKeyId());

    // Importing another certificate drops the key it held and replaces the DER.
    copy.ImportPEM(PkiTest::Pem(ca.get()));
    EXPECT_EQ(nullptr, copy.GetKey());
    EXPECT_FALSE(copy.GetPrivateKeyInfo().hasKey);
    EXPECT_EQ(PkiTest::Der(ca.get()), copy.Export());
}

TEST_F(CertStoreTest, ValidityNow)
{
    auto key = NewKey(L"v");
    auto valid = Issue(key, "Valid", 12);
    auto expired = PkiTest::MakeCert({"Expired", key->Key(), inter.get(), interKey.get(), false, true, -10L * 86400,
                                      -86400, 13});
    CertificateMemory a(JexCrypt2Lib::X509Certificate(PkiTest::Pem(valid.get()).c_str()), nullptr);
    CertificateMemory b(JexCrypt2Lib::X509Certificate(PkiTest::Pem(expired.get()).c_str()), nullptr);
    EXPECT_FALSE(a.IsOutsideValidityNow());
    EXPECT_TRUE(b.IsOutsideValidityNow());

    CertStoreMemory store(&provider);
    store.ImportCertificate(PkiTest::Pem(expired.get()), {}, false);
    store.ImportCertificate(PkiTest::Pem(valid.get()), {}, false);
    store.ImportCertificate(PkiTest::Pem(ca.get()), {}, false);
    // The memory store keeps expired certificates; only EnumerateValidCerts filters them out, and
    // it keeps import order, so the valid leaf comes first.
    EXPECT_EQ(3u, store.EnumerateCerts().size());
    CertificateList valids = store.EnumerateValidCerts();
    ASSERT_EQ(2u, valids.size());
    EXPECT_EQ(PkiTest::Der(valid.get()), valids[0]->Export());

    // An empty issuer list matches nothing; it does not mean no filter.
    EXPECT_TRUE(store.EnumerateCerts(PemList()).empty());
    CertificateList byInter = store.EnumerateCerts(PemList{PkiTest::Pem(inter.get())});
    // Both leaves come from the issuing CA, so the issuer filter finds two, and the validity
    // filter leaves one.
    EXPECT_EQ(2u, byInter.size());
    EXPECT_EQ(1u, store.EnumerateValidCerts(PemList{PkiTest::Pem(inter.get())}).size());

    ASSERT_TRUE(store.FindCertificate(JexCrypt2Lib::X509Certificate(PkiTest::Pem(valid.get()).c_str())));
    // The issuing CA was never imported here.
    EXPECT_FALSE(store.FindCertificate(JexCrypt2Lib::X509Certificate(PkiTest::Pem(inter.get()).c_str())));
}

TEST_F(CertStoreTest, WindowsCertificateWithoutKeyInformation)
{
    SystemStoreWindows book(kStoreAddressBook, false);
    // A partner certificate in the address book carries no key information.
    book.ImportPartnerCertificate(PkiTest::Pem(inter.get()));
    CertificateList certs = book.EnumerateCerts();
    ASSERT_EQ(1u, certs.size());
    auto& cert = static_cast<CertificateWindows&>(*certs[0]);
    EXPECT_FALSE(cert.GetPrivateKeyInfo().hasKey);

    // Even with a provider, no key matches this certificate; the miss is logged, and the provider
    // name comes from the provider.
    CertificateWindows owned(cert.GetContext(), &provider);
    EXPECT_EQ(nullptr, owned.GetPrivateKey());
    EXPECT_TRUE(PkiTest::Host::Get().Has(4, L"PrivateKeyInfo was NOT found"));
    EXPECT_EQ(L"Test KSP", owned.GetProviderName());

    // A key of the provider with the certificate's public key is found by it.
    auto key = NewKey(L"by-key");
    auto leaf = Issue(key, "By key", 14);
    CertificateWindows leafCert(PkiTest::Der(leaf.get()), &provider);
    // The key is found through provider.stored by matching public keys.
    std::unique_ptr<IPrivateKey> found = leafCert.GetPrivateKey();
    ASSERT_TRUE(found);
    EXPECT_EQ(L"by-key", found->GetName());

    // A CA certificate is deleted through the provider only.
    CertificateWindows caCert(PkiTest::Der(ca.get()), &provider);
    // Deletion hands the certificate to the provider's DeleteRootCertificateImpl as PEM.
    caCert.DeleteCertificate();
    ASSERT_EQ(1u, provider.deletedRoots.size());
    EXPECT_EQ(PkiTest::Der(ca.get()), CertificatesTools::PemToDer(provider.deletedRoots[0]));
}

TEST_F(CertStoreTest, RootsGoToRootAndAuthoritiesToCA)
{
    SystemStoreWindows my(kStoreMy, false);
    // The self-signed root goes to Root and the intermediate to CA, and nothing goes to My; only
    // the root raises a confirmation, so there is one question.
    my.ImportRootCertificates({PkiTest::Pem(ca.get()), PkiTest::Pem(inter.get())});
    EXPECT_EQ(1u, StoreCount(kStoreRoot));
    EXPECT_EQ(1u, StoreCount(kStoreCA));
    EXPECT_EQ(0u, StoreCount(kStoreMy));
    EXPECT_EQ(1, rootQuestions);

    // A root the user refuses is not added.
    rootAnswer = false;
    auto otherKey = PkiTest::MakeEcKey();
    auto other = PkiTest::MakeCert({"Other Root", otherKey.get(), nullptr, nullptr, true});
    std::wstring message;
    // A refused confirmation raises 217, and the Root store stays at one certificate.
    EXPECT_EQ(217, CodeOf([&] { my.ImportRootCertificates({PkiTest::Pem(other.get())}); }, &message));
    EXPECT_EQ(L"CertAddCertificateContextToStore failed!", message);
    EXPECT_EQ(1u, StoreCount(kStoreRoot));

    CertificatesTools::CertBlock empty;
    // A block with nothing in it raises 218.
    EXPECT_EQ(218, CodeOf([&] { my.ImportRootCertificate(empty); }, &message));
    EXPECT_EQ(L"Importing root cert is empty!", message);
}

TEST_F(CertStoreTest, PartnersGoToTheAddressBook)
{
    auto key = NewKey(L"partner");
    auto partner = Issue(key, "Partner", 15);
    SystemStoreWindows my(kStoreMy, false);
    // Partner certificates go to the address book even through a store opened on My.
    my.ImportPartnerCertificate(PkiTest::Pem(partner.get()));
    EXPECT_EQ(1u, StoreCount(kStoreAddressBook));
    EXPECT_EQ(0u, StoreCount(kStoreMy));
}

TEST_F(CertStoreTest, SystemStoreImportNeedsTheKeyInMyOrRequest)
{
    auto key = NewKey(L"sys", 0x2);
    auto leaf = Issue(key, "Sys", 16);
    SystemStoreWindows my(kStoreMy, false);
    std::wstring message;
    // Without the key, a My import raises 217.
    EXPECT_EQ(217, CodeOf([&] { my.ImportCertificate(PkiTest::Pem(leaf.get()), {}, false); }, &message));
    EXPECT_EQ(L"Can not find public key to this cert!", message);

    // With the key given, the key's provider information goes with it.
    my.ImportCertificate(PkiTest::Pem(leaf.get()), {}, *key);
    CertificateList mine = my.EnumerateCerts();
    ASSERT_EQ(1u, mine.size());
    const PrivateKeyInfo info = mine[0]->GetPrivateKeyInfo();
    EXPECT_EQ(L"sys", info.containerName);
    EXPECT_EQ(L"Test KSP", info.providerName);
    EXPECT_EQ(0x0u, info.keyFlags);  // EC keys have no key spec
}

// Certificates are stored in the order the message lists them.
TEST_F(CertStoreTest, Pkcs7IntoAMemoryStoreKeepsTheMessageOrder)
{
    auto key = NewKey(L"p7-key");
    auto mine = Issue(key, "Mine", 17);
    CertStoreMemory store(&provider);
    store.ImportCertificatePkcs7(Pkcs7Pem({mine.get(), inter.get()}));
    CertificateList certs = store.EnumerateCerts();
    ASSERT_EQ(2u, certs.size());
    EXPECT_EQ(PkiTest::Der(mine.get()), certs[0]->Export());
    EXPECT_EQ(PkiTest::Der(inter.get()), certs[1]->Export());

    // Bare Base64 of the message goes the same way; a text that is no
    // message is refused.
    const std::string pem = Pkcs7Pem({ca.get()});
    // body is the Base64 between the first line and the END line, without its armour.
    const std::size_t start = pem.find('\n') + 1;
    const std::string body = pem.substr(start, pem.find("-----END") - start);
    store.ImportCertificatePkcs7(body);
    EXPECT_EQ(3u, store.EnumerateCerts().size());
    // A message that does not parse throws JexException, not DuzERA2Exception, and adds nothing.
    EXPECT_THROW(store.ImportCertificatePkcs7("-----BEGIN PKCS7-----\nMAMCAQE=\n-----END PKCS7-----"),
                 jexstd::JexException);
    EXPECT_EQ(3u, store.EnumerateCerts().size());
}

TEST_F(CertStoreTest, Pkcs7IntoSystemStoresSkipsCertificatesWithoutKey)
{
    auto key = NewKey(L"p7-sys", 0x1);
    auto leaf = Issue(key, "P7", 18);
    // The key's pending placeholder stands in "REQUEST".
    auto placeholder = PkiTest::MakeCert({"P7", key->Key()});
    SystemStoreWindows request(kStoreRequest, false);
    // Importing the placeholder with the key links the key to the request store, so the PKCS#7
    // import can find it.
    request.ImportCertificate(PkiTest::Pem(placeholder.get()), {}, *key);

    SystemStoreWindows my(kStoreMy, false);
    // Only the leaf has a key, so the intermediate is skipped.
    my.ImportCertificatePkcs7(Pkcs7Pem({inter.get(), leaf.get()}));
    CertificateList certs = my.EnumerateCerts();
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ(PkiTest::Der(leaf.get()), certs[0]->Export());
    EXPECT_EQ(L"p7-sys", certs[0]->GetPrivateKeyInfo().containerName);
}

TEST_F(CertStoreTest, ImportIntoKeyRetriesAfterTheRootWhenAsked)
{
    auto key = NewKey(L"needs-root");
    auto leaf = Issue(key, "Needs root", 19);
    key->Store().importErrors = {221};
    // The base import of a provider's store (the memory store keeps its own).
    CertStoreWindows windows(nullptr, &provider);
    // The qualified call runs the base ICertStore import. The queued 221 fails the first import
    // into the key; a root from the chain goes to the provider, and the import is retried, giving
    // 2 calls. The recorded root is the intermediate.
    windows.ICertStore::ImportCertificate(PkiTest::Pem(leaf.get()), {PkiTest::Pem(ca.get()), PkiTest::Pem(inter.get())},
                                          false);
    EXPECT_EQ(2, key->Store().importCalls);
    ASSERT_EQ(1u, provider.rootPems.size());
    EXPECT_EQ(PkiTest::Der(inter.get()), CertificatesTools::PemToDer(provider.rootPems[0]));
    EXPECT_EQ(PkiTest::Der(leaf.get()), key->Store().certificate);

    // Also into "MY", with the key's provider information.
    windows.ICertStore::ImportCertificate(PkiTest::Pem(leaf.get()), {}, true);
    SystemStoreWindows my(kStoreMy, true);
    CertificateList mine = my.EnumerateCerts();
    ASSERT_EQ(1u, mine.size());
    EXPECT_EQ(L"needs-root", mine[0]->GetPrivateKeyInfo().containerName);
}

namespace {
// Builds a certificate request with no subject, holding the key's public half and signed by the
// key with SHA-256, and reads its PEM out of a memory BIO.
std::string RequestPem(EVP_PKEY* key)
{
    ossl::X509ReqPtr req(X509_REQ_new());
    X509_REQ_set_pubkey(req.get(), key);
    X509_REQ_sign(req.get(), key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, req.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}
}  // namespace

TEST_F(CertStoreTest, RequestsGoToTheirKey)
{
    auto key = NewKey(L"req");
    const std::string pem = RequestPem(key->Key());

    CertStoreMemory store(&provider);
    // The request's public key is matched to a provider key, and the PEM is stored in that key's
    // store.
    store.ImportRequest(pem);
    EXPECT_EQ(pem, key->Store().request);

    auto stranger = PkiTest::MakeEcKey();
    const std::string otherPem = RequestPem(stranger.get());
    std::wstring message;
    // No provider key has the stranger's public key, so the import raises 101.
    EXPECT_EQ(101, CodeOf([&] { store.ImportRequest(otherPem); }, &message));
    EXPECT_EQ(L"No corresponding key was found to the request.", message);

    // Without a provider a store cannot reach keys.
    CertStoreMemory orphan;
    // A store without a provider raises 210.
    EXPECT_EQ(210, CodeOf([&] { orphan.ImportRequest(pem); }));
}

TEST_F(CertStoreTest, UserStoreSkipsKeysWithoutCertificate)
{
    auto withCert = NewKey(L"with-cert");
    auto pending = NewKey(L"pending");
    withCert->Store().certificate = PkiTest::Der(Issue(withCert, "With cert", 20).get());
    provider.partnerCerts = {PkiTest::Pem(inter.get())};

    // The user store lists keys that have a certificate first, then the provider's partner
    // certificates; the pending key without a certificate is left out.
    std::unique_ptr<ICertStore> store = provider.GetUserCertStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(&provider, store->GetOwningProvider());
    CertificateList certs = store->EnumerateCerts();
    ASSERT_EQ(2u, certs.size());
    EXPECT_EQ(withCert->Store().certificate, certs[0]->Export());
    std::unique_ptr<IPrivateKey> key = certs[0]->GetPrivateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(L"with-cert", key->GetName());
    EXPECT_EQ(PkiTest::Der(inter.get()), certs[1]->Export());
    EXPECT_FALSE(certs[1]->GetPrivateKeyInfo().hasKey);
}
