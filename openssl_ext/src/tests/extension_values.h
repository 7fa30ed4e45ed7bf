// Extension values of the library's tests: hex bytes, an extension's value,
// a new extension from DER, memory BIO text, the trace text, an extension by
// OID and as the library prints it; the test kit's folder and self-signed
// certificates.
#pragma once

#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "openssl_ext/src/jex_obj.h"
#include "trace/lib_jex_bt.h"

namespace jextest {

inline std::vector<unsigned char> Hex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::vector<unsigned char> ExtValue(const X509_EXTENSION* ext)
{
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    return std::vector<unsigned char>(p, p + ASN1_STRING_length(data));
}

inline X509_EXTENSION* MakeExt(int nid, const std::vector<unsigned char>& der)
{
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, der.data(), static_cast<int>(der.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
    ASN1_OCTET_STRING_free(os);
    return ext;
}

inline std::string BioText(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// Collects the trace text of the calls made while it lives.
class TraceCapture {
public:
    TraceCapture() { jex_bt_init(nullptr, nullptr, nullptr, 1); }
    ~TraceCapture() { jex_bt_done(); }
    std::string Text() const
    {
        char* t = jex_bt_text();
        std::string s = t ? t : "";
        free(t);
        return s;
    }
};

}  // namespace jextest

#include "testkit/KitFiles.h"
#include "testkit/SelfSignedCertificate.h"

namespace jextest {

using JexTestKit::TempDir;

inline const X509_EXTENSION* ExtByOid(const X509* cert, const char* oid)
{
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    int pos = X509_get_ext_by_OBJ(cert, obj, -1);
    ASN1_OBJECT_free(obj);
    return pos < 0 ? nullptr : X509_get_ext(cert, pos);
}

// The extension printed through the library's own lookup.
inline std::string PrintExt(const X509_EXTENSION* ext, int indent = 0, unsigned long flags = 0)
{
    BIO* out = BIO_new(BIO_s_mem());
    int ok = JEX_X509V3_EXT_print(out, ext, flags, indent);
    std::string text = ok ? BioText(out) : std::string("<print failed>");
    BIO_free(out);
    return text;
}

}  // namespace jextest
