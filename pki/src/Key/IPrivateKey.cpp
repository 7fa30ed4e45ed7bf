/*
 * Implements the part of every private key that does not depend on its store: name and flag
 * handling, defaults for operations a store may lack, and a bridge key that routes OpenSSL's
 * private operations back into the concrete class. CmsSign uses that bridge and signs again when
 * the store's key changed meanwhile. Other parts build key-origin request attributes, export the
 * private key as DER, PEM or a file, and import a certificate with one retry after a full card is
 * cleaned up. Only the kept bridge key is guarded by a mutex.
 */
#include "pki/src/Key/IPrivateKey.h"

#include <cstring>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/X509Certificate.h"
#include "openssl_ext/src/jex_attr.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/Key/CmsSigning.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"
#include "pki/src/internal/OpenSSLUtils.h"
#include "pki/src/framework/PkiOwners.h"
#include "pki/src/internal/SigningBridge.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_loader.h"

namespace DuzERA2Lib {

namespace {

constexpr int kNotSupported = 210;
constexpr int kAttributeFailure = 212;
constexpr int kCardFull = 229;
constexpr int kUserCancelled = 224;
// CmsSign makes at most this many signatures before giving up on a key that keeps changing in its
// store.
constexpr int kSignAttempts = 3;
const wchar_t kNotSupportedText[] = L"This function is not supported by this provider.";

using SmartCardInfoPtr = owners::Owner<JEX_SMART_CARD_INFO, JEX_SMART_CARD_INFO_free>;
using SmartCardInfoQscdPtr = owners::Owner<JEX_SMART_CARD_INFO_QSCD, JEX_SMART_CARD_INFO_QSCD_free>;

[[noreturn]] void RaiseAttribute(const std::wstring& text)
{
    RaiseDuzERA2ExceptionLogged(kAttributeFailure, text);
}

// Length first, then the encoding; a different written length is a failure.
template <class T, class Encoder>
IPrivateKey::Bytes EncodeValue(const T* value, Encoder encode, const wchar_t* failure)
{
    // The first call has no output pointer and only reports the length, following the i2d
    // convention.
    const int length = encode(value, nullptr);
    if (length <= 0)
        RaiseAttribute(failure);
    // The buffer has exactly the reported length. The encoder advances p, so out.data() still
    // points at the start afterwards.
    IPrivateKey::Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    if (encode(value, &p) != length)
        RaiseAttribute(failure);
    return out;
}

}  // namespace

IPrivateKey::IPrivateKey(const std::wstring& fullName) : m_fullName(fullName)
{
}

IPrivateKey::IPrivateKey(IProvider* provider, const std::wstring& fullName, int algorithm)
    : m_provider(provider), m_fullName(fullName), m_algorithm(algorithm)
{
    // Without a provider, the name stays empty and the type code stays 0 unless a concrete class
    // sets them.
    if (provider) {
        m_providerName = provider->GetProviderName();
        m_providerTypeCode = static_cast<std::int16_t>(provider->GetProviderTypeCode());
    }
}

IPrivateKey::~IPrivateKey() = default;

// ---- identity and flags ----

std::wstring IPrivateKey::GetName()
{
    std::wstring reader;
    std::wstring container;
    // Only the container part is returned; the reader part is dropped.
    SplitFullContainerName(m_fullName, reader, container);
    return container;
}

std::wstring IPrivateKey::GetNameCopy()
{
    return GetName();
}

unsigned IPrivateKey::GetKeyFlags()
{
    return m_keyFlags;
}

unsigned IPrivateKey::GetKeySpec()
{
    // The base answers the stored flags, so MatchesKeyFlags tests the same value twice unless a
    // subclass overrides this.
    return GetKeyFlags();
}

void IPrivateKey::SetKeyFlags(unsigned flags)
{
    // Example: 0x5 becomes 0x1 and 0x6 becomes 0x3. The 0x4 bit is never stored, and such a key
    // answers true to IsSignature.
    m_keyFlags = (flags & 0x4) ? ((flags & ~0x4u) | 0x1u) : flags;
}

bool IPrivateKey::IsSignature()
{
    return (GetKeyFlags() & 0x1) != 0;
}

bool IPrivateKey::IsKeyExchange()
{
    return (GetKeyFlags() & 0x2) != 0;
}

int IPrivateKey::GetAlgorithm()
{
    return m_algorithm;
}

bool IPrivateKey::MatchesNameAndFlags(const std::wstring& name, unsigned flags)
{
    // Both name getters are tried, so a subclass that overrides either one still matches.
    if (name != GetName() && name != GetNameCopy())
        return false;
    return MatchesKeyFlags(flags);
}

bool IPrivateKey::MatchesKeyFlags(unsigned asked)
{
    constexpr unsigned kKinds = 0x1 | 0x2 | 0x4 | 0x8 | 0x10;
    const unsigned flags = GetKeyFlags();
    // A shared kind bit or exact equality matches. Example: asked 0x1 against flags 0x3 matches;
    // asked 0x20 against flags 0x20 matches by equality; asked 0x20 against flags 0x21 does not
    // match here.
    if ((asked & flags & kKinds) != 0 || asked == flags)
        return true;
    const unsigned spec = GetKeySpec();
    return (asked & spec & kKinds) != 0 || asked == spec;
}

std::wstring IPrivateKey::GetProviderName()
{
    return m_providerName;
}

int IPrivateKey::GetProviderTypeCode()
{
    return m_providerTypeCode;
}

// ---- forwarders and operations a store may lack ----

IPrivateKey::Bytes IPrivateKey::Encrypt(const Bytes& data, int padding, const std::string& hashAlg)
{
    return Encrypt(data.data(), data.size(), padding, hashAlg);
}

IPrivateKey::Bytes IPrivateKey::Encrypt(const std::string& text, int padding, const std::string& hashAlg)
{
    // The string's bytes are passed as they are, without a terminator.
    return Encrypt(reinterpret_cast<const unsigned char*>(text.data()), text.size(), padding, hashAlg);
}

IPrivateKey::Bytes IPrivateKey::Decrypt(const Bytes& data, int padding, const std::string& hashAlg)
{
    return Decrypt(data.data(), data.size(), padding, hashAlg);
}

std::string IPrivateKey::ExportRequest()
{
    // This raises 210 rather than answering, so callers that only probe must catch it.
    RaiseDuzERA2Exception(kNotSupported, kNotSupportedText);
}

void IPrivateKey::DeleteRequest()
{
    RaiseDuzERA2Exception(kNotSupported, kNotSupportedText);
}

void IPrivateKey::SetAsDefaultContainer()
{
    RaiseDuzERA2Exception(kNotSupported, kNotSupportedText);
}

bool IPrivateKey::ExportPublicKeyBlob(Bytes&)
{
    // False makes GetAttribute_eOPCardKOVData raise 213.
    return false;
}

IPrivateKey::Bytes IPrivateKey::GetPublicKeyId()
{
    ossl::EvpPkeyPtr key = GetPublicEVP_PKEY();
    // A key without a public half gives an empty id, not an exception.
    if (!key)
        return {};
    return GetKeyIdentifier(key.get());
}

bool IPrivateKey::HasCorrespondingCert()
{
    try {
        // Any DuzERA2Exception, including 220 for no certificate, counts as false; other
        // exceptions pass through.
        return !GetCorrespondingCert().empty();
    } catch (const DuzERA2Exception&) {
        return false;
    }
}

// ---- the signing key object ----

namespace {

// Takes an extra reference so the returned owner and the caller's owner each hold one; null stays
// null.
ossl::EvpPkeyPtr Shared(EVP_PKEY* key)
{
    if (key)
        EVP_PKEY_up_ref(key);
    return ossl::EvpPkeyPtr(key);
}

// A crypto-library key with the public half `pkey` whose private operations
// call `owner` back.
std::unique_ptr<JexCrypt2Lib::CryptKey> MakeBridgeKey(EVP_PKEY* pkey, IPrivateKey* owner)
{
    std::unique_ptr<JexCrypt2Lib::CryptKey> key(JexCrypt2Lib::CryptKey::Create(pkey));
    const int type = key ? key->GetKeyType() : JexCrypt2Lib::cktNone;
    // A type outside both the RSA and the EC ranges raises 102, so key is used below only when it
    // is one of them.
    if (type >= JexCrypt2Lib::cktRsaPublic && type <= JexCrypt2Lib::cktRsaPair) {
        static_cast<JexCrypt2Lib::CryptKeyRSA&>(*key).SetPrivateKeyCallback(RSAPrivateEncryptCallback, owner);
    } else if (type >= JexCrypt2Lib::cktEcPublic && type <= JexCrypt2Lib::cktEcPair) {
        static_cast<JexCrypt2Lib::CryptKeyEC&>(*key).SetPrivateKeyCallback(ECDSASignCallback, owner);
    } else {
        RaiseDuzERA2Exception(102, L"Unknown key supplied.");
    }
    // RSASSA-PSS reaches SignData only through the bridge's pkey method.
    if (!BindKeyToBridge(key->GetEvpPkey()))
        Log::Warning() << "CreateCryptKey: the key is not bound to the signing bridge; RSASSA-PSS will fail.";
    return key;
}

}  // namespace

bool IPrivateKey::StillSignsAs(const EVP_PKEY*)
{
    // A store that cannot tell answers true, so CmsSign never signs twice for it.
    return true;
}

std::unique_ptr<JexCrypt2Lib::CryptKey> IPrivateKey::CreateCryptKey()
{
    return BridgeKey(GetPublicEVP_PKEY());
}

std::unique_ptr<JexCrypt2Lib::CryptKey> IPrivateKey::BridgeKey(ossl::EvpPkeyPtr pkey)
{
    // The lock covers both the rebuild and the clone, so concurrent callers never clone a
    // half-replaced key.
    std::lock_guard<std::mutex> lock(m_bridgeMutex);
    // The same public half as last time is the same key: the bridge key of
    // then still fits. Clones share it, so a key built again later leaves
    // the keys handed out before working.
    if (!m_bridge || !pkey || m_bridgeSource.get() != pkey.get()) {
        m_bridge = MakeBridgeKey(pkey.get(), this);
        // The source is stored only after MakeBridgeKey returned, so an exception leaves the
        // previous pair in place.
        m_bridgeSource = std::move(pkey);
    }
    // Each caller gets its own clone; the kept key stays owned here.
    return std::unique_ptr<JexCrypt2Lib::CryptKey>(m_bridge->Clone());
}

// ---- CMS signing ----

IPrivateKey::Bytes IPrivateKey::CmsSign(const JexCrypt2Lib::X509Certificate& signer, const Bytes& content, int padding)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IPrivateKey::CmsSign");
    ossl::EvpPkeyPtr publicHalf = GetPublicEVP_PKEY();
    // BridgeKey gets its own reference, so publicHalf stays valid for StillSignsAs and its address
    // can still equal m_bridgeSource.
    std::unique_ptr<JexCrypt2Lib::CryptKey> cryptKey = BridgeKey(Shared(publicHalf.get()));

