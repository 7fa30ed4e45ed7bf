// PKCS#10 request functions.
#include "openssl_ext/src/jex_req.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_cert.h"
#include "trace/jex_bt_scope.h"

namespace {

using jexossl::Asn1ObjectPtr;
using jexossl::GeneralNamesPtr;
using jexossl::X509AlgorPtr;
using jexossl::X509ExtPtr;
using jexossl::X509NamePtr;
using jexossl::X509ReqPtr;

using ExtStackPtr = jexossl::X509ExtStackPtr;

// Returns a new copy of text from the project's allocator, so the caller frees it the same way as
// the other blocks it receives.
char* CopyText(const char* text)
{
    return jexossl::XStrdup(text);
}

// The subject and the signature of a request are written as the caller gave
// them; a value that its string type cannot carry is refused here rather than
// encoded into a request no CA accepts.
bool FitsStringType(const char* value, int type)
{
    // ASN1_PRINTABLE_type with length -1 scans up to the terminating zero and reports the
    // narrowest type able to carry the text; only PrintableString passes.
    if (type == V_ASN1_PRINTABLESTRING)
        return ASN1_PRINTABLE_type(reinterpret_cast<const unsigned char*>(value), -1) == V_ASN1_PRINTABLESTRING;
    // IA5String is 7-bit: any byte of 0x80 or above, for example the first byte of a UTF-8
    // accented letter, fails the check.
    if (type == V_ASN1_IA5STRING) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p)
            if (*p >= 0x80)
                return false;
    }
    // UTF8String, and any other type, is accepted as is.
    return true;
}

// RSASSA-PSS-params: the RSA-PSS key's own restrictions where it has them,
// else SHA-256 with MGF1-SHA-256 and a 32-byte salt.
ASN1_STRING* PssParameters(EVP_PKEY* key)
{
    // The defaults used for a key with no PSS restrictions: SHA-256, and the MGF1 digest and salt
    // derived from it below.
    std::string md = "SHA256";
    std::string mgf1 = "";
    int salt = -1;
    if (key && EVP_PKEY_is_a(key, "RSA-PSS")) {
        // A digest name longer than the buffer makes the getter fail, and the default is then
        // kept.
        char buf[80] = {0};
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_RSA_DIGEST, buf, sizeof(buf), nullptr))
            md = buf;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_RSA_MGF1_DIGEST, buf, sizeof(buf), nullptr))
            mgf1 = buf;
        int s = 0;
        if (EVP_PKEY_get_int_param(key, OSSL_PKEY_PARAM_RSA_PSS_SALTLEN, &s))
            salt = s;
    }
    // With no MGF1 digest given, MGF1 uses the same digest as the signature hash.
    if (mgf1.empty())
        mgf1 = md;
    const EVP_MD* hash = EVP_get_digestbyname(md.c_str());
    const EVP_MD* mgfHash = EVP_get_digestbyname(mgf1.c_str());
    if (!hash || !mgfHash)
        return nullptr;
    // With no salt length from the key, the salt equals the hash size: 32 bytes for SHA-256, 64
    // for SHA-512.
    if (salt < 0)
        salt = EVP_MD_get_size(hash);

    // pss owns every field attached to it below, so each early return frees what was built so far.
    jexossl::RsaPssParamsPtr pss(RSA_PSS_PARAMS_new());
    if (!pss)
        return nullptr;
    // SHA-1 is the default of every field and is then left out.
    if (EVP_MD_get_type(hash) != NID_sha1) {
        pss->hashAlgorithm = X509_ALGOR_new();
        if (!pss->hashAlgorithm)
            return nullptr;
        X509_ALGOR_set_md(pss->hashAlgorithm, hash);
    }
    if (EVP_MD_get_type(mgfHash) != NID_sha1) {
        X509AlgorPtr mgfMd(X509_ALGOR_new());
        if (!mgfMd)
            return nullptr;
        X509_ALGOR_set_md(mgfMd.get(), mgfHash);
        // The MGF1 parameter is itself an AlgorithmIdentifier and is stored as its DER wrapped in
        // a SEQUENCE.
        jexossl::Asn1StringPtr packed(ASN1_item_pack(mgfMd.get(), ASN1_ITEM_rptr(X509_ALGOR), nullptr));
        if (!packed)
            return nullptr;
        pss->maskGenAlgorithm = X509_ALGOR_new();
        if (!pss->maskGenAlgorithm ||
            !X509_ALGOR_set0(pss->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, packed.get()))
            return nullptr;
        packed.release();  // now held by the algorithm
    }
    // 20 is the DER default salt length and is left out; any other value, for example 32, is
    // written.
    if (salt != 20) {
        pss->saltLength = ASN1_INTEGER_new();
        if (!pss->saltLength || !ASN1_INTEGER_set(pss->saltLength, salt))
            return nullptr;
    }
    // The packed SEQUENCE is a new string owned by the caller; pss is freed on return.
    return ASN1_item_pack(pss.get(), ASN1_ITEM_rptr(RSA_PSS_PARAMS), nullptr);
}

