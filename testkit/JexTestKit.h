// The test PKI kit: generates, at test time and from nothing, the keys,
// certificates, CRLs, OCSP responses, time-stamp answers, PKCS#12 files and
// encrypted keys that the crypto, time-stamp and OCSP tests need. Test code
// only: never linked into the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace JexTestKit {

// Password of every encrypted fixture (PKCS#12 files, encrypted PEM keys).
inline constexpr const char* kPassword = "secret";
// The message whose SHA-256 the time-stamp tokens stamp.
inline constexpr const char* kStampedMessage = "Jex test data";

// What the kit makes, by name. Keys and certificates are also written as
// <name>.key.pem / <name>.crt.pem (DER beside as <name>.crt.der):
//   root          RSA 2048 self-signed CA
//   inter         RSA 2048 intermediate CA under root
//   leaf_rsa      RSA 2048 end entity (sha256WithRSAEncryption)
//   leaf_p256     P-256 end entity
//   leaf_p384     P-384 end entity
//   leaf_pss      RSA 2048 end entity signed with RSASSA-PSS
//   leaf_revoked  RSA 2048 end entity, revoked in crl_full and by OCSP
//   tsa           P-256 time-stamp authority, critical EKU timeStamping
//   ocsp          P-256 OCSP responder, EKU OCSPSigning
// Files:
//   crl_full.pem / .der     cRLNumber 1, nextUpdate, three revoked entries
//                           (leaf_revoked keyCompromise; serial 0x7001
//                           removeFromCRL; serial 0x7002 without reason)
//   crl_no_number.pem       nextUpdate, no cRLNumber, no entries
//   crl_no_next.pem         cRLNumber 2, no nextUpdate
//   crl_root.pem            root's empty CRL (for whole-chain checks)
//   ocsp_good.der, ocsp_revoked.der, ocsp_unknown.der (leaf_rsa,
//   leaf_revoked, serial 0x7003), ocsp_unsuccessful.der (tryLater)
//   tsr_1.der, tsr_2.der, tsr_3.der   granted time-stamp responses over
//                           SHA-256 of kStampedMessage with genTime
//                           now-3h, now-2h, now-1h; tst_N.der the tokens
//   tsr_rejected.der        a rejection (badAlg)
//   leaf_rsa.p12            PKCS#12 with AES (OpenSSL 3 default)
//   leaf_rsa_legacy.p12     PKCS#12 with RC2-40/3DES (-legacy)
//   leaf_rsa.pkcs8.pem      PKCS#8 encrypted with AES-256
//   leaf_rsa.trad.pem       traditional "Proc-Type: 4,ENCRYPTED" PEM
//   chain.pem               inter + root
class Kit {
public:
    // Generated once per process into a fresh folder under the current
    // directory (the test's build folder); removed at exit.
    static const Kit& Instance();

    // Generates everything into dir around the time now.
    Kit(const std::filesystem::path& dir, std::int64_t now);
    ~Kit();
    Kit(const Kit&) = delete;
    Kit& operator=(const Kit&) = delete;

    const std::filesystem::path& Dir() const { return m_dir; }
    std::filesystem::path Path(const std::string& file) const { return m_dir / file; }
    std::int64_t Now() const { return m_now; }

    // Owned by the kit; null for unknown names.
    X509* Cert(const std::string& name) const;
    EVP_PKEY* Key(const std::string& name) const;
    std::vector<unsigned char> ReadFile(const std::string& file) const;

    // Generation times of tsr_1..tsr_3.
    std::int64_t TokenTime(int index) const { return m_now - 3600 * (4 - index); }

private:
    void Generate();

    std::filesystem::path m_dir;
    std::int64_t m_now;
    bool m_removeOnExit = false;
    std::map<std::string, EVP_PKEY*> m_keys;
    std::map<std::string, X509*> m_certs;

    friend struct KitBuilder;
};

// An in-process time-stamping authority with the kit's TSA key, for tokens
// the openssl command cannot make (chosen serial numbers, fractions, no
// certificates).
struct StampOptions {
    std::int64_t genTime = 0;
    // Microseconds of the generation time; with clock precision 6 they appear
    // as a fraction.
    long micros = 0;
    int precisionDigits = 0;
    // Serial number as big-endian bytes; empty: genTime.
    std::vector<unsigned char> serial;
    // Leave the intermediate CA out of the token.
    bool noChain = false;
};
// The DER TimeStampResp for a DER TimeStampReq.
std::vector<unsigned char> StampRequest(const Kit& kit, const std::vector<unsigned char>& requestDer,
                                        const StampOptions& options);

// Runs the openssl command with the given arguments (no shell, no input);
// returns its exit status (-1 when it could not run). out receives standard
// output, and standard error too unless err is given to receive it apart.
int RunOpenssl(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr);

}  // namespace JexTestKit
