/*
 * Converts PEM and bare base64 to DER, unpacks certificates from CMF and JCF containers, matches
 * certificates to issuers and derives public-key identifiers. PEM texts become CertBlocks with pem
 * and der, plus the raw container bytes for containers. FindCertBlock parses a list of root texts
 * and returns the first one that issued a given certificate. Key identifiers are SHA-1 digests of
 * the public key bits, computed with OpenSSL for certificates and requests. The request blob
 * helpers add and skip a 5-byte header.
 */
#include "pki/src/Certificates/CertificatesTools.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypt/src/CryptException.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "platform/win_error.h"

namespace DuzERA2Lib {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// Hashes only the BIT STRING contents of SubjectPublicKeyInfo, not the algorithm part. A missing
// or unreadable key clears OpenSSL's error queue and gives an empty vector, as does a digest
// failure.
ByteVector KeyIdOfBits(const X509_PUBKEY* key)
{
    const unsigned char* bits = nullptr;
    int length = 0;
    if (!key || X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, const_cast<X509_PUBKEY*>(key)) != 1) {
        ERR_clear_error();
        Log::Warning() << "GetKeyIdentifier: the public key cannot be read.";
        return {};
    }
    ByteVector digest(EVP_MAX_MD_SIZE);
    unsigned int digestLength = 0;
    if (EVP_Digest(bits, static_cast<std::size_t>(length), digest.data(), &digestLength, EVP_sha1(), nullptr) != 1)
        return {};
    digest.resize(digestLength);
    return digest;
}

// The certificate of a container must make a certificate context.
void CheckCertificate(const ByteVector& der)
{
    // The context serves only as a validity test and is freed at once; an undecodable certificate
    // raises 219.
    win::PCCERT_CONTEXT context = win::CertCreateCertificateContext(win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING,
                                                                    der.data(), static_cast<win::DWORD>(der.size()));
    if (!context)
        RaiseDuzERA2ExceptionLogged(219, L"Can not create certificateContext from input cert!", win::GetLastError());
    win::CertFreeCertificateContext(context);
}

// The caller must keep at + 3 inside bytes. Example: the bytes 0x14, 0, 0, 0 read as 20.
std::uint32_t LittleEndian32(const ByteVector& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::string PemOfDer(const ByteVector& der)
{
    return JexCrypt2Lib::X509Certificate(der.data(), static_cast<int>(der.size())).ExportPEM();
}

std::wstring Widen(const std::string& text)
{
    return ConvertToWString(text, "UTF-8");
}

}  // namespace

bool IsCertIssuedBy(const JexCrypt2Lib::X509Certificate& cert, const JexCrypt2Lib::X509Certificate& issuer)
{
    // Matching uses the issuer name and the key identifiers only; no signature is checked.
    return cert.GetIssuerName() == issuer.GetSubjectName() &&
           cert.GetAuthorityKeyIdentifier() == issuer.GetSubjectKeyIdentifier();
}

bool IsCertIssuedBy(const ByteVector& certDer, const ByteVector& issuerDer)
{
    const JexCrypt2Lib::X509Certificate cert(certDer.data(), static_cast<int>(certDer.size()));
    const JexCrypt2Lib::X509Certificate issuer(issuerDer.data(), static_cast<int>(issuerDer.size()));
    return IsCertIssuedBy(cert, issuer);
}

namespace CertificatesTools {

ByteVector PemToDer(const std::string& text)
{
    std::string flat;
    flat.reserve(text.size());
    // Line breaks are dropped so that '.' in the pattern, which matches no line terminator, can
    // span the body.
    for (char ch : text)
        if (ch != '\n' && ch != '\r')
            flat.push_back(ch);
    // Marker labels may hold digits: "-----BEGIN PKCS7-----" is what OpenSSL writes.
    static const std::regex kPem("(-{5}[A-Z0-9\\s]+-{5})(.+?)(-{5}[A-Z0-9\\s]+-{5})");
    std::smatch match;
    ByteVector der;
    // The lazy body takes only the first block in the text.
    if (std::regex_search(flat, match, kPem)) {
        std::string body = match[2].str();
        std::string cleaned;
        for (std::size_t i = 0; i < body.size(); ++i) {
            // Literal backslash-n pairs, as found in escaped text, are skipped together with the
            // backslash.
            if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == 'n' || body[i + 1] == 'N')) {
                ++i;
                continue;
            }
            cleaned.push_back(body[i]);
        }
        Base64Decode(cleaned, der);
    }
    // Missing markers and a body that decodes to nothing both raise 102, with the whole input in
    // the message.
    if (der.empty())
        RaiseDuzERA2ExceptionLogged(102, L"This does not contain valid PEM!\n" + Widen(text));
    return der;
}

ByteVector PemOrDerToBytes(const std::string& text)
{
    // Text without a BEGIN marker is taken as bare base64, and an empty decode is returned without
    // error.
    if (text.find("-----BEGIN") != std::string::npos)
        return PemToDer(text);
    ByteVector bytes;
    Base64Decode(text, bytes);
    return bytes;
}

