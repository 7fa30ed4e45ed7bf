// Private extensions and attributes, QC statements and subjectAltName: the
// extension value from the input under one of the extension OIDs the
// library reads or prints.
#include "fuzz/fuzz_util.h"
#include "openssl_ext/src/jex_attr.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_qcstatements.h"
#include "openssl_ext/src/jex_san.h"
#include "openssl_ext/src/jex_x509ext.h"

#include <openssl/bio.h>
#include <openssl/x509v3.h>

namespace {

// The selector byte taken modulo the 15 entries picks the OID under which the input becomes an
// extension; for example, byte 17 gives 17 % 15 = 2, the qcStatements OID.
const char* const kOids[] = {
    "2.5.29.17",              // subjectAltName
    "2.5.29.18",              // issuerAltName
    "1.3.6.1.5.5.7.1.3",      // qcStatements
    "2.5.29.31",              // CRL distribution points
    "2.5.29.32",              // certificate policies
    "2.5.29.37",              // extended key usage
    "1.3.36.8.3.13",          // Common PKI CertHash
    "1.3.6.1.4.1.51871.4.7",  // certificates interconnection
    "1.3.6.1.4.1.51871.4.2",  // crypto service provider
    "1.3.6.1.4.1.51871.4.1",  // smart card info
    "1.3.6.1.4.1.51871.4.8",  // smart card info QSCD
    "1.3.6.1.4.1.51871.4.10",
    "1.3.6.1.4.1.51871.4.9",
    "1.3.6.1.4.1.51871.4.11",
    "1.2.203.7064.1.1.12.20180406",
};

// Releases an array of std::malloc'd strings that ends with a null pointer, and then the array
// itself; a null array is ignored.
void FreeTexts(char** texts)
{
    if (!texts)
        return;
    for (char** t = texts; *t; ++t)
        std::free(*t);
    std::free(texts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const char* oid = kOids[in.Byte() % (sizeof kOids / sizeof kOids[0])];
    // With its second argument set to 1, OBJ_txt2obj accepts only the numeric dotted form, so
    // every table entry is read as an OID and never as a short name.
    std::unique_ptr<ASN1_OBJECT, fuzz::Free<ASN1_OBJECT_free>> obj(OBJ_txt2obj(oid, 1));
    std::unique_ptr<ASN1_OCTET_STRING, fuzz::Free<ASN1_OCTET_STRING_free>> value(ASN1_OCTET_STRING_new());
    // The input left after the selector byte becomes the extension's raw value; a failed
    // allocation or copy ends the run with nothing to free by hand.
    if (!obj || !value || !ASN1_OCTET_STRING_set(value.get(), in.data, static_cast<int>(in.size)))
        return 0;
    // The extension is created non-critical (0) with the unparsed value, so each reader below
    // meets bytes that may not match the OID's syntax.
    fuzz::X509ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get()));
    if (!ext)
        return 0;

    // Printing goes to a null BIO: the output is discarded, and only the parsing done by the
    // printer is exercised.
    std::unique_ptr<BIO, fuzz::Free<BIO_free>> out(BIO_new(BIO_s_null()));
    X509V3_EXT_print(out.get(), ext.get(), 0, 0);

    for (int kind : {0, 1, 2, 6, 7})
        FreeTexts(JEX_X509Ext_SubjectAltName_GetData(ext.get(), kind, kind == 0 ? "1.2.3.4" : nullptr));
    fuzz::X509NamePtr dirName(JEX_X509Ext_SubjectAltName_GetDirectoryName(ext.get()));
    // The extension is compared with itself, with a null third argument.
    JEX_X509Ext_SubjectAltName_Compare(ext.get(), ext.get(), nullptr);
    int index = -1;
    JEX_X509Ext_CertificatePolicies_FindPolicy(ext.get(), "1.2.3", 0, &index);
    JEX_X509Ext_ExtendedKeyUsage_IsSet(ext.get(), "serverAuth", 0);

