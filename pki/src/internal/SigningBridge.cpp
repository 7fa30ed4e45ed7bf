/*
 * Routes signing for keys whose private half sits behind an IPrivateKey into that object, while
 * OpenSSL keeps driving the operation. InstallRsaPkeyMethod must run first. It copies OpenSSL's
 * RSA EVP_PKEY method, replaces its sign with pkey_rsa_sign and serves the copy from a
 * process-wide ENGINE; BindKeyToBridge then attaches RSA keys to that ENGINE. Each callback finds
 * its IPrivateKey in ex-data slot 0 of the RSA or EC_KEY, asks it to sign and checks the length of
 * the result. Exceptions never leave a callback; failures return OpenSSL's failure value, mostly
 * after a log line.
 */
#include "pki/src/internal/SigningBridge.h"

#include <cstring>
#include <mutex>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "jexstd/JexException.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "pki/src/internal/Owners.h"

namespace DuzERA2Lib {

namespace {

using SignFn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// OpenSSL's built-in RSA sign; null until installed (the "installed" mark).
SignFn g_defaultSign = nullptr;
EVP_PKEY_METHOD* g_rsaMethod = nullptr;  // kept for the process (see InstallRsaPkeyMethod)
ENGINE* g_engine = nullptr;              // one structural reference, kept for the process
// True only when the number OpenSSL handed out was kProviderErrorLibrary;
// IsProviderErrorLibraryReserved reports it.
bool g_libraryReserved = false;

// The only key type for which the ENGINE offers a method.
const int kBridgeNids[] = {EVP_PKEY_RSA};

// This is OpenSSL's ENGINE lookup callback. Called with no method pointer, it must supply the NID
// list, and the 1 returned is that list's length. Otherwise it is asked for one NID's method,
// which exists only for RSA and only after InstallRsaPkeyMethod.
int EnginePkeyMeths(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid)
{
    if (!method) {
        *nids = kBridgeNids;
        return 1;
    }
    if (nid == EVP_PKEY_RSA && g_rsaMethod) {
        *method = g_rsaMethod;
        return 1;
    }
    *method = nullptr;
    return 0;
}

// The text OpenSSL shows for the library number. It is loaded only when the reservation got
// kProviderErrorLibrary, and the zero entry ends the table.
ERR_STRING_DATA g_libraryName[] = {
    {ERR_PACK(kProviderErrorLibrary, 0, 0), "Jex key provider"},
    {0, nullptr},
};

// The number OpenSSL handed out, kept so InstallRsaPkeyMethod can put it in its warning.
int g_nextLibraryAtReservation = 0;

// No logging here: this also runs while the program loads.
void ReserveProviderErrorLibrary()
{
    // call_once makes the load-time call and the later call from InstallRsaPkeyMethod take only
    // one number. If another library took the number first, OpenSSL hands out a later one: the
    // reservation is then false and the strings are not loaded.
    static std::once_flag once;
    std::call_once(once, [] {
        g_nextLibraryAtReservation = ERR_get_next_error_library();
        g_libraryReserved = g_nextLibraryAtReservation == kProviderErrorLibrary;
        if (g_libraryReserved)
            ERR_load_strings_const(g_libraryName);
    });
}

// Taken when the program loads, before any library can ask for a number;
// InstallRsaPkeyMethod only logs the outcome then.
[[maybe_unused]] const bool g_reservedAtLoad = (ReserveProviderErrorLibrary(), true);

// Builds the full text of a JexException in a new buffer for the log.
std::wstring Describe(const jexstd::JexException& e)
{
    std::wstring text;
    return e.GetFullDescription(text);
}

// Ex-data slot 0 of the RSA carries the IPrivateKey. This gives null for a null RSA or for a key
// without one.
IPrivateKey* KeyOf(const RSA* rsa)
{
    return rsa ? static_cast<IPrivateKey*>(RSA_get_ex_data(rsa, 0)) : nullptr;
}

}  // namespace

int InstallRsaPkeyMethod()
{
    // g_defaultSign doubles as the installed flag, so repeated calls return 1 without creating a
    // second ENGINE.
    if (g_defaultSign)
        return 1;
    const EVP_PKEY_METHOD* builtIn = EVP_PKEY_meth_find(EVP_PKEY_RSA);
    if (!builtIn)
        return 0;
    ossl::PkeyMethodPtr method(EVP_PKEY_meth_new(EVP_PKEY_RSA, EVP_PKEY_FLAG_AUTOARGLEN));
    if (!method)
        return 0;
    // The copy keeps every built-in operation. Only sign is replaced, with no sign-init, and the
    // built-in sign is read first so pkey_rsa_sign can fall back to it.
    EVP_PKEY_meth_copy(method.get(), builtIn);
    int (*signInit)(EVP_PKEY_CTX*) = nullptr;
    SignFn sign = nullptr;
    EVP_PKEY_meth_get_sign(builtIn, &signInit, &sign);
    EVP_PKEY_meth_set_sign(method.get(), nullptr, pkey_rsa_sign);

    ossl::EnginePtr engine(ENGINE_new());
    // Any failure returns 0 before a global changes, and the holders then free the method and the
    // ENGINE.
    if (!sign || !engine || ENGINE_set_id(engine.get(), "jex-duzera2-bridge") != 1 ||
        ENGINE_set_name(engine.get(), "Jex provider key signing bridge") != 1 ||
        ENGINE_set_pkey_meths(engine.get(), EnginePkeyMeths) != 1)
        return 0;
    // Both stay for the life of the process: callback keys hold the ENGINE,
    // and OpenSSL's own clean-up at exit runs after any destructor of ours.
    g_rsaMethod = method.release();
    g_engine = engine.release();
    // Set after the method and the ENGINE are stored, so the installed mark never appears without
    // them.
    g_defaultSign = sign;
    ReserveProviderErrorLibrary();
    if (g_libraryReserved)
        Log::Debug() << "Error library " << kProviderErrorLibrary << " reserved for key provider failures.";
    else
        Log::Warning() << "Error library " << kProviderErrorLibrary
                       << " was taken before the signing bridge started (got " << g_nextLibraryAtReservation << ").";
    return 1;
}

bool IsProviderErrorLibraryReserved()
{
    return g_libraryReserved;
}

bool BindKeyToBridge(EVP_PKEY* key)
{
    if (!key || !g_engine)
        return false;
    // Only RSA keys are bound. An EC key counts as success without binding; any other type, a null
    // key or a bridge not yet installed gives false.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
    if (EVP_PKEY_set1_engine(key, g_engine) != 1) {
        Log::Error() << "BindKeyToBridge: EVP_PKEY_set1_engine failed.";
        return false;
    }
    return true;
}

int pkey_rsa_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen)
{
    try {
        EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
        const RSA* rsa = pkey ? EVP_PKEY_get0_RSA(pkey) : nullptr;
        IPrivateKey* key = KeyOf(rsa);
        int padding = 0;
        if (EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_GET_RSA_PADDING, 0, &padding) <= 0) {
            Log::Error() << "EVP_PKEY_CTX_get_rsa_padding returns 0!";
            return -1;
        }
        // Keys without an IPrivateKey and PKCS#1 v1.5 requests go to OpenSSL's own sign, so
        // ordinary RSA keys served by the ENGINE keep working.
        if (!key || padding == RSA_PKCS1_PADDING) {
            Log::Debug() << "Calling default_pkey_sign because: "
                         << (!key ? "privKeyPtr == NULL" : "padding == RSA_PKCS1_PADDING");
            return g_defaultSign ? g_defaultSign(ctx, sig, siglen, tbs, tbslen) : -1;
        }
        // Only PSS is signed by the provider here, and any other padding fails.
        if (padding != RSA_PKCS1_PSS_PADDING) {
            Log::Error() << "Wrong padding " << padding;
            return -1;
        }
        const EVP_MD* md = nullptr;
        if (EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_GET_MD, 0, &md) <= 0 || !md) {
            Log::Error() << "pkey_rsa_sign: could not determine the signature digest algorithm";
            return -1;
        }
        // tbs must be a digest of the context's algorithm, for example 32 bytes for SHA-256.
        if (tbslen != static_cast<size_t>(EVP_MD_get_size(md))) {
            Log::Error() << "pkey_rsa_sign: invalid digest length";
            return -1;
        }
        const HashID hash = HashID::GetByNid(EVP_MD_get_type(md));
        const EVP_MD* mgf1 = nullptr;
        // The provider is given only one hash name, so the MGF1 digest must be the same as the
        // signature digest.
        if (EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_SIG | EVP_PKEY_OP_TYPE_CRYPT, EVP_PKEY_CTRL_GET_RSA_MGF1_MD, 0,
                              &mgf1) <= 0 ||
            !mgf1 || EVP_MD_get_type(mgf1) != EVP_MD_get_type(md)) {
            Log::Error() << "pkey_rsa_sign: Unknown MGF1 digest type or does not match the signature digest type.";
            return -1;
        }
        // Only -1, a salt as long as the digest, is accepted. A context that cannot report its
        // salt length is treated as -1.
        int saltLength = -1;
        if (EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY, EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN, 0,
                              &saltLength) == 0) {
            Log::Warning() << "pkey_rsa_sign: unable to get the salt length from context. Using the default value.";
            saltLength = -1;
        }
        if (saltLength != -1) {
            Log::Error() << "pkey_rsa_sign: invalid salt length! we are using saltlen=hashlen! => openssl "
                            "EVP_PKEY_CTX_set_rsa_pss_saltlen(-1)";
            return -1;
        }
        Log::Debug() << "pkey_rsa_sign: calling SignData with alg = " << hash.name << " and padding = " << padding;
        std::vector<unsigned char> signature;
        key->SignData(hash.name, RSA_PKCS1_PSS_PADDING, std::vector<unsigned char>(tbs, tbs + tbslen), signature);
        // The provider's signature must be exactly RSA_size bytes, for example 256 for a 2048-bit
        // key.
        const size_t keySize = static_cast<size_t>(RSA_size(rsa));
        if (signature.size() != keySize) {
            Log::Error() << "pkey_rsa_sign: Wrong length of the signature. Expected signature length: " << keySize
                         << " bytes. Real signature length: " << signature.size();
            return -1;
        }
        // A null sig is a size query, and only *siglen is set. A buffer smaller than the key fails
        // without a log line.
        if (sig) {
            if (*siglen < keySize)
                return -1;
            std::memcpy(sig, signature.data(), keySize);
        }
        *siglen = keySize;
        return 1;
    } catch (const jexstd::JexException& e) {
        Log::Error() << "pkey_rsa_sign: An exception occurred - " << Describe(e);
    } catch (...) {
        Log::Error() << "pkey_rsa_sign: An unknown exception occurred.";
    }
    return -1;
}