CertBlock ParseCertBlock(const std::string& text)
{
    CertBlock block;
    block.pem = text;
    block.der = PemToDer(text);
    // For a CMF or JCF block, the container bytes move to cmf or jcf, and der and pem are replaced
    // by the certificate inside.
    if (text.find("-----BEGIN CMF-----") != std::string::npos) {
        block.cmf = block.der;
        block.der = GetCertFromCMF(block.cmf);
        block.pem = PemOfDer(block.der);
    } else if (text.find("-----BEGIN JCF-----") != std::string::npos) {
        block.jcf = block.der;
        block.der = GetCertFromJCF(block.jcf);
        block.pem = PemOfDer(block.der);
    }
    return block;
}

std::vector<CertBlock> ParseCertBlocks(const std::vector<std::string>& texts)
{
    std::vector<CertBlock> blocks;
    blocks.reserve(texts.size());
    for (const std::string& text : texts)
        blocks.push_back(ParseCertBlock(text));
    return blocks;
}

ByteVector GetCertFromCMF(const ByteVector& container)
{
    // Layout: a 6-byte magic, a 32-bit little-endian length L at offset 6, L skipped bytes, then
    // the certificate from 10 + L to the end. n > 10 is checked before the length is read, and 10
    // + L < n keeps the certificate non-empty. Example: L = 20 and n = 100 give a 70-byte
    // certificate from offset 30.
    const std::size_t n = container.size();
    // 10 + L is computed in 64 bits: no overflow for any 32-bit L.
    if (n <= 10 || std::memcmp(container.data(), "JEXCMF", 6) != 0 ||
        10 + static_cast<std::uint64_t>(LittleEndian32(container, 6)) >= n)
        RaiseDuzERA2Exception(219, L"CertificatesTools::GetCertFromCMF bad CMF format!");
    const std::size_t start = 10 + LittleEndian32(container, 6);
    ByteVector der(container.begin() + static_cast<long>(start), container.end());
    CheckCertificate(der);
    return der;
}

ByteVector GetCertFromJCF(const ByteVector& container)
{
    // Uses the same scheme with a 7-byte magic, the length at offset 67 and the certificate from
    // 71 + L. Here 71 + L may equal n, which hands an empty vector to CheckCertificate.
    const std::size_t n = container.size();
    if (n < 71 || std::memcmp(container.data(), "JEXSIG1", 7) != 0 ||
        71 + static_cast<std::uint64_t>(LittleEndian32(container, 67)) > n)
        RaiseDuzERA2Exception(219, L"CertificatesTools::GetCertFromJCF bad JCF format!");
    const std::size_t start = 71 + LittleEndian32(container, 67);
    ByteVector der(container.begin() + static_cast<long>(start), container.end());
    CheckCertificate(der);
    return der;
}

CertBlock FindCertBlock(const ByteVector& certDer, const std::vector<std::string>& rootTexts)
{
    // Every root text is parsed first, so one invalid PEM in the list raises even when another
    // would match. The first issuer in list order wins, and none gives an empty block.
    for (const CertBlock& block : ParseCertBlocks(rootTexts))
        if (IsCertIssuedBy(certDer, block.der))
            return block;
    return CertBlock{};
}

CertBlock FindCertBlockForPem(const std::string& certPem, const std::vector<std::string>& rootTexts)
{
    return FindCertBlock(PemToDer(certPem), rootTexts);
}

ByteVector GetCertificateKeyId(const ByteVector& certDer)
{
    const unsigned char* p = certDer.data();
    // d2i_X509 advances p. A decode failure clears OpenSSL's queue and gives an empty key ID.
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!cert) {
        ERR_clear_error();
        Log::Warning() << "GetKeyIdentifier: the certificate cannot be decoded.";
        return {};
    }
    return KeyIdOfBits(X509_get_X509_PUBKEY(cert.get()));
}

ByteVector GetCertContextKeyId(win::PCCERT_CONTEXT context)
{
    if (!context)
        return {};
    return GetCertificateKeyId(ByteVector(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded));
}

ByteVector GetRequestKeyId(const std::string& requestPem)
{
    // Non-PEM input raises 102 from PemToDer, and an undecodable request gives an empty key ID.
    const ByteVector der = PemToDer(requestPem);
    const unsigned char* p = der.data();
    std::unique_ptr<X509_REQ, ReqFree> request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!request) {
        ERR_clear_error();
        Log::Warning() << "GetKeyIdentifier: the request cannot be decoded.";
        return {};
    }
    return KeyIdOfBits(X509_REQ_get_X509_PUBKEY(request.get()));
}

}  // namespace CertificatesTools

ByteVector PackRequestBlob(const std::string& text)
{
    const ByteVector bytes = StringToBytes(text);
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // The header is one zero byte, then the length in 4 little-endian bytes. Example: "abc" packs
    // to 00 03 00 00 00 61 62 63.
    ByteVector blob(5 + bytes.size());
    blob[0] = 0x00;
    for (int i = 0; i < 4; ++i)
        blob[1 + i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
    std::copy(bytes.begin(), bytes.end(), blob.begin() + 5);
    return blob;
}

std::string UnpackRequestBlob(const ByteVector& blob)
{
    if (blob.size() < 5)
        return {};
    // Skips the 5-byte header without reading its length, so every byte after it is returned; a
    // blob under 5 bytes gives empty.
    return std::string(blob.begin() + 5, blob.end());
}

}  // namespace DuzERA2Lib
