// An unsigned attribute whose value is an RFC 3161 time-stamp token: the
// signature time-stamp and the two kinds of archive time-stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cades/X509Attribute.h"
#include "tsp/src/TimeStampToken.h"

namespace JexCrypt2Lib {

class X509ChainPolicy;

class TimeStampAttribute : public X509Attribute {
public:
    // Kinds of CreateFromTimeStamp; any other value means a signature time-stamp.
    enum Kind { kSignatureTimeStamp = 0, kArchiveTimeStampV2 = 1, kArchiveTimeStampV3 = 2 };

    static constexpr const char* kOidSignatureTimeStamp = "1.2.840.113549.1.9.16.2.14";
    static constexpr const char* kOidArchiveTimeStampV2 = "1.2.840.113549.1.9.16.2.48";
    static constexpr const char* kOidArchiveTimeStampV3 = "0.4.0.1733.2.4";

    TimeStampAttribute();
    // Attaches the signer's attribute and decodes its token.
    explicit TimeStampAttribute(X509_ATTRIBUTE* attr);
    // A copy keeps the source, so that it still writes through to the signer,
    // and shares the decoded token (it is never changed once decoded).
    TimeStampAttribute(const TimeStampAttribute& other);
    TimeStampAttribute& operator=(const TimeStampAttribute& other);
    // Moves keep the source too: lists of attributes grow and sort cheaply.
    TimeStampAttribute(TimeStampAttribute&& other) noexcept;
    TimeStampAttribute& operator=(TimeStampAttribute&& other) noexcept;
    ~TimeStampAttribute() override;

    void Clear() override;
    // Empty: 102 "TimeStampAttribude - attr is empty"; no Attribute: 109.
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    // Null: 102 "TimeStampAttribude - pAttr is null"; another type or a value
    // that is not one SEQUENCE: 109; token failures pass on unchanged.
    virtual void Create(X509_ATTRIBUTE* attr);

    // Adds the validation data of the token's own TSA signer (certificate
    // and revocation references, and unless refsOnly the values) and writes
    // the changed token back into the signer's attribute this one was
    // attached from. A TSA signer with both values attributes stays as it
    // is; one with only one of them gets the other. Empty: 152; no TSA
    // signer 139, several 114.
    virtual void AddValidationData(const X509ChainPolicy* chainPolicy, const std::int64_t* verifyTime, bool refsOnly);

    const JexTsp2Lib::TspTimeStamp& GetTimeStamp() const { return *m_timeStamp; }
    // The same token, for a record that keeps it beyond this attribute.
    const std::shared_ptr<const JexTsp2Lib::TspTimeStamp>& GetSharedTimeStamp() const { return m_timeStamp; }

    // An attribute of the kind's type around the token's DER, with no source.
    static TimeStampAttribute CreateFromTimeStamp(int kind, const JexTsp2Lib::TspTimeStamp& token);
    static TimeStampAttribute CreateFromTimeStamp(int kind, const std::vector<unsigned char>& token);
    static TimeStampAttribute CreateFromTimeStamp(int kind, const unsigned char* token, std::uint32_t size);

    // -1, 0 or 1 as a's generation time is earlier, equal or later than b's.
    // Null a: 102 "pAttr1 is null"; null b: 102 "pAttr2 is null".
    static int CompareGenTime(const TimeStampAttribute* a, const TimeStampAttribute* b);

private:
    // One channel for an attribute and its copies.
    std::shared_ptr<LoggerInterfaceHandle> m_log;
    // Never null: an empty attribute holds an empty token.
    std::shared_ptr<const JexTsp2Lib::TspTimeStamp> m_timeStamp;
};

}  // namespace JexCrypt2Lib
