/*
 * Builds time-stamp tokens in code by signing again the TSTInfo of the kit's tst_1.der under
 * chosen conditions: which key and certificate sign, which certificates travel along, key
 * identifier or issuer and serial, which ESS signing-certificate attribute, extra signed
 * attributes, and whether signingTime stays. SignedTstInfo runs a partial CMS_sign, adds one
 * signer and finalises over the TSTInfo bytes. When signingTime must go, it deletes that attribute
 * and signs the sorted set again with SignAttributesAgain. EssSigningCert hand-encodes
 * signing-certificate attributes with the DER helpers so a test can give any hash, algorithm,
 * issuer-serial or count of names. TsaTwin makes a second certificate for the kit's TSA key under
 * the intermediate CA.
 */
#include "testkit/SignedTokens.h"

#include <algorithm>
#include <utility>

#include <openssl/cms.h>
#include <openssl/ess.h>
#include <openssl/x509v3.h>

namespace JexTestKit {

namespace {

using CmsPtr = Owner<CMS_ContentInfo, CMS_ContentInfo_free>;
using AlgorPtr = Owner<X509_ALGOR, X509_ALGOR_free>;
using AttributePtr = Owner<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using EssV1Ptr = Owner<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>;
using EssV2Ptr = Owner<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;
// Frees the stack only: its certificates stay with their owners.
void FreeCertStack(STACK_OF(X509) * certs)
{
    sk_X509_free(certs);
}
using CertStackPtr = Owner<STACK_OF(X509), FreeCertStack>;

// Below 128 the short form is one byte, e.g. 5 gives 05; otherwise 0x80 plus the count of length
// bytes comes first, then the bytes big-endian, e.g. 300 gives 82 01 2C.
void AppendDerLength(std::vector<unsigned char>& out, std::size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    std::vector<unsigned char> bytes;
    for (; len > 0; len >>= 8)
        bytes.insert(bytes.begin(), static_cast<unsigned char>(len & 0xff));
    out.push_back(static_cast<unsigned char>(0x80 | bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// One tag byte, the DER length, then the content: Tlv(0x04, {AA, BB}) gives 04 02 AA BB.
std::vector<unsigned char> Tlv(unsigned char tag, const std::vector<unsigned char>& content)
{
    std::vector<unsigned char> out = {tag};
    AppendDerLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// i2d with a pointer to null allocates the output; a negative length (failure) yields an empty
// vector.
template <class T>
std::vector<unsigned char> DerOf(const T* value, int (*i2d)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    const int len = i2d(value, &der);
    std::vector<unsigned char> out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    return out;
}

// Signs a signer's attributes again, as they are now. OpenSSL's own signing
// puts a signingTime back into a signer without one; most TSAs leave it out.
bool SignAttributesAgain(CMS_SignerInfo* si, EVP_PKEY* key)
{
    // Each attribute is encoded on its own so that the set can be rebuilt in canonical order.
    std::vector<std::vector<unsigned char>> attributes;
    for (int i = 0; i < CMS_signed_get_attr_count(si); ++i)
        attributes.push_back(DerOf<X509_ATTRIBUTE>(CMS_signed_get_attr(si, i), i2d_X509_ATTRIBUTE));
    // DER orders a SET OF by the encodings of its members.
    std::sort(attributes.begin(), attributes.end());
    std::vector<unsigned char> body;
    for (const auto& a : attributes)
        body.insert(body.end(), a.begin(), a.end());
    // The signature covers the attributes encoded as a SET (tag 0x31), not in the [0] implicit
    // form they take inside SignerInfo.
    const std::vector<unsigned char> signedAttrs = Tlv(0x31, body);

    MdCtxPtr md(EVP_MD_CTX_new());
    std::size_t sigLen = 0;
    // The first EVP_DigestSign, with a null buffer, gives only the largest possible size; the
    // second gives the signature and updates sigLen to its actual length, which for ECDSA can be
    // smaller.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &sigLen, signedAttrs.data(), signedAttrs.size()) != 1)
        return false;
    std::vector<unsigned char> sig(sigLen);
    // Replaces the signature bytes in place; the signer's digest algorithm stays the SHA-256
    // chosen in CMS_add1_signer, which matches this signing.
    return EVP_DigestSign(md.get(), sig.data(), &sigLen, signedAttrs.data(), signedAttrs.size()) == 1 &&
           ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), sig.data(), static_cast<int>(sigLen)) == 1;
}

// The signing-certificate attribute OpenSSL makes for cert.
bool AddOpensslEss(CMS_SignerInfo* si, int version, X509* cert)
{
    // Version 1 builds a signingCertificate attribute; any other version builds
    // signingCertificateV2 with SHA-256. SignedTstInfo never calls this with version 0.
    unsigned char* ess = nullptr;
    int len = 0;
    int nid = 0;
    if (version == 1) {
        EssV1Ptr v1(OSSL_ESS_signing_cert_new_init(cert, nullptr, 0));
        len = v1 ? i2d_ESS_SIGNING_CERT(v1.get(), &ess) : 0;
        nid = NID_id_smime_aa_signingCertificate;
    } else {
        EssV2Ptr v2(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), cert, nullptr, 0));
        len = v2 ? i2d_ESS_SIGNING_CERT_V2(v2.get(), &ess) : 0;
        nid = NID_id_smime_aa_signingCertificateV2;
    }
    // The DER bytes are added as a SEQUENCE value; ess is freed whether or not the add succeeded.
    const bool added = len > 0 && CMS_signed_add1_attr_by_NID(si, nid, V_ASN1_SEQUENCE, ess, len) > 0;
    OPENSSL_free(ess);
    return added;
}

}  // namespace

std::vector<unsigned char> SignedTstInfo(const Kit& kit, const TokenSigning& how)
{
    // tst_1.der supplies the TSTInfo; only its eContent octets are reused, never its signer.
    const auto der = kit.ReadFile("tst_1.der");
    const unsigned char* p = der.data();
    CmsPtr token(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ASN1_OCTET_STRING** content = token ? CMS_get0_content(token.get()) : nullptr;
    if (!content || !*content)
        return {};
    // The memory BIO reads the octets in place, so token has to outlive in; both live until the
    // function returns.
    BioPtr in(BIO_new_mem_buf(ASN1_STRING_get0_data(*content), ASN1_STRING_length(*content)));
    CertStackPtr certs(sk_X509_new_null());
    if (!in || !certs)
        return {};
    // The stack only borrows: the planted certificate goes in first, ahead of inter, and the
    // caller and kit keep ownership of each.
    if (how.planted)
        sk_X509_push(certs.get(), how.planted);
    if (how.certificates)
        sk_X509_push(certs.get(), kit.Cert("inter"));
    // CMS_PARTIAL without a signer leaves the structure open for CMS_add1_signer and CMS_final;
    // CMS_BINARY keeps the content bytes unchanged.
    CmsPtr cms(CMS_sign(nullptr, nullptr, certs.get(), nullptr, CMS_BINARY | CMS_PARTIAL));
    // A token's eContentType is id-smime-ct-TSTInfo, not plain data.
    if (!cms || CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) != 1)
        return {};
    // signerCert lets the certificate differ from the key's own, e.g. a TsaTwin, while the key
    // still comes from the named signer.
    X509* cert = how.signerCert ? how.signerCert : kit.Cert(how.signer);
    EVP_PKEY* key = kit.Key(how.signer);
    // CMS_NOSMIMECAP leaves out the capabilities attribute; CMS_USE_KEYID names the signer by
    // subject key identifier instead of issuer and serial; CMS_NOCERTS keeps the signer's
    // certificate out when certificates is false.
    const unsigned int signerFlags =
        CMS_BINARY | CMS_NOSMIMECAP | (how.keyIdentifier ? CMS_USE_KEYID : 0u) | (how.certificates ? 0u : CMS_NOCERTS);
    CMS_SignerInfo* si = cert && key ? CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), signerFlags) : nullptr;
    if (!si)
        return {};
    // essVersion 0 adds no signing-certificate attribute here; a test may still pass one in
    // attributes.
    if (how.essVersion != 0 && !AddOpensslEss(si, how.essVersion, cert))
        return {};
    for (const SignedAttribute& a : how.attributes) {
        // An empty value, which EssSigningCert returns on failure, fails the whole token.
        if (a.value.empty() || CMS_signed_add1_attr_by_NID(si, a.nid, V_ASN1_SEQUENCE, a.value.data(),
                                                           static_cast<int>(a.value.size())) <= 0)
            return {};
    }
    // CMS_final digests the TSTInfo bytes and signs; this is also where OpenSSL adds signingTime
    // along with the content-type and message-digest attributes.
    if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1)
        return {};
    if (!how.signingTime) {
        // Deleting an attribute voids the signature, hence signing again; a null result from the
        // delete makes the token empty.
        AttributePtr time(CMS_signed_delete_attr(si, CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1)));
        if (!time || !SignAttributesAgain(si, key))
            return {};
    }
    // The whole ContentInfo as DER; every failure above returns an empty vector.
    return DerOf<CMS_ContentInfo>(cms.get(), i2d_CMS_ContentInfo);
}

