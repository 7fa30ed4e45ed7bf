// Small PKIs for the chain tests, made in code at exact times: P-256 keys,
// CA and end-entity certificates, CRLs and OCSP responses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Crl.h"
#include "crypt/src/x509/X509Store.h"
#include "jexstd/JexException.h"
#include "log/JexClock.h"
#include "ocsp/src/OcspResponse.h"

namespace chainfx {

// Deleter that calls the OpenSSL free function F given as a template argument. It is an empty
// type, so the unique_ptr aliases below carry no extra storage. Its operator() is a template, so
// one Free works for any pointee type that F accepts.
template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP_free>>;
using RespPtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Free<OCSP_CERTID_free>>;

// Seconds in a day. Every time in these fixtures is in seconds since the Unix epoch, so now - 400
// * kDay means 400 days ago.
constexpr std::int64_t kDay = 86400;

inline std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// ASN1_TIME_set with a null first argument allocates a new time: UTCTime for years 1950 to 2049
// and GeneralizedTime outside them. The caller owns the result through TimePtr.
inline TimePtr Time(std::int64_t t)
{
    return TimePtr(ASN1_TIME_set(nullptr, static_cast<time_t>(t)));
}

// Makes a new P-256 key pair on each call, so no two certificates built here share a key unless
// the caller passes the same one.
inline KeyPtr NewKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

// Input to MakeCert. It holds the subject CN, the serial and the validity window in epoch seconds;
// ca selects the basic constraints and the default key usage.
struct CertSpec {
    std::string cn;
    long serial = 1;
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;
    // true gives critical CA:TRUE and, when keyUsage is empty, keyCertSign with cRLSign. false
    // gives CA:FALSE with digitalSignature and nonRepudiation.
    bool ca = false;
    std::string keyUsage;  // empty: the default of the kind
    std::string eku;       // empty: none
};

// issuer null: self-signed with key.
inline CertPtr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    CertPtr x(X509_new());
    // Version field 2 is X.509 v3 (the field counts from zero), which the extensions added below
    // need.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), spec.serial);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Jex Chain Test"), -1,
                               -1, 0);
    // CN is added as UTF-8 so spec.cn may hold non-ASCII text; the fixed O value is plain ASCII.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                               -1, 0);
    // With no issuer the issuer name is the subject name itself, which makes the certificate
    // self-issued.
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    // Each Time() temporary is destroyed at the end of its statement, and set1 copies the value
    // into the certificate before that happens.
    X509_set1_notBefore(x.get(), Time(spec.notBefore).get());
    X509_set1_notAfter(x.get(), Time(spec.notAfter).get());
    X509_set_pubkey(x.get(), key);
    std::vector<std::pair<int, std::string>> ext;
    if (spec.ca) {
        ext = {{NID_basic_constraints, "critical,CA:TRUE"},
               {NID_key_usage, spec.keyUsage.empty() ? "critical,keyCertSign,cRLSign" : spec.keyUsage}};
    } else {
        ext = {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, spec.keyUsage.empty() ? "critical,digitalSignature,nonRepudiation" : spec.keyUsage}};
    }
    // SKI is added before AKI. For a self-signed certificate the context's issuer is the
    // certificate itself, so the AKI step already finds the SKI on it.
    ext.emplace_back(NID_subject_key_identifier, "hash");
    ext.emplace_back(NID_authority_key_identifier, "keyid:always");
    if (!spec.eku.empty())
        ext.emplace_back(NID_ext_key_usage, spec.eku);
    X509V3_CTX ctx;
    // The context supplies two things: the key x's public key that "hash" digests for the SKI, and
    // the issuer whose key id "keyid:always" copies into the AKI (x itself when self-signed).
    X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : ext) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // EXPECT rather than ASSERT: a config string that is refused marks the test failed and
        // prints the text, and the loop goes on.
        EXPECT_NE(e, nullptr) << value;
        X509_add_ext(x.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    // Signs with issuerKey, or with key itself when issuerKey is null. The ThreeLevels root passes
    // null for both issuer and issuerKey.
    EXPECT_GT(X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return x;
}

// One CRL entry. The serial comes from cert, when is the revocation time, and a reason below 0
// leaves out the reasonCode entry extension.
struct RevokedSpec {
    const X509* cert;
    std::int64_t when;
    int reason = -1;
};

// An empty nextUpdate leaves the field out of the CRL. unhandledCritical adds one extra critical
// extension under a private OID.
struct CrlSpec {
    std::int64_t thisUpdate = 0;
    std::optional<std::int64_t> nextUpdate;
    std::vector<RevokedSpec> revoked;
    bool unhandledCritical = false;
};

// Signed by signKey (the issuer's key, or another one for a bad signature).
inline CrlPtr MakeCrl(const CrlSpec& spec, X509* issuer, EVP_PKEY* signKey)
{
    CrlPtr crl(X509_CRL_new());
    // Version field 1 is a v2 CRL, which the CRL-number and AKI extensions need.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
    X509_CRL_set1_lastUpdate(crl.get(), Time(spec.thisUpdate).get());
    if (spec.nextUpdate)
        X509_CRL_set1_nextUpdate(crl.get(), Time(*spec.nextUpdate).get());
    for (const RevokedSpec& r : spec.revoked) {
        X509_REVOKED* rev = X509_REVOKED_new();
        // The entry receives a copy of cert's serial. The const_cast only matches the API's
        // non-const parameter.
        X509_REVOKED_set_serialNumber(rev, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(r.cert)));
        X509_REVOKED_set_revocationDate(rev, Time(r.when).get());
        if (r.reason >= 0) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, r.reason);
            X509_REVOKED_add1_ext_i2d(rev, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        }
        // add0 means the CRL takes ownership of rev, so rev is not freed here.
        X509_CRL_add0_revoked(crl.get(), rev);
    }
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    // Every CRL built here carries CRL number 7.
    ASN1_INTEGER_set(number, 7);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number, 0, 0);
    ASN1_INTEGER_free(number);
    if (spec.unhandledCritical) {
        // An invalidityDate marked critical on the CRL itself: no verifier
        // handles it there.
        ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.51871.99.7", 1);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
        X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 1, value);
        X509_CRL_add_ext(crl.get(), e, -1);
        X509_EXTENSION_free(e);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(obj);
    }
    X509V3_CTX ctx;
    // AKI is read from the issuer certificate, so it names the issuer's key even when signKey is a
    // different key.
    X509V3_set_ctx(&ctx, issuer, nullptr, nullptr, crl.get(), 0);
    X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
    X509_CRL_add_ext(crl.get(), aki, -1);
    X509_EXTENSION_free(aki);
    // Sorts the revoked entries by serial. This runs after every entry is added and before
    // signing, because the signature covers the encoded list.
    X509_CRL_sort(crl.get());
    EXPECT_GT(X509_CRL_sign(crl.get(), signKey, EVP_sha256()), 0);
    return crl;
}

