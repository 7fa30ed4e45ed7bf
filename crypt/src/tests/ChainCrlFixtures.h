// CRL shapes and PKIs beyond the plain ones of ChainFixtures.h: delta CRLs,
// issuing distribution points, critical extensions of entries, a CA that
// changes its key (self-issued certificates both ways), the two roads of the
// chain builder over one set of files, and the openssl command's own verdict
// over the same files.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/conf.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/x509/RevocationClients.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509Chain.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"

namespace chainfx {

// Through DER and back: OpenSSL reads a CRL's or certificate's extensions
// into its caches only when it decodes one.
inline CrlPtr Reparsed(const X509_CRL* crl)
{
    return CrlPtr(X509_CRL_dup(crl));
}

// The CRL changed by edit, sorted and signed again with key.
inline CrlPtr EditCrl(const CrlPtr& crl, EVP_PKEY* key, const std::function<void(X509_CRL*)>& edit)
{
    CrlPtr copy(X509_CRL_dup(crl.get()));
    edit(copy.get());
    X509_CRL_sort(copy.get());
    EXPECT_GT(X509_CRL_sign(copy.get(), key, EVP_sha256()), 0);
    return Reparsed(copy.get());
}

// An extension from its configuration text, as in openssl.cnf.
inline void AddCrlExtension(X509_CRL* crl, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, crl, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(e, nullptr) << value;
    X509_CRL_add_ext(crl, e, -1);
    X509_EXTENSION_free(e);
}

// Makes the CRL a delta CRL on the base CRL number 7 (the number MakeCrl
// gives), with CRL number 8.
inline void MakeDelta(X509_CRL* crl)
{
    // The removed extension is handed back to the caller to free.
    X509_EXTENSION_free(X509_CRL_delete_ext(crl, X509_CRL_get_ext_by_NID(crl, NID_crl_number, -1)));
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, 8);
    X509_CRL_add1_ext_i2d(crl, NID_crl_number, number, 0, 0);
    ASN1_INTEGER_set(number, 7);
    X509_CRL_add1_ext_i2d(crl, NID_delta_crl, number, 1, 0);
    ASN1_INTEGER_free(number);
}

// An entry for a serial nobody holds, with a critical extension that no
// verifier knows.
inline void AddEntryWithUnknownCriticalExtension(X509_CRL* crl, std::int64_t when)
{
    X509_REVOKED* rev = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 0x7777);
    X509_REVOKED_set_serialNumber(rev, serial);
    ASN1_INTEGER_free(serial);
    X509_REVOKED_set_revocationDate(rev, Time(when).get());
    ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.51871.99.8", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 1, value);
    X509_REVOKED_add_ext(rev, e, -1);
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
    X509_CRL_add0_revoked(crl, rev);
}

