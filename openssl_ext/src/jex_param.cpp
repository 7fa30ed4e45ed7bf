// Typed parameters: open and close a JEX_PARAM as a BIO or as an OpenSSL
// object (key, certificate, certificate list, PKCS#7).
#include "openssl_ext/src/jex_param.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_init.h"
#include "trace/jex_bt_scope.h"

namespace {

// The parameter functions trace only while the library's trace switch is 1.
class ParamFrame {
public:
    ParamFrame(const char* file, int line, const char* func)
    {
        if (JEXint_ParamTrace() == 1)
            scope_.emplace(file, line, func);
    }

private:
    std::optional<jex_bt::Scope> scope_;
};
#define JEX_PARAM_FRAME() ParamFrame jexParamFrame_(__FILE__, __LINE__, __func__)

unsigned Medium(const JEX_PARAM* p)
{
    return p->type & 0x0Fu;
}
unsigned Format(const JEX_PARAM* p)
{
    return p->type & 0xF0u;
}

constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kPrivateFileMode = 0600;

// PKCS#12 files exported by Windows and older OpenSSL use RC2/3DES PBEs that
// live in OpenSSL 3's legacy provider, loaded when such a file is first read.
void LoadLegacyProviders()
{
    (void)JEX_OpenSSL_LoadLegacyProvider();
}

// Output files are written to a temporary name beside the target and renamed
// into place, so a failure never leaves a half-written file behind.
bool WriteFileAtomic(const char* path, const unsigned char* bytes, size_t len, mode_t mode)
{
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        ERR_raise_data(ERR_LIB_SYS, errno, "file '%s'", path);
        return false;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, bytes + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    if (ok && (fchmod(fd, mode) != 0 || fsync(fd) != 0))
        ok = false;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        ERR_raise_data(ERR_LIB_SYS, err, "file '%s'", path);
    }
    return ok;
}

// Closes a BIO opened by JEX_Param_BioOpen. commit false throws the output
// away (a failed write): no file is written and data is left as it was.
int CloseBio(JEX_PARAM* param, int flag, BIO* bio, bool commit, mode_t fileMode, const char* func)
{
    if (!param || !bio) {
        JEX_ERROR("%s: parametry funkce", func);
        return -1;
    }
    // The BIOs JEX_Param_BioOpen made end here; a caller's own one
    // (JEX_PARAM_BIO) stays open.
    const unsigned medium = Medium(param);
    const bool made = medium == JEX_PARAM_FILE || medium == JEX_PARAM_STREAM || medium == JEX_PARAM_MEMORY;
    jexossl::Owner<BIO, BIO_free> owned(made ? bio : nullptr);
    switch (Medium(param)) {
    case JEX_PARAM_FILE: {
        int rc = 0;
        // An output file is collected in memory (see JEX_Param_BioOpen).
        if (flag != JEX_PARAM_IN && commit && BIO_method_type(bio) == BIO_TYPE_MEM) {
            BUF_MEM* bm = nullptr;
            BIO_get_mem_ptr(bio, &bm);
            if (!bm || !param->data ||
                !WriteFileAtomic(static_cast<const char*>(param->data),
                                 reinterpret_cast<const unsigned char*>(bm->data), bm->length, fileMode)) {
                JEX_OSSL_ERROR();
                rc = -1;
            }
        }
        return rc;
    }
    case JEX_PARAM_STREAM:
        if (BIO_flush(bio) <= 0 && commit && flag != JEX_PARAM_IN) {
            JEX_OSSL_ERROR();
            return -1;
        }
        return 0;
    case JEX_PARAM_MEMORY: {
        if (flag == JEX_PARAM_IN || !commit)
            return 0;
        BUF_MEM* bm = nullptr;
        if (BIO_get_mem_ptr(bio, &bm) <= 0 || !bm || bm->length > 0x7FFFFFFF) {
            JEX_OSSL_ERROR();
            return -1;
        }
        // The BIO's own buffer is handed over (no copy of a large output);
        // the caller frees it with OPENSSL_free through JEX_Param_MemFree.
        // The BIO then ends without its buffer.
        BIO_set_close(bio, BIO_NOCLOSE);
        const int32_t length = static_cast<int32_t>(bm->length);
        char* bytes = bm->data;
        bm->data = nullptr;
        bm->length = 0;
        bm->max = 0;
        BUF_MEM_free(bm);
        if (length == 0) {
            OPENSSL_free(bytes);
            bytes = nullptr;
        }
        param->data = bytes;
        param->size = length;
        return 0;
    }
    case JEX_PARAM_BIO:
        if (flag != JEX_PARAM_IN && commit)
            (void)BIO_flush(bio);
        return 0;
    default:
        JEX_ERROR("%s: nepodporovany typ vstupu/vystupu", func);
        return -1;
    }
}