    // The certificate's own number for its algorithm, not its OID as text
    // looked up again.
    int sig = signer.GetX509() ? X509_get_signature_nid(signer.GetX509()) : NID_undef;
    // A PSS signature number does not name the hash, so the hash is read from the certificate's
    // PSS parameters.
    if (sig == NID_rsassaPss)
        sig = OBJ_txt2nid(GetRSA_PSS_HashAlg(signer.GetX509()).c_str());
    const int digest = SignatureNidToHashNid(sig);
    if (digest == 0)
        RaiseDuzERA2Exception(kNotSupported, L"Unsupported sign algorithm");
    const int hash = HashNidToHashId(digest);

    // The notice is shown only when the options ask for it, so a library
    // started without dialogs can still sign.
    if (GlobalOpts::Instance().ShowSignConfirmBox()) {
        DuzERA2_GUI::GetInstance();
        if (!DuzERA2_GUI::CreateSignConfirmMsgBox())
            RaiseDuzERA2ExceptionLogged(kUserCancelled, L"User canceled sign operation.");
    }

    // PSS is chosen only for an RSA key with padding 6; for other keys the padding is ignored.
    const bool pss = GetAlgorithm() == AlgRSA && padding == 6;
    // The certificate was checked against the public half read before the
    // signature; a key replaced in the store while it signed may have made
    // it, so the message is made again with the store's key of then (whose
    // certificate check then answers), a few times at most.
    for (int attempt = 1;; ++attempt) {
        // The signer's certificate is shared, not copied: the signature only reads it.
        JexCrypt2Lib::X509Certificate signerWithKey(signer, false);
        signerWithKey.SetPrivateKey(cryptKey.get());
        Bytes cms = SignCmsEmbedded(signerWithKey, hash, pss, content);
        if (StillSignsAs(publicHalf.get()))
            return cms;
        if (attempt == kSignAttempts)
            RaiseDuzERA2ExceptionLogged(101, L"The key was replaced in its store while it signed.");
        publicHalf = GetPublicEVP_PKEY();
        cryptKey = BridgeKey(Shared(publicHalf.get()));
    }
}

