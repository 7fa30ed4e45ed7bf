/*
 * Moves key material and algorithm identifiers between OpenSSL objects and the plain byte vectors
 * and numbers used by the rest of the library. The extractors read BIGNUMs through OpenSSL's get0
 * accessors and turn each one into minimal big-endian bytes with BnToBytes. The Make builders go
 * the other way: they create BIGNUMs with ToBn and pass them to set0 setters, which take ownership
 * only on success, so each holder is released right after its set0 succeeds. Every builder resets
 * `out` first and moves the finished key in last, so `out` is empty after any throw or failure.
 * Digest and signature NIDs map to hash NIDs, and hash NIDs map to the CryptHash numbers that
 * HashBytes takes.
 */
#include "pki/src/internal/OpenSSLUtils.h"

#include <openssl/objects.h>

#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Tables.h"

namespace DuzERA2Lib {

namespace {

// Gives the dotted numeric text of an OID; the last argument 1 forbids short names. OBJ_obj2txt
// returns the full length even when it truncates, so n of 128 or more means the text did not fit.
// That case, like n <= 0 for a failure, gives an empty string.
std::string ObjectToOid(const ASN1_OBJECT* obj)
{
    char buffer[128];
    const int n = OBJ_obj2txt(buffer, sizeof(buffer), obj, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof(buffer)))
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Reads the bytes as an unsigned big-endian number into a new BIGNUM, or gives null when OpenSSL
// fails. Empty input gives a zero value, so callers check for emptiness first.
ossl::BignumPtr ToBn(const ByteVector& bytes)
{
    return ossl::BignumPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

// Names come from HashNameForNid. A NID without a name is logged together with OpenSSL's long name
// (empty when OpenSSL has none) before the 102 exception.
HashID HashID::GetByNid(int nid)
{
    if (const char* name = HashNameForNid(nid))
        return HashID{nid, name};
    const char* longName = OBJ_nid2ln(nid);
    Log::Error() << "HashID::GetByNid: Unsupported hash algorithm. NID = " << nid << " ("
                 << ConvertToWString(longName ? longName : "", "UTF-8") << ").";
    RaiseDuzERA2Exception(102, L"hash alg nid");
}

// Uses the same numbering that HashBytes takes, so a result of SignatureNidToHashNid can be fed
// straight in: NID_sha384 gives 4.
int HashNidToHashId(int nid)
{
    switch (nid) {
    case NID_sha1:
        return 1;
    case NID_sha224:
        return 2;
    case NID_sha256:
        return 3;
    case NID_sha384:
        return 4;
    case NID_sha512:
        return 5;
    default:
        return 0;
    }
}

// Plain digest NIDs map to themselves, and RSA or ECDSA signature NIDs map to their digest. For
// example, NID_ecdsa_with_SHA384 gives NID_sha384, which HashNidToHashId turns into 4. RSASSA-PSS
// is not listed and gives 0, because its digest sits in parameters that GetRSA_PSS_HashAlg reads.
int SignatureNidToHashNid(int nid)
{
    switch (nid) {
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
        return nid;
    case NID_sha1WithRSAEncryption:
    case NID_ecdsa_with_SHA1:
        return NID_sha1;
    case NID_sha256WithRSAEncryption:
    case NID_ecdsa_with_SHA256:
        return NID_sha256;
    case NID_sha384WithRSAEncryption:
    case NID_ecdsa_with_SHA384:
        return NID_sha384;
    case NID_sha512WithRSAEncryption:
    case NID_ecdsa_with_SHA512:
        return NID_sha512;
    case NID_sha224WithRSAEncryption:
    case NID_ecdsa_with_SHA224:
        return NID_sha224;
    default:
        return 0;
    }
}

std::string GetRSA_PSS_HashAlg(const X509* cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::GetRSA_PSS_HashAlg");
    if (!cert) {
        Log::Debug() << "Input paremeter 'cert' is NULL!";
        return std::string();
    }
    const X509_ALGOR* alg = X509_get0_tbs_sigalg(cert);
    if (!alg) {
        Log::Warning() << "Can not find X509_ALGOR in X509 cert!";
        return std::string();
    }
    const ASN1_OBJECT* obj = nullptr;
    int paramType = 0;
    const void* param = nullptr;
    // Only the algorithm OID and its parameter are read. The parameter must be a SEQUENCE whose
    // content is the DER of the PSS parameters.
    X509_ALGOR_get0(&obj, &paramType, &param, alg);
    if (OBJ_obj2nid(obj) != NID_rsassaPss) {
        Log::Warning() << "Signature algorithm is not RSA-PSS!";
        return std::string();
    }
    if (paramType != V_ASN1_SEQUENCE) {
        Log::Warning() << "Signature algorithm parameter is NULL or has wrong type!";
        return std::string();
    }
    const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(param);
    if (!seq) {
        Log::Warning() << "Signature algorithm 'cert->sig_alg->parameter->value.sequence' is NULL!";
        return std::string();
    }
    // d2i advances the pointer it is given, so a local copy of the data pointer is passed. The
    // decoded parameters are owned by pss.
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    ossl::RsaPssParamsPtr pss(d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
    if (!pss) {
        Log::Warning() << "d2i_RSA_PSS_PARAMS failed!";
        return std::string();
    }
    // When the parameters have no hashAlgorithm field, the default hash applies, and its fixed OID
    // text is returned without any lookup.
    if (!pss->hashAlgorithm)
        return "1.3.14.3.2.26";
    std::string oid = ObjectToOid(pss->hashAlgorithm->algorithm);
    if (oid.empty())
        Log::Warning() << "RSA-PSS failed to get hash algorithm OID.";
    return oid;
}

// Four accepted values map to each of the three curves, and they are compared as whole 32-bit
// numbers. Any other value gives 0.
int CurveNidFromBCryptMagic(std::uint32_t magic)
{
    switch (magic) {
    case 0x31534345:
    case 0x314B4345:
    case 0x32534345:
    case 0x324B4345:
        return NID_X9_62_prime256v1;
    case 0x33534345:
    case 0x334B4345:
    case 0x34534345:
    case 0x344B4345:
        return NID_secp384r1;
    case 0x35534345:
    case 0x354B4345:
    case 0x36534345:
    case 0x364B4345:
        return NID_secp521r1;
    default:
        return 0;
    }
}

// The vector is sized from BN_num_bytes, which is 0 for a zero value, so a zero value and a null
// pointer both throw. The output has no leading zero bytes: 0x00FF gives the single byte FF.
ByteVector BnToBytes(const BIGNUM* bn)
{
    ByteVector out(bn ? static_cast<std::size_t>(BN_num_bytes(bn)) : 0);
    if (!bn || out.empty() || BN_bn2bin(bn, out.data()) == 0)
        RaiseDuzERA2Exception(101, L"BN_bn2bin failed!");
    return out;
}

// A null key throws. A group without a curve name gives an empty string rather than an exception.
std::string GetECCurveOid(const EC_KEY* key)
{
    if (!key)
        RaiseDuzERA2Exception(101, L"Failed to get EC_KEY from EVP_PKEY!");
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const int nid = group ? EC_GROUP_get_curve_name(group) : 0;
    if (nid == 0)
        return std::string();
    ossl::Asn1ObjectPtr obj(OBJ_nid2obj(nid));
    return obj ? ObjectToOid(obj.get()) : std::string();
}

// Needs the private scalar as well as the public point. curveOid is assigned first, so it stays
// filled even when a later step throws. Only prime-field and binary-field curves are accepted.
void GetECPublicKeyCoordinates(const EC_KEY* key, ByteVector& x, ByteVector& y, ByteVector& d, std::string& curveOid)
{
    curveOid = GetECCurveOid(key);
    const BIGNUM* priv = EC_KEY_get0_private_key(key);
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* point = EC_KEY_get0_public_key(key);
    const EC_METHOD* method = group ? EC_GROUP_method_of(group) : nullptr;
    if (!priv || !group || !point || !method)
        RaiseDuzERA2Exception(101, L"Error occured while parsing EC key!");
    const int field = EC_METHOD_get_field_type(method);
    if (field != NID_X9_62_prime_field && field != NID_X9_62_characteristic_two_field)
        RaiseDuzERA2Exception(102, L"Wrong EC curve format! Should be GFp or GF2m!");
    // The affine coordinates pass through BnToBytes, so leading zero bytes are dropped: a P-256 x
    // that starts with 0x00 comes out as 31 bytes.
    ossl::BignumPtr bx(BN_new()), by(BN_new());
    if (!bx || !by || EC_POINT_get_affine_coordinates(group, point, bx.get(), by.get(), nullptr) != 1)
        RaiseDuzERA2Exception(101, L"Can not get public affine coordinates from EC key!");
    x = BnToBytes(bx.get());
    y = BnToBytes(by.get());
    d = BnToBytes(priv);
}

// All eight components must be present, so a key holding only the public part throws 101. Each
// output receives the minimal big-endian bytes of its component.
void GetPublicPrivateKeyPair(const RSA* key, ByteVector& n, ByteVector& e, ByteVector& d, ByteVector& p, ByteVector& q,
                             ByteVector& dmp1, ByteVector& dmq1, ByteVector& iqmp)
{
    const BIGNUM *bn = nullptr, *be = nullptr, *bd = nullptr, *bp = nullptr, *bq = nullptr, *b1 = nullptr,
                 *b2 = nullptr, *b3 = nullptr;
    if (key) {
        RSA_get0_key(key, &bn, &be, &bd);
        RSA_get0_factors(key, &bp, &bq);
        RSA_get0_crt_params(key, &b1, &b2, &b3);
    }
    if (!bn || !be || !bd || !bp || !bq || !b1 || !b2 || !b3)
        RaiseDuzERA2Exception(101, L"GetPublicPrivateKeyPair() Can not get all key parameters from RSA key!");
    n = BnToBytes(bn);
    e = BnToBytes(be);
    d = BnToBytes(bd);
    p = BnToBytes(bp);
    q = BnToBytes(bq);
    dmp1 = BnToBytes(b1);
    dmq1 = BnToBytes(b2);
    iqmp = BnToBytes(b3);
}

// Unlike the other builders, an OpenSSL failure here does not throw: `out` is simply left empty
// and the caller has to check it. Only an empty n or e throws 102.
void MakeRSAPublicKey(ossl::RsaPtr& out, const ByteVector& n, const ByteVector& e)
{
    out.reset();
    if (n.empty() || e.empty())
        RaiseDuzERA2Exception(102, L"MakeRSAPublicKey() one from input parametrs is empty!");
    ossl::RsaPtr rsa(RSA_new());
    ossl::BignumPtr bn = ToBn(n), be = ToBn(e);
    if (!rsa || !bn || !be || RSA_set0_key(rsa.get(), bn.get(), be.get(), nullptr) != 1)
        return;
    // RSA_set0_key took ownership on success, so the holders let go here to avoid a double free.
    bn.release();
    be.release();
    out = std::move(rsa);
}

void MakeRSAPublicPrivateKeyPair(ossl::RsaPtr& out, const ByteVector& n, const ByteVector& e, const ByteVector& d,
                                 const ByteVector& p, const ByteVector& q, const ByteVector& dmp1,
                                 const ByteVector& dmq1, const ByteVector& iqmp)
{
    out.reset();
    if (n.empty() || e.empty() || d.empty() || p.empty() || q.empty() || dmp1.empty() || dmq1.empty() || iqmp.empty())
        RaiseDuzERA2Exception(102, L"MakeRSAPublicPrivateKeyPair() one from input parametrs is empty!");
    ossl::RsaPtr rsa(RSA_new());
    ossl::BignumPtr bn = ToBn(n), be = ToBn(e), bd = ToBn(d), bp = ToBn(p), bq = ToBn(q), b1 = ToBn(dmp1),
                    b2 = ToBn(dmq1), b3 = ToBn(iqmp);
    // `ok` chains the three set0 steps. Once one step fails, the later steps are skipped and their
    // BIGNUMs stay with their holders, which free them; parts already handed over are freed
    // together with rsa.
    bool ok = rsa && bn && be && bd && bp && bq && b1 && b2 && b3;
    if (ok && RSA_set0_key(rsa.get(), bn.get(), be.get(), bd.get()) == 1) {
        bn.release();
        be.release();
        bd.release();
    } else {
        ok = false;
    }
    if (ok && RSA_set0_factors(rsa.get(), bp.get(), bq.get()) == 1) {
        bp.release();
        bq.release();
    } else {
        ok = false;
    }
    if (ok && RSA_set0_crt_params(rsa.get(), b1.get(), b2.get(), b3.get()) == 1) {
        b1.release();
        b2.release();
        b3.release();
    } else {
        ok = false;
    }
    // RSA_check_key tests the parts against each other, for example that n equals p times q.
    // Inconsistent input therefore throws 101 instead of producing an unusable key.
    if (!ok || RSA_check_key(rsa.get()) != 1)
        RaiseDuzERA2Exception(101, L"MakeRSAPublicPrivateKeyPair() Created RSA key is not VALID!");
    out = std::move(rsa);
}

void MakeECCPublicKey(ossl::EcKeyPtr& out, const ByteVector& x, const ByteVector& y, int curveNid)
{
    out.reset();
    if (x.empty() || y.empty())
        RaiseDuzERA2Exception(102, L"MakeECCPublicKey() x or y parametr is empty!");
    ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(curveNid));
    if (!group)
        RaiseDuzERA2Exception(101, L"MakeECCPublicKey() Can not create EC_GROUP by curve name!");
    // Marks the group as a named curve, so encodings of the key carry the curve OID rather than
    // explicit parameters.
    EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_NAMED_CURVE);
    ossl::EcKeyPtr key(EC_KEY_new());
    if (!key || EC_KEY_set_group(key.get(), group.get()) != 1)
        RaiseDuzERA2Exception(101, L"MakeECCPublicKey() Can not set EC_GROUP to key!");
    ossl::BignumPtr bx = ToBn(x), by = ToBn(y);
    // The coordinates must form a point on the curve. The key as a whole is checked again right
    // after.
    if (!bx || !by || EC_KEY_set_public_key_affine_coordinates(key.get(), bx.get(), by.get()) != 1)
        RaiseDuzERA2Exception(101, L"MakeECCPublicKey() Can not set public key from coordinates to EC_KEY!");
    if (EC_KEY_check_key(key.get()) != 1)
        RaiseDuzERA2Exception(101, L"MakeECCPublicKey() Created ECC key is not VALID!");
    out = std::move(key);
}

void MakeECCPublicPrivateKeyPair(ossl::EcKeyPtr& out, const ByteVector& x, const ByteVector& y, const ByteVector& d,
                                 int curveNid)
{
    out.reset();
    if (d.empty())
        RaiseDuzERA2Exception(102, L"MakeECCPublicPrivateKeyPair() d parametr is empty!");
    ossl::EcKeyPtr key;
    // The public part is built and checked first, and its exceptions pass through unchanged. Then
    // d is set and the pair is checked again, which fails when d does not match the point.
    MakeECCPublicKey(key, x, y, curveNid);
    ossl::BignumPtr bd = ToBn(d);
    if (!bd || EC_KEY_set_private_key(key.get(), bd.get()) != 1)
        RaiseDuzERA2Exception(101, L"MakeECCPublicPrivateKeyPair() Can not set private key to EC_KEY!");
    if (EC_KEY_check_key(key.get()) != 1)
        RaiseDuzERA2Exception(101, L"MakeECCPublicPrivateKeyPair() Created ECC key is not VALID!");
    out = std::move(key);
}

ByteVector GetKeyIdentifier(const X509_PUBKEY* key)
{
    if (!key) {
        Log::Warning() << "x509PubKey is not set!";
        return ByteVector();
    }
    const unsigned char* bits = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, key) != 1 || !bits || length <= 0) {
        Log::Warning() << "Failed to get PublicKey ASN1_BIT_STRING!";
        return ByteVector();
    }
    // Only the subjectPublicKey bit string is hashed, not the whole SubjectPublicKeyInfo; the 1
    // selects SHA-1 in HashBytes.
    return HashBytes(ByteVector(bits, bits + length), 1);
}

ByteVector GetKeyIdentifier(const EVP_PKEY* key)
{
    if (!key) {
        Log::Warning() << "evpPubKey is not set!";
        return ByteVector();
    }
    X509_PUBKEY* raw = nullptr;
    // X509_PUBKEY_set builds the SubjectPublicKeyInfo for the key. On failure raw is freed anyway,
    // and freeing null does nothing.
    if (X509_PUBKEY_set(&raw, const_cast<EVP_PKEY*>(key)) != 1) {
        X509_PUBKEY_free(raw);
        Log::Warning() << "Failed to get PublicKey ASN1_BIT_STRING!";
        return ByteVector();
    }
    ossl::X509PubkeyPtr pub(raw);
    return GetKeyIdentifier(pub.get());
}

}  // namespace DuzERA2Lib
