// Time-stamp token verification for the CMS signer: the token is read as the
// CMS signed data it is, and its one signer is verified with the signer
// operations of this library.
#include "crypt/src/cms/TimeStampCheck.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/x509/ExceptionHolder.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "ocsp/src/OcspException.h"
#include "tsp/src/TspException.h"

namespace JexCrypt2Lib::cmsseam {

namespace {

constexpr const char* kOidTimeStamping = "1.3.6.1.5.5.7.3.8";
// X509ChainPolicy purpose of time-stamp signing.
constexpr std::int32_t kPurposeTimeStampSign = 9;

// Runs one check and keeps the first failure; foreign exceptions are held
// wrapped into the library's family.
template <typename F>
void Held(ExceptionHolder& held, F&& check)
{
    try {
        check();
    } catch (const JexTsp2Lib::TspException& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    } catch (const TimeStampOcspException& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    } catch (const JexOcsp2Lib::OcspException& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    } catch (const jexstd::JexException& e) {
        if (!held.IsSet())
            held.Set(e);
    } catch (const std::exception& e) {
        if (!held.IsSet())
            held.Set(WrapException(e));
    }
}

[[noreturn]] void Fail(const LoggerInterfaceHandle& log, const wchar_t* line, int code, const wchar_t* detail)
{
    log.WriteError(line);
    ThrowCryptException(code, detail);
}

}  // namespace

void VerifyTimeStampToken(const JexTsp2Lib::TspTimeStamp& token, const std::vector<unsigned char>& msg,
                          const VerifierCms& verifier, std::int64_t* genTime, std::unique_ptr<X509Chain>& chain)
{
    LoggerInterfaceHandle log(L"SignedCms.TimeStampCheck");
    log.WriteDebug(L"VerifyTimeStampToken()");
    chain.reset();
    if (token.GetToken().IsEmpty())
        Fail(log, L"VerifyTimeStampToken: Invalid operation - timestamp is not set", 101, L"_timestamp == NULL");

    ExceptionHolder held;
    const std::int64_t verifyTime =
        verifier.verifyTime != 0 ? verifier.verifyTime : static_cast<std::int64_t>(std::time(nullptr));
    Held(held, [&] {
        if (msg.empty())
            Fail(log, L"VerifyTimeStampToken: Bad parameter - msg is empty", 102,
                 L"TimeStampAttribute - msg.IsEmpty()");
        const JexTsp2Lib::TspMessageImprint& imprint = token.GetMessageImprint();
        std::vector<unsigned char> hash;
        CryptHash digest(static_cast<int>(imprint.hashAlgorithm));
        digest.Update(msg);
        digest.Final(hash);
        if (verifier.compareTime) {
            if (token.GetGenTime() > verifyTime)
                Fail(log,
                     L"VerifyTimeStampToken: Verify time is not valid - timestamp's time is higher than verify time.",
                     158, L"");
        } else {
            log.WriteDebug(L"VerifyTimeStampToken: TS time with VerifyTime comparison disabled.");
        }
        if (genTime)
            *genTime = token.GetGenTime();
        if (hash != imprint.hashedMessage)
            Fail(log, L"VerifyTimeStampToken: hash != stamp_hash", 136, L"TimeStampAttribute - hash != stamp_hash");
    });

    // The structural checks of the token stop the verification; the first
    // failure held so far goes first.
    SignedCms tsa;
    SignedCms::SignerInfo* signer = nullptr;
    try {
        std::vector<unsigned char> der;
        token.Export(der, true);
        tsa.Decode(der);
        if (tsa.GetSignerCount() == 0)
            Fail(log, L"VerifyTimeStampToken: TsaSigners is empty", 139, L"TsaSigners is empty");
        if (tsa.GetSignerCount() > 1)
            Fail(log, L"VerifyTimeStampToken: Multiple TSA signers found.", 114, L"Tsa Signers count > 1");
        signer = tsa.GetSigner(0);
        if (!signer->GetSignatureTimeStamps().empty())
            Fail(log, L"VerifyTimeStampToken: tsa_signer.GetSignatureTimeStamps() is not empty", 114,
                 L"tsa_signer.GetSignatureTimeStamps() > 0");
        if (signer->GetSignerCertificate().IsEmpty())
            Fail(log, L"VerifyTimeStampToken: tsa_signer.GetCertificate() is null", 114, L"tsa_cert.GetX509() = NULL");
    } catch (...) {
        held.Raise();
        throw;
    }

    Held(held, [&] {
        const std::vector<std::string>& eku = signer->GetSignerCertificate().GetExtendedKeyUsage();
        if (std::find(eku.begin(), eku.end(), kOidTimeStamping) == eku.end())
            Fail(log, L"VerifyTimeStampToken: tsa_cert error", 145, L"");
    });

    try {
        std::vector<unsigned char> contentDigest;
        CryptHash digest(CryptHash::FromNid(signer->GetHashAlgorithm()));
        digest.Update(tsa.GetContent());
        digest.Final(contentDigest);
        Held(held, [&] {
            signer->VerifySignature(signer->GetCmsSignerInfo(), contentDigest);
            signer->VerifyContentType(tsa.GetContentType());
        });
        if (verifier.verifyOption == VerifierCms::cptVerifyIssuerSignature ||
            verifier.verifyOption == VerifierCms::cptVerifyWholeChain) {
            X509ChainPolicy policy = verifier.chainPolicy ? *verifier.chainPolicy : X509ChainPolicy();
            policy.SetPurpose(kPurposeTimeStampSign);
            signer->VerifySignerCertificate(signer->GetSignerCertificate().GetX509(), verifier.verifyOption,
                                            &verifyTime, &policy);
        }
    } catch (...) {
        const VerificationData* data = signer->GetCertificateVerificationData();
        if (data && data->GetChain())
            chain.reset(data->GetChain()->Clone());
        held.Raise();
        throw;
    }
    const VerificationData* data = signer->GetCertificateVerificationData();
    if (data && data->GetChain())
        chain.reset(data->GetChain()->Clone());
    held.Raise();
}

}  // namespace JexCrypt2Lib::cmsseam
