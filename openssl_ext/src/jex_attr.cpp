// Private request and signed attributes: smart-card info, QSCD smart-card
// info with its card cryptogram, and document hashes.
#include "openssl_ext/src/jex_attr.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "common/src/jex_common.h"
#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/internal/jex_trace.h"
#include "trace/jex_bt_scope.h"

extern "C" {

// These templates fix the DER layout: fields are encoded in the listed order, and every
// ASN1_SIMPLE or ASN1_IMP field is mandatory. The generated *_new allocates those mandatory
// members, which is why the Create functions below set values into them in place. Optional docInfo
// starts out null. The QSCD cryptogram is an implicit [8] that directly holds sig_tpl [22],
// pub_key as APPLICATION 73, key_gen_flag as PRIVATE 0 and signature [30].
ASN1_SEQUENCE(JEX_SMART_CARD_INFO) =
    {
        ASN1_SIMPLE(JEX_SMART_CARD_INFO, version, ASN1_INTEGER),
        ASN1_SIMPLE(JEX_SMART_CARD_INFO, formatVersion, ASN1_INTEGER),
        ASN1_SIMPLE(JEX_SMART_CARD_INFO, cardNumber, ASN1_OCTET_STRING),
        ASN1_SIMPLE(JEX_SMART_CARD_INFO, encryptedData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(JEX_SMART_CARD_INFO) IMPLEMENT_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO)
        IMPLEMENT_ASN1_PRINT_FUNCTION(JEX_SMART_CARD_INFO)

            ASN1_SEQUENCE(JEX_SMART_CARD_INFO_QSCD) =
                {
                    ASN1_SIMPLE(JEX_SMART_CARD_INFO_QSCD, version, ASN1_INTEGER),
                    ASN1_SIMPLE(JEX_SMART_CARD_INFO_QSCD, formatVersion, ASN1_INTEGER),
                    ASN1_SIMPLE(JEX_SMART_CARD_INFO_QSCD, cardName, ASN1_UTF8STRING),
                    ASN1_SIMPLE(JEX_SMART_CARD_INFO_QSCD, cardApplication, ASN1_INTEGER),
                    ASN1_SIMPLE(JEX_SMART_CARD_INFO_QSCD, cardNumber, ASN1_OCTET_STRING),
                    ASN1_SIMPLE(JEX_SMART_CARD_INFO_QSCD, cryptogram, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(JEX_SMART_CARD_INFO_QSCD) IMPLEMENT_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO_QSCD)
                    IMPLEMENT_ASN1_PRINT_FUNCTION(JEX_SMART_CARD_INFO_QSCD)

                        ASN1_SEQUENCE(JEX_SCIQSCD_SIGTPL) =
                            {
                                ASN1_IMP(JEX_SCIQSCD_SIGTPL, chip_sn, ASN1_INTEGER, 3),
} ASN1_SEQUENCE_END(JEX_SCIQSCD_SIGTPL) IMPLEMENT_ASN1_FUNCTIONS(JEX_SCIQSCD_SIGTPL)

                                ASN1_SEQUENCE(JEX_SCIQSCD_PUBKEY) =
                                    {
                                        ASN1_IMP(JEX_SCIQSCD_PUBKEY, modulus, ASN1_OCTET_STRING, 1),
                                        ASN1_IMP(JEX_SCIQSCD_PUBKEY, pub_exp, ASN1_OCTET_STRING, 2),
} ASN1_SEQUENCE_END(JEX_SCIQSCD_PUBKEY) IMPLEMENT_ASN1_FUNCTIONS(JEX_SCIQSCD_PUBKEY)

    // ASN1_TFLG_IMPLICIT carries the context class with it, so the application
    // and private tags are built from ASN1_TFLG_IMPTAG and their own class.
    ASN1_SEQUENCE(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY) =
        {
            ASN1_IMP(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, sig_tpl, JEX_SCIQSCD_SIGTPL, 22),
            ASN1_EX_TYPE(ASN1_TFLG_IMPTAG | ASN1_TFLG_APPLICATION, 73, JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY,
                         pub_key, JEX_SCIQSCD_PUBKEY),
            ASN1_EX_TYPE(ASN1_TFLG_IMPTAG | ASN1_TFLG_PRIVATE, 0, JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY,
                         key_gen_flag, ASN1_INTEGER),
            ASN1_IMP(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, signature, ASN1_OCTET_STRING, 30),
} ASN1_SEQUENCE_END(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)
            IMPLEMENT_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)

                ASN1_ITEM_TEMPLATE(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM) =
                    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_IMPLICIT, 8, JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM,
                                          JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)
                        ASN1_ITEM_TEMPLATE_END(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM)
                            IMPLEMENT_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM)

                                ASN1_SEQUENCE(JEX_DOCUMENT_HASH) =
                                    {
                                        ASN1_SIMPLE(JEX_DOCUMENT_HASH, hashAlgorithm, X509_ALGOR),
                                        ASN1_SIMPLE(JEX_DOCUMENT_HASH, hashValue, ASN1_OCTET_STRING),
                                        ASN1_OPT(JEX_DOCUMENT_HASH, docInfo, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(JEX_DOCUMENT_HASH) IMPLEMENT_ASN1_FUNCTIONS(JEX_DOCUMENT_HASH)

                                        ASN1_ITEM_TEMPLATE(JEX_DOCUMENT_HASHES) = ASN1_EX_TEMPLATE_TYPE(
                                            ASN1_TFLG_SEQUENCE_OF, 0, JEX_DOCUMENT_HASHES, JEX_DOCUMENT_HASH)
                                            ASN1_ITEM_TEMPLATE_END(JEX_DOCUMENT_HASHES)
                                                IMPLEMENT_ASN1_FUNCTIONS(JEX_DOCUMENT_HASHES)

}  // extern "C"

namespace {

using jexossl::XMalloc;

// Copy of an octet string's bytes (no terminator); NULL and 0 when empty.
unsigned char* CopyBytes(const ASN1_STRING* str, int* len)
{
    // A null string counts as length 0, so *len is set to 0 and nothing is allocated.
    int n = str ? ASN1_STRING_length(str) : 0;
    if (len)
        *len = n > 0 ? n : 0;
    if (n <= 0)
        return nullptr;
    // The copy ends up in MallocPtr owners that release it with std::free, so it must stay
    // malloc-compatible memory.
    auto* out = static_cast<unsigned char*>(XMalloc(static_cast<size_t>(n)));
    std::memcpy(out, ASN1_STRING_get0_data(str), static_cast<size_t>(n));
    return out;
}

// A null target gives false instead of reaching OpenSSL. The bytes are copied into str, and a
// length of 0 leaves it empty.
bool SetOctets(ASN1_OCTET_STRING* str, const unsigned char* bytes, int len)
{
    return str && ASN1_OCTET_STRING_set(str, bytes, len) == 1;
}

// RSA public key from big-endian modulus and exponent.
EVP_PKEY* RsaKeyFromOctets(const ASN1_OCTET_STRING* modulus, const ASN1_OCTET_STRING* exponent)
{
    // Empty values are rejected. BN_bin2bn then reads the bytes as unsigned big-endian; for
    // example, the bytes 01 00 01 give the exponent 65537.
    if (!modulus || !exponent || ASN1_STRING_length(modulus) <= 0 || ASN1_STRING_length(exponent) <= 0)
        return nullptr;
    jexossl::BnPtr n(BN_bin2bn(ASN1_STRING_get0_data(modulus), ASN1_STRING_length(modulus), nullptr));
    jexossl::BnPtr e(BN_bin2bn(ASN1_STRING_get0_data(exponent), ASN1_STRING_length(exponent), nullptr));
    if (!n || !e)
        return nullptr;
    // The key is built through an OpenSSL 3 parameter list. Only n and e go in, so the result can
    // be nothing but a public key.
    jexossl::Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    jexossl::Owner<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params)
        return nullptr;
    // pkey stays null on any failure. On success the caller owns the new key.
    EVP_PKEY* pkey = nullptr;
    jexossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return pkey;
}

}  // namespace