// ---- password of a PKCS#12 file ----------------------------------------

class P12Password {
public:
    ~P12Password() { OPENSSL_cleanse(buf_, sizeof(buf_)); }
    // false when the callback gives an unusable length.
    bool Get(pem_password_cb* cb, void* u)
    {
        if (cb) {
            int n = cb(buf_, 256, 0, u);
            if (n < 0 || n > 255)
                return false;
            buf_[n] = '\0';
            pass_ = buf_;
        } else if (u) {
            std::strncpy(buf_, static_cast<const char*>(u), 255);
            buf_[255] = '\0';
            pass_ = buf_;
        }
        return true;
    }
    const char* Text() const { return pass_; }

private:
    char buf_[257] = {0};
    const char* pass_ = nullptr;
};

// Parses one PKCS#12 structure; the key is always asked for, since OpenSSL
// hands out the certificate only beside its key. A file without a key gives
// its first certificate.
bool ParseP12Both(PKCS12* p12, const char* pass, jexossl::PkeyPtr& key, jexossl::X509Ptr& cert)
{
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    int ok = PKCS12_parse(p12, pass, &rawKey, &rawCert, &rawCa);
    key.reset(rawKey);
    cert.reset(rawCert);
    jexossl::X509StackPtr ca(rawCa);
    if (ok && !cert && ca && sk_X509_num(ca.get()) > 0)
        cert.reset(sk_X509_shift(ca.get()));
    return ok != 0;
}

bool ParseP12(PKCS12* p12, const char* pass, EVP_PKEY** key, X509** cert)
{
    jexossl::PkeyPtr pkey;
    jexossl::X509Ptr x;
    if (!ParseP12Both(p12, pass, pkey, x))
        return false;
    if (key)
        *key = pkey.release();
    if (cert)
        *cert = x.release();
    return key ? *key != nullptr : (cert ? *cert != nullptr : true);
}

// What the last PKCS#12 parse gave beyond what was asked for: asking for the
// key and then the certificate of one file parses it (PBKDF2 and MAC check)
// once. The input is known by its SHA-256, the password only by a MAC under
// a key made for this process; the password itself is never kept. The kept
// part is handed over once (never shared) and dropped at clean-up.
struct P12Fingerprint {
    unsigned char input[32] = {0};
    unsigned char password[32] = {0};
    bool operator==(const P12Fingerprint& o) const
    {
        return CRYPTO_memcmp(input, o.input, sizeof input) == 0 &&
               CRYPTO_memcmp(password, o.password, sizeof password) == 0;
    }
};

struct P12Cache {
    std::mutex lock;
    bool valid = false;
    P12Fingerprint fingerprint;
    jexossl::PkeyPtr key;
    jexossl::X509Ptr cert;

    void Clear()
    {
        valid = false;
        OPENSSL_cleanse(&fingerprint, sizeof fingerprint);
        key.reset();
        cert.reset();
    }
};

P12Cache& TheP12Cache()
{
    // Never destroyed: its objects must not outlive OpenSSL's own clean-up at
    // exit; JEX_OpenSSL_Crypto_Cleanup empties it.
    static P12Cache* cache = new P12Cache;
    return *cache;
}

