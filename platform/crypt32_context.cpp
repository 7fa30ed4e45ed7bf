// crypt32's certificate contexts: made from DER, shared by reference, and
// the checks made on them (signature and validity, name equality).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal/Crypt32Layout.h"
#include "platform/internal/Crypt32Objects.h"
#include "platform/internal/EntryGuard.h"
#include "platform/internal/Owners.h"
#include "platform/win_crypt32.h"
#include "platform/win_crypt32_der.h"
#include "platform/win_crypt32_x509.h"
#include "platform/win_error.h"

namespace win {

namespace crypt32 {

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

RootStoreConfirmation& RootConfirm()
{
    static RootStoreConfirmation confirm;
    return confirm;
}

std::string Sha1Hex(const std::vector<BYTE>& bytes)
{
    // Fetched once: a lookup per certificate costs as much as the hash.
    static const std::unique_ptr<EVP_MD, internal::Free<EVP_MD_free>> sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    // One digest context per thread, set up again for each hash: a new one
    // per certificate costs a third of the hash.
    thread_local const std::unique_ptr<EVP_MD_CTX, internal::Free<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* md = sha1 ? sha1.get() : EVP_sha1();
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

namespace {

// The certificate at `at` (of at most `size` bytes), `at` moved past it;
// null with the last error set when it does not decode.
X509* DecodeCertificate(const BYTE*& at, std::size_t size)
{
    X509* x509 = d2i_X509(nullptr, &at, static_cast<long>(size));
    if (!x509) {
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
    }
    return x509;
}

// The decoded form of a context: the certificate (taking the reference
// `x509`) and its CERT_INFO. False, with the reference gone and the last
// error set, when the certificate has no such form.
bool Fill(Context& c, X509* x509)
{
    CertInfoModel model;
    if (!ModelOf(x509, model)) {
        X509_free(x509);
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return false;
    }
    c.x509 = x509;
    Layout measure(nullptr);
    PlaceCertInfo(measure, model);
    const std::size_t words = (measure.Used() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    c.info.reset(new std::max_align_t[words]);
    Layout fill(reinterpret_cast<BYTE*>(c.info.get()));
    PlaceCertInfo(fill, model);
    c.ctx.pCertInfo = reinterpret_cast<CERT_INFO*>(c.info.get());
    return true;
}

// A context of its own holding exactly the certificate's bytes.
std::unique_ptr<Context> Hold(const BYTE* begin, const BYTE* end)
{
    auto c = std::make_unique<Context>();
    c->encoded.assign(begin, end);
    c->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c->ctx.pbCertEncoded = c->encoded.data();
    c->ctx.cbCertEncoded = static_cast<DWORD>(c->encoded.size());
    return c;
}

// The context of a decoded certificate (taking the reference `x509`) with
// its exact bytes; the thumbprint computed when not given.
Context* Wrap(X509* x509, const BYTE* begin, const BYTE* end, const std::string* thumb)
{
    std::unique_ptr<Context> c = Hold(begin, end);
    if (!Fill(*c, x509))
        return nullptr;
    c->thumbHex = thumb ? *thumb : Sha1Hex(c->encoded);
    return c.release();
}

// The decode dropped: the bytes make it again when the context is next
// handed out.
void Fold(Context& c)
{
    c.ctx.pCertInfo = nullptr;
    c.info.reset();
    X509_free(c.x509);
    c.x509 = nullptr;
}

}  // namespace

Context* NewContext(const BYTE* encoded, DWORD size)
{
    if (!encoded || size == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const BYTE* stop = encoded;
    X509* x509 = DecodeCertificate(stop, size);
    // The context's bytes are exactly the certificate, without trailing data.
    return x509 ? Wrap(x509, encoded, stop, nullptr) : nullptr;
}

Context* CopyContext(const Context& source)
{
    X509_up_ref(source.x509);
    return Wrap(source.x509, source.encoded.data(), source.encoded.data() + source.encoded.size(), &source.thumbHex);
}

Context* NewFoldedContext(const BYTE* bytes, std::size_t size, const std::string& thumb, bool& plain)
{
    // The certificate is the file's first element (anything after it is
    // not part of it, as d2i_X509 reads it); a header that is not plain DER
    // is left to the decoder.
    const unsigned char* at = bytes;
    der::Element element;
    plain = bytes && der::ReadElement(at, bytes + size, der::kDerHeaders, element) && element.tag == 0x30;
    if (!plain)
        return nullptr;
    std::unique_ptr<Context> c = Hold(element.start, element.end);
    c->thumbHex = Sha1Hex(c->encoded);
    if (c->thumbHex != thumb)
        return nullptr;
    c->foldable = true;
    return c.release();
}

bool Unfold(Context& c)
{
    if (c.x509)
        return true;
    // The bytes are one element of a definite length: a certificate read
    // from them takes all of them.
    const BYTE* at = c.encoded.data();
    X509* x509 = DecodeCertificate(at, c.encoded.size());
    return x509 && Fill(c, x509);
}

void Release(Context* c)
{
    if (!c)
        return;
    if (--c->refs == 0) {
        delete c;
    } else if (c->refs == 1 && c->dropped) {
        // Only the store that left it out holds it: nobody reaches it again.
        AsStore(c->ctx.hCertStore)->dropped.erase(c);
        delete c;
    } else if (c->refs == 1 && c->foldable && c->ctx.hCertStore) {
        Fold(*c);
    }
}
void Detach(Context* c)
{
    c->ctx.hCertStore = nullptr;
    c->dropped = false;
    Release(c);
}

}  // namespace crypt32

using namespace crypt32;

// ================================================================ contexts ==

PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* encoded, DWORD size)
try {
    const guard::InLayer inLayer;
    Context* c = NewContext(encoded, size);
    return c ? &c->ctx : nullptr;
} catch (...) {
    return guard::Crypt32Failure<PCCERT_CONTEXT>("CertCreateCertificateContext");
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
try {
    const guard::InLayer inLayer;
    if (!context)
        return nullptr;
    std::lock_guard<std::mutex> guard(Lock());
    ++AsContext(context)->refs;
    return context;
} catch (...) {
    return guard::Crypt32Failure<PCCERT_CONTEXT>("CertDuplicateCertificateContext");
}

X509* CertContextGet0X509(PCCERT_CONTEXT context)
{
    // Set before anybody is given the context and dropped only while its
    // store alone holds it: a holder reads it without the lock.
    return context ? AsContext(context)->x509 : nullptr;
}

const std::string& CertContextSha1Hex(PCCERT_CONTEXT context)
{
    static const std::string none;
    // Set when the context is made and never changed: no lock needed.
    return context ? AsContext(context)->thumbHex : none;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
try {
    const guard::InLayer inLayer;
    if (context) {
        std::lock_guard<std::mutex> guard(Lock());
        Release(AsContext(context));
    }
    return TRUE;
} catch (...) {
    return guard::Crypt32Failure("CertFreeCertificateContext");
}
// ================================================================== checks ==

BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer, DWORD* flags)
try {
    const guard::InLayer inLayer;
    if (!subject || !flags) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if ((*flags & CERT_STORE_SIGNATURE_FLAG) && issuer) {
        EVP_PKEY* key = X509_get0_pubkey(AsContext(issuer)->x509);
        if (key && X509_verify(AsContext(subject)->x509, key) == 1)
            *flags &= ~CERT_STORE_SIGNATURE_FLAG;
        ERR_clear_error();
    }
    if (*flags & CERT_STORE_TIME_VALIDITY_FLAG) {
        X509* x = AsContext(subject)->x509;
        if (X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0)
            *flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
    }
    return TRUE;
} catch (...) {
    return guard::Crypt32Failure("CertVerifySubjectCertificateContext");
}

BOOL CertCompareCertificateName(DWORD, const CERT_NAME_BLOB* a, const CERT_NAME_BLOB* b)
{
    if (!a || !b)
        return FALSE;
    return a->cbData == b->cbData && (a->cbData == 0 || std::memcmp(a->pbData, b->pbData, a->cbData) == 0) ? TRUE
                                                                                                           : FALSE;
}

}  // namespace win