int RSAPrivateEncryptCallback(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    try {
        const int keySize = rsa ? RSA_size(rsa) : 0;
        IPrivateKey* key = KeyOf(rsa);
        if (!key) {
            Log::Error() << "RSAPrivateEncryptCallback: Missing IPrivateKey context.";
            return -1;
        }
        if (padding != RSA_PKCS1_PADDING) {
            Log::Error() << "RSAPrivateEncryptCallback: Unsupported padding type.";
            return -1;
        }
        // `from` is the DER DigestInfo (hash OID plus digest) that PKCS#1 v1.5 signs. It is taken
        // apart so the provider receives the hash name and the bare digest.
        const unsigned char* p = from;
        ossl::X509SigPtr info(d2i_X509_SIG(nullptr, &p, flen));
        if (!info) {
            Log::Error() << "RSAPrivateEncryptCallback: Error when decoding DigestInfo structure.";
            return -1;
        }
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* digest = nullptr;
        X509_SIG_get0(info.get(), &alg, &digest);
        const ASN1_OBJECT* obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        const HashID hash = HashID::GetByNid(OBJ_obj2nid(obj));
        const unsigned char* d = ASN1_STRING_get0_data(digest);
        std::vector<unsigned char> signature;
        key->SignData(hash.name, RSA_PKCS1_PADDING, std::vector<unsigned char>(d, d + ASN1_STRING_length(digest)),
                      signature);
        if (signature.size() != static_cast<size_t>(keySize)) {
            Log::Error() << "RSAPrivateEncryptCallback: Wrong length of the signature. Expected signature length: "
                         << keySize << " bytes. Real signature length: " << signature.size();
            return -1;
        }
        std::memcpy(to, signature.data(), signature.size());
        // Returns the number of bytes written. `to` must have room for RSA_size bytes.
        return keySize;
    } catch (const jexstd::JexException& e) {
        Log::Error() << "RSAPrivateEncryptCallback: An exception occurred - " << Describe(e);
    } catch (...) {
        Log::Error() << "RSAPrivateEncryptCallback: An unknown exception occurred.";
    }
    return -1;
}