bool MakeP12Fingerprint(const unsigned char* bytes, long len, const char* pass, P12Fingerprint& out)
{
    static unsigned char macKey[32];
    static bool macKeyMade = false;
    static std::once_flag once;
    std::call_once(once, [] { macKeyMade = RAND_bytes(macKey, sizeof macKey) == 1; });
    if (!macKeyMade)
        return false;
    unsigned int n = 0;
    if (EVP_Digest(bytes, static_cast<size_t>(len), out.input, &n, EVP_sha256(), nullptr) != 1)
        return false;
    // No password and an empty one open differently: the first byte tells them apart.
    std::string marked(pass ? "1" : "0");
    if (pass)
        marked += pass;
    size_t macLen = 0;
    const bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, macKey, sizeof macKey,
                              reinterpret_cast<const unsigned char*>(marked.data()), marked.size(), out.password,
                              sizeof out.password, &macLen) != nullptr;
    OPENSSL_cleanse(marked.data(), marked.size());
    return ok && macLen == sizeof out.password;
}

// A PKCS#12 structure held in memory: its key or its certificate.
bool ReadP12Bytes(const unsigned char* bytes, long len, pem_password_cb* cb, void* u, EVP_PKEY** key, X509** cert)
{
    LoadLegacyProviders();
    P12Password pw;
    if (!pw.Get(cb, u) || !bytes || len <= 0)
        return false;
    P12Fingerprint fingerprint;
    const bool known = MakeP12Fingerprint(bytes, len, pw.Text(), fingerprint);
    P12Cache& cache = TheP12Cache();
    if (known) {
        std::lock_guard<std::mutex> guard(cache.lock);
        if (cache.valid && cache.fingerprint == fingerprint && (key ? cache.key != nullptr : cache.cert != nullptr)) {
            if (key)
                *key = cache.key.release();
            else
                *cert = cache.cert.release();
            cache.Clear();
            return true;
        }
    }
    const unsigned char* p = bytes;
    jexossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, len));
    if (!p12)
        return false;
    jexossl::PkeyPtr pkey;
    jexossl::X509Ptr x;
    if (!ParseP12Both(p12.get(), pw.Text(), pkey, x))
        return false;
    bool given = false;
    if (key) {
        given = pkey != nullptr;
        *key = pkey.release();
    } else if (cert) {
        given = x != nullptr;
        *cert = x.release();
    }
    if (known) {
        std::lock_guard<std::mutex> guard(cache.lock);
        cache.Clear();
        if (pkey || x) {
            cache.valid = true;
            cache.fingerprint = fingerprint;
            cache.key = std::move(pkey);
            cache.cert = std::move(x);
        }
    }
    return given;
}

bool ReadP12(BIO* bio, pem_password_cb* cb, void* u, EVP_PKEY** key, X509** cert)
{
    unsigned char* raw = nullptr;
    const long len = JEXint_BioReadAll(bio, &raw);
    jexossl::MallocPtr<unsigned char> buf(raw);
    if (len <= 0)
        return false;
    return ReadP12Bytes(buf.get(), len, cb, u, key, cert);
}

// ---- readers and writers by kind ----------------------------------------

bool IsPemOut(const JEX_PARAM* p)
{
    return (p->type & 0xF0u) == 0x10u;
}
bool IsDerOut(const JEX_PARAM* p)
{
    return (p->type & 0xF0u) == 0x20u;
}

// Stands in when the caller gives neither a callback nor a password: an
// encrypted key then fails to open instead of OpenSSL asking on a terminal.
int NoPasswordCallback(char*, int, int, void*)
{
    return -1;
}

