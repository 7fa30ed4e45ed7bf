/*
 * Wraps the CryptoAPI calls the key providers share: certificate contexts from DER or PEM,
 * structure encoding and decoding with the size-query-then-fill pattern, a self-signed test, and
 * conversions between ALG_IDs, OIDs and names. Two local tables supply SHA-2 records for systems
 * whose registry lacks them; the ALG_ID lookup consults them after the registry, the name lookup
 * before it. Each failed CryptoAPI call is raised as a DuzERA2 exception with a numeric code.
 */
#include "pki/src/Provider/CSPApiHelpers.h"

#include <cstring>
#include <memory>

#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "platform/win_error.h"
#include "platform/win_string.h"

namespace DuzERA2Lib {

namespace {

// Both X.509 and PKCS#7 ASN encodings are accepted when creating contexts; the same value is
// passed when comparing names in IsSelfSignedCertContext.
constexpr win::DWORD kEncoding = win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING;

struct SignatureRow {
    const char* oid;
    const wchar_t* name;
    win::ALG_ID algId;
};

// SHA-2 records for systems whose OID registry lacks them.
const SignatureRow kSignatureTable[] = {
    {"2.16.840.1.101.3.4.2.1", L"sha256NoSign", win::CALG_SHA_256},
    {"2.16.840.1.101.3.4.2.2", L"sha384NoSign", win::CALG_SHA_384},
    {"2.16.840.1.101.3.4.2.3", L"sha512NoSign", win::CALG_SHA_512},
    {"1.2.840.113549.1.1.11", L"sha256RSA", win::CALG_SHA_256},
    {"1.2.840.113549.1.1.12", L"sha384RSA", win::CALG_SHA_384},
    {"1.2.840.113549.1.1.13", L"sha512RSA", win::CALG_SHA_512},
};
const SignatureRow kHashTable[] = {
    {"2.16.840.1.101.3.4.2.1", L"sha256", win::CALG_SHA_256},
    {"2.16.840.1.101.3.4.2.2", L"sha384", win::CALG_SHA_384},
    {"2.16.840.1.101.3.4.2.3", L"sha512", win::CALG_SHA_512},
};

}  // namespace

win::PCCERT_CONTEXT CreateCertContext(const std::vector<unsigned char>& der)
{
    win::PCCERT_CONTEXT context =
        win::CertCreateCertificateContext(kEncoding, der.data(), static_cast<win::DWORD>(der.size()));
    if (!context)
        RaiseDuzERA2ExceptionLogged(219, L"Can not create certificateContext from input cert!", win::GetLastError());
    return context;
}

win::PCCERT_CONTEXT CreateCertContextFromPem(const std::string& pem)
{
    return CreateCertContext(CertificatesTools::PemToDer(pem));
}

std::vector<unsigned char> DecodeObject(win::DWORD encoding, win::LPCSTR structType, const unsigned char* encoded,
                                        win::DWORD size)
{
    win::DWORD needed = 0;
    // The first call only reports the needed size; the second fills the buffer and may report a
    // smaller size, which the resize keeps.
    if (!win::CryptDecodeObject(encoding, structType, encoded, size, 0, nullptr, &needed))
        RaiseDuzERA2ExceptionLogged(100, L"CryptDecodeObject(): failed!", 0);
    // The allocator's memory is aligned for any structure at its start.
    std::vector<unsigned char> buffer(needed);
    if (!win::CryptDecodeObject(encoding, structType, encoded, size, 0, buffer.data(), &needed))
        RaiseDuzERA2ExceptionLogged(100, L"CryptDecodeObject(): failed!", 0);
    buffer.resize(needed);
    return buffer;
}

std::vector<unsigned char> EncodeObject(win::DWORD encoding, win::LPCSTR structType, const void* structInfo)
{
    win::DWORD needed = 0;
    if (!win::CryptEncodeObject(encoding, structType, structInfo, nullptr, &needed))
        RaiseDuzERA2ExceptionLogged(100, L"CryptEncodeObject(): failed!", 0);
    std::vector<unsigned char> out(needed);
    if (!win::CryptEncodeObject(encoding, structType, structInfo, out.data(), &needed))
        RaiseDuzERA2ExceptionLogged(100, L"CryptEncodeObject(): failed!", 0);
    out.resize(needed);
    return out;
}

bool IsSelfSignedCertContext(win::PCCERT_CONTEXT context)
{
    if (!context)
        return false;
    win::DWORD flags = win::CERT_STORE_SIGNATURE_FLAG;
    // CertVerifySubjectCertificateContext clears CERT_STORE_SIGNATURE_FLAG when the signature
    // verifies, so any bit still set means the certificate's own key did not verify it.
    if (!win::CertVerifySubjectCertificateContext(context, context, &flags) || flags != 0)
        return false;
    return win::CertCompareCertificateName(kEncoding, &context->pCertInfo->Subject, &context->pCertInfo->Issuer) != 0;
}

bool IsSorvatCSPName(const std::wstring& name)
{
    return win::EqualsNoCase(name, L"SorvatCSP") || win::EqualsNoCase(name, L"_SorvatCSP");
}

int AlgIdClass(win::ALG_ID algId)
{
    // The class sits in the top three bits of an ALG_ID, so only those are kept; CALG_SHA_256
    // (0x800C) masks to 0x8000 and gives 0.
    switch (algId & 0xE000) {
    case 0x2000:
        return 1;
    case 0x8000:
        return 0;
    case 0xA000:
        return 2;
    default:
        return -1;
    }
}

std::string AlgIdToOid(win::ALG_ID algId)
{
    // The registry answers first. In the fallback the signature table is searched before the hash
    // table, but for each SHA-2 ALG_ID its first signature row carries the same OID text as the
    // hash row, so both searches give the same result.
    if (win::LPCSTR oid = win::CertAlgIdToOID(algId))
        return oid;
    for (const auto& row : kSignatureTable)
        if (row.algId == algId)
            return row.oid;
    for (const auto& row : kHashTable)
        if (row.algId == algId)
            return row.oid;
    return {};
}

win::ALG_ID HashNameToAlgId(const std::wstring& name, win::DWORD group)
{
    // Local rows win over the registry, letter case ignored: "SHA256" with group 0 gives
    // CALG_SHA_256 without a registry lookup. Names missing from the chosen table fall through to
    // CryptFindOIDInfo with the same group; an unknown name gives 0.
    if (group == 0 || group == win::CRYPT_HASH_ALG_OID_GROUP_ID) {
        for (const auto& row : kHashTable)
            if (win::EqualsNoCase(name, row.name))
                return row.algId;
    } else if (group == win::CRYPT_SIGN_ALG_OID_GROUP_ID) {
        for (const auto& row : kSignatureTable)
            if (win::EqualsNoCase(name, row.name))
                return row.algId;
    }
    win::PCCRYPT_OID_INFO info = win::CryptFindOIDInfo(win::CRYPT_OID_INFO_NAME_KEY, name.c_str(), group);
    return info ? win::CertOIDToAlgId(info->pszOID) : 0;
}

}  // namespace DuzERA2Lib