extern "C" {

// Null inputs are rejected even when their length is 0. Version 1 and JEX_SCI_FORMAT_VERSION are
// written here, and GetData accepts only those same two values.
JEX_SMART_CARD_INFO* JEX_Attr_JexSmartCardInfo_Create(const unsigned char* cardNumber, int cardNumberLen,
                                                      const unsigned char* encryptedData, int encryptedDataLen)
{
    JEX_BT_SCOPE();
    if (!cardNumber || !encryptedData || cardNumberLen < 0 || encryptedDataLen < 0) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    jexossl::Owner<JEX_SMART_CARD_INFO, JEX_SMART_CARD_INFO_free> info(JEX_SMART_CARD_INFO_new());
    // On any failing step the owner frees the whole half-filled structure.
    if (!info || ASN1_INTEGER_set(info->version, 1) != 1 ||
        ASN1_INTEGER_set(info->formatVersion, JEX_SCI_FORMAT_VERSION) != 1 ||
        !SetOctets(info->cardNumber, cardNumber, cardNumberLen) ||
        !SetOctets(info->encryptedData, encryptedData, encryptedDataLen)) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return info.release();
}

int JEX_Attr_JexSmartCardInfo_GetData(const JEX_SMART_CARD_INFO* info, unsigned char** cardNumber, int* cardNumberLen,
                                      unsigned char** encryptedData, int* encryptedDataLen)
{
    JEX_BT_SCOPE();
    // Each data output needs its length pointer. A length pointer whose data pointer is null is
    // ignored.
    if (!info || (cardNumber && !cardNumberLen) || (encryptedData && !encryptedDataLen)) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    long version = ASN1_INTEGER_get(info->version);
    if (version != 1) {
        JEX_ERROR("nepodporovana verze %li", version);
        return -1;
    }
    long format = ASN1_INTEGER_get(info->formatVersion);
    if (format != JEX_SCI_FORMAT_VERSION) {
        JEX_ERROR("nepodporovana verze formatu %li", format);
        return -1;
    }
    // An empty or absent octet string gives a null copy with length 0, yet the call still returns
    // 0.
    if (cardNumber)
        *cardNumber = CopyBytes(info->cardNumber, cardNumberLen);
    if (encryptedData)
        *encryptedData = CopyBytes(info->encryptedData, encryptedDataLen);
    return 0;
}

// formatVersion is stored unchecked. GetData accepts only ST35 and ST37, so a structure made with
// any other format cannot be read back through it.
JEX_SMART_CARD_INFO_QSCD* JEX_Attr_JexSmartCardInfoQscd_CreateEx(long formatVersion, const char* cardName,
                                                                 long cardApplication, const unsigned char* cardNumber,
                                                                 int cardNumberLen, const unsigned char* cryptogram,
                                                                 int cryptogramLen)
{
    JEX_BT_SCOPE();
    if (!cardName || !cardNumber || !cryptogram || cardNumberLen < 0 || cryptogramLen < 0) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    jexossl::Owner<JEX_SMART_CARD_INFO_QSCD, JEX_SMART_CARD_INFO_QSCD_free> info(JEX_SMART_CARD_INFO_QSCD_new());
    // A length of -1 makes ASN1_STRING_set take strlen, so cardName must be NUL-terminated. It is
    // stored as given, without any UTF-8 check.
    if (!info || ASN1_INTEGER_set(info->version, 1) != 1 || ASN1_INTEGER_set(info->formatVersion, formatVersion) != 1 ||
        ASN1_STRING_set(info->cardName, cardName, -1) != 1 ||
        ASN1_INTEGER_set(info->cardApplication, cardApplication) != 1 ||
        !SetOctets(info->cardNumber, cardNumber, cardNumberLen) ||
        !SetOctets(info->cryptogram, cryptogram, cryptogramLen)) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return info.release();
}

// Finds the first element, in document order, with the given class, constructed bit (0 or
// V_ASN1_CONSTRUCTED) and tag. It returns a pointer to that element's header and reports header
// plus content length. For example, in 30 05 80 01 07 ..., a search for context-specific primitive
// tag 0 first enters the SEQUENCE and then matches 80 01 07, giving an element length of 3.
const unsigned char* GetBerObject(const unsigned char* data, long length, int xclass, int constructed, int tag,
                                  long* elementLength)
{
    JEX_BT_SCOPE();
    if (!data || length <= 0)
        return nullptr;
    const unsigned char* p = data;
    long remaining = length;
    while (remaining > 0) {
        const unsigned char* q = p;
        long len = 0;
        int t = 0;
        int cls = 0;
        int ret = ASN1_get_object(&q, &len, &t, &cls, remaining);
        // Bit 0x80 marks a bad or overlong header. The queued OpenSSL error is dropped so that a
        // mere miss leaves nothing behind for JEX_OSSL_ERROR to report.
        if (ret & 0x80) {
            ERR_clear_error();
            return nullptr;
        }
        long hdr = static_cast<long>(q - p);
        int pc = ret & V_ASN1_CONSTRUCTED;
        if (cls == xclass && pc == constructed && t == tag) {
            JEX_INFO("GetBerObject: max_len=%li\thdr_len=%li\tlen=%li\tclass=%i\tp/c=%i\ttag=%i", remaining, hdr, len,
                     cls, pc, t);
            if (elementLength)
                *elementLength = hdr + len;
            return p;
        }
        // A constructed element is entered by skipping only its header, so its children are
        // searched too. A primitive element is skipped whole, header and content.
        if (pc) {
            p = q;
            remaining -= hdr;
        } else {
            p = q + len;
            remaining -= hdr + len;
        }
    }
    return nullptr;
}

}  // extern "C"

