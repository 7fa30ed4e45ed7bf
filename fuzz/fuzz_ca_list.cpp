// The store core's signed "JCF" trusted-CA lists, first byte choosing:
// 0 the JSON list of PEM certificates alone, 1 a whole list file (header,
// signature check, then the list), 2 the rest as list content signed here
// with a key made at start (never stored), so the list behind a valid
// signature is reached as well.
#include "fuzz/fuzz_util.h"
#include "storecore/src/CACertStorage.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, fuzz::Free<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, fuzz::Free<EVP_MD_CTX_free>>;

Sorvat::Core::CASigner g_signer;
PkeyPtr g_key;
std::filesystem::path g_file;

std::string Base64(const std::vector<unsigned char>& der)
{
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The list file as the store writes it: magic, name, thumbprint, signature
// length (little endian), signature, content.
std::string Signed(const std::string& content)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, g_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size()) != 1)
        return {};
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size()) != 1)
        return {};
    std::string out = std::string(Sorvat::Core::CACertStorage::Magic) + g_signer.name + g_signer.thumbprint;
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
    out.append(reinterpret_cast<const char*>(signature.data()), length);
    return out + content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_file = fuzz::PrivateRoot() / "list.jcf";
    g_signer.name = "Jex Fuzz Signer     ";
    g_signer.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    g_key.reset(EVP_RSA_gen(1024));
    unsigned char* der = nullptr;
    const int n = g_key ? i2d_PublicKey(g_key.get(), &der) : 0;
    fuzz::OsslBytes owned(der);
    if (n > 0)
        g_signer.publicKey = Base64(std::vector<unsigned char>(der, der + n));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t which = in.Byte() % 3;
    Sorvat::Core::CACertStorage store{Sorvat::Core::CACertStorageSettings{}};
    if (which == 0) {
        store.ParseList(in.Rest());
    } else {
        const std::string file = which == 1 ? in.Rest() : Signed(in.Rest());
        if (!fuzz::WriteWhole(g_file, reinterpret_cast<const uint8_t*>(file.data()), file.size()))
            return 0;
        store.ParseList(store.ReadSignedFile(g_file.string(), g_signer));
    }
    for (std::size_t i = 0; i < store.Size(); ++i)
        store.GetPem(i);
    ERR_clear_error();
    return 0;
}