// One OCSP single response. status is a V_OCSP_CERTSTATUS value, thisUpdate and nextUpdate are
// epoch seconds (an empty nextUpdate leaves it out), and revokedAt is used only for revoked
// status.
struct SingleSpec {
    const X509* cert;  // its CertID under the response's issuer
    int status = V_OCSP_CERTSTATUS_GOOD;
    std::int64_t thisUpdate = 0;
    std::optional<std::int64_t> nextUpdate;
    std::int64_t revokedAt = 0;
};

// producedAt is the moment of signing (OpenSSL sets it).
inline JexOcsp2Lib::OcspResponse MakeOcsp(const std::vector<SingleSpec>& singles, X509* issuer, X509* signer,
                                          EVP_PKEY* signerKey)
{
    BasicPtr basic(OCSP_BASICRESP_new());
    for (const SingleSpec& s : singles) {
        // The CertID is SHA-1 over the issuer's name and key plus cert's serial. issuer must
        // therefore be cert's actual issuer for the ID to match.
        CertIdPtr id(OCSP_cert_to_id(EVP_sha1(), s.cert, issuer));
        TimePtr thisUpdate = Time(s.thisUpdate);
        TimePtr nextUpdate = s.nextUpdate ? Time(*s.nextUpdate) : nullptr;
        TimePtr revoked = Time(s.revokedAt);
        // Key compromise is passed as the reason for every single, but it goes into the response
        // only together with a revocation time, that is, for revoked status.
        EXPECT_NE(OCSP_basic_add1_status(basic.get(), id.get(), s.status, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                                         s.status == V_OCSP_CERTSTATUS_REVOKED ? revoked.get() : nullptr,
                                         thisUpdate.get(), nextUpdate.get()),
                  nullptr);
    }
    // Flags 0 include the signer certificate in the response and name the responder by subject.
    // signer does not have to be issuer, so a delegated responder or an unrelated one can be
    // built.
    EXPECT_EQ(OCSP_basic_sign(basic.get(), signer, signerKey, EVP_sha256(), nullptr, 0), 1);
    // OCSP_response_create encodes the basic response into the outer one, so basic is still freed
    // by its BasicPtr.
    RespPtr resp(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    unsigned char* der = nullptr;
    // The response is encoded to DER and read back through the library's Decode. The DER buffer
    // from i2d is released with OPENSSL_free.
    const int len = i2d_OCSP_RESPONSE(resp.get(), &der);
    JexOcsp2Lib::OcspResponse out;
    out.Decode(der, static_cast<std::uint32_t>(len));
    OPENSSL_free(der);
    return out;
}

inline JexCrypt2Lib::X509Crl ToCrl(const CrlPtr& crl)
{
    return JexCrypt2Lib::X509Crl(crl.get(), 0);
}

inline JexCrypt2Lib::X509Certificate ToCert(const CertPtr& cert)
{
    return JexCrypt2Lib::X509Certificate(cert.get(), 0);
}

// A root, an intermediate under it and a leaf under that, valid around now.
struct ThreeLevels {
    // Members are initialised in declaration order, so now and the three keys exist before the
    // constructor body uses them.
    std::int64_t now = Now();
    KeyPtr rootKey = NewKey();
    KeyPtr interKey = NewKey();
    KeyPtr leafKey = NewKey();
    CertPtr root;
    CertPtr inter;
    CertPtr leaf;

    explicit ThreeLevels(const std::string& leafEku = "")
    {
        // The validity windows nest: the root runs from 400 days ago to 4000 days ahead, the
        // intermediate 300/3000 and the leaf 100/300, each inside its issuer's. The serials are 1,
        // 2 and 3.
        root = MakeCert({"Chain Root", 1, now - 400 * kDay, now + 4000 * kDay, true}, rootKey.get(), nullptr, nullptr);
        inter = MakeCert({"Chain Sub", 2, now - 300 * kDay, now + 3000 * kDay, true}, interKey.get(), root.get(),
                         rootKey.get());
        // leafEku reaches the leaf only. Left empty, the leaf has no EKU extension at all.
        leaf = MakeCert({"Chain Leaf", 3, now - 100 * kDay, now + 300 * kDay, false, "", leafEku}, leafKey.get(),
                        inter.get(), interKey.get());
    }
};

// The chain tests' start: the root trusted, the intermediate in the extra
// store, chain build mode 4 and no purpose check.
class ThreeLevelChain : public ::testing::Test {
protected:
    ThreeLevels pki;
    JexCrypt2Lib::X509MemoryStore trust;
    JexCrypt2Lib::X509MemoryStore extra;
    JexCrypt2Lib::X509ChainPolicy policy;

    void SetUp() override
    {
        // The policy gets the addresses of trust and extra. Both are members of the same fixture
        // object, so they stay in place for the whole test.
        trust.AddCertificate(ToCert(pki.root));
        extra.AddCertificate(ToCert(pki.inter));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(4);
        policy.SetPurpose(0);
    }
};

// The code of the library exception f throws; 0 when it returns.
template <typename F>
int CodeOf(F&& f)
{
    // Only jexstd::JexException is caught. Any other exception leaves CodeOf and fails the test
    // through gtest.
    try {
        f();
    } catch (const jexstd::JexException& e) {
        return e.GetCode();
    }
    return 0;
}

// Runs f and checks that it throws a CryptException with that code (and,
// when given, that detail text).
template <typename F>
void ExpectCrypt(F&& f, int code, const std::optional<std::wstring>& detail = std::nullopt)
{
    // Only CryptException is caught; an exception of another type reaches gtest and fails the
    // test. When f returns normally, a failure naming the expected code is recorded.
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << code;
    } catch (const JexCrypt2Lib::CryptException& e) {
        EXPECT_EQ(e.GetCode(), code);
        if (detail)
            EXPECT_EQ(e.GetMessage(), *detail);
    }
}

// Freezes the library clock for one test.
struct FrozenClock {
    // The clock stays frozen until this object is destroyed. Copying is deleted so that Unfreeze
    // runs exactly once for each Freeze.
    explicit FrozenClock(std::int64_t t) { jex::Clock::Freeze(t); }
    ~FrozenClock() { jex::Clock::Unfreeze(); }
    FrozenClock(const FrozenClock&) = delete;
    FrozenClock& operator=(const FrozenClock&) = delete;
};

}  // namespace chainfx
