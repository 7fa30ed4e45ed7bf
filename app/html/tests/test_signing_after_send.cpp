// Signatures made after the registration client's first send, whose libcurl
// start-up has OpenSSL register every engine of its list, and with another
// library's engine made the default for RSA keys: the layer's CryptoAPI and
// CNG signatures and the PKI library's CMS signature (the crypto library's
// signing over a CryptoAPI key) each hold the DigestInfo of their hash. They
// are read back with the public key by plain arithmetic, which no engine of
// the process can take over; the layer's checks accept them and refuse a
// signature over the bare hash.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/html/raclient/RaClient.h"
#include "app/html/tests/RefusedPort.h"
#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/DuzERA2.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/Provider/ProviderManager.h"
#include "platform/win_advapi32.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_keystore.h"
#include "platform/win_ncrypt.h"
#include "testkit/ForeignRsaMethod.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;

const wchar_t kCsp[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const std::string kDocument = "<renewal>signed after a send</renewal>";

// What precedes a SHA-256 hash in its DigestInfo.
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

Bytes Sha256(const std::string& data)
{
    Bytes hash(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash.data());
    return hash;
}

// The PKCS#1 v1.5 signature block of k bytes around t.
Bytes Pkcs1Block(std::size_t k, const Bytes& t)
{
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), k - 3 - t.size(), 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), t.begin(), t.end());
    return block;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Reversed(const Bytes& b)
{
    return Bytes(b.rbegin(), b.rend());
}

// The test's key in plain numbers.
struct RsaNumbers {
    BnPtr n, e, d;
    std::size_t k = 0;

    BnPtr Get(EVP_PKEY* key, const char* name)
    {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        return BnPtr(bn);
    }
    explicit RsaNumbers(EVP_PKEY* key)
        : n(Get(key, OSSL_PKEY_PARAM_RSA_N)), e(Get(key, OSSL_PKEY_PARAM_RSA_E)), d(Get(key, OSSL_PKEY_PARAM_RSA_D)),
          k(static_cast<std::size_t>(BN_num_bytes(n.get())))
    {
    }
    // x^exponent mod n, k bytes, big-endian.
    Bytes Power(const Bytes& x, const BIGNUM* exponent) const
    {
        BnPtr in(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr)), out(BN_new());
        std::unique_ptr<BN_CTX, Free<BN_CTX_free>> ctx(BN_CTX_new());
        Bytes result(k);
        if (!in || !out || !ctx || BN_mod_exp(out.get(), in.get(), exponent, n.get(), ctx.get()) != 1 ||
            BN_bn2binpad(out.get(), result.data(), static_cast<int>(k)) < 0)
            return {};
        return result;
    }
    Bytes Recover(const Bytes& signature) const { return Power(signature, e.get()); }
};

// A send refused at once still starts libcurl as the program's first send
// does.
void SendToNobody()
{
    RefusedPort nobody;
    RaTransport transport;
    transport.connectTo = nobody.ConnectTo("ra.example");
    RaClient::SetTransport(transport);
    RaClient client("https://ra.example/ra/renew", "");
    std::vector<RaRequestId> ids;
    int number = 0;
    try {
        client.Send("-----BEGIN PKCS7-----\n", ids);
    } catch (const HTTPSException& e) {
        number = e.m_number;
    }
    RaClient::SetTransport(RaTransport());
    EXPECT_EQ(number, 12029);  // the connection was refused
}

// Another library's engine made the default for RSA keys (as an OpenSSL
// configuration's engine section may do), with OpenSSL's own RSA method.
void MakeForeignEngineTheRsaDefault()
{
    ENGINE* e = ENGINE_new();
    ASSERT_NE(e, nullptr);
    const bool made = ENGINE_set_id(e, "another-library") && ENGINE_set_name(e, "another library's engine") &&
                      ENGINE_set_pkey_meths(e, JexTestKit::ForeignRsaPkeyMeths) && ENGINE_add(e) &&
                      ENGINE_set_default_pkey_meths(e);
    ENGINE_free(e);
    ASSERT_TRUE(made);
    ENGINE* found = ENGINE_get_pkey_meth_engine(EVP_PKEY_RSA);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(ENGINE_get_id(found), "another-library");
    ENGINE_finish(found);
}

// The test's key as the layer's software stores keep it: a signature key in
// the CSP's container, and the same key under the same name in the KSP.
void Install(const char* store, const std::wstring& container, win::DWORD spec, EVP_PKEY* key)
{
    win::keys::KeyMeta meta;
    meta.spec = spec;
    meta.algorithm = "RSA";
    unsigned char* spki = nullptr;
    const int spkiLength = i2d_PUBKEY(key, &spki);
    ASSERT_GT(spkiLength, 0);
    meta.publicKey.assign(spki, spki + spkiLength);
    OPENSSL_free(spki);
    win::keys::ContainerStore keys(store);
    ASSERT_TRUE(keys.Create(container));
    ASSERT_TRUE(keys.StoreKey(container, meta, key));
}

