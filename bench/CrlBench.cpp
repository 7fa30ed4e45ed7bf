// Looking a revoked certificate up in a CRL of 10, 1,000 and 10,000 entries:
// the library's lookup (IsRevoked, then the entry's time and reason), side by
// side with X509_CRL_get0_by_serial and the same entry read the bare way.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bench/BenchPairs.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "openssl_ext/src/jex_obj.h"
#include "testkit/JexTestKit.h"

namespace jexbench {

[[gnu::noinline]] void ProjectCrlLookup(const JexCrypt2Lib::X509Crl& crl, const JexCrypt2Lib::X509Certificate& cert)
{
    JexCrypt2Lib::RevokedEntry entry;
    if (!crl.IsRevoked(cert) || !crl.GetRevokedEntry(cert, entry))
        abort();
    benchmark::DoNotOptimize(entry);
}

[[gnu::noinline]] void BareCrlLookup(X509_CRL* crl, const ASN1_INTEGER* serial)
{
    X509_REVOKED* found = nullptr;
    if (X509_CRL_get0_by_serial(crl, &found, serial) != 1)
        abort();
    std::tm tm{};
    ASN1_TIME_to_tm(X509_REVOKED_get0_revocationDate(found), &tm);
    ASN1_ENUMERATED* reason =
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(found, NID_crl_reason, nullptr, nullptr));
    const long code = reason ? ASN1_ENUMERATED_get(reason) : -1;
    ASN1_ENUMERATED_free(reason);
    benchmark::DoNotOptimize(tm);
    benchmark::DoNotOptimize(code);
}

namespace {

struct CrlFree {
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};

// The intermediate's CRL with count entries, the leaf's serial in the middle
// (keyCompromise), the others numbered from 0x10000.
X509_CRL* MakeCrl(const JexTestKit::Kit& kit, int count)
{
    X509* inter = kit.Cert("inter");
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, X509_CRL_VERSION_2);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(inter));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, static_cast<time_t>(kit.Now()));
    ASN1_TIME* next = ASN1_TIME_set(nullptr, static_cast<time_t>(kit.Now() + 86400));
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (int i = 0; i < count; ++i) {
        X509_REVOKED* entry = X509_REVOKED_new();
        if (i == count / 2) {
            X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(kit.Cert("leaf_rsa")));
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, CRL_REASON_KEY_COMPROMISE);
            X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        } else {
            ASN1_INTEGER* serial = ASN1_INTEGER_new();
            ASN1_INTEGER_set(serial, 0x10000 + i);
            X509_REVOKED_set_serialNumber(entry, serial);
            ASN1_INTEGER_free(serial);
        }
        X509_REVOKED_set_revocationDate(entry, now);
        X509_CRL_add0_revoked(crl, entry);
    }
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, kit.Key("inter"), EVP_sha256());
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    // A decoded copy (X509_CRL_dup encodes and decodes), as a CRL from a
    // file or a peer would be.
    X509_CRL* decoded = X509_CRL_dup(crl);
    X509_CRL_free(crl);
    return decoded;
}

void CrlLookup(benchmark::State& state)
{
    JEX_X509Ext_AddAll();
    JexCrypt2_Initialize();
    const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
    const std::unique_ptr<X509_CRL, CrlFree> raw(MakeCrl(kit, static_cast<int>(state.range(0))));
    const JexCrypt2Lib::X509Crl crl(raw.get(), 2);
    const JexCrypt2Lib::X509Certificate cert(kit.Cert("leaf_rsa"), 2);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(kit.Cert("leaf_rsa"));

    RunPair(
        state, [&] { ProjectCrlLookup(crl, cert); }, [&] { BareCrlLookup(raw.get(), serial); });
}
BENCHMARK(CrlLookup)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace

}  // namespace jexbench