SignedAttribute EssSigningCert(int version, const EVP_MD* md, X509* hashOf, X509* issuerSerialOf, int issuerNames)
{
    // Version 1 hashes the certificate with SHA-1; any other version uses md, or SHA-256 when md
    // is null.
    const int nid = version == 1 ? NID_id_smime_aa_signingCertificate : NID_id_smime_aa_signingCertificateV2;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (!hashOf || X509_digest(hashOf, version == 1 ? EVP_sha1() : (md ? md : EVP_sha256()), digest, &digestLen) != 1)
        return {nid, {}};
    std::vector<unsigned char> id;
    // The hashAlgorithm field is written only when md is given, so a null md leaves it out and the
    // reader assumes the SHA-256 default.
    if (version == 2 && md) {
        AlgorPtr alg(X509_ALGOR_new());
        if (!alg)
            return {nid, {}};
        X509_ALGOR_set_md(alg.get(), md);
        id = DerOf<X509_ALGOR>(alg.get(), i2d_X509_ALGOR);
    }
    // certHash as an OCTET STRING, placed after any hashAlgorithm.
    const auto hash = Tlv(0x04, std::vector<unsigned char>(digest, digest + digestLen));
    id.insert(id.end(), hash.begin(), hash.end());
    if (issuerSerialOf) {
        // IssuerSerial { GeneralNames { directoryName [4] Name ... }, serialNumber }
        const auto name = Tlv(0xa4, DerOf<X509_NAME>(X509_get_issuer_name(issuerSerialOf), i2d_X509_NAME));
        std::vector<unsigned char> names;
        for (int i = 0; i < issuerNames; ++i)
            names.insert(names.end(), name.begin(), name.end());
        auto body = Tlv(0x30, names);
        const auto serial = DerOf<ASN1_INTEGER>(X509_get0_serialNumber(issuerSerialOf), i2d_ASN1_INTEGER);
        body.insert(body.end(), serial.begin(), serial.end());
        const auto issuerSerial = Tlv(0x30, body);
        id.insert(id.end(), issuerSerial.begin(), issuerSerial.end());
    }
    // From the inside out: the ESSCertID(v2) {hashAlgorithm?, certHash, issuerSerial?}, the
    // SEQUENCE OF certs holding it, and the SigningCertificate(V2) that holds that list.
    return {nid, Tlv(0x30, Tlv(0x30, Tlv(0x30, id)))};
}