// AlgorithmIdentifier parameters: NULL for RSA PKCS#1 v1.5, absent for ECDSA,
// DSA and EdDSA, RSASSA-PSS-params for PSS.
X509_ALGOR* SignatureAlgorithm(int sigNid, EVP_PKEY* key)
{
    // The object comes from the static table, so it is passed to X509_ALGOR_set0 without being
    // freed here.
    ASN1_OBJECT* obj = OBJ_nid2obj(sigNid);
    if (!obj)
        return nullptr;
    X509AlgorPtr alg(X509_ALGOR_new());
    if (!alg)
        return nullptr;
    // For PSS a failure to build the parameters, for example from an unknown digest name on the
    // key, fails the whole algorithm.
    if (sigNid == NID_rsassaPss) {
        jexossl::Asn1StringPtr params(PssParameters(key));
        if (!params || !X509_ALGOR_set0(alg.get(), obj, V_ASN1_SEQUENCE, params.get()))
            return nullptr;
        params.release();  // now held by the algorithm
        return alg.release();
    }
    int mdNid = NID_undef;
    int pkNid = NID_undef;
    // For sha256WithRSAEncryption pkNid is rsaEncryption and the parameters are NULL; for
    // ecdsa-with-SHA256 pkNid is the EC key type and the parameters are absent. An id the table
    // does not know also gets NULL.
    const bool known = OBJ_find_sigid_algs(sigNid, &mdNid, &pkNid) != 0;
    const bool absent = known && pkNid != NID_rsaEncryption && pkNid != NID_rsa;
    if (!X509_ALGOR_set0(alg.get(), obj, absent ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr))
        return nullptr;
    return alg.release();
}

// A copy of version, subject, public key and attributes of a request info.
X509_REQ* CopyRequestInfo(const X509_REQ* info)
{
    // The getters used below take a non-const request in their signatures; the request info is
    // only read.
    X509_REQ* src = const_cast<X509_REQ*>(info);
    X509ReqPtr req(X509_REQ_new());
    if (!req || !X509_REQ_set_version(req.get(), X509_REQ_get_version(src)) ||
        !X509_REQ_set_subject_name(req.get(), X509_REQ_get_subject_name(src)))
        return nullptr;
    EVP_PKEY* key = X509_REQ_get0_pubkey(src);
    // A request info without a key is copied without one.
    if (key && !X509_REQ_set_pubkey(req.get(), key))
        return nullptr;
    // Attributes are copied one by one with add1, so the copy holds its own duplicates and the
    // source keeps its own.
    for (int i = 0; i < X509_REQ_get_attr_count(src); ++i) {
        if (!X509_REQ_add1_attr(req.get(), X509_REQ_get_attr(src, i)))
            return nullptr;
    }
    return req.release();
}

}  // namespace

