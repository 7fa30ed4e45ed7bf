// Checks one RFC 3161 time-stamp token against the data it is meant to
// cover: message imprint, time against the verify time, a single TSA signer
// with the time-stamping usage, then the TSA's CMS signature and chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cades/VerificationData.h"
#include "tsp/src/TimeStampToken.h"

namespace JexCrypt2Lib {

class SignedCades;
class SignedCades2;
class SignedCms;
class ValidationDataStore;
class X509Chain;

class VerifierTimeStamp {
public:
    // The token is not owned and must outlive every verification.
    explicit VerifierTimeStamp(const JexTsp2Lib::TspTimeStamp* token);
    VerifierTimeStamp(const VerifierTimeStamp&) = delete;
    VerifierTimeStamp& operator=(const VerifierTimeStamp&) = delete;
    virtual ~VerifierTimeStamp();

    // Forgets the token; frees nothing.
    virtual void Reset();

    // Hashes msg with the token's imprint algorithm, then VerifyDigest. A
    // failure of the hashing is raised before any failure of VerifyDigest.
    virtual void Verify(const std::vector<unsigned char>& msg, const VerifierCades& verifier, std::int64_t* genTime,
                        X509Chain** chain);
    // genTime, when given, receives the token's time; chain, when given,
    // receives a new copy of the TSA's chain (owned by the caller), also when
    // the TSA signature fails. Throws CryptException: 101, 102, 114, 136,
    // 139, 145, 158, or the failure of the TSA signature's verification.
    virtual void VerifyDigest(const std::vector<unsigned char>& hash, const VerifierCades& verifier,
                              std::int64_t* genTime, X509Chain** chain);

    // The variant a CAdES verification uses: the verify time is the options'
    // own (0 is not taken as now), and the token is read as a SignedCades2
    // whose TSA signer is verified into store, so that the TSA's certificate,
    // signature value and time-stamps get their proof-of-existence times
    // there (store may be null). Throws CryptException: 101, 102, 114 (more
    // than one TSA signer "pTsaSigners->GetSize() > 1"), 136, 139
    // ("pTsaSigners->IsEmpty()"), 145, 158, or the failure of the TSA
    // signature's verification.
    virtual void Verify(const std::vector<unsigned char>& msg, const VerifierCades& options, ValidationDataStore* store,
                        X509Chain** chain);
    virtual void VerifyDigest(const std::vector<unsigned char>& hash, const VerifierCades& options,
                              ValidationDataStore* store, X509Chain** chain);

    // A bare null third argument means the stand-alone variant without genTime.
    void Verify(const std::vector<unsigned char>& msg, const VerifierCades& verifier, std::nullptr_t, X509Chain** chain)
    {
        Verify(msg, verifier, static_cast<std::int64_t*>(nullptr), chain);
    }
    void VerifyDigest(const std::vector<unsigned char>& hash, const VerifierCades& verifier, std::nullptr_t,
                      X509Chain** chain)
    {
        VerifyDigest(hash, verifier, static_cast<std::int64_t*>(nullptr), chain);
    }

    // The variants above with the TSA chain shared instead of copied: chain
    // receives the chain the verification built (null when none), also when
    // the TSA signature fails.
    void Verify(const std::vector<unsigned char>& msg, const VerifierCades& verifier, std::int64_t* genTime,
                std::shared_ptr<const X509Chain>& chain);
    void Verify(const std::vector<unsigned char>& msg, const VerifierCades& options, ValidationDataStore* store,
                std::shared_ptr<const X509Chain>& chain);
    // The CAdES variant over the token already read as a message by the
    // caller (decoded from this token's bytes), so that it is not read again.
    void Verify(const std::vector<unsigned char>& msg, const VerifierCades& options, ValidationDataStore* store,
                SignedCades2& decoded, std::shared_ptr<const X509Chain>& chain);

    // The token as a message, read once from its own bytes; a token that
    // carries attribute certificates is read without them. No token: 107.
    void DecodeToken(SignedCms& message) const;

    const JexTsp2Lib::TspTimeStamp* GetTimeStamp() const { return m_timestamp; }

private:
    // Where a verification hands the TSA chain: a new copy, or the chain itself.
    struct ChainOut {
        X509Chain** copy = nullptr;
        std::shared_ptr<const X509Chain>* shared = nullptr;
        void Clear() const;
    };
    // The checks common to both Verify forms: token present (101), msg
    // hashed, then verifyDigest; a failure of the hashing goes first.
    template <typename VerifyDigestFn>
    void HashThenVerify(const std::vector<unsigned char>& msg, VerifyDigestFn verifyDigest);
    void VerifyStandAlone(const std::vector<unsigned char>& hash, const VerifierCades& verifier, std::int64_t* genTime,
                          const ChainOut& chain);
    // decoded: the token read by the caller; null reads it here.
    void VerifyCades(const std::vector<unsigned char>& hash, const VerifierCades& options, ValidationDataStore* store,
                     SignedCades2* decoded, const ChainOut& chain);
    // nowForZero: a verify time of 0 means the current time (stand-alone
    // variant); otherwise it is compared as it is.
    void CheckImprintAndTime(const std::vector<unsigned char>& hash, const VerifierCades& verifier,
                             std::int64_t* genTime, bool nowForZero) const;
    // The digest of msg with the token's imprint algorithm; an empty msg 102.
    void HashMessage(const std::vector<unsigned char>& msg, std::vector<unsigned char>& digest) const;
    // No signer 139, several 114, no CAdES signer 102, a time-stamped TSA
    // signer or one without certificate 114.
    void CheckTsaSigner(const SignedCades& signedData) const;
    // chain receives the TSA signer's chain if one was built.
    static void HandOverChain(const SignedCades& signedData, const ChainOut& chain);
    [[noreturn]] void Fail(const wchar_t* logText, int code, const wchar_t* detail) const;

    const JexTsp2Lib::TspTimeStamp* m_timestamp;
    LoggerInterfaceHandle m_log;
};

}  // namespace JexCrypt2Lib