// ---- key-origin attributes ----

void IPrivateKey::MakeSmartCardInfoAttribute(const Bytes& proof, std::string& oid, Bytes& value)
{
    const wchar_t* wrongVersion = L"GetAttributeSmartCardInfo::Wrong card version!";
    const wchar_t* notCreated = L"JEX_Attr_JexSmartCardInfo_Create can not create JEX_SMART_CARD_INFO!";
    // The version is the first two bytes, high byte first: bytes 0x2A, 0x01 give 0x2A01. A proof
    // shorter than two bytes gets version 0 and fails below.
    const unsigned version = proof.size() >= 2 ? (static_cast<unsigned>(proof[0]) << 8) | proof[1] : 0;

    // Layout of 58 bytes: 2 version bytes, 16 bytes from offset 2 and 40 bytes from offset 18,
    // which is 2 + 16 + 40.
    if (proof.size() == 58) {
        if (version != 0x2A01)
            RaiseAttribute(wrongVersion);
        SmartCardInfoPtr info(JEX_Attr_JexSmartCardInfo_Create(proof.data() + 2, 16, proof.data() + 18, 40));
        if (!info)
            RaiseAttribute(notCreated);
        oid = "1.3.6.1.4.1.51871.4.1";
        value = EncodeValue(info.get(), i2d_JEX_SMART_CARD_INFO, L"i2d_JEX_SMART_CARD_INFO failed!");
    } else {
        // The other layout: version, a 24-byte name field at 2, one byte at 26, 16 bytes at 27,
        // and the rest from 43. The minimum of 44 leaves at least one byte for that rest.
        if (proof.size() < 44 || (version != 0x2A02 && version != 0x2A03))
            RaiseAttribute(wrongVersion);
        // The card name ends at its first NUL, at the latest with its field.
        const char* nameField = reinterpret_cast<const char*>(proof.data() + 2);
        // strnlen stops at 24, so a name with no NUL does not run into the byte at 26.
        const std::string cardName(nameField, strnlen(nameField, 24));
        SmartCardInfoQscdPtr info(JEX_Attr_JexSmartCardInfoQscd_CreateEx(
            static_cast<long>(version), cardName.c_str(), proof[26], proof.data() + 27, 16, proof.data() + 43,
            static_cast<int>(proof.size() - 43)));
        if (!info)
            RaiseAttribute(notCreated);
        // The version alone chooses the OID, and both versions share one structure.
        oid = version == 0x2A02 ? "1.3.6.1.4.1.51871.4.8" : "1.3.6.1.4.1.51871.4.10";
        value = EncodeValue(info.get(), i2d_JEX_SMART_CARD_INFO_QSCD, L"i2d_JEX_SMART_CARD_INFO_QSCD failed!");
    }
    // Only the size is logged, never the value.
    Log::Debug() << "Key proof have size: " << value.size();
}