extern "C" {

// Writes the whole request, signature included, as PEM text through the shared template; the
// result and ownership rules are those of JEXint_Int2Pem.
int JEX_X509Req_Int2PEM(const X509_REQ* req, char** pem)
{
    JEX_BT_SCOPE();
    return JEXint_Int2Pem<X509_REQ>(PEM_write_bio_X509_REQ, req, pem);
}

// Decodes the DER once and either hands the object to the caller through req or lets the template
// free it.
int JEX_X509Req_DER2PEM(const unsigned char* der, long derLen, char** pem, X509_REQ** req)
{
    JEX_BT_SCOPE();
    return JEXint_Der2Pem<X509_REQ>(PEM_write_bio_X509_REQ, X509_REQ_free, d2i_X509_REQ, der, derLen, pem, req);
}

// pem is required; derLen is required only when der is asked for, because the two are filled
// together.
int JEX_X509Req_PEM2DER(const char* pem, unsigned char** der, long* derLen, X509_REQ** req)
{
    JEX_BT_SCOPE();
    if (!pem || (der && !derLen)) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    X509_REQ* raw = nullptr;
    // Only the parsed object is wanted here: both DER outputs of the template are passed as null
    // and the DER is produced below from the object itself.
    if (JEXint_Pem2Der<X509_REQ>(PEM_read_bio_X509_REQ, X509_REQ_free, i2d_X509_REQ, pem, nullptr, nullptr, &raw) != 0)
        return -1;
    // Ownership moves to obj so that every early return below frees the request unless it is
    // handed out at the end.
    jexossl::Owner<X509_REQ, X509_REQ_free> obj(raw);
    if (der) {
        int len = 0;
        unsigned char* buf = JEXint_EncodeToBuffer<X509_REQ>(i2d_X509_REQ, obj.get(), &len);
        if (!buf) {
            JEX_OSSL_ERROR();
            return -1;
        }
        *der = buf;
        *derLen = len;
        jex_bt_info("delka DER: %li", static_cast<long>(len));
    }
    // With req null the parsed request is freed by obj on return, so a caller can ask for the DER
    // alone.
    if (req)
        *req = obj.release();
    return 0;
}

// Every value is worked out into local buffers first and the outputs are written only after all
// steps succeed, so a failure leaves the caller's pointers untouched.
int JEX_X509Req_GetItems(const X509_REQ* req, int* keyBits, unsigned char** modulusSha1, char** keyAlg, char** sigAlg)
{
    JEX_BT_SCOPE();
    if (!req) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    X509_REQ* r = const_cast<X509_REQ*>(req);
    EVP_PKEY* key = X509_REQ_get0_pubkey(r);
    if (!key) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // The dotted OID of the signature algorithm goes here; OBJ_obj2txt reports the full length it
    // needs, so n equal to or above the buffer size means the text was cut and is refused.
    char sigText[4096] = {0};
    if (sigAlg) {
        const ASN1_BIT_STRING* sig = nullptr;
        const X509_ALGOR* alg = nullptr;
        X509_REQ_get0_signature(req, &sig, &alg);
        const ASN1_OBJECT* obj = nullptr;
        // A request whose signature algorithm object is missing leaves obj null, n becomes 0 and
        // the call fails.
        if (alg)
            X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        int n = obj ? OBJ_obj2txt(sigText, sizeof(sigText), obj, 1) : 0;
        if (n <= 0 || n >= static_cast<int>(sizeof(sigText))) {
            JEX_OSSL_ERROR();
            return -1;
        }
    }
    char keyText[4096] = {0};
    if (keyAlg && JEX_X509PubKey_AlgorithmID(X509_REQ_get_X509_PUBKEY(r), keyText, sizeof(keyText)) < 0)
        return -1;
    // SHA-1 always yields 20 bytes, which is the size the digest helper is given.
    unsigned char digest[20];
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    // The modulus digest is computed only for RSA keys; for any other key *modulusSha1 is set to
    // NULL below and the call still succeeds.
    if (modulusSha1 && rsa && JEX_X509PubKey_SHA1_PublicModulus(key, digest, sizeof(digest)) < 0)
        return -1;

    if (keyBits)
        *keyBits = EVP_PKEY_get_bits(key);
    if (sigAlg)
        *sigAlg = CopyText(sigText);
    if (keyAlg)
        *keyAlg = CopyText(keyText);
    if (modulusSha1) {
        *modulusSha1 = nullptr;
        if (rsa) {
            *modulusSha1 = static_cast<unsigned char*>(jexossl::XMalloc(sizeof(digest)));
            std::memcpy(*modulusSha1, digest, sizeof(digest));
        }
    }
    return 0;
}

// Returns 1, not -1, when the request has no usable key bits, so a caller can tell an absent key
// from bad arguments.
int JEX_X509Req_GetSKID(const X509_REQ* req, char** skid)
{
    JEX_BT_SCOPE();
    if (!req || !skid) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(const_cast<X509_REQ*>(req));
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    // A request made without a key still holds an empty key structure.
    if (!pub || !X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, nullptr, pub) || !bits || bitsLen <= 0) {
        // The queue is cleared so that this expected case leaves no OpenSSL errors behind for
        // later calls to report.
        ERR_clear_error();
        jex_bt_info("zadost neobsahuje verejny klic");
        return 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // The digest covers only the key bits, without the algorithm identifier; that gives the
    // 20-byte value of the common SHA-1 key identifier method.
    if (!EVP_Digest(bits, static_cast<size_t>(bitsLen), digest, &dlen, EVP_sha1(), nullptr)) {
        JEX_OSSL_ERROR();
        return 1;
    }
    char* hex = JEX_str2hex(digest, static_cast<int>(dlen), nullptr);
    if (!hex) {
        JEX_ERROR("funkce JEX_str2hex");
        return -1;
    }
    *skid = hex;
    return 0;
}

// description is used only in the trace line; oid, item and out are all required.
int JEX_X509Req_GetAttribute(const X509_REQ* req, const char* oid, const char* description, int asn1Type,
                             const ASN1_ITEM* item, void** out)
{
    JEX_BT_SCOPE();
    jex_bt_info("atribut %s (%s)", description ? description : "", oid ? oid : "");
    if (!req || !oid || !item || !out) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    *out = nullptr;
    // An OID unknown to the object table cannot be present under a NID, so it is treated the same
    // as an absent attribute and returns 1.
    int nid = OBJ_txt2nid(oid);
    int loc = nid == NID_undef ? -1 : X509_REQ_get_attr_by_NID(req, nid, -1);
    if (loc < 0) {
        ERR_clear_error();
        jex_bt_info("zadost neobsahuje atribut");
        return 1;
    }
    X509_ATTRIBUTE* attr = X509_REQ_get_attr(req, loc);
    // Only the first value of a multi-valued attribute is looked at.
    ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    // The type check compares the outer ASN.1 tag, for example V_ASN1_SEQUENCE for a structured
    // value, before any decoding is tried.
    if (!value || ASN1_TYPE_get(value) != asn1Type) {
        JEX_ERROR("atribut %s neni ocekavaneho typu", oid);
        return -1;
    }
    // The whole value (tag and length included) is decoded, so the item may
    // be a constructed type as well as a plain string.
    unsigned char* raw = nullptr;
    int len = i2d_ASN1_TYPE(value, &raw);
    jexossl::OpensslBytesPtr<> der(raw);
    if (len <= 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    const unsigned char* p = der.get();
    // p advances over the DER as ASN1_item_d2i reads it; der keeps the start so the buffer can be
    // freed. The returned value belongs to the caller and is freed with the same item.
    ASN1_VALUE* decoded = ASN1_item_d2i(nullptr, &p, len, item);
    if (!decoded) {
        JEX_OSSL_ERROR();
        return -1;
    }
    *out = decoded;
    return 0;
}

// The key is only read here: X509_REQ_set_pubkey stores its public part, and the caller keeps
// ownership of key.
X509_REQ* JEX_X509Req_RequestInfo_New(EVP_PKEY* key)
{
    JEX_BT_SCOPE();
    if (!key) {
        JEX_ERROR("chybny vstupni parametr funkce");
        return nullptr;
    }
    X509ReqPtr info(X509_REQ_new());
    // X509_REQ_VERSION_1 is the value 0, the only version PKCS#10 defines.
    if (!info || !X509_REQ_set_version(info.get(), X509_REQ_VERSION_1) || !X509_REQ_set_pubkey(info.get(), key)) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    const ASN1_OBJECT* alg = nullptr;
    // The algorithm OID is read back from the stored X509_PUBKEY only to trace its long name; a
    // failure here does not stop the call.
    X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&alg), nullptr, nullptr, nullptr,
                           X509_REQ_get_X509_PUBKEY(info.get()));
    int nid = alg ? OBJ_obj2nid(alg) : NID_undef;
    const char* ln = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    jex_bt_info("algoritmus verejneho klice = %s", ln ? ln : "UNKNOWN");
    jex_bt_info("delka klice = %db", EVP_PKEY_get_bits(key));
    return info.release();
}

