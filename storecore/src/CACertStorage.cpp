/*
 * Loads the trusted authority certificates from two signed list files into one vector: the CA
 * list's entries first, then the user list's. Each file is a 71-byte header (7-byte magic, 20-byte
 * padded signer name, 40-byte thumbprint, 4-byte little-endian signature length), then an RSA
 * signature over the SHA-256 of the rest, then a JSON array of {"pem": ...} objects.
 * ReadSignedFile checks the header against one signer and verifies the signature, and ParseList
 * turns the JSON into certificates. User entries that repeat a CA certificate are skipped, and the
 * user list is then rewritten and signed with the store key.
 */
#include "storecore/src/CACertStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/src/jex_common.h"
#include "platform/win_file.h"
#include "storecore/src/internal/OpenSslKeyPtr.h"

#ifndef JEX_SORVAT_CA_DIR
#define JEX_SORVAT_CA_DIR "/usr/share/jex-sorvat"
#endif
// The release's signer values; empty in a development build.
#ifndef JEX_SORVAT_CA_SIGNER1_THUMBPRINT
#define JEX_SORVAT_CA_SIGNER1_THUMBPRINT ""
#endif
#ifndef JEX_SORVAT_CA_SIGNER1_KEY
#define JEX_SORVAT_CA_SIGNER1_KEY ""
#endif
#ifndef JEX_SORVAT_CA_SIGNER2_THUMBPRINT
#define JEX_SORVAT_CA_SIGNER2_THUMBPRINT ""
#endif
#ifndef JEX_SORVAT_CA_SIGNER2_KEY
#define JEX_SORVAT_CA_SIGNER2_KEY ""
#endif
#ifndef JEX_SORVAT_STORE_SIGNER_THUMBPRINT
#define JEX_SORVAT_STORE_SIGNER_THUMBPRINT ""
#endif
#ifndef JEX_SORVAT_STORE_SIGNER_KEY
#define JEX_SORVAT_STORE_SIGNER_KEY ""
#endif