ECDSA_SIG* ECDSASignCallback(const unsigned char* dgst, int dgstLen, const BIGNUM*, const BIGNUM*, EC_KEY* eckey)
{
    try {
        DUZERA2_FUNC_SCOPE("DuzERA2Lib::ECDSASignCallback");
        IPrivateKey* key = eckey ? static_cast<IPrivateKey*>(EC_KEY_get_ex_data(eckey, 0)) : nullptr;
        if (!key) {
            Log::Error() << "ECDSASignCallback: Missing IPrivateKey context.";
            return nullptr;
        }
        std::vector<unsigned char> signature;
        // No hash name and a padding of -1 are passed; only the digest bytes go to the provider.
        key->SignData(std::string(), -1, std::vector<unsigned char>(dgst, dgst + dgstLen), signature);
        // The provider's answer is read as r followed by s of equal length: 64 bytes for P-256
        // split into two 32-byte halves.
        if (signature.empty() || signature.size() % 2 != 0) {
            Log::Error() << "Signature size is wrong";
            return nullptr;
        }
        const int half = static_cast<int>(signature.size() / 2);
        ossl::EcdsaSigPtr result(ECDSA_SIG_new());
        if (!result) {
            Log::Error() << "ECDSA_SIG_new failed";
            return nullptr;
        }
        ossl::BignumPtr r(BN_bin2bn(signature.data(), half, nullptr));
        ossl::BignumPtr s(BN_bin2bn(signature.data() + half, half, nullptr));
        if (!r || !s || ECDSA_SIG_set0(result.get(), r.get(), s.get()) != 1) {
            Log::Error() << "Conversion to BIGNUM failed";
            return nullptr;
        }
        // ECDSA_SIG_set0 owns r and s after success, and the caller owns the returned ECDSA_SIG.
        r.release();
        s.release();
        return result.release();
    } catch (const jexstd::JexException& e) {
        Log::Error() << "An exception occurred - " << Describe(e);
    } catch (...) {
        Log::Error() << "An unknown exception occurred.";
    }
    return nullptr;
}

}  // namespace DuzERA2Lib