// Shares the subject key of the kit's TSA certificate but has its own serial and name, so a token
// can be signed by the right key while it names a different certificate.
X509Ptr TsaTwin(const Kit& kit)
{
    X509* ca = kit.Cert("inter");
    X509Ptr x(X509_new());
    X509NamePtr name(X509_NAME_new());
    if (!ca || !x || !name)
        return nullptr;
    // Version value 2 stands for X.509 v3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x2006);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Jex Test TSA Twin"), -1, -1, 0);
    X509_set_subject_name(x.get(), name.get());
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca));
    // Valid from one day before now until one day after.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), kit.Key("tsa"));
    X509V3_CTX ctx;
    // With ca as issuer, authorityKeyIdentifier takes the CA's key identifier, and
    // subjectKeyIdentifier "hash" is computed from the new public key.
    X509V3_set_ctx(&ctx, ca, x.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature,nonRepudiation"},
        {NID_subject_key_identifier, "hash"},         {NID_authority_key_identifier, "keyid:always"},
        {NID_ext_key_usage, "critical,timeStamping"},
    };
    for (const auto& [nid, value] : extensions) {
        X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1)
            return nullptr;
    }
    // Signed with the intermediate CA's key, so it chains like the kit's own TSA certificate.
    if (X509_sign(x.get(), kit.Key("inter"), EVP_sha256()) <= 0)
        return nullptr;
    // Read back as a token's certificate is.
    const auto der = DerOf<X509>(x.get(), i2d_X509);
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace JexTestKit