// Empty oid or value is refused; oid must be dotted text because OBJ_txt2obj is called with
// no_name set to 1.
int JEX_X509Req_RequestInfo_AddSubjectComponent(X509_REQ* reqInfo, const char* oid, const char* value)
{
    JEX_BT_SCOPE();
    if (!reqInfo || !oid || !*oid || !value || !*value) {
        JEX_ERROR("chybne vstupni parametry funkce");
        return -1;
    }
    Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
    if (!obj) {
        ERR_clear_error();
        JEX_ERROR("chybne OID '%s'", oid);
        return -1;
    }
    // Every attribute type not listed below is written as UTF8String.
    int type = V_ASN1_UTF8STRING;
    switch (OBJ_obj2nid(obj.get())) {
    case NID_countryName:
    case NID_serialNumber:
        type = V_ASN1_PRINTABLESTRING;
        break;
    case NID_pkcs9_emailAddress:
        type = V_ASN1_IA5STRING;
        break;
    default:
        break;
    }
    // The entry goes into a copy of the subject, set back as a whole, so the
    // request is re-encoded and a failure leaves the subject untouched.
    X509NamePtr name(X509_NAME_dup(X509_REQ_get_subject_name(reqInfo)));
    // The string-type check runs before the copy is changed, so a value such as a two-letter
    // country with a non-printable character is refused without touching the subject.
    if (!FitsStringType(value, type) || !name ||
        !X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), type, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                    0) ||
        !X509_REQ_set_subject_name(reqInfo, name.get())) {
        JEX_ERROR("chyba pridani polozky OID='%s' hodnota='%s'", oid, value);
        JEX_OSSL_ERROR();
        return -1;
    }
    jex_bt_info("OID(%s) hodnota='%s' kodovani=%lu", oid, value, static_cast<unsigned long>(type));
    return 0;
}