void IPrivateKey::GetAttribute_eOPCardKOVData(std::string& oid, Bytes& value)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IPrivateKey::GetAttribute_eOPCardKOVData");
    oid = "1.2.203.7064.1.1.12.20180406";
    Bytes blob;
    if (!ExportPublicKeyBlob(blob))
        RaiseDuzERA2ExceptionLogged(213, L"");
    // The library never loads the card's module: the card's own software
    // must have loaded it.
    win::HMODULE module = win::GetModuleHandleA(kEopModuleName);
    if (!module)
        RaiseDuzERA2ExceptionLogged(kAttributeFailure, L"GetModuleHandle(EOPV2_MINIDRIVER) == NULL",
                                    win::GetLastError());
    auto getKov = reinterpret_cast<CardGetKOVDataFn>(win::GetProcAddress(module, kEopKovExport));
    if (!getKov)
        RaiseDuzERA2ExceptionLogged(kAttributeFailure, L"pfnCardAcquireKOVData == NULL", win::GetLastError());
    const auto blobLength = static_cast<std::uint32_t>(blob.size());
    std::uint32_t length = 0;
    // The first call passes no buffer and only asks for the length.
    if (getKov(blob.data(), blobLength, nullptr, 0, &length, 0) != 0)
        RaiseDuzERA2ExceptionLogged(kAttributeFailure, L"pfnCardAcquireKOVData failed!", win::GetLastError());
    value.assign(length, 0);
    std::uint32_t written = length;
    if (getKov(blob.data(), blobLength, value.data(), length, &written, 0) != 0)
        RaiseDuzERA2ExceptionLogged(kAttributeFailure, L"pfnCardAcquireKOVData failed!", win::GetLastError());
    // The value is shortened when the second call wrote fewer bytes than the first one reported.
    if (written < value.size())
        value.resize(written);
}