namespace {

// Where the caller wants each result (null: not wanted).
struct QscdWanted {
    char** cardName;
    long* cardApplication;
    char** cardNumber;
    unsigned char** cryptogram;
    // Written only together with cryptogram; GetData refuses a non-null cryptogram paired with a
    // null length.
    int* cryptogramLen;
    ASN1_OCTET_STRING** signedData;
    ASN1_OCTET_STRING** signature;
    EVP_PKEY** publicKey;
    // Filled in only for the ST35 format.
    int* keyGenFlag;
};

// Results are owned here until all of them are made, then handed over.
struct QscdResults {
    // If a later step fails, these are freed with std::free when the results go out of scope, so
    // no partial output leaks.
    jexossl::MallocPtr<char> name;
    jexossl::MallocPtr<char> number;
    jexossl::MallocPtr<unsigned char> crypt;
    int cryptLen = 0;
    jexossl::Asn1OctetStringPtr signedData;
    jexossl::Asn1OctetStringPtr signature;
    jexossl::PkeyPtr key;
    // Low byte of key_gen_flag; meaningful only after an ST35 cryptogram has been read.
    int flag = 0;
};

// Version 1 and one of the two formats; the format on success.
bool CheckQscdVersions(const JEX_SMART_CARD_INFO_QSCD* info, long* format)
{
    const long version = ASN1_INTEGER_get(info->version);
    if (version != 1) {
        JEX_ERROR("nepodporovana verze %li", version);
        return false;
    }
    *format = ASN1_INTEGER_get(info->formatVersion);
    // Only the two listed formats pass. Any other value fails even if the version is 1.
    if (*format != JEX_SCI_QSCD_FORMAT_ST35 && *format != JEX_SCI_QSCD_FORMAT_ST37) {
        JEX_ERROR("nepodporovana verze formatu %li", *format);
        return false;
    }
    return true;
}

// Never fails; an absent or empty field simply leaves its result null. The card number is turned
// by JEX_Bcd2Dec into a char string instead of being returned as raw octets.
void CopyQscdFields(const JEX_SMART_CARD_INFO_QSCD* info, const QscdWanted& wanted, QscdResults& made)
{
    if (wanted.cardName)
        made.name.reset(jexossl::CopyAsn1Text(info->cardName));
    if (wanted.cardNumber && info->cardNumber)
        made.number.reset(JEX_Bcd2Dec(ASN1_STRING_get0_data(info->cardNumber), ASN1_STRING_length(info->cardNumber)));
    if (wanted.cryptogram)
        made.crypt.reset(CopyBytes(info->cryptogram, &made.cryptLen));
}

// The signed part is sig_tpl, pub_key and key_gen_flag exactly as they stand
// in the cryptogram, so it is cut out, not re-encoded.
bool CutSignedPart(const unsigned char* der, long derLen, jexossl::Asn1OctetStringPtr& out)
{
    // Each cut part lies inside der, and the check below stops used from passing derLen, so a work
    // buffer of derLen bytes is always large enough.
    jexossl::MallocPtr<unsigned char> work(static_cast<unsigned char*>(XMalloc(static_cast<size_t>(derLen))));
    long used = 0;
    // The parts are searched in body order: sig_tpl, then pub_key, then key_gen_flag. Each search
    // starts again at the start of der and descends into the implicit [8] wrapper.
    const struct {
        int cls;
        int pc;
        int tag;
    } parts[] = {{V_ASN1_CONTEXT_SPECIFIC, V_ASN1_CONSTRUCTED, 22},
                 {V_ASN1_APPLICATION, V_ASN1_CONSTRUCTED, 73},
                 {V_ASN1_PRIVATE, 0, 0}};
    for (const auto& part : parts) {
        long elemLen = 0;
        const unsigned char* elem = GetBerObject(der, derLen, part.cls, part.pc, part.tag, &elemLen);
        if (!elem || used + elemLen > derLen) {
            JEX_ERROR("v kryptogramu chybi polozka tag=%i", part.tag);
            return false;
        }
        std::memcpy(work.get() + used, elem, static_cast<size_t>(elemLen));
        used += elemLen;
    }
    // The result is the three TLVs laid end to end, with their header bytes included.
    out.reset(ASN1_OCTET_STRING_new());
    return out && ASN1_OCTET_STRING_set(out.get(), work.get(), static_cast<int>(used)) == 1;
}

// The parts of a format 10754 cryptogram the caller asked for.
bool ReadSt35Cryptogram(const JEX_SMART_CARD_INFO_QSCD* info, const QscdWanted& wanted, QscdResults& made)
{
    // An absent cryptogram leaves der null, so body is null and reading fails.
    const unsigned char* der = info->cryptogram ? ASN1_STRING_get0_data(info->cryptogram) : nullptr;
    const long derLen = info->cryptogram ? ASN1_STRING_length(info->cryptogram) : 0;
    const unsigned char* p = der;
    // d2i moves only the copy p, so der still points at the start for CutSignedPart.
    jexossl::Owner<JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM, JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_free> body(
        der ? d2i_JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM(nullptr, &p, derLen) : nullptr);
    if (!body)
        return false;
    // Each wanted part that cannot be made fails the whole read. Anything already made stays in
    // made and is freed by its owner.
    if (wanted.signedData && !CutSignedPart(der, derLen, made.signedData))
        return false;
    if (wanted.signature) {
        made.signature.reset(body->signature ? ASN1_OCTET_STRING_dup(body->signature) : nullptr);
        if (!made.signature)
            return false;
    }
    if (wanted.publicKey) {
        made.key.reset(body->pub_key ? RsaKeyFromOctets(body->pub_key->modulus, body->pub_key->pub_exp) : nullptr);
        if (!made.key)
            return false;
    }
    if (wanted.keyGenFlag)
        made.flag = static_cast<int>(ASN1_INTEGER_get(body->key_gen_flag) & 0xFF);
    return true;
}

// A failure leaves no output pointing anywhere.
void ClearQscdOutputs(const QscdWanted& wanted)
{
    // cardApplication and keyGenFlag are plain values, not pointers, so they are left as they
    // were.
    if (wanted.cardName)
        *wanted.cardName = nullptr;
    if (wanted.cardNumber)
        *wanted.cardNumber = nullptr;
    if (wanted.cryptogram) {
        *wanted.cryptogram = nullptr;
        *wanted.cryptogramLen = 0;
    }
    if (wanted.signedData)
        *wanted.signedData = nullptr;
    if (wanted.signature)
        *wanted.signature = nullptr;
    if (wanted.publicKey)
        *wanted.publicKey = nullptr;
}

// Runs only after every step has succeeded. For ST37 the cryptogram is never parsed, so
// signedData, signature and publicKey are set to null and keyGenFlag is left untouched.
void HandOverQscdResults(const JEX_SMART_CARD_INFO_QSCD* info, long format, const QscdWanted& wanted, QscdResults& made)
{
    if (wanted.cardName)
        *wanted.cardName = made.name.release();
    if (wanted.cardApplication)
        *wanted.cardApplication = ASN1_INTEGER_get(info->cardApplication);
    if (wanted.cardNumber)
        *wanted.cardNumber = made.number.release();
    if (wanted.cryptogram) {
        *wanted.cryptogram = made.crypt.release();
        *wanted.cryptogramLen = made.cryptLen;
    }
    if (wanted.signedData)
        *wanted.signedData = made.signedData.release();
    if (wanted.signature)
        *wanted.signature = made.signature.release();
    if (wanted.publicKey)
        *wanted.publicKey = made.key.release();
    if (wanted.keyGenFlag && format == JEX_SCI_QSCD_FORMAT_ST35)
        *wanted.keyGenFlag = made.flag;
}

}  // namespace

