/*
 * Wraps one PKCS#10 builder: each setter forwards its value, with wide text converted to UTF-8,
 * and turns any nonzero builder code into an exception through CheckResult. Create gives the key's
 * EVP key to the builder, which encodes and signs the request. For provider type codes other than
 * -1 and 3 it then calls CreateSelfSignedCert. That method rewraps the request's subject and
 * public key as a certificate, attaches the key's container and provider as a property, and adds
 * it to the request store. The builder is reset and its key usage cleared at construction, at
 * destruction and in Reset.
 */
#include "pki/src/RequestPkcs10.h"

#include <ctime>

#include "certreq/src/pkcs/Pkcs10.h"
#include "crypt/src/x509/CryptKey.h"
#include "pki/src/Certificates/CertContext.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Tables.h"
#include "pki/src/framework/Utils.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"

namespace DuzERA2Lib {

namespace {

// The encoding pair passed to every DecodeObject and EncodeObject call in this file.
constexpr win::DWORD kEncoding = win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING;
// FILETIME counts 100-nanosecond units: 86400 seconds times 10^7 gives 864,000,000,000 units per
// day.
constexpr std::uint64_t kFileTimeUnitsPerDay = 864000000000ULL;
// Seconds from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 11644473600ULL;

// Splits a 64-bit FILETIME count into its low and high DWORD halves; for example 0x100000002
// becomes low 2, high 1.
win::FILETIME ToFileTime(std::uint64_t units)
{
    return win::FILETIME{static_cast<win::DWORD>(units & 0xFFFFFFFFu), static_cast<win::DWORD>(units >> 32)};
}

std::string Utf8(const std::wstring& text)
{
    return ConvertFromWString(text, "UTF-8");
}

}  // namespace

// Starts with an empty builder and an empty key-usage set, the same two calls Reset makes.
RequestPkcs10::RequestPkcs10() : m_builder(std::make_unique<jexCertReqPKCS10::Pkcs10>())
{
    m_builder->Reset();
    m_builder->ClearKeyUsage();
}

RequestPkcs10::~RequestPkcs10()
{
    m_builder->Reset();
    m_builder->ClearKeyUsage();
}

// Any nonzero `critical` marks the extension critical.
void RequestPkcs10::SetKeyUsage(std::uint32_t mask, int critical)
{
    CheckResult(m_builder->AddKeyUsage(mask, critical != 0));
}

void RequestPkcs10::AddExtKeyUsage(const std::string& oid, int critical)
{
    CheckResult(m_builder->AddExtendedKeyUsage(oid.c_str(), critical != 0));
}

// Converts to UTF-8, then defers to the narrow overload, so both forms reach the builder the same
// way.
void RequestPkcs10::AddSubjectItem(const std::string& field, const std::wstring& value, int stringType)
{
    AddSubjectItem(field, Utf8(value), stringType);
}

void RequestPkcs10::AddSubjectItem(const std::string& field, const std::string& utf8Value, int stringType)
{
    CheckResult(m_builder->AddSubjectItem(field.c_str(), utf8Value.c_str(), stringType));
}

void RequestPkcs10::AddSubjectAltName(int type, const std::wstring& value, int critical)
{
    CheckResult(m_builder->AddSubjectAltName(type, Utf8(value).c_str(), critical != 0));
}

void RequestPkcs10::AddSubjectAltNameOtherName(const std::string& oid, const std::wstring& value, int stringType,
                                               int critical)
{
    AddSubjectAltNameOtherName(oid, Utf8(value), stringType, critical);
}

void RequestPkcs10::AddSubjectAltNameOtherName(const std::string& oid, const std::string& utf8Value, int stringType,
                                               int critical)
{
    CheckResult(m_builder->AddSubjectAltNameOtherName(oid.c_str(), utf8Value.c_str(), stringType, critical != 0));
}

void RequestPkcs10::AddAttribute(const std::string& oid, const std::vector<unsigned char>& der)
{
    CheckResult(m_builder->AddAttribute(oid.c_str(), der));
}

void RequestPkcs10::Reset()
{
    m_builder->Reset();
    m_builder->ClearKeyUsage();
}

// The builder code is an index into kTable, and entry 0 is success. Several codes share error
// number 102 but keep their own message; code 6, for example, raises 206 with "pin blocked". The
// table has 19 entries, so any code from 19 up, or below 0, raises 100.
void RequestPkcs10::CheckResult(int code)
{
    struct Entry {
        int number;
        const wchar_t* message;
    };
    static const Entry kTable[] = {
        {0, nullptr},
        {102, L"PKCS10: bad parameter"},
        {100, L"PKCS10: general error"},
        {102, L"PKCS10: bad hash algorithm"},
        {222, L"PKCS10: user cancelled"},
        {102, L"PKCS10: wrong pin"},
        {206, L"PKCS10: pin blocked"},
        {207, L"PKCS10: no card"},
        {205, L"PKCS10: no priv key"},
        {102, L"PKCS10: bad subject"},
        {102, L"PKCS10: bad req attribute"},
        {102, L"PKCS10: bad SAN"},
        {102, L"PKCS10: bad SAN IP"},
        {102, L"PKCS10: bad SAN dirname"},
        {102, L"PKCS10: OnBeforeReguestSignCallback not set."},
        {101, L"PKCS10: DIGEST_SIGN_INIT failed."},
        {100, L"PKCS10: signature verification failed."},
        {100, L"PKCS10: signature is not valid."},
        {100, L"PKCS10: Failed to add JEX_DOCUMENT_HASHES."},
    };
    if (code == 0)
        return;
    // A code the table does not know is a failure too, never a success.
    if (code < 0 || code >= static_cast<int>(std::size(kTable)))
        RaiseDuzERA2Exception(100, L"PKCS10: general error");
    RaiseDuzERA2Exception(kTable[code].number, kTable[code].message);
}

// The crypt key lives only for the signing call and is destroyed at the end of the inner block,
// before keyId is set and before any placeholder is made.
std::vector<unsigned char> RequestPkcs10::Create(const IPrivateKeyPtr& key, const std::string& digestName,
                                                 std::string* keyId, int padding)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::RequestPkcs10::Create");
    if (!key)
        RaiseDuzERA2Exception(102, L"key = NULL");
    std::vector<unsigned char> der;
    std::string keyIdText;
    {
        std::unique_ptr<JexCrypt2Lib::CryptKey> cryptKey = key->CreateCryptKey();
        const int code = m_builder->CreateRequest(cryptKey->GetEvpPkey(), digestName.c_str(), der, keyIdText,
                                                  padding, -1);
        CheckResult(code);
    }
    // CheckResult throws on any failure, so the caller's keyId is written only after a successful
    // build.
    if (keyId)
        *keyId = keyIdText;
    const int typeCode = key->GetProviderTypeCode();
    // Type codes -1 and 3 get no placeholder certificate; every other code does.
    if (typeCode != -1 && typeCode != 3)
        CreateSelfSignedCert(key, der);
    return der;
}

