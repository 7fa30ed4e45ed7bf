// Private certificate and CRL extensions: ASN.1 items, creators, readers and
// the printers their extension methods use.
#include <cstring>

#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/internal/jex_x509ext_int.h"
#include "openssl_ext/src/jex_obj.h"
#include "openssl_ext/src/jex_x509ext.h"

extern "C" {

// masterCert is an ASN1_BOOLEAN int, so on encoding 0 gives FALSE and a nonzero value gives TRUE.
// When productName is NULL, the optional field is omitted.
ASN1_SEQUENCE(JEX_CERT_INTERCONNECTION) =
    {
        ASN1_SIMPLE(JEX_CERT_INTERCONNECTION, id, ASN1_UTF8STRING),
        ASN1_SIMPLE(JEX_CERT_INTERCONNECTION, certCount, ASN1_INTEGER),
        ASN1_SIMPLE(JEX_CERT_INTERCONNECTION, masterCert, ASN1_BOOLEAN),
        ASN1_OPT(JEX_CERT_INTERCONNECTION, productName, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(JEX_CERT_INTERCONNECTION) IMPLEMENT_ASN1_FUNCTIONS(JEX_CERT_INTERCONNECTION)

        ASN1_ITEM_TEMPLATE(JEX_STATEMENTS) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, JexStatements, DISPLAYTEXT)
            ASN1_ITEM_TEMPLATE_END(JEX_STATEMENTS) IMPLEMENT_ASN1_FUNCTIONS(JEX_STATEMENTS)

                ASN1_SEQUENCE(JEX_MOBILE_SIGN_INFO) =
                    {
                        ASN1_SIMPLE(JEX_MOBILE_SIGN_INFO, appName, DISPLAYTEXT),
} ASN1_SEQUENCE_END(JEX_MOBILE_SIGN_INFO) IMPLEMENT_ASN1_FUNCTIONS(JEX_MOBILE_SIGN_INFO)

                        ASN1_ITEM_TEMPLATE(JEX_MOBILE_SIGN) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, JexMobileSign,
                                                                                    JEX_MOBILE_SIGN_INFO)
                            ASN1_ITEM_TEMPLATE_END(JEX_MOBILE_SIGN) IMPLEMENT_ASN1_FUNCTIONS(JEX_MOBILE_SIGN)

                                ASN1_SEQUENCE(COMMON_PKI_CERT_HASH) = {
                                    ASN1_SIMPLE(COMMON_PKI_CERT_HASH, hashAlgorithm, X509_ALGOR),
                                    ASN1_SIMPLE(COMMON_PKI_CERT_HASH, certificateHash, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(COMMON_PKI_CERT_HASH) IMPLEMENT_ASN1_FUNCTIONS(COMMON_PKI_CERT_HASH)

}  // extern "C"

namespace {

using DerPtr = jexossl::MallocPtr<unsigned char>;

// Wraps DER bytes into a non-critical extension of nid; NULL without either.
X509_EXTENSION* MakeExtension(int nid, const DerPtr& der, int len)
{
    // nid is 0 (NID_undef) when the OID lookup failed, and der is null when encoding failed.
    // Either way, this returns NULL.
    if (!nid || !der)
        return nullptr;
    jexossl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    // Creating the extension stores its own copy of the octets, so the local owner frees this one
    // in every case.
    if (!octets || !ASN1_OCTET_STRING_set(octets.get(), der.get(), len))
        return nullptr;
    // The 0 for crit makes the extension non-critical.
    return X509_EXTENSION_create_by_NID(nullptr, nid, 0, octets.get());
}

int PrivateNid(const char* oid)
{
    // OBJ_txt2nid accepts a registered name or a dotted OID, but it returns a NID only if the
    // object is already in OpenSSL's table. This function only logs; the NULL result comes from
    // MakeExtension.
    int nid = OBJ_txt2nid(oid);
    if (nid == NID_undef)
        JEX_ERROR("OBJ_txt2nid(%s)", oid);
    return nid;
}

bool SetUtf8(ASN1_STRING* str, const char* text)
{
    // Length -1 makes ASN1_STRING_set use strlen. A NULL text counts as a failure.
    return text && ASN1_STRING_set(str, text, -1) == 1;
}

char* NewTextOrNull(const ASN1_STRING* str)
{
    // An absent string and an empty string both give NULL, so a caller cannot tell them apart.
    if (!str || ASN1_STRING_length(str) <= 0)
        return nullptr;
    char* text = nullptr;
    // text starts as NULL and is returned exactly as JEXint_Asn1StringText leaves it.
    JEXint_Asn1StringText(str, &text);
    return text;
}

}  // namespace

extern "C" {

X509_EXTENSION* JEX_X509Ext_JexCertInterconnection_Create(const char* id, long certCount, int master,
                                                          const char* productName)
{
    JEX_TRACE_FRAME();
    jexossl::Owner<JEX_CERT_INTERCONNECTION, JEX_CERT_INTERCONNECTION_free> value(JEX_CERT_INTERCONNECTION_new());
    // The ASN.1 new function allocates the required members id and certCount, so they can be
    // filled in directly. productName, being optional, starts as NULL.
    if (!value || !SetUtf8(value->id, id) || !ASN1_INTEGER_set(value->certCount, certCount)) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // Any nonzero master is stored as 0xFF, the DER encoding of TRUE.
    value->masterCert = master ? 0xFF : 0;
    if (productName) {
        // The optional member is created only when a name is given. On failure, value's owner
        // frees it together with the rest.
        value->productName = ASN1_UTF8STRING_new();
        if (!value->productName || !SetUtf8(value->productName, productName)) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
    }
    int nid = PrivateNid(kOidCertInterconnection);
    int len = 0;
    DerPtr der(JEXint_EncodeItemToBuffer(value.get(), ASN1_ITEM_rptr(JEX_CERT_INTERCONNECTION), &len));
    // If either the NID or the encoding is missing, MakeExtension returns NULL, and that goes to
    // the error path below.
    X509_EXTENSION* ext = MakeExtension(nid, der, len);
    if (!ext)
        JEX_OSSL_ERROR();
    return ext;
}

X509_EXTENSION* JEX_X509Ext_JEXQuorelId_Create(const char* id)
{
    JEX_TRACE_FRAME();
    // The id becomes a VisibleString. SetUtf8 copies the bytes as given, without any character set
    // check.
    jexossl::Asn1StringPtr value(ASN1_VISIBLESTRING_new());
    if (!value || !SetUtf8(value.get(), id)) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    int nid = PrivateNid(kOidQuorelId);
    int len = 0;
    DerPtr der(JEXint_EncodeToBuffer<ASN1_VISIBLESTRING>(i2d_ASN1_VISIBLESTRING, value.get(), &len));
    X509_EXTENSION* ext = MakeExtension(nid, der, len);
    if (!ext)
        JEX_OSSL_ERROR();
    return ext;
}

X509_EXTENSION* JEX_X509Ext_JEXMobileSignature_Create(const char* appName)
{
    JEX_TRACE_FRAME();
    if (!appName) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    jexossl::Owner<JEX_MOBILE_SIGN, JEX_MOBILE_SIGN_free> value(JEX_MOBILE_SIGN_new());
    jexossl::Owner<JEX_MOBILE_SIGN_INFO, JEX_MOBILE_SIGN_INFO_free> info(JEX_MOBILE_SIGN_INFO_new());
    if (!value || !info) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // appName is given a fresh VisibleString, one of the DisplayText alternatives, before its text
    // is set.
    jexossl::ReplaceMember<ASN1_STRING_free>(info->appName, ASN1_VISIBLESTRING_new());
    // The push is the last step, so if it fails, info is still owned locally and gets freed.
    if (!info->appName || !SetUtf8(info->appName, appName) || !sk_JEX_MOBILE_SIGN_INFO_push(value.get(), info.get())) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    info.release();  // now held by the list
    int nid = PrivateNid(kOidMobileSignature);
    int len = 0;
    // The result is a SET OF containing exactly one entry.
    DerPtr der(JEXint_EncodeItemToBuffer(value.get(), ASN1_ITEM_rptr(JEX_MOBILE_SIGN), &len));
    X509_EXTENSION* ext = MakeExtension(nid, der, len);
    if (!ext)
        JEX_OSSL_ERROR();
    return ext;
}

X509_EXTENSION* JEX_X509Ext_CommonPkiCertHash_Create(const X509* cert, int mdNid)
{
    JEX_TRACE_FRAME();
    if (!cert) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    int certLen = 0;
    // The hash covers the certificate's complete DER encoding, signature included.
    DerPtr certDer(JEXint_EncodeToBuffer<X509>(i2d_X509, cert, &certLen));
    if (!certDer) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    unsigned char* rawDigest = nullptr;
    // mdNid is not validated here; the hash helper decides whether it is usable. digest takes the
    // buffer immediately so that every return frees it.
    int digestLen = JEXint_Hash(certDer.get(), static_cast<size_t>(certLen), mdNid, &rawDigest);
    DerPtr digest(rawDigest);
    if (digestLen < 0)
        return nullptr;
    jexossl::Owner<COMMON_PKI_CERT_HASH, COMMON_PKI_CERT_HASH_free> value(COMMON_PKI_CERT_HASH_new());
    // Unlike the time-stamp imprint, this algorithm identifier carries explicit NULL parameters.
    bool ok = value && X509_ALGOR_set0(value->hashAlgorithm, OBJ_nid2obj(mdNid), V_ASN1_NULL, nullptr) &&
              ASN1_OCTET_STRING_set(value->certificateHash, digest.get(), digestLen);
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    int nid = PrivateNid(kOidCommonPkiCertHash);
    int len = 0;
    DerPtr der(JEXint_EncodeToBuffer<COMMON_PKI_CERT_HASH>(i2d_COMMON_PKI_CERT_HASH, value.get(), &len));
    X509_EXTENSION* ext = MakeExtension(nid, der, len);
    if (!ext)
        JEX_OSSL_ERROR();
    return ext;
}

X509_EXTENSION* JEX_X509Ext_ExpiredCertsOnCRL_Create(const ASN1_GENERALIZEDTIME* time)
{
    JEX_TRACE_FRAME();
    if (!time) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    int nid = PrivateNid(kOidExpiredCertsOnCRL);
    int len = 0;
    // The time is encoded directly as a GeneralizedTime; it has no surrounding structure.
    DerPtr der(JEXint_EncodeToBuffer<ASN1_GENERALIZEDTIME>(i2d_ASN1_GENERALIZEDTIME, time, &len));
    X509_EXTENSION* ext = MakeExtension(nid, der, len);
    if (!ext)
        JEX_OSSL_ERROR();
    return ext;
}

int JEX_X509Ext_JexCertInterconnection_GetData(const X509_EXTENSION* ext, char** id, long* certCount, int* master,
                                               char** productName)
{
    JEX_TRACE_FRAME();
    if (!ext) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    // The method is looked up from the extension's OID. Checking its item makes sure that only
    // cert-interconnection extensions are decoded as that type.
    const X509V3_EXT_METHOD* method = JEX_X509V3_EXT_get(ext);
    if (!method || method->it != ASN1_ITEM_ref(JEX_CERT_INTERCONNECTION)) {
        JEX_ERROR("X509V3_EXT_d2i");
        return -1;
    }
    // The method's item is JEX_CERT_INTERCONNECTION, so its own free fits.
    jexossl::Owner<JEX_CERT_INTERCONNECTION, JEX_CERT_INTERCONNECTION_free> value(
        static_cast<JEX_CERT_INTERCONNECTION*>(JEX_X509V3_EXT_d2i_method(method, ext)));
    if (!value) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // Outputs are written only after decoding succeeds, so every -1 return leaves them as the
    // caller set them.
    if (id)
        *id = NewTextOrNull(value->id);
    if (certCount)
        *certCount = ASN1_INTEGER_get(value->certCount);
    if (master)
        *master = value->masterCert ? 1 : 0;
    if (productName)
        *productName = NewTextOrNull(value->productName);
    return 0;
}

char* JEX_X509Ext_JEXQuorelId_GetData(const X509_EXTENSION* ext)
{
    JEX_TRACE_FRAME();
    if (!ext) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    // The data is decoded directly, without a method lookup, so the extension's OID is never
    // checked. Any extension whose value is a DER VisibleString is accepted.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    jexossl::Asn1StringPtr value(d2i_ASN1_VISIBLESTRING(nullptr, &p, ASN1_STRING_length(data)));
    if (!value) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    char* text = nullptr;
    JEXint_Asn1StringText(value.get(), &text);
    return text;
}

}  // extern "C"

// Printers of the registered methods.

int JEXint_i2r_CertInterconnection(const X509V3_EXT_METHOD*, void* v, BIO* out, int indent)
{
    // Output has the form "ID: abc (master)", then "CertCount: 3" on a new line, then optionally a
    // ProductName line, each indented by indent spaces. There is no trailing newline.
    auto* value = static_cast<JEX_CERT_INTERCONNECTION*>(v);
    if (!value)
        return 0;
    BIO_printf(out, "%*sID: ", indent, "");
    ASN1_STRING_print(out, value->id);
    if (value->masterCert)
        BIO_puts(out, " (master)");
    BIO_printf(out, "\n%*sCertCount: %li", indent, "", ASN1_INTEGER_get(value->certCount));
    if (value->productName) {
        BIO_printf(out, "\n%*sProductName: ", indent, "");
        ASN1_STRING_print(out, value->productName);
    }
    return 1;
}

int JEXint_i2r_Statements(const X509V3_EXT_METHOD*, void* v, BIO* out, int indent)
{
    auto* value = static_cast<JEX_STATEMENTS*>(v);
    if (!value)
        return 0;
    // Each DisplayText goes on its own indented line. An empty list prints nothing and still
    // returns 1.
    for (int i = 0; i < sk_ASN1_STRING_num(value); ++i) {
        if (i > 0)
            BIO_puts(out, "\n");
        BIO_printf(out, "%*s", indent, "");
        ASN1_STRING_print(out, sk_ASN1_STRING_value(value, i));
    }
    return 1;
}

int JEXint_i2r_MobileSignature(const X509V3_EXT_METHOD*, void* v, BIO* out, int indent)
{
    auto* value = static_cast<JEX_MOBILE_SIGN*>(v);
    if (!value)
        return 0;
    // Each SET member prints as "AppName: ..." on its own indented line.
    for (int i = 0; i < sk_JEX_MOBILE_SIGN_INFO_num(value); ++i) {
        if (i > 0)
            BIO_puts(out, "\n");
        BIO_printf(out, "%*sAppName: ", indent, "");
        ASN1_STRING_print(out, sk_JEX_MOBILE_SIGN_INFO_value(value, i)->appName);
    }
    return 1;
}

int JEXint_i2r_CommonPkiCertHash(const X509V3_EXT_METHOD*, void* v, BIO* out, int indent)
{
    auto* value = static_cast<COMMON_PKI_CERT_HASH*>(v);
    if (!value)
        return 0;
    // The Hash line begins with a newline even when the algorithm is missing.
    if (value->hashAlgorithm) {
        const ASN1_OBJECT* alg = nullptr;
        X509_ALGOR_get0(&alg, nullptr, nullptr, value->hashAlgorithm);
        BIO_printf(out, "%*sAlgorithm: ", indent, "");
        i2a_ASN1_OBJECT(out, alg);
    }
    BIO_printf(out, "\n%*sHash: ", indent, "");
    // The digest bytes are printed in hex.
    i2a_ASN1_STRING(out, value->certificateHash, V_ASN1_OCTET_STRING);
    return 1;
}

int JEXint_i2r_ExpiredCertsOnCRL(const X509V3_EXT_METHOD*, void* v, BIO* out, int indent)
{
    auto* value = static_cast<ASN1_GENERALIZEDTIME*>(v);
    if (!value)
        return 0;
    BIO_printf(out, "%*s", indent, "");
    ASN1_GENERALIZEDTIME_print(out, value);
    return 1;
}

char* JEXint_i2s_QuorelId(const X509V3_EXT_METHOD*, void* v)
{
    auto* value = static_cast<ASN1_VISIBLESTRING*>(v);
    if (!value)
        return nullptr;
    // OpenSSL frees the string form with OPENSSL_free.
    int len = ASN1_STRING_length(value);
    // zalloc reserves len+1 zeroed bytes, so the copy is already NUL-terminated. For example, a
    // 5-byte id gives a 6-byte buffer whose last byte is '\0'.
    char* text = static_cast<char*>(OPENSSL_zalloc(static_cast<size_t>(len) + 1));
    if (!text)
        std::abort();
    std::memcpy(text, ASN1_STRING_get0_data(value), static_cast<size_t>(len));
    return text;
}