extern "C" {

// Order of work: check the arguments, check version and format, copy the plain fields, parse the
// cryptogram for ST35 only, then hand everything over. If a step fails, the outputs are nulled and
// made frees whatever was built so far. The strings and cryptogram are copies; the octet strings
// and key are new OpenSSL objects owned by the caller.
int JEX_Attr_JexSmartCardInfoQscd_GetData(const JEX_SMART_CARD_INFO_QSCD* info, char** cardName, long* cardApplication,
                                          char** cardNumber, unsigned char** cryptogram, int* cryptogramLen,
                                          ASN1_OCTET_STRING** signedData, ASN1_OCTET_STRING** signature,
                                          EVP_PKEY** publicKey, int* keyGenFlag)
{
    JEX_BT_SCOPE();
    if (!info || (cryptogram && !cryptogramLen)) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    long format = 0;
    if (!CheckQscdVersions(info, &format))
        return -1;
    const QscdWanted wanted{cardName,   cardApplication, cardNumber, cryptogram, cryptogramLen,
                            signedData, signature,       publicKey,  keyGenFlag};
    QscdResults made;
    CopyQscdFields(info, wanted, made);
    // An ST37 structure skips cryptogram parsing entirely.
    if (format == JEX_SCI_QSCD_FORMAT_ST35 && !ReadSt35Cryptogram(info, wanted, made)) {
        ClearQscdOutputs(wanted);
        JEX_OSSL_ERROR();
        return -1;
    }
    HandOverQscdResults(info, format, wanted, made);
    return 0;
}

// hashLen must equal the digest size; for example, SHA-256 demands exactly 32 bytes.
JEX_DOCUMENT_HASH* JEX_Attr_JexDocHash_Create(const EVP_MD* md, const unsigned char* hash, int hashLen,
                                              const char* docInfo)
{
    JEX_BT_SCOPE();
    if (!md || !hash) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    if (hashLen != EVP_MD_get_size(md)) {
        JEX_ERROR("parametr funkce - delka hashe neodpovida algoritmu hashe");
        return nullptr;
    }
    jexossl::Owner<JEX_DOCUMENT_HASH, JEX_DOCUMENT_HASH_free> value(JEX_DOCUMENT_HASH_new());
    bool ok = value && value->hashAlgorithm;
    if (ok) {
        // X509_ALGOR_set_md gives no result here, so success is judged afterwards. The algorithm
        // OID must be present and must map to a known NID.
        X509_ALGOR_set_md(value->hashAlgorithm, md);
        ok = value->hashAlgorithm->algorithm && OBJ_obj2nid(value->hashAlgorithm->algorithm) != NID_undef &&
             SetOctets(value->hashValue, hash, hashLen);
    }
    // docInfo is optional in the template. It stays null, and so is left out of the encoding,
    // unless the caller supplies text.
    if (ok && docInfo) {
        value->docInfo = ASN1_UTF8STRING_new();
        ok = value->docInfo && ASN1_STRING_set(value->docInfo, docInfo, -1) == 1;
    }
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return value.release();
}

int JEX_Attr_JexDocHash_GetData(const JEX_DOCUMENT_HASH* docHash, const EVP_MD** md, unsigned char** hash, int* hashLen,
                                char** docInfo)
{
    JEX_BT_SCOPE();
    if (!docHash || (hash && !hashLen)) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    // The digest is looked up by the OID's short name. An unknown OID gives a null md while the
    // call still returns 0.
    if (md) {
        const ASN1_OBJECT* alg = nullptr;
        if (docHash->hashAlgorithm)
            X509_ALGOR_get0(&alg, nullptr, nullptr, docHash->hashAlgorithm);
        int nid = alg ? OBJ_obj2nid(alg) : NID_undef;
        *md = nid != NID_undef ? EVP_get_digestbyname(OBJ_nid2sn(nid)) : nullptr;
    }
    // An empty hash value gives null with *hashLen set to 0.
    if (hash)
        *hash = CopyBytes(docHash->hashValue, hashLen);
    if (docInfo)
        *docInfo = docHash->docInfo ? jexossl::CopyAsn1Text(docHash->docInfo) : nullptr;
    return 0;
}

}  // extern "C"
