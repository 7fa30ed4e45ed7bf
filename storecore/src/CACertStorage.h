// The certificates of the authorities the store trusts, from two signed
// "JCF" list files: the CA list published with the product (signed by one of
// two authority signers) and the user list the store writes itself (signed
// with the store's own key). Built and loaded once at program start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storecore/src/CoreObjects.h"

namespace Sorvat::Core {

// One signer of list files; all three values come from the release's settings.
struct CASigner {
    // 20 characters, blank-padded.
    std::string name;
    // 40 uppercase hexadecimal characters, compared as text.
    std::string thumbprint;
    // PKCS#1 RSAPublicKey DER in Base64 on one line.
    std::string publicKey;
};

struct CACertStorageSettings {
    CASigner authoritySigner1;
    CASigner authoritySigner2;
    CASigner storeSigner;
    // Tried before the CA-list path when not empty.
    std::string alternativeCaListPath;
    std::string caListPath;
    std::string userListPath;
    // A file (owner-only) holding the store signer's PKCS#1 RSAPrivateKey DER
    // in Base64 on one line; empty: the store cannot sign its user list.
    std::string storeSignerKeyFile;

    // The build's defaults, each overridden by its environment variable:
    // JEX_SORVAT_CA_LIST_ALT, JEX_SORVAT_CA_LIST, JEX_SORVAT_USER_CA_LIST,
    // JEX_SORVAT_CA_SIGNER1_THUMBPRINT / _KEY, JEX_SORVAT_CA_SIGNER2_THUMBPRINT
    // / _KEY, JEX_SORVAT_STORE_SIGNER_THUMBPRINT / _KEY and
    // JEX_SORVAT_STORE_SIGNER_KEY_FILE. The user list defaults to
    // "$XDG_DATA_HOME/Jex Sorvat/User_CA_Certificates.jcf".
    static CACertStorageSettings FromEnvironment();
    // "$XDG_DATA_HOME/Jex Sorvat/" (~/.local/share/...); empty without a home.
    static std::string UserDataFolder();
};

class CACertStorage {
public:
    enum Error : std::uint32_t { ErrorNone = 0, ErrorSigning = 3, ErrorCertificate = 5 };
    enum Status : std::uint32_t {
        StatusNone = 0,
        StatusUnreadable = 1,  // short file or header mismatch
        StatusBadSignature = 2,
        StatusJson = 4,
        StatusDuplicate = 8,  // a user certificate duplicates a CA certificate
    };
    static constexpr const char* Magic = "JEXSIG1";
    static constexpr std::size_t HeaderSize = 71;

    // Loads both lists; nothing is thrown and nothing logged.
    explicit CACertStorage(const CACertStorageSettings& settings);
    CACertStorage(const CACertStorage&) = delete;
    CACertStorage& operator=(const CACertStorage&) = delete;

    void Load();
    // 0 CA list, 1 user list; empty on failure.
    std::string ReadList(int which);
    std::string ReadSignedFile(const std::string& path, const CASigner& signer);
    void ParseList(const std::string& content);
    // Writes the user list from the certificates after the CA ones. A list
    // that cannot be signed or written leaves the file as it was.
    void WriteUserList();
    // The complete file for the store signer; empty when signing fails.
    std::string WriteSignedFile(const std::string& content);

    // Index of the last certificate with exactly these bytes, or Size().
    std::size_t IndexOf(const std::vector<unsigned char>& der) const;
    // Throws std::out_of_range outside the list.
    std::vector<unsigned char> GetDer(std::size_t index) const;
    std::string GetPem(std::size_t index) const;

    std::size_t Size() const { return m_certificates.size(); }
    std::size_t GetCaCount() const { return m_caCount; }
    std::uint32_t GetError() const { return m_error; }
    std::uint32_t GetStatus() const { return m_status; }
    const CACertStorageSettings& GetSettings() const { return m_settings; }

    // First certificate of a PEM text as DER; empty when none.
    static std::vector<unsigned char> PemToDer(const std::string& pem);
    static std::string DerToPem(const std::vector<unsigned char>& der);

private:
    const Certificate& At(std::size_t index) const;

    CACertStorageSettings m_settings;
    std::vector<std::unique_ptr<Certificate>> m_certificates;
    std::size_t m_caCount = 0;
    std::uint32_t m_error = ErrorNone;
    std::uint32_t m_status = StatusNone;
};

// The process-wide store, loaded during static initialisation (before main)
// with the settings of the environment.
CACertStorage& TrustedCAStore();

}  // namespace Sorvat::Core