// The certificate with one more extension, signed again by its issuer.
inline CertPtr WithExtension(const CertPtr& cert, int nid, const std::string& value, EVP_PKEY* issuerKey)
{
    CertPtr copy(X509_dup(cert.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, copy.get(), nullptr, nullptr, 0);
    // An empty configuration: some extensions (certificatePolicies) are read
    // only with one, even when their text names no section.
    const std::unique_ptr<CONF, Free<NCONF_free>> conf(NCONF_new(nullptr));
    X509V3_set_nconf(&ctx, conf.get());
    X509_EXTENSION* e = X509V3_EXT_nconf_nid(conf.get(), &ctx, nid, value.c_str());
    EXPECT_NE(e, nullptr) << value;
    X509_add_ext(copy.get(), e, -1);
    X509_EXTENSION_free(e);
    EXPECT_GT(X509_sign(copy.get(), issuerKey, EVP_sha256()), 0);
    return CertPtr(X509_dup(copy.get()));
}

// A CA "Roll CA" under a root that has two keys: the old one (certified by
// the root in caOld) and the new one (in caNew). newWithOld holds the new
// key signed with the old, oldWithNew the old key signed with the new; both
// are self-issued. leafOld is issued under the old key, leafNew under the
// new.
struct RolloverPki {
    std::int64_t now = Now();
    KeyPtr rootKey = NewKey();
    KeyPtr oldKey = NewKey();
    KeyPtr newKey = NewKey();
    KeyPtr leafKey = NewKey();
    CertPtr root, caOld, caNew, newWithOld, oldWithNew, leafOld, leafNew;

    RolloverPki()
    {
        root = MakeCert({"Roll Root", 1, now - 400 * kDay, now + 4000 * kDay, true, "", ""}, rootKey.get(), nullptr,
                        nullptr);
        caOld = MakeCert({"Roll CA", 10, now - 300 * kDay, now + 3000 * kDay, true, "", ""}, oldKey.get(), root.get(),
                         rootKey.get());
        caNew = MakeCert({"Roll CA", 11, now - 200 * kDay, now + 3000 * kDay, true, "", ""}, newKey.get(), root.get(),
                         rootKey.get());
        newWithOld = MakeCert({"Roll CA", 12, now - 200 * kDay, now + 3000 * kDay, true, "", ""}, newKey.get(),
                              caOld.get(), oldKey.get());
        oldWithNew = MakeCert({"Roll CA", 13, now - 200 * kDay, now + 3000 * kDay, true, "", ""}, oldKey.get(),
                              caNew.get(), newKey.get());
        leafOld = MakeCert({"Roll Leaf Old", 20, now - 100 * kDay, now + 300 * kDay, false, "", ""}, leafKey.get(),
                           caOld.get(), oldKey.get());
        leafNew = MakeCert({"Roll Leaf New", 21, now - 100 * kDay, now + 300 * kDay, false, "", ""}, leafKey.get(),
                           caNew.get(), newKey.get());
    }

    // A CRL of "Roll CA" signed with the old or the new key.
    CrlPtr CaCrl(bool withNewKey, const std::vector<RevokedSpec>& revoked = {}) const
    {
        return Reparsed(MakeCrl({now - 3600, now + kDay, revoked}, withNewKey ? caNew.get() : caOld.get(),
                                withNewKey ? newKey.get() : oldKey.get())
                            .get());
    }
    CrlPtr RootCrl() const { return Reparsed(MakeCrl({now - 3600, now + kDay, {}}, root.get(), rootKey.get()).get()); }
};

// What a road is given: one trust anchor, the other certificates, the CRLs
// in this order, the leaf to validate and the moment; settings, when set,
// changes the chain policy of both roads alike.
struct PathCase {
    X509* anchor;
    std::vector<X509*> untrusted;
    std::vector<X509_CRL*> crls;
    X509* leaf;
    std::int64_t at;
    std::function<void(JexCrypt2Lib::X509ChainPolicy&)> settings = {};
};

// Supplied data, CRLs only, every position but the self-issued anchor.
inline void SetUpPolicy(JexCrypt2Lib::X509ChainPolicy& policy, JexCrypt2Lib::X509MemoryStore& trust,
                        JexCrypt2Lib::X509MemoryStore& extra, const PathCase& c)
{
    trust.AddCertificate(JexCrypt2Lib::X509Certificate(c.anchor, 0));
    for (X509* x : c.untrusted)
        extra.AddCertificate(JexCrypt2Lib::X509Certificate(x, 0));
    policy.SetTrustStore(&trust);
    policy.SetExtraStore(&extra);
    policy.SetChainBuildMode(4);
    policy.SetPurpose(0);
    policy.SetRevocationMode(JexCrypt2Lib::X509ChainPolicy::revCrl);
    policy.SetRevocationOption(2);
    if (c.settings)
        c.settings(policy);
}

// The code of the library exception f throws (0 when it returns); its
// detail text into text when given.
template <typename F>
int CodeOf(F&& f, std::wstring* text)
{
    try {
        f();
    } catch (const jexstd::JexException& e) {
        if (text)
            *text = e.GetMessage();
        return e.GetCode();
    }
    if (text)
        text->clear();
    return 0;
}

// The code of Build (0: the path is accepted), its detail text into text
// when given.
inline int OrdinaryRoad(const PathCase& c, JexCrypt2Lib::CrlClient* client = nullptr, std::wstring* text = nullptr)
{
    JexCrypt2Lib::X509MemoryStore trust, extra;
    JexCrypt2Lib::X509ChainPolicy policy;
    SetUpPolicy(policy, trust, extra, c);
    for (X509_CRL* crl : c.crls)
        extra.AddCrl(JexCrypt2Lib::X509Crl(crl, 0));
    if (client) {
        policy.SetCrlClient(client);
        policy.SetChainBuildMode(5);
    }
    JexCrypt2Lib::X509Chain chain(&policy);
    return CodeOf([&] { chain.Build(JexCrypt2Lib::X509Certificate(c.leaf, 0), &c.at); }, text);
}

// The code of the proof-of-existence road, every CRL known since shortly
// before the moment; its detail text into text when given.
inline int PoeRoad(const PathCase& c, std::wstring* text = nullptr)
{
    JexCrypt2Lib::X509MemoryStore trust, extra;
    JexCrypt2Lib::X509ChainPolicy policy;
    SetUpPolicy(policy, trust, extra, c);
    JexCrypt2Lib::ValidationDataStore store;
    for (X509_CRL* crl : c.crls)
        store.AddCrl(JexCrypt2Lib::X509Crl(crl, 0), c.at - 3000);
    JexCrypt2Lib::X509Chain* built = nullptr;
    const int code = CodeOf(
        [&] { JexCrypt2Lib::X509Certificate(c.leaf, 0).Verify(2, &c.at, &policy, &store, nullptr, &built); }, text);
    delete built;
    return code;
}

// openssl verify -crl_check_all (and the extra options) over the trust
// anchor, the untrusted certificates and the CRLs: whether it accepts the
// leaf, and its output.
inline bool OpensslVerifies(X509* anchor, const std::vector<X509*>& untrusted, const std::vector<X509_CRL*>& crls,
                            X509* leaf, const std::vector<std::string>& options, std::string* output)
{
    JexTestKit::TempDir dir;
    auto writeCerts = [&](const std::string& name, const std::vector<X509*>& certs) {
        BIO* bio = BIO_new_file(dir.File(name).c_str(), "w");
        for (X509* c : certs)
            PEM_write_bio_X509(bio, c);
        BIO_free(bio);
    };
    writeCerts("anchor.pem", {anchor});
    writeCerts("untrusted.pem", untrusted);
    writeCerts("leaf.pem", {leaf});
    BIO* bio = BIO_new_file(dir.File("crls.pem").c_str(), "w");
    for (X509_CRL* c : crls)
        PEM_write_bio_X509_CRL(bio, c);
    BIO_free(bio);
    std::vector<std::string> args = {"verify",   "-crl_check_all",    "-CAfile", dir.File("anchor.pem"),
                                     "-CRLfile", dir.File("crls.pem")};
    if (!untrusted.empty())
        args.insert(args.end(), {"-untrusted", dir.File("untrusted.pem")});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir.File("leaf.pem"));
    return JexTestKit::RunOpenssl(args, output) == 0;
}

}  // namespace chainfx