// The request is decoded with the certificate structure, which has the same outer shape:
// to-be-signed part, algorithm and signature.
void RequestPkcs10::CreateSelfSignedCert(const IPrivateKeyPtr& key, const std::vector<unsigned char>& request)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::RequestPkcs10::CreateSelfSignedCert");
    std::vector<unsigned char> signedBuffer =
        DecodeObject(kEncoding, win::X509_CERT, request.data(), static_cast<win::DWORD>(request.size()));
    auto* signedContent = reinterpret_cast<win::CERT_SIGNED_CONTENT_INFO*>(signedBuffer.data());
    // The request info is decoded from the request's to-be-signed part, the
    // form the platform layer's decoder reads.
    std::vector<unsigned char> infoBuffer =
        DecodeObject(kEncoding, win::X509_CERT_REQUEST_TO_BE_SIGNED, signedContent->ToBeSigned.pbData,
                     signedContent->ToBeSigned.cbData);
    const auto* requestInfo = reinterpret_cast<const win::CERT_REQUEST_INFO*>(infoBuffer.data());

    // Unix seconds shifted to the 1601 epoch, then scaled to 100 ns units; Unix time 0 gives
    // 11644473600 * 10^7 = 116444736000000000.
    const std::uint64_t now =
        (static_cast<std::uint64_t>(std::time(nullptr)) + kUnixEpochInFileTime) * 10000000ULL;
    unsigned char serial[] = {0x02, 0x01};  // little-endian: 0x0102

    win::CERT_INFO info{};
    // Version value 2 is the encoding for an X.509 v3 certificate.
    info.dwVersion = 2;
    info.SerialNumber = {sizeof serial, serial};
    info.SignatureAlgorithm = signedContent->SignatureAlgorithm;
    // Issuer and subject are both the request's subject, so the placeholder is self-issued.
    info.Issuer = requestInfo->Subject;
    info.Subject = requestInfo->Subject;
    info.NotBefore = ToFileTime(now);
    // With 40 days the validity span is 40 * 864,000,000,000 = 34,560,000,000,000 units.
    info.NotAfter = ToFileTime(now + kPlaceholderDays * kFileTimeUnitsPerDay);
    info.SubjectPublicKeyInfo = requestInfo->SubjectPublicKeyInfo;

    // The request's signature stays: the placeholder does not verify, it
    // only carries the key's provider information.
    std::vector<unsigned char> toBeSigned = EncodeObject(kEncoding, win::X509_CERT_TO_BE_SIGNED, &info);
    // From here on signedContent points into toBeSigned, so that vector must stay alive through
    // the encode on the next line.
    signedContent->ToBeSigned = {static_cast<win::DWORD>(toBeSigned.size()), toBeSigned.data()};
    const std::vector<unsigned char> certificate = EncodeObject(kEncoding, win::X509_CERT, signedContent);

    SystemStoreWindows store(kStoreRequest, false);
    CertContextPtr context(CreateCertContext(certificate));
    std::wstring container = key->GetName();
    std::wstring provider = key->GetProviderName();
    // The provider info points into the `container` and `provider` strings, which must stay alive
    // through the property call below.
    win::CRYPT_KEY_PROV_INFO prov{};
    prov.pwszContainerName = container.data();
    prov.pwszProvName = provider.data();
    prov.dwProvType = ConvertProviderTypeToProvType(key->GetProviderTypeCode());
    // Only RSA keys get a key spec derived from their key flags; any other algorithm gets 0.
    prov.dwKeySpec =
        key->GetAlgorithm() == IPrivateKey::AlgRSA ? ConvertKeyFlagsToDefaultWindowsKeySpec(key->GetKeyFlags()) : 0;
    // A failure raises 217, logged together with the Win32 last error.
    if (!win::CertSetCertificateContextProperty(context.get(), win::CERT_KEY_PROV_INFO_PROP_ID, 0, &prov))
        RaiseDuzERA2ExceptionLogged(217, L"CertSetCertificateContextProperty failed!", win::GetLastError());
    store.AddCert(context.get());
}

}  // namespace DuzERA2Lib