namespace Sorvat::Core {

namespace {

constexpr std::size_t kNameLength = 20;
constexpr std::size_t kThumbprintLength = 40;
constexpr std::size_t kMagicLength = 7;

// An environment variable set to an empty string counts as unset, so the fallback is returned.
std::string Env(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// Example: "CA SZR" has 6 characters and gets 14 blanks to reach 20. A longer name would be cut to
// 20.
std::string PaddedName(const char* name)
{
    std::string out(name);
    out.resize(kNameLength, ' ');
    return out;
}

std::vector<unsigned char> Base64Decode(const std::string& text)
{
    int count = 0;
    // A null result gives an empty vector, which every caller treats as failure.
    unsigned char* bytes = JEX_Base64Decode(text.c_str(), &count);
    if (!bytes)
        return {};
    std::vector<unsigned char> out(bytes, bytes + count);
    // The block may hold the store signer's private key.
    OPENSSL_cleanse(bytes, static_cast<std::size_t>(count));
    std::free(bytes);
    return out;
}

// A decode failure or bad DER gives a null key, which ReadSignedFile reports as
// StatusBadSignature.
RsaPtr PublicKeyOf(const CASigner& signer)
{
    const std::vector<unsigned char> der = Base64Decode(signer.publicKey);
    const unsigned char* p = der.data();
    return RsaPtr(der.empty() ? nullptr : d2i_RSAPublicKey(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<unsigned char> Sha256(const std::string& content)
{
    std::vector<unsigned char> digest(32);
    unsigned int n = 0;
    // An empty digest means failure. ReadSignedFile and WriteSignedFile both treat it as a failed
    // check or signing.
    if (EVP_Digest(content.data(), content.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1)
        return {};
    return digest;
}

// The signer's private key from its owner-only file; null when it cannot be had.
RsaPtr StoreSignerKey(const std::string& keyFile)
{
    if (keyFile.empty())
        return nullptr;
    const int fd = win::OpenRegularFile(keyFile, false);
    if (fd < 0)
        return nullptr;
    struct stat st { };
    std::string text;
    // A key that others may read is not the store's secret any more.
    const bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 && win::ReadAll(fd, text);
    ::close(fd);
    if (!ok)
        return nullptr;
    std::vector<unsigned char> der = Base64Decode(text);
    // The Base64 text and the decoded DER are both wiped after parsing, so only the RSA object
    // keeps the key.
    OPENSSL_cleanse(text.data(), text.size());
    const unsigned char* p = der.data();
    RsaPtr key(der.empty() ? nullptr : d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    OPENSSL_cleanse(der.data(), der.size());
    return key;
}

std::uint32_t ReadLittleEndian32(const unsigned char* p)
{
    // Example: bytes 00 01 00 00 give 256.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

}  // namespace

// ---- settings ----------------------------------------------------------------

std::string CACertStorageSettings::UserDataFolder()
{
    // Only absolute paths are used. A relative XDG_DATA_HOME falls through to HOME, and with no
    // usable HOME the result is empty, which leaves the default user-list path empty as well.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/')
        return std::string(data) + "/Jex Sorvat/";
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return std::string(home) + "/.local/share/Jex Sorvat/";
    return {};
}

CACertStorageSettings CACertStorageSettings::FromEnvironment()
{
    CACertStorageSettings s;
    s.authoritySigner1 = {PaddedName("CA JEX 2019"),
                          Env("JEX_SORVAT_CA_SIGNER1_THUMBPRINT", JEX_SORVAT_CA_SIGNER1_THUMBPRINT),
                          Env("JEX_SORVAT_CA_SIGNER1_KEY", JEX_SORVAT_CA_SIGNER1_KEY)};
    s.authoritySigner2 = {PaddedName("CA SZR"),
                          Env("JEX_SORVAT_CA_SIGNER2_THUMBPRINT", JEX_SORVAT_CA_SIGNER2_THUMBPRINT),
                          Env("JEX_SORVAT_CA_SIGNER2_KEY", JEX_SORVAT_CA_SIGNER2_KEY)};
    s.storeSigner = {PaddedName("CACertStorage"),
                     Env("JEX_SORVAT_STORE_SIGNER_THUMBPRINT", JEX_SORVAT_STORE_SIGNER_THUMBPRINT),
                     Env("JEX_SORVAT_STORE_SIGNER_KEY", JEX_SORVAT_STORE_SIGNER_KEY)};
    s.alternativeCaListPath = Env("JEX_SORVAT_CA_LIST_ALT", "");
    // In place of the common data folder: a read-only folder of the installation.
    s.caListPath = Env("JEX_SORVAT_CA_LIST", std::string(JEX_SORVAT_CA_DIR) + "/CA_Certificates.jcf");
    const std::string folder = UserDataFolder();
    s.userListPath = Env("JEX_SORVAT_USER_CA_LIST", folder.empty() ? "" : folder + "User_CA_Certificates.jcf");
    s.storeSignerKeyFile = Env("JEX_SORVAT_STORE_SIGNER_KEY_FILE", "");
    return s;
}

// ---- the store ---------------------------------------------------------------

CACertStorage::CACertStorage(const CACertStorageSettings& settings) : m_settings(settings)
{
    // All loading happens here. Results are read through GetError and GetStatus, not through
    // exceptions.
    Load();
}

void CACertStorage::Load()
{
    // Every field is reset, so Load can be called again on the same store.
    m_error = ErrorNone;
    m_status = StatusNone;
    m_certificates.clear();
    m_caCount = 0;

    // During this parse m_caCount is 0, so IndexOf(der) < m_caCount never holds and no CA entry is
    // treated as a duplicate.
    ParseList(ReadList(0));
    if (m_error != ErrorNone) {
        m_certificates.clear();
        return;
    }
    // Indices below m_caCount are CA certificates and the rest are user certificates.
    m_caCount = m_certificates.size();
    ParseList(ReadList(1));
    // A bad user list drops the CA certificates too, leaving the store empty.
    if (m_error != ErrorNone) {
        m_certificates.clear();
        m_caCount = 0;
        return;
    }
    // Example: the CA list has 3 certificates and the user list has 2, one equal to a CA
    // certificate. Then Size() is 4, m_caCount is 3, and the rewritten list holds only index 3.
    if (m_status == StatusDuplicate)
        WriteUserList();
}

std::string CACertStorage::ReadList(int which)
{
    if (which == 1)
        return ReadSignedFile(m_settings.userListPath, m_settings.storeSigner);
    std::string content;
    // The alternative path is tried before caListPath, each with signer 1 and then signer 2, and
    // the first non-empty content wins. A verified file with nothing after its signature also
    // counts as a miss.
    for (const std::string* path : {&m_settings.alternativeCaListPath, &m_settings.caListPath}) {
        if (path->empty())
            continue;
        for (const CASigner* signer : {&m_settings.authoritySigner1, &m_settings.authoritySigner2}) {
            content = ReadSignedFile(*path, *signer);
            if (!content.empty())
                return content;
        }
    }
    return content;
}

std::string CACertStorage::ReadSignedFile(const std::string& path, const CASigner& signer)
{
    std::string bytes;
    // A missing or unreadable file returns empty without touching m_status.
    if (path.empty() || !win::ReadRegularFile(path, bytes))
        return {};
    if (bytes.size() < HeaderSize) {
        m_status = StatusUnreadable;
        return {};
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    // The offset is 67 = 7 + 20 + 40, so the four length bytes are the last ones before HeaderSize
    // (71).
    const std::uint32_t signatureLength = ReadLittleEndian32(raw + 67);
    // The subtraction cannot go below zero after the size check. Example: a 100-byte file allows
    // at most 29 signature bytes.
    if (signatureLength > bytes.size() - HeaderSize) {
        m_status = StatusUnreadable;
        return {};
    }
    const std::string magic = bytes.substr(0, kMagicLength);
    const std::string name = bytes.substr(kMagicLength, kNameLength);
    const std::string thumbprint = bytes.substr(kMagicLength + kNameLength, kThumbprintLength);
    const std::string content = bytes.substr(HeaderSize + signatureLength);
    // These are exact text comparisons, so the signer's name must already be padded to 20
    // characters (as PaddedName does) and the thumbprint must match all 40 characters.
    if (magic != Magic || name != signer.name || thumbprint != signer.thumbprint) {
        m_status = StatusUnreadable;
        return {};
    }

    RsaPtr key = PublicKeyOf(signer);
    const std::vector<unsigned char> digest = Sha256(content);
    // The signature covers only the content after itself, not the header.
    if (!key || digest.empty() ||
        RSA_verify(NID_sha256, digest.data(), static_cast<unsigned>(digest.size()), raw + HeaderSize, signatureLength,
                   key.get()) != 1) {
        m_status = StatusBadSignature;
        return {};
    }
    return content;
}

void CACertStorage::ParseList(const std::string& content)
{
    if (content.empty())
        return;
    rapidjson::Document doc;
    doc.Parse(content.data(), content.size());
    // When the top level is not an array, status is set to StatusJson and nothing is added.
    if (doc.HasParseError() || !doc.IsArray()) {
        m_status = StatusJson;
        return;
    }
    for (const rapidjson::Value& element : doc.GetArray()) {
        std::string pem;
        // An element that is not an object, or has no string "pem", leaves pem and der empty, and
        // SetFromDer's result then decides what happens.
        if (element.IsObject()) {
            auto member = element.FindMember("pem");
            if (member != element.MemberEnd() && member->value.IsString())
                pem.assign(member->value.GetString(), member->value.GetStringLength());
        }
        const std::vector<unsigned char> der = PemToDer(pem);
        // IndexOf returns the last match, and only matches among the CA entries count as
        // duplicates, so a certificate repeated inside the user list is kept twice.
        if (IndexOf(der) < m_caCount) {
            m_status = StatusDuplicate;
            continue;
        }
        auto certificate = std::make_unique<Certificate>();
        const std::uint32_t result = certificate->SetFromDer(der.data(), der.size());
        // The certificate is stored before its result is checked. After an error, Load clears the
        // whole vector anyway.
        m_certificates.push_back(std::move(certificate));
        if (result != CoreOk) {
            m_error = ErrorCertificate;
            return;
        }
    }
}

void CACertStorage::WriteUserList()
{
    rapidjson::Document doc;
    doc.SetArray();
    auto& alloc = doc.GetAllocator();
    // Only the user part is written, in order. Each entry is re-encoded from DER to PEM, so its
    // text may differ from what was read.
    for (std::size_t i = m_caCount; i < m_certificates.size(); ++i) {
        const std::string pem = GetPem(i);
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("pem", rapidjson::Value(pem.c_str(), static_cast<rapidjson::SizeType>(pem.size()), alloc),
                        alloc);
        doc.PushBack(entry, alloc);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);

    const std::string bytes = WriteSignedFile(std::string(buffer.GetString(), buffer.GetSize()));
    // A list that cannot be signed must not replace (or empty) the user's list.
    if (bytes.empty() || m_settings.userListPath.empty())
        return;
    const std::filesystem::path path(m_settings.userListPath);
    if (path.has_parent_path())
        win::CreateOwnerDirectories(path.parent_path());
    // Mode 0600 keeps the list owner-only, like the key file it is signed with.
    win::WriteFileAtomic(path, std::string_view(bytes), 0600);
}

std::string CACertStorage::WriteSignedFile(const std::string& content)
{
    // The key is read from its file on every write and is not kept afterwards.
    RsaPtr key = StoreSignerKey(m_settings.storeSignerKeyFile);
    const std::vector<unsigned char> digest = Sha256(content);
    // The buffer is sized to the key's modulus in bytes, for example 256 for a 2048-bit key.
    std::vector<unsigned char> signature(key ? static_cast<std::size_t>(RSA_size(key.get())) : 0);
    unsigned int signatureLength = 0;
    if (!key || digest.empty() ||
        RSA_sign(NID_sha256, digest.data(), static_cast<unsigned>(digest.size()), signature.data(), &signatureLength,
                 key.get()) != 1) {
        m_error = ErrorSigning;
        return {};
    }
    // The length 7 leaves out the string's terminator.
    std::string out(Magic, kMagicLength);
    std::string name = m_settings.storeSigner.name;
    // The name and thumbprint are padded or cut to exact widths, so the header is always 71 bytes
    // and ReadSignedFile's fixed offsets line up.
    name.resize(kNameLength, ' ');
    std::string thumbprint = m_settings.storeSigner.thumbprint;
    thumbprint.resize(kThumbprintLength, ' ');
    out += name;
    out += thumbprint;
    // Little-endian, the reverse of ReadLittleEndian32. For example, 256 is written as 00 01 00
    // 00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((signatureLength >> shift) & 0xFF));
    out.append(reinterpret_cast<const char*>(signature.data()), signatureLength);
    out += content;
    return out;
}

std::size_t CACertStorage::IndexOf(const std::vector<unsigned char>& der) const
{
    // The scan runs backwards, so the last match is returned.
    for (std::size_t i = m_certificates.size(); i > 0; --i)
        if (m_certificates[i - 1]->GetDer() == der)
            return i - 1;
    return m_certificates.size();
}

const Certificate& CACertStorage::At(std::size_t index) const
{
    if (index >= m_certificates.size())
        throw std::out_of_range("invalid vector<T> subscript");
    return *m_certificates[index];
}

std::vector<unsigned char> CACertStorage::GetDer(std::size_t index) const
{
    return At(index).GetDer();
}

std::string CACertStorage::GetPem(std::size_t index) const
{
    return DerToPem(At(index).GetDer());
}

std::vector<unsigned char> CACertStorage::PemToDer(const std::string& pem)
{
    if (pem.empty())
        return {};
    // The BIO reads pem in place, so pem must outlive it, which it does within this function.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return {};
    unsigned char* der = nullptr;
    // i2d_X509 allocates the output itself, so it is released with OPENSSL_free after being
    // copied.
    const int n = i2d_X509(cert.get(), &der);
    if (n <= 0)
        return {};
    std::vector<unsigned char> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::string CACertStorage::DerToPem(const std::vector<unsigned char>& der)
{
    const unsigned char* p = der.data();
    X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        return {};
    char* data = nullptr;
    // The bytes are copied into the string before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace Sorvat::Core