    JEX_X509Ext_QcStatements_IsSet(ext.get(), "id-etsi-qcs-QcCompliance", 0);
    JEX_X509Ext_QcStatements_GetQcType(ext.get());
    // The out-pointers start as null, so the std::free calls below are no-ops when the getter
    // leaves them unset.
    int* roles = nullptr;
    char* ncaName = nullptr;
    char* ncaId = nullptr;
    JEX_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roles, &ncaName, &ncaId);
    std::free(roles);
    std::free(ncaName);
    std::free(ncaId);

    char* id = nullptr;
    char* product = nullptr;
    long count = 0;
    int master = 0;
    JEX_X509Ext_JexCertInterconnection_GetData(ext.get(), &id, &count, &master, &product);
    std::free(id);
    std::free(product);
    // The result of the getter is freed directly with std::free.
    std::free(JEX_X509Ext_JEXQuorelId_GetData(ext.get()));

    // The same bytes as the private attributes' values.
    const unsigned char* p = in.data;
    // The same bytes are decoded again as three private attribute structures, one after another; p
    // is reset before each decode because the d2i functions advance the pointer they are given.
    if (JEX_SMART_CARD_INFO* info = d2i_JEX_SMART_CARD_INFO(nullptr, &p, static_cast<long>(in.size))) {
        unsigned char* number = nullptr;
        unsigned char* encrypted = nullptr;
        int numberLen = 0, encryptedLen = 0;
        JEX_Attr_JexSmartCardInfo_GetData(info, &number, &numberLen, &encrypted, &encryptedLen);
        std::free(number);
        std::free(encrypted);
        JEX_SMART_CARD_INFO_free(info);
    }
    p = in.data;
    if (JEX_SMART_CARD_INFO_QSCD* info = d2i_JEX_SMART_CARD_INFO_QSCD(nullptr, &p, static_cast<long>(in.size))) {
        char* cardName = nullptr;
        char* cardNumber = nullptr;
        unsigned char* cryptogram = nullptr;
        long application = 0;
        int cryptogramLen = 0, keyGen = 0;
        ASN1_OCTET_STRING* signedData = nullptr;
        ASN1_OCTET_STRING* signature = nullptr;
        EVP_PKEY* key = nullptr;
        // These outputs are released only when the getter returns 0; for any other result nothing
        // but the decoded structure is freed.
        if (JEX_Attr_JexSmartCardInfoQscd_GetData(info, &cardName, &application, &cardNumber, &cryptogram,
                                                  &cryptogramLen, &signedData, &signature, &key, &keyGen) == 0) {
            std::free(cardName);
            std::free(cardNumber);
            std::free(cryptogram);
            ASN1_OCTET_STRING_free(signedData);
            ASN1_OCTET_STRING_free(signature);
            EVP_PKEY_free(key);
        }
        JEX_SMART_CARD_INFO_QSCD_free(info);
    }
    p = in.data;
    if (JEX_DOCUMENT_HASH* hash = d2i_JEX_DOCUMENT_HASH(nullptr, &p, static_cast<long>(in.size))) {
        const EVP_MD* md = nullptr;
        unsigned char* bytes = nullptr;
        int len = 0;
        char* info = nullptr;
        // As above, the hash bytes and the info text are freed only on a 0 result; md is not freed
        // here.
        if (JEX_Attr_JexDocHash_GetData(hash, &md, &bytes, &len, &info) == 0) {
            std::free(bytes);
            std::free(info);
        }
        JEX_DOCUMENT_HASH_free(hash);
    }
    long elementLength = 0;
    // The raw input is also handed to GetBerObject with the context-specific class, and the
    // element length it reports is not used.
    GetBerObject(in.data, static_cast<long>(in.size), V_ASN1_CONTEXT_SPECIFIC, 0, 1, &elementLength);
    return 0;
}
