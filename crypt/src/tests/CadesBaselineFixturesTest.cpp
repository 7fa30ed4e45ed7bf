// The independently generated CAdES baseline fixtures read as the CAdES
// forms they claim to be: the library's reader and the generator agree on
// what each file holds before the level verification is tested on them.
#include "crypt/src/tests/CadesBaselineFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/src/cades/SignedCades.h"

namespace {

using namespace JexCrypt2Lib;

struct FormCase {
    const char* file;
    std::int32_t form;
    size_t timeStamps;
    int certificates;
    int crls;
};

TEST(CadesBaselineFixtures, FilesReadAsTheirForms)
{
    // The archive-time-stamp-v3 attribute is not a form of its own here: a
    // B-LTA file stays a time-stamped signer for the plain CAdES reader.
    const FormCase cases[] = {
        {"b-b.der", SignedCades::cptCadesBes, 0, 2, 0},
        {"b-t.der", SignedCades::cptCadesT, 1, 2, 0},
        {"b-lt.der", SignedCades::cptCadesT, 1, 3, 1},
        {"b-lta-v1.der", SignedCades::cptCadesT, 1, 3, 1},
        {"b-lta-v2.der", SignedCades::cptCadesT, 1, 3, 1},
        {"b-lta-v3.der", SignedCades::cptCadesT, 1, 3, 1},
        {"b-lta-v3-cert-removed.der", SignedCades::cptCadesT, 1, 2, 1},
        {"b-t-old.der", SignedCades::cptCadesT, 1, 2, 0},
        {"b-lta-two.der", SignedCades::cptCadesT, 1, 4, 1},
    };
    for (const FormCase& c : cases) {
        SignedCades cades;
        ASSERT_NO_THROW(cades.Decode(baselinefx::Bytes(c.file))) << c.file;
        ASSERT_EQ(cades.GetSignerCount(), 1u) << c.file;
        SignedCades::SignerInfo* signer = cades.GetSigner(0);
        EXPECT_EQ(signer->GetCadesForm(), c.form) << c.file;
        EXPECT_EQ(signer->GetSignatureTimeStampList().size(), c.timeStamps) << c.file;
        CMS_ContentInfo* cms = cades.GetCms();
        ASSERT_NE(cms, nullptr);
        STACK_OF(X509)* certs = CMS_get1_certs(cms);
        EXPECT_EQ(certs ? sk_X509_num(certs) : 0, c.certificates) << c.file;
        sk_X509_pop_free(certs, X509_free);
        STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms);
        EXPECT_EQ(crls ? sk_X509_CRL_num(crls) : 0, c.crls) << c.file;
        sk_X509_CRL_pop_free(crls, X509_CRL_free);
    }
}

TEST(CadesBaselineFixtures, TokenTimesAreThoseTheGeneratorChose)
{
    // 2024-03-01 10:05 UTC, 2025-01-15 08:00 UTC; the old signer's stamp of
    // 2021-03-01 00:05 UTC, and the two archive stamps after it.
    EXPECT_NEAR(static_cast<double>(baselinefx::Time("b-t.tst")), 1709287500.0, 2.0);
    EXPECT_NEAR(static_cast<double>(baselinefx::Time("b-lta-v3.ats")), 1736928000.0, 2.0);
    EXPECT_NEAR(static_cast<double>(baselinefx::Time("b-t-old.tst")), 1614557100.0, 2.0);
    EXPECT_LT(baselinefx::Time("b-lta-two.ats1"), baselinefx::Time("b-lta-two.ats2"));
}

}  // namespace