Bytes SelfSigned(EVP_PKEY* key)
{
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x51);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Jan Novak"), -1, -1,
                               0);
    X509_set_issuer_name(x.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key);
    if (X509_sign(x.get(), key, EVP_sha256()) <= 0)
        return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(x.get(), &der);
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

class SigningAfterSend : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string tmpl = (fs::temp_directory_path() / "jex_signing_after_send_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        s_dir = tmpl;
        setenv("JEX_PLATFORM_ROOT", (s_dir / "root").c_str(), 1);
        // The libraries without dialogs, as a program without a display.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_EQ(DuzERA2_Initialize(0, 0), 2);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }
    // A key of its own for each case: the layer keeps a signature's set-up
    // with the context that made it, so each case's are made after what
    // happened before it.
    void NewKey(const std::wstring& name)
    {
        container = name;
        key.reset(EVP_RSA_gen(2048));
        ASSERT_NE(key, nullptr);
        numbers = std::make_unique<RsaNumbers>(key.get());
        ASSERT_NO_FATAL_FAILURE(Install("capi", container, win::AT_SIGNATURE, key.get()));
        ASSERT_NO_FATAL_FAILURE(Install("cng", container, 0, key.get()));
        certificate = SelfSigned(key.get());
        ASSERT_FALSE(certificate.empty());
    }

    // CryptSignHash over the document, big-endian; its check of `signature`
    // (big-endian) and the last error it left.
    Bytes CryptoApiSign()
    {
        Bytes signature;
        CryptoApiHash([&](win::HCRYPTPROV, win::HCRYPTHASH hash) {
            win::DWORD length = 0;
            ASSERT_TRUE(win::CryptSignHashW(hash, win::AT_SIGNATURE, nullptr, 0, nullptr, &length));
            signature.resize(length);
            ASSERT_TRUE(win::CryptSignHashW(hash, win::AT_SIGNATURE, nullptr, 0, signature.data(), &length));
            signature.resize(length);
        });
        return Reversed(signature);
    }
    std::pair<bool, win::DWORD> CryptoApiVerify(const Bytes& signature)
    {
        std::pair<bool, win::DWORD> result{false, 0};
        CryptoApiHash([&](win::HCRYPTPROV prov, win::HCRYPTHASH hash) {
            win::HCRYPTKEY publicKey = 0;
            ASSERT_TRUE(win::CryptGetUserKey(prov, win::AT_SIGNATURE, &publicKey));
            const Bytes little = Reversed(signature);
            result.first = win::CryptVerifySignatureW(hash, little.data(), static_cast<win::DWORD>(little.size()),
                                                      publicKey, nullptr, 0);
            result.second = result.first ? 0 : win::GetLastError();
            win::CryptDestroyKey(publicKey);
        });
        return result;
    }
    void CryptoApiHash(const std::function<void(win::HCRYPTPROV, win::HCRYPTHASH)>& use)
    {
        win::HCRYPTPROV prov = 0;
        ASSERT_TRUE(win::CryptAcquireContextW(&prov, container.c_str(), kCsp, win::PROV_RSA_AES, 0));
        win::HCRYPTHASH hash = 0;
        EXPECT_TRUE(win::CryptCreateHash(prov, win::CALG_SHA_256, 0, 0, &hash));
        EXPECT_TRUE(win::CryptHashData(hash, reinterpret_cast<const win::BYTE*>(kDocument.data()),
                                       static_cast<win::DWORD>(kDocument.size()), 0));
        if (hash)
            use(prov, hash);
        win::CryptDestroyHash(hash);
        win::CryptReleaseContext(prov, 0);
    }

    // NCryptSignHash over the document's hash; NCryptVerifySignature's status.
    Bytes CngSign()
    {
        Bytes signature;
        CngKey([&](win::NCRYPT_KEY_HANDLE handle, win::BCRYPT_PKCS1_PADDING_INFO& padding, const Bytes& hash) {
            win::DWORD length = 0;
            ASSERT_EQ(win::NCryptSignHash(handle, &padding, hash.data(), static_cast<win::DWORD>(hash.size()), nullptr,
                                          0, &length, win::BCRYPT_PAD_PKCS1),
                      0);
            signature.resize(length);
            ASSERT_EQ(win::NCryptSignHash(handle, &padding, hash.data(), static_cast<win::DWORD>(hash.size()),
                                          signature.data(), length, &length, win::BCRYPT_PAD_PKCS1),
                      0);
            signature.resize(length);
        });
        return signature;
    }
    win::SECURITY_STATUS CngVerify(const Bytes& signature)
    {
        win::SECURITY_STATUS status = -1;
        CngKey([&](win::NCRYPT_KEY_HANDLE handle, win::BCRYPT_PKCS1_PADDING_INFO& padding, const Bytes& hash) {
            status = win::NCryptVerifySignature(handle, &padding, hash.data(), static_cast<win::DWORD>(hash.size()),
                                                signature.data(), static_cast<win::DWORD>(signature.size()),
                                                win::BCRYPT_PAD_PKCS1);
        });
        return status;
    }
    void CngKey(const std::function<void(win::NCRYPT_KEY_HANDLE, win::BCRYPT_PKCS1_PADDING_INFO&, const Bytes&)>& use)
    {
        win::NCRYPT_PROV_HANDLE prov = 0;
        ASSERT_EQ(win::NCryptOpenStorageProvider(&prov, win::MS_KEY_STORAGE_PROVIDER, 0), 0);
        win::NCRYPT_KEY_HANDLE handle = 0;
        EXPECT_EQ(win::NCryptOpenKey(prov, &handle, container.c_str(), 0, 0), 0);
        win::BCRYPT_PKCS1_PADDING_INFO padding{L"SHA256"};
        if (handle)
            use(handle, padding, Sha256(kDocument));
        win::NCryptFreeObject(handle);
        win::NCryptFreeObject(prov);
    }

    // The renewal's CMS signature through the PKI library's CSP key; the
    // signature value of its one signer, over the document's hash (no
    // signed attributes).
    Bytes CmsSign()
    {
        DuzERA2Lib::IProvider* provider = DuzERA2Lib::ProviderManager::Instance().GetProvider(kCsp);
        EXPECT_NE(provider, nullptr);
        DuzERA2Lib::IPrivateKeyPtr found = provider ? provider->GetKey(container) : nullptr;
        EXPECT_NE(found, nullptr);
        if (!found)
            return {};
        const unsigned char* p = certificate.data();
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
        const Bytes der =
            found->CmsSign(JexCrypt2Lib::X509Certificate(x.get()), Bytes(kDocument.begin(), kDocument.end()), -1);
        p = der.data();
        CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
        STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
        EXPECT_EQ(sk_CMS_SignerInfo_num(signers), 1);
        if (sk_CMS_SignerInfo_num(signers) != 1)
            return {};
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
        EXPECT_LE(CMS_signed_get_attr_count(signer), 0);
        const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
        return Bytes(value->data, value->data + value->length);
    }

    // Every road signs the document's SHA-256 with its DigestInfo; the
    // layer's checks take such a signature and refuse one over the bare hash.
    void ExpectSignaturesWithDigestInfo()
    {
        const Bytes hash = Sha256(kDocument);
        const Bytes right = Pkcs1Block(numbers->k, Concat(kSha256Info, hash));
        const Bytes bare = numbers->Power(Pkcs1Block(numbers->k, hash), numbers->d.get());

        const Bytes capi = CryptoApiSign();
        EXPECT_EQ(numbers->Recover(capi), right) << "CryptSignHash";
        EXPECT_EQ(CryptoApiVerify(capi), std::make_pair(true, win::DWORD{0}));
        EXPECT_EQ(CryptoApiVerify(bare), std::make_pair(false, static_cast<win::DWORD>(win::NTE_BAD_SIGNATURE)));

        const Bytes cng = CngSign();
        EXPECT_EQ(numbers->Recover(cng), right) << "NCryptSignHash";
        EXPECT_EQ(CngVerify(cng), 0);
        EXPECT_EQ(CngVerify(bare), static_cast<win::SECURITY_STATUS>(win::NTE_BAD_SIGNATURE));

        EXPECT_EQ(numbers->Recover(CmsSign()), right) << "CMS";
    }

    static inline fs::path s_dir;
    std::wstring container;
    PkeyPtr key;
    std::unique_ptr<RsaNumbers> numbers;
    Bytes certificate;
};

TEST_F(SigningAfterSend, SignaturesKeepTheirDigestInfo)
{
    const struct {
        const char* after;
        std::function<void()> happen;
    } cases[] = {
        {"the libraries' start alone", [] {}},
        {"the registration client's first send", SendToNobody},
        {"another library's engine made the default for RSA keys", MakeForeignEngineTheRsaDefault},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        ASSERT_NO_FATAL_FAILURE(NewKey(L"renewal-key-" + std::to_wstring(++number)));
        ASSERT_NO_FATAL_FAILURE(c.happen());
        ExpectSignaturesWithDigestInfo();
    }
}

}  // namespace
