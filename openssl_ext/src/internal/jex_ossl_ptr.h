// Owners for the OpenSSL objects the library holds while it works.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace jexossl {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

struct ConfValuesFree {
    void operator()(STACK_OF(CONF_VALUE) * sk) const { sk_CONF_VALUE_pop_free(sk, X509V3_conf_free); }
};
using ConfValuesPtr = std::unique_ptr<STACK_OF(CONF_VALUE), ConfValuesFree>;

// Owner of a value decoded with an ASN.1 item.
struct ItemValueFree {
    const ASN1_ITEM* it;
    void operator()(void* v) const { ASN1_item_free(static_cast<ASN1_VALUE*>(v), it); }
};
template <class T>
using ItemPtr = std::unique_ptr<T, ItemValueFree>;

}  // namespace jexossl
