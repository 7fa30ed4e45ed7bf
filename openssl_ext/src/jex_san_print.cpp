// subjectAltName printer registered in place of OpenSSL's: the otherName
// types of this system are shown in clear, one entry per line.
#include <cstring>

#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/internal/jex_x509ext_int.h"
#include "openssl_ext/src/jex_san.h"

namespace {

// True for the UPN otherName, found by its NID, and for the three types kept as dotted-OID
// constants, which are compared as text; an OID that fails to print is never treated as clear.
bool IsClearOtherNameType(const ASN1_OBJECT* type)
{
    if (OBJ_obj2nid(type) == NID_ms_upn)
        return true;
    char dotted[128] = {0};
    if (OBJ_obj2txt(dotted, sizeof(dotted), type, 1) <= 0)
        return false;
    return std::strcmp(dotted, kOidJexUserId) == 0 || std::strcmp(dotted, kOidMpsvIk) == 0 ||
           std::strcmp(dotted, kOidMpsvIds) == 0;
}

// Fills text with the type name, a colon and the value. An unlisted type or a non-string value
// gives :<unsupported>, a missing value appends :<no data> to the name, and a value that cannot
// fit gives :<too long>.
void OtherNameText(const OTHERNAME* other, char (&text)[256])
{
    std::memset(text, 0, sizeof(text));
    if (!other || !other->type_id || !IsClearOtherNameType(other->type_id)) {
        std::strcpy(text, ":<unsupported>");
        return;
    }
    // OBJ_obj2txt returns the full length even when it cut the text, so a 300-character name
    // yields 300 and is clamped to 254 to keep text[written] inside the buffer.
    int written = OBJ_obj2txt(text, 255, other->type_id, 0);
    if (written < 0)
        written = 0;
    if (written > 254)
        written = 254;
    text[written] = '\0';
    if (!other->value) {
        std::strncat(text, ":<no data>", sizeof(text) - 1 - static_cast<size_t>(written));
        return;
    }
    // A value that is not a string type is never read as text.
    const ASN1_STRING* value = JEXint_OtherNameString(other);
    if (!value) {
        std::memset(text, 0, sizeof(text));
        std::strcpy(text, ":<unsupported>");
        return;
    }
    const int len = ASN1_STRING_length(value);
    // With a 20-character name, the value may have up to 234 bytes, and its terminating zero lands
    // at index 255. The copy stops at the value's first zero byte.
    if (len < 255 - written) {
        text[written] = ':';
        const unsigned char* data = ASN1_STRING_get0_data(value);
        int pos = written + 1;
        for (int i = 0; i < len && data[i] != 0; ++i)
            text[pos++] = static_cast<char>(data[i]);
        text[pos] = '\0';
    } else {
        std::memset(text, 0, sizeof(text));
        std::strcpy(text, ":<too long>");
    }
}

}  // namespace

// On any failure this returns NULL. A list made here is freed by made, while a caller's list keeps
// the entries already added. Entries that are not otherNames use OpenSSL's own conversion.
STACK_OF(CONF_VALUE) * JEXint_i2v_SubjectAltName(const X509V3_EXT_METHOD* method, void* v, STACK_OF(CONF_VALUE) * list)
{
    auto* names = static_cast<GENERAL_NAMES*>(v);
    STACK_OF(CONF_VALUE)* ret = list ? list : sk_CONF_VALUE_new_null();
    if (!ret)
        return nullptr;
    // A list made here is ours until it is returned; the caller's stays theirs.
    jexossl::ConfValuesPtr made(list ? nullptr : ret);
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
        if (gen->type != GEN_OTHERNAME) {
            if (!i2v_GENERAL_NAME(const_cast<X509V3_EXT_METHOD*>(method), gen, ret))
                return nullptr;
            continue;
        }
        char text[256];
        OtherNameText(gen->d.otherName, text);
        if (!X509V3_add_value("othername", text, &ret))
            return nullptr;
    }
    made.release();
    return ret;
}
