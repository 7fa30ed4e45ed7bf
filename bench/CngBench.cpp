// Signing a digest through the layer's CNG key storage provider (software
// KSP, key kept in the key-container core) against the same signature made
// with a bare OpenSSL key of the same kind; and signing a message through the
// crypto library's "cng" engine (key loaded by container name) against
// EVP_DigestSign with a bare key.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "bench/BenchPairs.h"
#include "crypt/src/JexCrypt2.h"
#include "platform/win_ncrypt.h"

namespace jexbench {

namespace {

using Bytes = std::vector<unsigned char>;

// The layer keeps its state under a platform root of the benchmark's own.
struct TempRoot {
    // Made by mkdtemp in the constructor, and removed with everything under it when the root goes
    // out of scope.
    std::filesystem::path path;
    TempRoot()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the template is kept in a writable
        // std::string whose data() it rewrites.
        std::string tmpl = (std::filesystem::temp_directory_path() / "jexbench-cng-XXXXXX").string();
        path = mkdtemp(tmpl.data());
        // Set with overwrite, so any value already in the environment is replaced and the layer
        // keeps this run's keys under the new folder.
        setenv("JEX_PLATFORM_ROOT", path.c_str(), 1);
    }
    ~TempRoot()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

win::NCRYPT_KEY_HANDLE MakeLayerKey(win::NCRYPT_PROV_HANDLE prov, const wchar_t* alg, const wchar_t* name)
{
    win::NCRYPT_KEY_HANDLE key = 0;
    // NCRYPT_OVERWRITE_KEY_FLAG replaces a key already stored under the same name, and the key can
    // sign only once NCryptFinalizeKey has run.
    win::NCryptCreatePersistedKey(prov, &key, alg, name, 0, win::NCRYPT_OVERWRITE_KEY_FLAG);
    win::NCryptFinalizeKey(key, 0);
    return key;
}

EVP_PKEY* MakeBareKey(bool rsa)
{
    // For EC the curve is set on the keygen context itself; OpenSSL then makes the key without a
    // separate parameter-generation step.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(rsa ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    if (rsa)
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    else
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

}  // namespace

// The measured paths, outside the anonymous namespace so that
// scripts/bench-callgrind.sh finds them by name.
[[gnu::noinline]] void ProjectCngSignDigest(win::NCRYPT_KEY_HANDLE key, bool rsa, const Bytes& digest, Bytes& sig)
{
    // Naming SHA-256 in the padding info makes the RSA signature wrap the 32-byte digest in its
    // DigestInfo, as EVP_PKEY_CTX_set_signature_md does on the bare side; for ECDSA neither
    // padding info nor flag is passed.
    win::BCRYPT_PKCS1_PADDING_INFO info{L"SHA256"};
    // size goes in as the buffer capacity (512) and comes back as the signature length; sig itself
    // is never resized, so each call starts again from the full buffer.
    win::DWORD size = static_cast<win::DWORD>(sig.size());
    win::NCryptSignHash(key, rsa ? &info : nullptr, digest.data(), static_cast<win::DWORD>(digest.size()), sig.data(),
                        size, &size, rsa ? win::BCRYPT_PAD_PKCS1 : 0);
}

[[gnu::noinline]] void BareCngSignDigest(EVP_PKEY* key, bool rsa, const Bytes& digest, Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    if (rsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    // Reset from sig.size() on every call for the same reason: EVP_PKEY_sign overwrites length
    // with the signature's size.
    std::size_t length = sig.size();
    EVP_PKEY_sign(ctx, sig.data(), &length, digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
}

namespace {

void CngSignDigest(benchmark::State& state)
{
    // Argument 0 selects RSA and 1 selects P-256, as the ArgName below spells out.
    const bool rsa = state.range(0) == 0;
    // Declared first, so the platform root exists before the provider opens and is removed only
    // after the handles below are freed.
    TempRoot root;
    win::NCRYPT_PROV_HANDLE prov = 0;
    win::NCryptOpenStorageProvider(&prov, win::MS_KEY_STORAGE_PROVIDER, 0);
    win::NCRYPT_KEY_HANDLE key = MakeLayerKey(prov, rsa ? L"RSA" : L"ECDSA_P256", L"bench");
    EVP_PKEY* bare = MakeBareKey(rsa);
    // A fixed 32-byte digest, the size of SHA-256 output; both paths sign the same bytes into the
    // same buffer.
    const Bytes digest(32, 0x5A);
    Bytes sig(512);
    RunPair(
        state, [&] { ProjectCngSignDigest(key, rsa, digest, sig); },
        [&] { BareCngSignDigest(bare, rsa, digest, sig); });
    EVP_PKEY_free(bare);
    win::NCryptFreeObject(key);
    win::NCryptFreeObject(prov);
}

BENCHMARK(CngSignDigest)->ArgName("rsa0_p256_1")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// PKCS#1 v1.5 with SHA-256 for RSA, ECDSA with SHA-256 for P-256.
bool DigestSign(EVP_PKEY* key, const Bytes& message, Bytes& sig)
{
    // The context is freed whether init or sign failed, and the && stops signing once init has
    // failed.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = sig.size();
    const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, sig.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

// The body matches the bare wrapper; the two differ only by name and key, so profiles attribute
// each key's cost to its own function.
[[gnu::noinline]] bool ProjectCngEngineSign(EVP_PKEY* viaEngine, const Bytes& message, Bytes& sig)
{
    return DigestSign(viaEngine, message, sig);
}

[[gnu::noinline]] bool BareCngEngineSign(EVP_PKEY* bare, const Bytes& message, Bytes& sig)
{
    return DigestSign(bare, message, sig);
}

namespace {

void CngEngineSign(benchmark::State& state)
{
    const bool rsa = state.range(0) == 0;
    TempRoot root;
    JexCrypt2_Initialize();
    win::NCRYPT_PROV_HANDLE prov = 0;
    win::NCryptOpenStorageProvider(&prov, win::MS_KEY_STORAGE_PROVIDER, 0);
    // The key is made and its handle and provider released at once; it stays persisted under the
    // platform root, where the engine looks it up by the container name "bench-engine".
    win::NCryptFreeObject(MakeLayerKey(prov, rsa ? L"RSA" : L"ECDSA_P256", L"bench-engine"));
    win::NCryptFreeObject(prov);
    ENGINE* engine = ENGINE_by_id("cng");
    EVP_PKEY* viaEngine = nullptr;
    if (engine && ENGINE_ctrl_cmd_string(engine, "lookup_method", "3", 0) == 1)
        viaEngine = ENGINE_load_private_key(engine, "bench-engine", nullptr, nullptr);
    // If any step fails (no engine, the control command refused, or no key loaded), the benchmark
    // ends with an error before any timing.
    if (!viaEngine) {
        state.SkipWithError("the cng engine did not load the key");
        ENGINE_free(engine);
        return;
    }
    EVP_PKEY* bare = MakeBareKey(rsa);
    const Bytes message(1024, 0x4A);
    Bytes sig(512);
    RunPair(
        state, [&] { ProjectCngEngineSign(viaEngine, message, sig); }, [&] { BareCngEngineSign(bare, message, sig); });
    EVP_PKEY_free(bare);
    EVP_PKEY_free(viaEngine);
    ENGINE_free(engine);
    // Clears whatever the engine or signing left on OpenSSL's error queue, so it does not show up
    // in a later benchmark.
    ERR_clear_error();
}

BENCHMARK(CngEngineSign)->ArgName("rsa0_p256_1")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench
