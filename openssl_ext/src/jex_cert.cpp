// Certificate and public-key functions.
#include "openssl_ext/src/jex_cert.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_req.h"
#include "openssl_ext/src/jex_san.h"
#include "trace/jex_bt_scope.h"

namespace {

using jexossl::BnPtr;
using jexossl::X509Ptr;
using jexossl::X509ReqPtr;
using jexossl::X509StoreCtxPtr;
using jexossl::X509StorePtr;

// OID of the subject-alternative-name other-name that carries the user ID. When no such other-name
// is found, the subject serialNumber with kJexUserIdPrefix is used instead.
constexpr const char* kJexUserIdOid = "1.3.6.1.4.1.51871.4.6";
// Cut from the front of the subject serialNumber value, so "JEX - 42" gives the user ID "42".
constexpr const char* kJexUserIdPrefix = "JEX - ";

std::string OneLine(const X509_NAME* name)
{
    // X509_NAME_oneline with no buffer allocates the text, and the holder frees it on return. A
    // null name or a failed call gives an empty string.
    jexossl::OpensslBytesPtr<char> text(name ? X509_NAME_oneline(name, nullptr, 0) : nullptr);
    return text ? text.get() : "";
}

std::string SubjectLine(const X509* cert)
{
    return OneLine(X509_get_subject_name(cert));
}

// Formats seconds since the epoch in UTC for the trace. A negative value, which callers here treat
// as a failed time conversion, prints "?", and so does a failed gmtime_r or strftime.
std::string GmtText(int64_t t)
{
    if (t < 0)
        return "?";
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64] = {0};
    if (!gmtime_r(&tt, &tmv) || !strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S GMT", &tmv))
        return "?";
    return buf;
}

// A passed step (ok > 0) goes through untouched. A refused step has its reason recorded, and ok is
// returned unchanged, so OpenSSL still ends the verification there.
int VerifyCallback(int ok, X509_STORE_CTX* ctx)
{
    if (ok > 0)
        return ok;
    // The refused step goes into OpenSSL's queue, which the caller moves
    // into the trace.
    const char* reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    // ERR_new and ERR_set_debug must come before ERR_set_error, so the record carries this file,
    // line and function name.
    ERR_new();
    ERR_set_debug(__FILE__, __LINE__, "verify_cb");
    ERR_set_error(ERR_LIB_X509, 0, "funkce='verify_cb' chyba='%s'", reason ? reason : "");
    return ok;
}

// Adds the certificates to the trace as the subject mask lets through.
void LogFilterLine(int mode)
{
    // Only mode 1 prints a line naming the mask. LogListed filters through JEXint_SubjectMaskMatch
    // in every mode.
    if (mode != 1)
        return;
    const char* mask = JEXint_SubjectMask();
    jex_bt_info("vypsany jsou jen certifikaty vyhovujici filtru: subject_mask='%s'", mask ? mask : "");
}

// The mask only affects the trace: a certificate whose subject fails it is still used for
// verification.
void LogListed(const char* label, const X509* cert)
{
    std::string subject = SubjectLine(cert);
    if (JEXint_SubjectMaskMatch(subject.c_str()))
        jex_bt_info("%s: '%s'", label, subject.c_str());
}

}  // namespace

extern "C" {

int JEX_X509Cer_Int2PEM(const X509* cert, char** pem)
{
    JEX_BT_SCOPE();
    return JEXint_Int2Pem<X509>(PEM_write_bio_X509, cert, pem);
}

int JEX_X509Cer_DER2PEM(const unsigned char* der, long derLen, char** pem, X509** cert)
{
    JEX_BT_SCOPE();
    return JEXint_Der2Pem<X509>(PEM_write_bio_X509, X509_free, d2i_X509, der, derLen, pem, cert);
}

int JEX_X509Cer_PEM2DER(const char* pem, unsigned char** der, long* derLen, X509** cert)
{
    JEX_BT_SCOPE();
    // A DER output without a length output is refused before any parsing.
    if (!pem || (der && !derLen)) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    X509* raw = nullptr;
    // Only the parsed certificate is taken here, since the DER outputs are passed as null. The DER
    // is encoded again from that object, so it describes the first certificate of the text.
    if (JEXint_Pem2Der<X509>(PEM_read_bio_X509, X509_free, i2d_X509, pem, nullptr, nullptr, &raw) != 0)
        return -1;
    // obj owns the certificate until it is released to the caller. When cert is null, the
    // certificate is freed on every return.
    jexossl::Owner<X509, X509_free> obj(raw);
    if (der) {
        int len = 0;
        unsigned char* buf = JEXint_EncodeToBuffer<X509>(i2d_X509, obj.get(), &len);
        if (!buf) {
            JEX_OSSL_ERROR();
            return -1;
        }
        *der = buf;
        *derLen = len;
        jex_bt_info("delka DER: %li", static_cast<long>(len));
    }
    if (cert)
        *cert = obj.release();
    return 0;
}

int JEX_X509Cer_CheckValidity(const X509* cert, int64_t checkTime)
{
    JEX_BT_SCOPE();
    if (!cert) {
        JEX_ERROR("parametr funkce 'cert'");
        return -1;
    }
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
    // 0 selects the current time, which is then traced with the validity bounds.
    if (checkTime == 0)
        checkTime = static_cast<int64_t>(std::time(nullptr));
    jex_bt_info("certifikat:");
    jex_bt_info("  predmet: '%s'", SubjectLine(cert).c_str());
    jex_bt_info("  platnost od: %s", GmtText(JEX_OpenSSL_ASN1_TIME2time_t(notBefore)).c_str());
    jex_bt_info("  platnost do: %s", GmtText(JEX_OpenSSL_ASN1_TIME2time_t(notAfter)).c_str());
    jex_bt_info("cas overeni: %s", GmtText(checkTime).c_str());

    time_t t = static_cast<time_t>(checkTime);
    // X509_cmp_time gives -1 when the ASN.1 time is at or before t, 1 when it is later, and 0 on
    // error. Example: notBefore 1000, notAfter 2000 and t 1500 give before -1, after 1 and result
    // 0. With t 2000, after is -1 and the result is 1.
    int before = X509_cmp_time(notBefore, &t);
    int after = X509_cmp_time(notAfter, &t);
    if (before == 0 || after == 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // notBefore later than the time, or notAfter at or before it.
    return (before > 0 || after < 0) ? 1 : 0;
}

int JEX_X509Cer_Verify(X509* cert, STACK_OF(X509) * trusted, STACK_OF(X509) * untrusted, int64_t checkTime)
{
    JEX_BT_SCOPE();
    if (!cert || !trusted) {
        JEX_ERROR("parametr funkce 'cert' nebo 'trusted_certs'");
        return -1;
    }
    jex_bt_info("certifikat: '%s'", SubjectLine(cert).c_str());
    // X509_STORE_add_cert takes its own reference to each trusted certificate, so the caller's
    // stack stays the caller's.
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        JEX_OSSL_ERROR();
        return -1;
    }
    const int mode = JEXint_SubjectMaskMode();
    jex_bt_info("pocet duveryhodnych certifikatu: %d", sk_X509_num(trusted));
    LogFilterLine(mode);
    for (int i = 0; i < sk_X509_num(trusted); ++i) {
        X509* x = sk_X509_value(trusted, i);
        // A null entry or a failed addition aborts the whole verification, rather than verifying
        // against a partial trust set.
        if (!x || !X509_STORE_add_cert(store.get(), x)) {
            JEX_ERROR("duveryhodny certifikat #%d nelze pridat", i);
            JEX_OSSL_ERROR();
            return -1;
        }
        LogListed("duveryhodny certifikat", x);
    }
    // Copies the built-in "default" parameter set into the store, and the flags below are added on
    // top of it.
    X509_VERIFY_PARAM* named = const_cast<X509_VERIFY_PARAM*>(X509_VERIFY_PARAM_lookup("default"));
    if (!named || !X509_STORE_set1_param(store.get(), named)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    if (untrusted) {
        jex_bt_info("pocet mezilehlych certifikatu: %d", sk_X509_num(untrusted));
        LogFilterLine(mode);
        for (int i = 0; i < sk_X509_num(untrusted); ++i) {
            // A missing entry fails whatever the filter says: OpenSSL's chain
            // search would trip over it.
            const X509* x = sk_X509_value(untrusted, i);
            if (!x) {
                JEX_ERROR("mezilehly certifikat #%d chybi", i);
                return -1;
            }
            LogListed("mezilehly certifikat", x);
        }
    }
    // untrusted goes to the context unchanged. It only supplies chain-building material and never
    // trust anchors.
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // The callback and the flags are set on the context, so they apply to this one run only.
    X509_STORE_CTX_set_verify_cb(ctx.get(), VerifyCallback);
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_X509_STRICT | X509_V_FLAG_CHECK_SS_SIGNATURE);
    if (checkTime != 0) {
        int64_t t = checkTime;
        // -1 checks the chain as of the certificate's own notBefore. A notBefore that cannot be
        // converted fails the call.
        if (checkTime == -1) {
            t = JEX_OpenSSL_ASN1_TIME2time_t(X509_get0_notBefore(cert));
            if (t < 0) {
                JEX_ERROR("funkce JEX_OpenSSL_ASN1_TIME2time_t");
                return -1;
            }
        }
        // Sets USE_CHECK_TIME as well.
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(t));
    }
    // The queued reasons, from the callback and from OpenSSL, are moved into the trace on failure.
    if (X509_verify_cert(ctx.get()) > 0)
        return 0;
    JEX_OSSL_ERROR();
    return -1;
}

// Opens the three parameters in order and stops at the first failure. Cleanup closes only what was
// opened, in reverse order. A null cert or trusted reaches JEX_X509Cer_Verify, which reports it.
int JEX_X509Cer_Verify_JexPar(JEX_PARAM* cert, JEX_PARAM* trusted, JEX_PARAM* untrusted)
{
    JEX_BT_SCOPE();
    X509* x = nullptr;
    STACK_OF(X509)* trustedCerts = nullptr;
    STACK_OF(X509)* untrustedCerts = nullptr;
    int rc = 0;
    if (cert && !(x = JEX_Param_X509Open(cert, JEX_PARAM_IN))) {
        JEX_ERROR("funkce JEX_Param_X509Open");
        rc = -1;
    }
    if (rc == 0 && trusted && !(trustedCerts = JEX_Param_X509StackOpen(trusted, JEX_PARAM_IN))) {
        JEX_ERROR("funkce JEX_Param_X509StackOpen");
        rc = -1;
    }
    if (rc == 0 && untrusted && !(untrustedCerts = JEX_Param_X509StackOpen(untrusted, JEX_PARAM_IN))) {
        JEX_ERROR("funkce JEX_Param_X509StackOpen");
        rc = -1;
    }
    if (rc == 0 && JEX_X509Cer_Verify(x, trustedCerts, untrustedCerts, 0) < 0) {
        JEX_OSSL_ERROR();
        rc = -1;
    }
    if (untrustedCerts)
        JEX_Param_X509StackClose(untrusted, JEX_PARAM_IN, untrustedCerts);
    if (trustedCerts)
        JEX_Param_X509StackClose(trusted, JEX_PARAM_IN, trustedCerts);
    if (x)
        JEX_Param_X509Close(cert, JEX_PARAM_IN, x);
    return rc;
}

int JEX_X509Cer_SHA256_UidAkidSkid(const X509* cert, const char* customId, unsigned char* sha2, long sha2Len)
{
    JEX_BT_SCOPE();
    if (!cert || !customId || !sha2) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    // The output is a full 32-byte SHA-256 digest, so a smaller buffer fails before the
    // certificate is examined.
    if (sha2Len < 32) {
        JEX_ERROR("nedostatecna velikost vystupni promenne 'sha2' (%liB)", sha2Len);
        return -1;
    }
    X509* x = const_cast<X509*>(cert);
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(x);
    if (!akid) {
        jex_bt_info("certifikat neobsahuje '%s'", "X509v3 Authority Key Identifier");
        return 1;
    }
    // The identifiers are hashed as hex text from JEX_str2hex, not as raw bytes, so that text form
    // is part of the hash input.
    char* akidHex = JEX_str2hex(ASN1_STRING_get0_data(akid), ASN1_STRING_length(akid), nullptr);
    std::string akidText = akidHex ? akidHex : "";
    std::free(akidHex);
    jex_bt_info("AKID=%s", akidText.c_str());

    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x);
    if (!skid) {
        jex_bt_info("certifikat neobsahuje '%s'", "X509v3 Subject Key Identifier");
        return 1;
    }
    char* skidHex = JEX_str2hex(ASN1_STRING_get0_data(skid), ASN1_STRING_length(skid), nullptr);
    std::string skidText = skidHex ? skidHex : "";
    std::free(skidHex);
    jex_bt_info("SKID=%s", skidText.c_str());

    // The first value of the SAN other-name with kJexUserIdOid takes priority. The subject is
    // consulted only when that yields nothing.
    std::string userId;
    bool found = false;
    int sanPos = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    if (sanPos >= 0) {
        char** values = JEX_X509Ext_SubjectAltName_GetData(X509_get_ext(cert, sanPos), GEN_OTHERNAME, kJexUserIdOid);
        if (values) {
            if (values[0]) {
                userId = values[0];
                found = true;
            }
            // The returned array ends with a null pointer. Each string and then the array itself
            // are freed.
            for (char** v = values; *v; ++v)
                std::free(*v);
            std::free(values);
        }
        // Discards errors from the SAN lookup, so a failed lookup quietly falls back to the
        // subject.
        ERR_clear_error();
    }
    if (found) {
        jex_bt_info("JexUserId(%s)='%s'", "extension", userId.c_str());
    } else {
        const X509_NAME* subject = X509_get_subject_name(cert);
        int idx = JEX_X509Name_FindEntry(subject, "2.5.4.5", kJexUserIdPrefix, 0);
        const X509_NAME_ENTRY* entry = idx >= 0 ? X509_NAME_get_entry(subject, idx) : nullptr;
        const ASN1_STRING* value = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
        if (value) {
            std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                             static_cast<size_t>(ASN1_STRING_length(value)));
            text = text.c_str();  // up to a zero byte, as the prefix test read it
            userId = text.substr(std::strlen(kJexUserIdPrefix));
            found = true;
            jex_bt_info("JexUserId(%s)='%s'", "subject", userId.c_str());
        }
    }
    if (!found) {
        jex_bt_info("certifikat neobsahuje '%s'", "Jex User ID");
        return 1;
    }
    // The order is fixed. Example: userId "42", AKID "01", SKID "02" and customId "x" give
    // "420102x", whose SHA-256 fills the first 32 bytes of sha2.
    std::string data = userId + akidText + skidText + customId;
    jex_bt_info("CustomId='%s'", customId);
    jex_bt_info("DataToBeHashed='%s'", data.c_str());
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), sha2, &len, EVP_sha256(), nullptr)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    return 0;
}

X509* JEX_X509Cer_CreateSelfSigned(EVP_PKEY* key, const char* serial, const JEX_X509NAME_ITEM* subject, int days)
{
    JEX_BT_SCOPE();
    if (!key || !serial || !subject) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    // The signature algorithm follows the key type, SHA-256 with RSA or ECDSA. Any other key type
    // is refused before anything is built.
    int sigNid = NID_undef;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        sigNid = NID_sha256WithRSAEncryption;
        break;
    case EVP_PKEY_EC:
        sigNid = NID_ecdsa_with_SHA256;
        break;
    default:
        JEX_ERROR("nepodporovany typ klice");
        return nullptr;
    }
    // The subject is assembled in a certificate request. The request's subject name, public key
    // and key identifier are then copied into the certificate.
    X509ReqPtr info(JEX_X509Req_RequestInfo_New(key));
    if (!info)
        return nullptr;
    // subject must end with an item whose oid is null. Components are added in array order, which
    // becomes the order inside the name.
    for (const JEX_X509NAME_ITEM* item = subject; item->oid; ++item) {
        if (JEX_X509Req_RequestInfo_AddSubjectComponent(info.get(), item->oid, item->value) != 0)
            return nullptr;
    }
    // The request is signed with the same key, and JEX_X509Req_GetSKID reads its key identifier
    // below.
    X509ReqPtr req(JEX_X509Req_Create(info.get(), sigNid, nullptr));
    if (!req)
        return nullptr;
    // The validity is days times 86400 seconds after now, so the default of 365 days gives
    // 31,536,000 seconds.
    if (days == 0)
        days = 365;

    char* skidHex = nullptr;
    X509Ptr cert(X509_new());
    jexossl::Asn1OctetStringPtr os(ASN1_OCTET_STRING_new());
    jexossl::Asn1IntegerPtr sn(s2i_ASN1_INTEGER(nullptr, serial));
    // The same name is set as issuer and subject, which makes the certificate self-issued.
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    // Extensions need version 3; OpenSSL 3 no longer raises it when signing.
    bool ok = cert && os && sn && X509_set_version(cert.get(), X509_VERSION_3) &&
              X509_set_serialNumber(cert.get(), sn.get()) && X509_set_issuer_name(cert.get(), name) &&
              X509_set_subject_name(cert.get(), name) && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L);
    // The key identifier arrives as hex text and is decoded to bytes before it becomes the
    // subjectKeyIdentifier extension.
    if (ok && JEX_X509Req_GetSKID(req.get(), &skidHex) != 0) {
        ok = false;
    }
    if (ok) {
        int n = 0;
        unsigned char* skid = JEX_hex2str(skidHex, &n);
        ok = skid && ASN1_OCTET_STRING_set(os.get(), skid, n) &&
             X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, os.get(), 0, X509V3_ADD_DEFAULT) > 0;
        std::free(skid);
    }
    // Freed on every path past this point, including when GetSKID failed and left it null.
    std::free(skidHex);
    // The certificate is signed with the key it certifies. X509_sign returns the signature size,
    // hence the test for > 0.
    ok = ok && X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req.get())) &&
         X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return cert.release();
}

int JEX_X509Cer_SplitCaCerts(STACK_OF(X509) * certs, STACK_OF(X509) * selfSigned, STACK_OF(X509) * others)
{
    JEX_BT_SCOPE();
    if (!certs || !selfSigned || !others) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* x = sk_X509_value(certs, i);
        bool pushed = false;
        if (x) {
            EVP_PKEY* own = X509_get0_pubkey(x);
            // A signature that does not verify with the certificate's own key
            // (0, or -1 for a key of another type) just means "not self-signed".
            const bool self = own && X509_verify(x, own) > 0;
            ERR_clear_error();
            // sk_X509_push stores the pointer without taking a reference, so both outputs share
            // their certificates with certs and rely on certs keeping them alive.
            pushed = sk_X509_push(self ? selfSigned : others, x) > 0;
        }
        if (!pushed) {
            JEX_ERROR("certifikat #%d nelze zaradit", i);
            JEX_OSSL_ERROR();
            // sk_X509_zero empties the whole stacks, including entries the caller had put there
            // before the call.
            sk_X509_zero(selfSigned);
            sk_X509_zero(others);
            return -1;
        }
    }
    return 0;
}

int JEX_X509PubKey_AlgorithmID(const X509_PUBKEY* pubkey, char* out, int outLen)
{
    JEX_BT_SCOPE();
    if (!pubkey || !out) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    ASN1_OBJECT* obj = nullptr;
    char buf[4096] = {0};
    int len = 0;
    // With no_name 1, OBJ_obj2txt always writes dotted digits and returns the full text length
    // even when it cuts the text. A length of 4096 or more therefore means truncation, and the
    // call fails.
    if (X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, pubkey) && obj)
        len = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    if (len <= 0 || len >= static_cast<int>(sizeof(buf))) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // out also needs room for the terminating zero: "1.2.840.113549.1.1.1" has length 20, so
    // outLen must be at least 21.
    if (len < outLen) {
        std::memcpy(out, buf, static_cast<size_t>(len) + 1);
        return len;
    }
    JEX_ERROR("nedostatek mista pro vystup: je potreba %ib", len + 1);
    return -1;
}

int JEX_X509PubKey_SHA1_PublicModulus(const EVP_PKEY* pkey, unsigned char* sha1, int sha1Len)
{
    JEX_BT_SCOPE();
    if (!pkey || !sha1 || sha1Len < 20) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
        JEX_ERROR("je podporovan pouze RSA klic");
        return -1;
    }
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &raw)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    BnPtr n(raw);
    // For RSA, EVP_PKEY_get_size is the modulus size in bytes, the most BN_num_bytes can return,
    // so buf holds the whole modulus.
    int size = EVP_PKEY_get_size(pkey);
    int len = BN_num_bytes(n.get());
    if (len <= 0 || len > size) {
        JEX_OSSL_ERROR();
        return -1;
    }
    unsigned char* buf = static_cast<unsigned char*>(jexossl::XMalloc(static_cast<size_t>(size)));
    // BN_bn2bin writes big-endian without leading zero bytes. A 2048-bit modulus gives 256 bytes,
    // the digest covers them, and 256 is returned.
    len = BN_bn2bin(n.get(), buf);
    unsigned int dlen = 0;
    const bool ok = EVP_Digest(buf, static_cast<size_t>(len), sha1, &dlen, EVP_sha1(), nullptr) != 0;
    std::free(buf);
    if (!ok) {
        JEX_OSSL_ERROR();
        return -1;
    }
    return len;
}

}  // extern "C"