struct KeyKind {
    using T = EVP_PKEY;
    static constexpr unsigned kMedium = JEX_PARAM_EVP;
    static constexpr mode_t kFileMode = kPrivateFileMode;
    static T* New() { return EVP_PKEY_new(); }
    using Ptr = jexossl::PkeyPtr;
    static T* Read(BIO* bio, unsigned format, pem_password_cb* cb, void* u)
    {
        switch (format) {
        case JEX_PARAM_PEM:
            return PEM_read_bio_PrivateKey(bio, nullptr, cb ? cb : (u ? nullptr : NoPasswordCallback), u);
        case JEX_PARAM_DER:
            return d2i_PrivateKey_bio(bio, nullptr);
        case JEX_PARAM_PKCS12: {
            EVP_PKEY* key = nullptr;
            return ReadP12(bio, cb, u, &key, nullptr) ? key : nullptr;
        }
        default:
            return nullptr;
        }
    }
    // DER and PKCS#12 input held in memory, decoded in place.
    static T* ReadBytes(const unsigned char* bytes, long len, unsigned format, pem_password_cb* cb, void* u)
    {
        switch (format) {
        case JEX_PARAM_DER:
            return d2i_AutoPrivateKey(nullptr, &bytes, len);
        case JEX_PARAM_PKCS12: {
            EVP_PKEY* key = nullptr;
            return ReadP12Bytes(bytes, len, cb, u, &key, nullptr) ? key : nullptr;
        }
        default:
            return nullptr;
        }
    }
    static int EncodeDer(T* key, unsigned char** out) { return i2d_PrivateKey(key, out); }
    static bool Write(BIO* bio, const JEX_PARAM* p, T* key, pem_password_cb* cb, void* u)
    {
        const bool toFile = Medium(p) == JEX_PARAM_FILE || Medium(p) == JEX_PARAM_STREAM;
        const bool clearAllowed = (p->type & JEX_PARAM_KEY_UNENCRYPTED) != 0;
        if (IsPemOut(p)) {
            // 3DES-ECB has no identifier in PKCS#8: the key is encrypted with AES-256-CBC.
            const EVP_CIPHER* cipher = (cb || u) ? EVP_aes_256_cbc() : nullptr;
            if (!cipher && toFile && !clearAllowed) {
                JEX_ERROR("soukromy klic se do souboru zapisuje jen zasifrovany");
                return false;
            }
            return PEM_write_bio_PrivateKey(bio, key, cipher, nullptr, 0, cb, u) > 0;
        }
        if (IsDerOut(p)) {
            if (toFile && !clearAllowed) {
                JEX_ERROR("soukromy klic se do souboru zapisuje jen zasifrovany");
                return false;
            }
            return i2d_PrivateKey_bio(bio, key) > 0;
        }
        return false;
    }
};

struct CertKind {
    using T = X509;
    static constexpr unsigned kMedium = JEX_PARAM_X509;
    static constexpr mode_t kFileMode = kPublicFileMode;
    static T* New() { return X509_new(); }
    using Ptr = jexossl::X509Ptr;
    static T* Read(BIO* bio, unsigned format, pem_password_cb* cb, void* u)
    {
        switch (format) {
        case JEX_PARAM_PEM:
            return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        case JEX_PARAM_DER:
            return d2i_X509_bio(bio, nullptr);
        case JEX_PARAM_PKCS12: {
            X509* x = nullptr;
            return ReadP12(bio, cb, u, nullptr, &x) ? x : nullptr;
        }
        default:
            return nullptr;
        }
    }
    static T* ReadBytes(const unsigned char* bytes, long len, unsigned format, pem_password_cb* cb, void* u)
    {
        switch (format) {
        case JEX_PARAM_DER:
            return d2i_X509(nullptr, &bytes, len);
        case JEX_PARAM_PKCS12: {
            X509* x = nullptr;
            return ReadP12Bytes(bytes, len, cb, u, nullptr, &x) ? x : nullptr;
        }
        default:
            return nullptr;
        }
    }
    static bool WriteOne(BIO* bio, const JEX_PARAM* p, const X509* x)
    {
        if (IsPemOut(p))
            return PEM_write_bio_X509(bio, x) > 0;
        if (IsDerOut(p))
            return i2d_X509_bio(bio, x) > 0;
        return false;
    }
    static bool Write(BIO* bio, const JEX_PARAM* p, T* x, pem_password_cb*, void*) { return WriteOne(bio, p, x); }
    static int EncodeDer(T* x, unsigned char** out) { return i2d_X509(x, out); }
};

