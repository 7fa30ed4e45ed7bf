// Validation material (certificates, CRLs, OCSP responses, time-stamp
// tokens, raw data) with the earliest time each item is known to have
// existed: its proof-of-existence (POE) time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include <openssl/x509.h>

#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "ocsp/src/OcspResponse.h"
#include "tsp/src/TimeStampToken.h"

namespace JexCrypt2Lib {

class ValidationDataPOEItem {
public:
    enum Kind : std::int32_t {
        kCertificate = 0,
        kCrl = 1,
        kOcspResponse = 2,
        kSignatureTimeStamp = 3,
        kArchiveTimeStamp = 4,
        kData = 5,
        kEmpty = 6,
    };

    std::int64_t GetPOETime() const { return m_poeTime; }  // 0: none
    void SetPOETime(std::int64_t time) { m_poeTime = time; }
    std::int32_t GetKind() const { return m_kind; }

    // Typed object of kinds 0, 1, 2, 3 or 4, and 5; null for any other kind.
    const X509Certificate* GetCertificate() const;
    const X509Crl* GetCrl() const;
    const JexOcsp2Lib::OcspResponse* GetOcsp() const;
    const JexTsp2Lib::TspTimeStamp* GetTimeStamp() const;
    const std::vector<unsigned char>* GetData() const;

    // Releases the held object, then holds a copy of object as the kind (a
    // certificate sharing the OpenSSL certificate). Copies of the item share
    // the held object. A kind above 5, or an object of another type than the
    // kind's, leaves the item empty.
    void SetObject(std::int32_t kind, const X509Certificate& object);
    void SetObject(std::int32_t kind, const X509Crl& object);
    void SetObject(std::int32_t kind, const JexOcsp2Lib::OcspResponse& object);
    void SetObject(std::int32_t kind, const JexTsp2Lib::TspTimeStamp& object);
    void SetObject(std::int32_t kind, const std::vector<unsigned char>& object);
    void ReleaseObject();

private:
    friend class ValidationDataStore;

    // A held token and the form it compares by, made on first need only:
    // making it decodes the token again.
    struct HeldToken {
        explicit HeldToken(const JexTsp2Lib::TspTimeStamp& held) : token(held) { }
        const std::vector<unsigned char>& Key() const;

        const JexTsp2Lib::TspTimeStamp token;
        mutable std::once_flag keyMade;
        mutable std::vector<unsigned char> key;
    };
    // A token looked up, with its comparison form made on first need.
    struct TokenQuery {
        explicit TokenQuery(const JexTsp2Lib::TspTimeStamp& asked) : token(asked) { }
        const std::vector<unsigned char>& Key();

        const JexTsp2Lib::TspTimeStamp& token;
        bool keyMade = false;
        std::vector<unsigned char> key;
    };
    // True when the item holds a token equal to the one looked up.
    bool HoldsToken(TokenQuery& query) const;

    using Object = std::variant<std::monostate, std::shared_ptr<const X509Certificate>, std::shared_ptr<const X509Crl>,
                                std::shared_ptr<const JexOcsp2Lib::OcspResponse>, std::shared_ptr<const HeldToken>,
                                std::shared_ptr<const std::vector<unsigned char>>>;
    template <typename T>
    const T* Held() const;

    std::int64_t m_poeTime = 0;
    Object m_object;
    std::int32_t m_kind = kEmpty;
};

class ValidationDataStore {
public:
    ValidationDataStore() = default;
    virtual ~ValidationDataStore();

    // Each adder keeps one item per equal object: an equal item already held
    // takes the given time when it is earlier or the held time is 0 (none);
    // a time 0 never replaces a known time. Returns a copy of the stored item.
    ValidationDataPOEItem AddCertificate(const X509Certificate& cert, std::int64_t poe);
    ValidationDataPOEItem AddCrl(const X509Crl& crl, std::int64_t poe);
    ValidationDataPOEItem AddOcspResponse(const JexOcsp2Lib::OcspResponse& response, std::int64_t poe);
    ValidationDataPOEItem AddTimeStampKind3(const JexTsp2Lib::TspTimeStamp& token, std::int64_t poe);
    ValidationDataPOEItem AddTimeStampKind4(const JexTsp2Lib::TspTimeStamp& token, std::int64_t poe);
    ValidationDataPOEItem AddData(const std::vector<unsigned char>& data, std::int64_t poe);

    // True and the item's POE time when an equal item is held; otherwise
    // false and poe untouched.
    bool FindCertificate(const X509Certificate& cert, std::int64_t& poe) const;
    bool FindCertificateByX509(const X509* cert, std::int64_t& poe) const;
    bool FindCrl(const X509_CRL* crl, std::int64_t& poe) const;
    bool FindOcspResponse(const JexOcsp2Lib::OcspResponse& response, std::int64_t& poe) const;
    bool FindTimeStampKind3(const JexTsp2Lib::TspTimeStamp& token, std::int64_t& poe) const;
    bool FindTimeStampKind4(const JexTsp2Lib::TspTimeStamp& token, std::int64_t& poe) const;
    bool FindData(const std::vector<unsigned char>& data, std::int64_t& poe) const;

    // The items of one kind (0..5) in insertion order; StdLibException 100
    // for another kind.
    const std::vector<ValidationDataPOEItem>& GetItems(std::int32_t kind) const;

private:
    template <typename T, typename Equal>
    ValidationDataPOEItem Add(std::int32_t kind, const T& object, std::int64_t poe, Equal equal);
    template <typename Equal>
    bool Find(std::int32_t kind, std::int64_t& poe, Equal equal) const;

    std::array<std::vector<ValidationDataPOEItem>, 6> m_items;
};

}  // namespace JexCrypt2Lib
