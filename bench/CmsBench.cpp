// Signing a renewal-sized document as CMS with a software key: through
// SignedCms (as the renewal signs: signer certificate embedded, level 1)
// side by side with bare CMS_sign on the same bytes and key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/cms.h>

#include "bench/BenchPairs.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/SignerCms.h"
#include "crypt/src/x509/CryptKey.h"
#include "testkit/JexTestKit.h"

namespace {

struct Input {
    std::vector<unsigned char> document;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // The caller holds its certificate object and key already.
    JexCrypt2Lib::X509Certificate signerCert;
};

const Input& Data()
{
    static const Input input = [] {
        const JexTestKit::Kit& kit = JexTestKit::Kit::Instance();
        Input in;
        // A renewal request document: about 6 KiB of XML.
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RenewRequest>\n";
        for (int i = 0; xml.size() < 6000; ++i)
            xml += "  <Item name=\"field" + std::to_string(i) + "\">value of the renewal field " + std::to_string(i) +
                   "</Item>\n";
        xml += "</RenewRequest>\n";
        in.document.assign(xml.begin(), xml.end());
        in.cert = kit.Cert("leaf_rsa");
        in.key = kit.Key("leaf_rsa");
        in.signerCert = JexCrypt2Lib::X509Certificate(in.cert, 0);
        // Each path signs with a key object of its own: an RSA key keeps its
        // blinding values and makes them anew every 32 signatures, and with
        // one key for both, that cost fell on one path only, on which one
        // depending on how many runs came before (ratios of 0.93 or 1.06
        // for the same build).
        EVP_PKEY* own = EVP_PKEY_dup(in.key);
        std::unique_ptr<JexCrypt2Lib::CryptKey> key(JexCrypt2Lib::CryptKey::Create(own));
        EVP_PKEY_free(own);
        in.signerCert.SetPrivateKey(key.get());
        return in;
    }();
    return input;
}

}  // namespace

// In jexbench:: so that scripts/bench-callgrind.sh counts their instructions.
namespace jexbench {

[[gnu::noinline]] void ProjectCmsSign(bool signedAttributes)
{
    const Input& in = Data();
    JexCrypt2Lib::SignerCms signer;
    signer.SetCertificate(in.signerCert);
    signer.SetCertificateOption(JexCrypt2Lib::SignerCms::cptCertSigner);
    signer.SetSignedAttributes(signedAttributes);
    JexCrypt2Lib::SignedCms cms(in.document);
    cms.Sign(signer, 1, false);
    benchmark::DoNotOptimize(cms.Encode());
}

[[gnu::noinline]] void BareCmsSign(bool signedAttributes)
{
    const Input& in = Data();
    BIO* data = BIO_new_mem_buf(in.document.data(), static_cast<int>(in.document.size()));
    const unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | (signedAttributes ? 0 : CMS_NOATTR);
    CMS_ContentInfo* cms = CMS_sign(in.cert, in.key, nullptr, data, flags);
    unsigned char* der = nullptr;
    benchmark::DoNotOptimize(i2d_CMS_ContentInfo(cms, &der));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
}

}  // namespace jexbench

namespace {

void CmsSignRenewal(benchmark::State& state)
{
    jexbench::RunPair(
        state, [] { jexbench::ProjectCmsSign(false); }, [] { jexbench::BareCmsSign(false); });
}
BENCHMARK(CmsSignRenewal);

void CmsSignWithSignedAttributes(benchmark::State& state)
{
    jexbench::RunPair(
        state, [] { jexbench::ProjectCmsSign(true); }, [] { jexbench::BareCmsSign(true); });
}
BENCHMARK(CmsSignWithSignedAttributes);

}  // namespace