struct ListKind {
    using T = STACK_OF(X509);
    static constexpr unsigned kMedium = JEX_PARAM_X509STACK;
    static constexpr mode_t kFileMode = kPublicFileMode;
    static T* New() { return sk_X509_new_null(); }
    using Ptr = jexossl::X509StackPtr;
    static T* ReadPem(BIO* bio)
    {
        Ptr sk(New());
        if (!sk)
            return nullptr;
        for (;;) {
            ERR_set_mark();
            X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (!x) {
                // Only the end of the input ends the list; a damaged
                // certificate fails the read rather than shortening the list.
                unsigned long e = ERR_peek_last_error();
                if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                    ERR_pop_to_mark();
                    return sk.release();
                }
                ERR_clear_last_mark();
                return nullptr;
            }
            ERR_clear_last_mark();
            if (!sk_X509_push(sk.get(), x))
                std::abort();
        }
    }
    // DER and PKCS#12 structures follow one another up to the end of input.
    static T* ReadConcatenated(BIO* bio, unsigned format, pem_password_cb* cb, void* u)
    {
        unsigned char* raw = nullptr;
        long len = JEXint_BioReadAll(bio, &raw);
        jexossl::MallocPtr<unsigned char> buf(raw);
        if (len < 0)
            return nullptr;
        return ReadBytes(buf.get(), len, format, cb, u);
    }
    static T* ReadBytes(const unsigned char* bytes, long len, unsigned format, pem_password_cb* cb, void* u)
    {
        if (format != JEX_PARAM_DER && format != JEX_PARAM_PKCS12)
            return nullptr;
        Ptr sk(New());
        if (!sk)
            return nullptr;
        P12Password pw;
        if (format == JEX_PARAM_PKCS12) {
            LoadLegacyProviders();
            if (!pw.Get(cb, u))
                return nullptr;
        }
        const unsigned char* p = bytes;
        const unsigned char* end = bytes + len;
        while (p < end) {
            X509* x = nullptr;
            if (format == JEX_PARAM_DER) {
                x = d2i_X509(nullptr, &p, end - p);
            } else {
                jexossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, end - p));
                if (p12 && !ParseP12(p12.get(), pw.Text(), nullptr, &x))
                    x = nullptr;
            }
            if (!x)
                return nullptr;
            if (!sk_X509_push(sk.get(), x))
                std::abort();
        }
        return sk.release();
    }
    static T* Read(BIO* bio, unsigned format, pem_password_cb* cb, void* u)
    {
        switch (format) {
        case JEX_PARAM_PEM:
            return ReadPem(bio);
        case JEX_PARAM_DER:
        case JEX_PARAM_PKCS12:
            return ReadConcatenated(bio, format, cb, u);
        default:
            return nullptr;
        }
    }
    static bool Write(BIO* bio, const JEX_PARAM* p, T* sk, pem_password_cb*, void*)
    {
        if (!IsPemOut(p) && !IsDerOut(p))
            return false;
        for (int i = 0; i < sk_X509_num(sk); ++i) {
            const X509* x = sk_X509_value(sk, i);
            if (!x || !CertKind::WriteOne(bio, p, x))
                return false;
        }
        return true;
    }
};

struct Pkcs7Kind {
    using T = PKCS7;
    static constexpr unsigned kMedium = JEX_PARAM_PKCS7;
    static constexpr mode_t kFileMode = kPublicFileMode;
    static T* New() { return PKCS7_new(); }
    using Ptr = jexossl::Pkcs7Ptr;
    static T* Read(BIO* bio, unsigned format, pem_password_cb*, void*)
    {
        switch (format) {
        case JEX_PARAM_PEM:
            return PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
        case JEX_PARAM_DER:
            return d2i_PKCS7_bio(bio, nullptr);
        default:
            return nullptr;
        }
    }
    static T* ReadBytes(const unsigned char* bytes, long len, unsigned format, pem_password_cb*, void*)
    {
        return format == JEX_PARAM_DER ? d2i_PKCS7(nullptr, &bytes, len) : nullptr;
    }
    static int EncodeDer(T* p7, unsigned char** out) { return i2d_PKCS7(p7, out); }
    static bool Write(BIO* bio, const JEX_PARAM* p, T* p7, pem_password_cb*, void*)
    {
        if (IsPemOut(p))
            return PEM_write_bio_PKCS7(bio, p7) > 0;
        if (IsDerOut(p))
            return i2d_PKCS7_bio(bio, p7) > 0;
        return false;
    }
};