// email may hold several addresses joined by commas; each becomes its own rfc822Name.
int JEX_X509Req_RequestInfo_AddSANEmail(X509_REQ* reqInfo, const char* email)
{
    JEX_BT_SCOPE();
    if (!reqInfo || !email || !*email) {
        JEX_ERROR("chybne vstupni parametry funkce");
        return -1;
    }
    // Addresses are split here and built as rfc822Name entries, so no text
    // of the caller is ever read as configuration.
    std::vector<std::string> addresses;
    // The text is cut at every comma. For "a@x,b@y" the loop yields "a@x" and "b@y"; for "a@x," or
    // ",a@x" one piece is empty and the whole call fails before the request is changed.
    for (const char* p = email;;) {
        const char* comma = std::strchr(p, ',');
        std::string one = comma ? std::string(p, comma) : std::string(p);
        if (one.empty() || !FitsStringType(one.c_str(), V_ASN1_IA5STRING)) {
            JEX_ERROR("chybne vstupni parametry funkce");
            return -1;
        }
        addresses.push_back(one);
        if (!comma)
            break;
        p = comma + 1;
    }

    // The request's current extensions are decoded into a separate stack owned by exts; the
    // request itself is rewritten only at the end.
    ExtStackPtr exts(X509_REQ_get_extensions(reqInfo));
    if (!exts) {
        JEX_ERROR("chyba vytvoreni SAN Email rozsireni");
        JEX_OSSL_ERROR();
        return -1;
    }
    // New addresses join the request's subjectAltName, if it has one.
    int sanPos = X509v3_get_ext_by_NID(exts.get(), NID_subject_alt_name, -1);
    int critical = 0;
    GeneralNamesPtr names(nullptr);
    // An existing subjectAltName keeps its criticality, and its names are decoded so the new
    // addresses are added after them.
    if (sanPos >= 0) {
        X509_EXTENSION* old = sk_X509_EXTENSION_value(exts.get(), sanPos);
        critical = X509_EXTENSION_get_critical(old);
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(old);
        const unsigned char* p = ASN1_STRING_get0_data(data);
        names.reset(d2i_GENERAL_NAMES(nullptr, &p, ASN1_STRING_length(data)));
    } else {
        names.reset(GENERAL_NAMES_new());
    }
    // A subjectAltName value that does not decode ends the call here, with the request unchanged.
    if (!names) {
        JEX_ERROR("chyba vytvoreni SAN Email rozsireni");
        JEX_OSSL_ERROR();
        return -1;
    }
    for (const std::string& address : addresses) {
        jexossl::GeneralNamePtr gn(GENERAL_NAME_new());
        jexossl::Asn1StringPtr ia5(ASN1_IA5STRING_new());
        if (!gn || !ia5 || !ASN1_STRING_set(ia5.get(), address.data(), static_cast<int>(address.size()))) {
            JEX_ERROR("chyba vytvoreni SAN Email rozsireni");
            JEX_OSSL_ERROR();
            return -1;
        }
        // GENERAL_NAME_set0_value takes the IA5String, so ia5 is released and not freed twice.
        GENERAL_NAME_set0_value(gn.get(), GEN_EMAIL, ia5.release());
        if (!sk_GENERAL_NAME_push(names.get(), gn.get()))
            std::abort();
        gn.release();  // now held by names
    }
    unsigned char* rawDer = nullptr;
    int derLen = i2d_GENERAL_NAMES(names.get(), &rawDer);
    jexossl::OpensslBytesPtr<> der(rawDer);
    jexossl::Asn1OctetStringPtr os(ASN1_OCTET_STRING_new());
    X509ExtPtr ext(nullptr);
    if (derLen > 0 && os && ASN1_OCTET_STRING_set(os.get(), der.get(), derLen))
        ext.reset(X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, critical, os.get()));
    if (!ext) {
        JEX_ERROR("chyba vytvoreni SAN Email rozsireni");
        JEX_OSSL_ERROR();
        return -1;
    }
    // The old subjectAltName is removed and freed through replaced, and the rebuilt one goes in at
    // the same index so the order of extensions stays the same.
    if (sanPos >= 0) {
        X509ExtPtr replaced(sk_X509_EXTENSION_delete(exts.get(), sanPos));
        if (!sk_X509_EXTENSION_insert(exts.get(), ext.get(), sanPos))
            std::abort();
    } else if (!sk_X509_EXTENSION_push(exts.get(), ext.get())) {
        std::abort();
    }
    ext.release();

    // OpenSSL 3 refuses a second attribute of a type: the old extension
    // request is taken out and put back should the new one fail.
    int nidRead = X509_REQ_get_attr_by_NID(reqInfo, NID_ext_req, -1) >= 0 ? NID_ext_req : NID_ms_ext_req;
    std::vector<jexossl::X509AttrPtr> removed;
    // Each matching attribute is taken out in turn; removed owns them, so they are freed on return
    // once the new attribute is in place.
    for (int loc; (loc = X509_REQ_get_attr_by_NID(reqInfo, nidRead, -1)) >= 0;)
        removed.emplace_back(X509_REQ_delete_attr(reqInfo, loc));
    const bool added = X509_REQ_add_extensions_nid(reqInfo, exts.get(), NID_ext_req) != 0;
    if (!added) {
        // On failure the removed attributes are put back as copies; removed still frees the
        // originals.
        for (const jexossl::X509AttrPtr& attr : removed)
            X509_REQ_add1_attr(reqInfo, attr.get());
    }
    if (!added) {
        JEX_ERROR("chyba pridani SAN Email rozsireni do pomocne zadosti");
        JEX_OSSL_ERROR();
        return -1;
    }
    jex_bt_info("SAN Email='%s'", email);
    return 0;
}