// ---- private-key export ----

IPrivateKey::Bytes IPrivateKey::ExportPrivateKeyDER()
{
    ossl::EvpPkeyPtr key;
    try {
        // Every error is rethrown; only a refusal by the user (224) is also logged, at Info level.
        key = GetPrivateEVP_PKEY();
    } catch (const DuzERA2Exception& e) {
        if (e.GetErrorNumber() == kUserCancelled)
            Log::Info() << e.GetMessage();
        throw;
    }
    Bytes der;
    unsigned char* out = nullptr;
    int length = 0;
    // A null key or a type other than RSA or EC leaves der empty and ends in 101 below.
    switch (key ? EVP_PKEY_get_base_id(key.get()) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA:
        // With *out null, OpenSSL allocates the output buffer, which is freed below.
        length = i2d_RSAPrivateKey(EVP_PKEY_get0_RSA(key.get()), &out);
        break;
    case EVP_PKEY_EC:
        length = i2d_ECPrivateKey(EVP_PKEY_get0_EC_KEY(key.get()), &out);
        break;
    default:
        break;
    }
    if (length > 0 && out)
        der.assign(out, out + length);
    // The encoding is a secret: wiped before it is freed.
    if (out)
        OPENSSL_clear_free(out, static_cast<std::size_t>(length > 0 ? length : 0));
    // Clears the OpenSSL error queue, so failures here do not show up in later error reports.
    ERR_clear_error();
    if (der.empty())
        RaiseDuzERA2Exception(101, L"Error while getting key from openssl EVP_PKEY!");
    return der;
}

std::string IPrivateKey::ExportPrivateKeyPEM()
{
    const char* label = nullptr;
    if (GetAlgorithm() == AlgRSA)
        label = "RSA PRIVATE KEY";
    else if (GetAlgorithm() == AlgECC)
        label = "EC PRIVATE KEY";
    else
        return std::string();
    // The header label comes from GetAlgorithm, not from the type of the exported key.
    Bytes der = ExportPrivateKeyDER();
    std::string body;
    Base64Encode(der, body, 2);
    OPENSSL_cleanse(der.data(), der.size());
    // The END line must start on a line of its own.
    if (!body.empty() && body.back() != '\n')
        body.push_back('\n');
    return std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----";
}

void IPrivateKey::ExportPrivateKeyPEMToFile(const std::string& path)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IPrivateKey::ExportPrivateKeyPEMToFile");
    std::string pem = ExportPrivateKeyPEM();
    // An empty PEM means the key has no known algorithm.
    if (pem.empty())
        RaiseDuzERA2Exception(101, L"Error while getting key from openssl EVP_PKEY!");
    const bool written = win::WriteFileAtomic(path, pem, 0600);
    // The key text is wiped whether or not the write succeeded.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!written)
        RaiseDuzERA2ExceptionLogged(101, L"The private key file can not be written: " + ConvertToWString(path, "UTF-8"),
                                    win::GetLastError());
}

// ---- certificate import ----

void IPrivateKey::ImportCertificate(const Bytes& certDer)
{
    try {
        ImportCertificateImpl(certDer);
    } catch (const DuzERA2Exception& e) {
        // Only a full card (229) is handled; every other error passes through unchanged.
        if (e.GetErrorNumber() != kCardFull)
            throw;
        GlobalOpts& opts = GlobalOpts::Instance();
        const int deleted = JexDeleteOldCertLibNS::DeleteCert::Delete(
            opts.profileNumber, GetProviderName(), m_readerName, 2, opts.texts.GetLanguageIndex(), nullptr, false);
        Log::Debug() << "Deleted " << deleted << " objects from card";
        // When nothing was deleted, the original 229 is rethrown.
        if (deleted <= 0)
            throw;
        Log::Debug() << "Calling certificate import again.";
        // A failure of this second import propagates; there is no third attempt.
        ImportCertificateImpl(certDer);
    }
    // The key has a certificate now: the next question reads it again.
    m_hasCertificate = -1;
    m_certificate.clear();
}

}  // namespace DuzERA2Lib