template <class K>
typename K::T* ObjectOpen(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u, const char* func)
{
    if (!param) {
        JEX_ERROR("%s: parametry funkce", func);
        return nullptr;
    }
    switch (flag) {
    case JEX_PARAM_IN: {
        if (Medium(param) == K::kMedium)
            return static_cast<typename K::T*>(param->data);
        if (Medium(param) == JEX_PARAM_MEMORY && param->data &&
            (Format(param) == JEX_PARAM_DER || Format(param) == JEX_PARAM_PKCS12)) {
            // DER in memory is decoded from the caller's buffer: a BIO would
            // first copy all of it into a growing buffer of its own.
            const auto* bytes = static_cast<const unsigned char*>(param->data);
            const long len = param->size < 0 ? static_cast<long>(std::strlen(static_cast<const char*>(param->data)))
                                             : static_cast<long>(param->size);
            typename K::T* obj = K::ReadBytes(bytes, len, Format(param), cb, u);
            if (!obj)
                JEX_OSSL_ERROR();
            return obj;
        }
        BIO* bio = JEX_Param_BioOpen(param, JEX_PARAM_IN);
        if (!bio) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
        typename K::T* obj = K::Read(bio, Format(param), cb, u);
        if (!obj)
            JEX_OSSL_ERROR();
        CloseBio(param, JEX_PARAM_IN, bio, true, K::kFileMode, func);
        return obj;
    }
    case JEX_PARAM_OUT: {
        typename K::T* obj = K::New();
        if (!obj)
            JEX_OSSL_ERROR();
        return obj;
    }
    case JEX_PARAM_NONE:
        return nullptr;
    default:
        JEX_ERROR("%s: nepodporovana hodnota parametru: flag=%i", func, flag);
        return nullptr;
    }
}

template <class K>
int ObjectClose(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u, typename K::T* obj, const char* func)
{
    if (!param || !obj) {
        JEX_ERROR("%s: parametry funkce", func);
        return -1;
    }
    // The object is the caller's while it travels as itself; otherwise it
    // ends here, written or not.
    typename K::Ptr owned(Medium(param) == K::kMedium ? nullptr : obj);
    if (flag == JEX_PARAM_IN)
        return 0;
    if (Medium(param) == K::kMedium) {
        param->data = obj;
        // The medium's promised size of a handed-over object, whatever the
        // width of a pointer.
        param->size = 4;
        return 0;
    }
    if constexpr (requires(typename K::T * o, unsigned char** out) { K::EncodeDer(o, out); }) {
        if (Medium(param) == JEX_PARAM_MEMORY && IsDerOut(param)) {
            // DER for memory is encoded straight into the buffer handed to
            // the caller: a memory BIO would take a copy of it first.
            unsigned char* raw = nullptr;
            const int length = K::EncodeDer(obj, &raw);
            owned.reset();
            if (length <= 0) {
                OPENSSL_free(raw);
                JEX_OSSL_ERROR();
                return -1;
            }
            param->data = raw;
            param->size = length;
            return 0;
        }
    }
    BIO* bio = JEX_Param_BioOpen(param, JEX_PARAM_OUT);
    if (!bio) {
        JEX_OSSL_ERROR();
        return -1;
    }
    bool written = K::Write(bio, param, obj, cb, u);
    owned.reset();
    int rc = CloseBio(param, JEX_PARAM_OUT, bio, written, K::kFileMode, func);
    if (!written || rc != 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

void JEXint_ClearPkcs12Cache(void)
{
    P12Cache& cache = TheP12Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.Clear();
}

BIO* JEX_Param_BioOpen(JEX_PARAM* param, int flag)
{
    JEX_PARAM_FRAME();
    if (!param) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return nullptr;
    }
    if (flag == JEX_PARAM_NONE)
        return nullptr;
    if (flag != JEX_PARAM_IN && flag != JEX_PARAM_OUT) {
        JEX_ERROR("%s: nepodporovana hodnota parametru: flag=%i", __func__, flag);
        return nullptr;
    }
    const bool in = flag == JEX_PARAM_IN;
    switch (Medium(param)) {
    case JEX_PARAM_FILE:
        if (!param->data)
            return nullptr;
        // Output goes to memory first and reaches the file when the BIO is
        // closed (written under a temporary name, then renamed).
        return in ? BIO_new_file(static_cast<const char*>(param->data), "rb") : BIO_new(BIO_s_mem());
    case JEX_PARAM_STREAM:
        if (!param->data)
            return nullptr;
        return BIO_new_fp(static_cast<FILE*>(param->data), BIO_CLOSE);
    case JEX_PARAM_MEMORY:
        if (in) {
            if (!param->data)
                return nullptr;
            return BIO_new_mem_buf(param->data, param->size < 0 ? -1 : param->size);
        }
        return BIO_new(BIO_s_mem());
    case JEX_PARAM_BIO:
        return static_cast<BIO*>(param->data);
    default:
        return nullptr;
    }
}

int JEX_Param_BioClose(JEX_PARAM* param, int flag, BIO* bio)
{
    JEX_PARAM_FRAME();
    return CloseBio(param, flag, bio, true, kPrivateFileMode, __func__);
}

int JEX_Param_MemFree(JEX_PARAM* param)
{
    JEX_PARAM_FRAME();
    if (!param) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return -1;
    }
    if (Medium(param) != JEX_PARAM_MEMORY) {
        JEX_ERROR("%s: typ vstupu/vystupu neni pamet", __func__);
        return -1;
    }
    OPENSSL_free(param->data);
    return 0;
}