// Without sig the result is the unsigned request with only the algorithm set, which is what a
// caller needs in order to sign its tbs encoding.
X509_REQ* JEX_X509Req_Create(const X509_REQ* reqInfo, int sigNid, BIO* sig)
{
    JEX_BT_SCOPE();
    if (!reqInfo || sigNid == 0) {
        JEX_ERROR("chybne vstupni parametry funkce");
        return nullptr;
    }
    X509ReqPtr req(CopyRequestInfo(reqInfo));
    if (!req) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    jexossl::OpensslBytesPtr<char> subject(X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), nullptr, 0));
    jex_bt_info("subject= %s", subject ? subject.get() : "");

    // The algorithm parameters depend on the request's own public key when sigNid is RSASSA-PSS.
    X509AlgorPtr alg(SignatureAlgorithm(sigNid, X509_REQ_get0_pubkey(req.get())));
    if (!alg || !X509_REQ_set1_signature_algo(req.get(), alg.get())) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    const char* ln = OBJ_nid2ln(sigNid);
    jex_bt_info("algoritmus podpisu= %s", ln ? ln : "");
    if (!sig)
        return req.release();

    unsigned char* raw = nullptr;
    long len = JEXint_BioReadAll(sig, &raw);
    jexossl::MallocPtr<unsigned char> bytes(raw);
    // len is checked to fit in an int before the cast below; a negative len from a failed read
    // leaves bits null and the call fails.
    jexossl::Asn1StringPtr bits(len >= 0 && len <= 0x7FFFFFFF ? ASN1_BIT_STRING_new() : nullptr);
    if (!bits || !ASN1_BIT_STRING_set(bits.get(), bytes.get(), static_cast<int>(len))) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // A signature has whole bytes: no unused bits.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // set0 hands the bit string to the request, which frees it from then on.
    X509_REQ_set0_signature(req.get(), bits.release());
    jex_bt_info("delka podpisu= %d", static_cast<int>(len));
    return req.release();
}

}  // extern "C"