int JEX_Param_MemAddData(JEX_PARAM* param, const unsigned char* bytes, int length)
{
    JEX_PARAM_FRAME();
    // A negative size (text up to its zero byte) or length has no byte count
    // to grow from.
    if (!param || !bytes || length <= 0 || param->size < 0 || (!param->data && param->size != 0)) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return -1;
    }
    if (Medium(param) != JEX_PARAM_MEMORY) {
        JEX_ERROR("%s: typ vstupu/vystupu neni pamet", __func__);
        return -1;
    }
    const size_t newSize = static_cast<size_t>(param->size) + static_cast<size_t>(length);
    if (newSize > 0x7FFFFFFF) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return -1;
    }
    void* grown = OPENSSL_realloc(param->data, newSize);
    if (!grown)
        std::abort();
    std::memcpy(static_cast<unsigned char*>(grown) + param->size, bytes, static_cast<size_t>(length));
    param->data = grown;
    param->size = static_cast<int32_t>(newSize);
    return 0;
}

EVP_PKEY* JEX_Param_EvpOpen(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u)
{
    JEX_PARAM_FRAME();
    return ObjectOpen<KeyKind>(param, flag, cb, u, __func__);
}

int JEX_Param_EvpClose(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u, EVP_PKEY* key)
{
    JEX_PARAM_FRAME();
    return ObjectClose<KeyKind>(param, flag, cb, u, key, __func__);
}

X509* JEX_Param_X509Open(JEX_PARAM* param, int flag)
{
    JEX_PARAM_FRAME();
    return ObjectOpen<CertKind>(param, flag, nullptr, nullptr, __func__);
}

X509* JEX_Param_X509OpenEx(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u)
{
    JEX_PARAM_FRAME();
    return ObjectOpen<CertKind>(param, flag, cb, u, __func__);
}

int JEX_Param_X509Close(JEX_PARAM* param, int flag, X509* cert)
{
    JEX_PARAM_FRAME();
    return ObjectClose<CertKind>(param, flag, nullptr, nullptr, cert, __func__);
}

STACK_OF(X509) * JEX_Param_X509StackOpen(JEX_PARAM* param, int flag)
{
    JEX_PARAM_FRAME();
    return ObjectOpen<ListKind>(param, flag, nullptr, nullptr, __func__);
}

STACK_OF(X509) * JEX_Param_X509StackOpenEx(JEX_PARAM* param, int flag, pem_password_cb* cb, void* u)
{
    JEX_PARAM_FRAME();
    return ObjectOpen<ListKind>(param, flag, cb, u, __func__);
}

int JEX_Param_X509StackClose(JEX_PARAM* param, int flag, STACK_OF(X509) * certs)
{
    JEX_PARAM_FRAME();
    return ObjectClose<ListKind>(param, flag, nullptr, nullptr, certs, __func__);
}

PKCS7* JEX_Param_Pkcs7Open(JEX_PARAM* param, int flag)
{
    JEX_PARAM_FRAME();
    return ObjectOpen<Pkcs7Kind>(param, flag, nullptr, nullptr, __func__);
}

int JEX_Param_Pkcs7Close(JEX_PARAM* param, int flag, PKCS7* p7)
{
    JEX_PARAM_FRAME();
    return ObjectClose<Pkcs7Kind>(param, flag, nullptr, nullptr, p7, __func__);
}

}  // extern "C"
