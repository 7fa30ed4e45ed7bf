#include "crypt/src/x509/X509Crl.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Certificate.h"
#include "jexstd/JexException.h"
#include "log/JexLog.h"

ASN1_SEQUENCE(CMS_OtherRevocationInfoFormat) =
    {
        ASN1_SIMPLE(CMS_OtherRevocationInfoFormat, otherRevInfoFormat, ASN1_OBJECT),
        ASN1_OPT(CMS_OtherRevocationInfoFormat, otherRevInfo, ASN1_ANY),
} ASN1_SEQUENCE_END(CMS_OtherRevocationInfoFormat)

        IMPLEMENT_ASN1_FUNCTIONS(CMS_OtherRevocationInfoFormat)

            namespace JexCrypt2Lib
{
    namespace {

    // Seconds since 1970 through the GeneralizedTime text; false when the time
    // cannot be converted.
    bool TimeToSeconds(const ASN1_TIME* time, std::int64_t& out)
    {
        own::Asn1TimePtr generalized(ASN1_TIME_to_generalizedtime(time, nullptr));
        if (!generalized)
            return false;
        out = static_cast<std::int64_t>(
            JEX_TimeStr2time_t(reinterpret_cast<const char*>(ASN1_STRING_get0_data(generalized.get()))));
        return true;
    }

    }  // namespace

    X509Crl::X509Crl() = default;

    X509Crl::X509Crl(X509_CRL * crl, int action)
    {
        if (!crl)
            ThrowCryptException(102, L"pCrl=NULL");
        switch (action) {
        case 0:
            m_crl = X509_CRL_dup(crl);
            if (!m_crl)
                ThrowCryptException(104, L"");
            break;
        case 1:
            m_crl = crl;
            break;
        case 2:
            X509_CRL_up_ref(crl);
            m_crl = crl;
            break;
        default:
            ThrowCryptException(102, L"X509Crl::X509Crl: unknown action");
        }
        try {
            ParseX509Crl(m_crl);
        } catch (...) {
            ClearFields();
            X509_CRL_free(m_crl);
            m_crl = nullptr;
            throw;
        }
    }

    X509Crl::X509Crl(const X509Crl& other)
        : m_version(other.m_version), m_thisUpdate(other.m_thisUpdate), m_nextUpdate(other.m_nextUpdate),
          m_signatureNid(other.m_signatureNid), m_issuer(other.m_issuer), m_issuerRaw(other.m_issuerRaw),
          m_authorityKeyId(other.m_authorityKeyId)
    {
        if (other.m_crl) {
            m_crl = X509_CRL_dup(other.m_crl);
            if (!m_crl)
                ThrowCryptException(104, L"");
        }
        if (other.m_crlNumber) {
            m_crlNumber = BN_dup(other.m_crlNumber);
            if (!m_crlNumber) {
                X509_CRL_free(m_crl);
                ThrowCryptException(104, L"");
            }
        }
    }

    X509Crl::X509Crl(X509Crl && other) noexcept
    {
        Swap(other);
    }

    X509Crl& X509Crl::operator=(X509Crl other) noexcept
    {
        Swap(other);
        return *this;
    }

    X509Crl::~X509Crl()
    {
        ClearFields();
        X509_CRL_free(m_crl);
    }

    void X509Crl::Swap(X509Crl & other) noexcept
    {
        std::swap(m_crl, other.m_crl);
        std::swap(m_version, other.m_version);
        std::swap(m_thisUpdate, other.m_thisUpdate);
        std::swap(m_nextUpdate, other.m_nextUpdate);
        std::swap(m_signatureNid, other.m_signatureNid);
        m_issuer.Swap(other.m_issuer);
        m_issuerRaw.swap(other.m_issuerRaw);
        m_authorityKeyId.swap(other.m_authorityKeyId);
        std::swap(m_crlNumber, other.m_crlNumber);
    }

    void X509Crl::ClearFields()
    {
        BN_free(m_crlNumber);
        m_crlNumber = nullptr;
        m_version = 0;
        m_thisUpdate = 0;
        m_nextUpdate = 0;
        m_signatureNid = 0;
        m_issuerRaw.clear();
        m_authorityKeyId.clear();
        m_issuer.Clear();
    }

    void X509Crl::ParseX509Crl(X509_CRL * crl)
    {
        if (!crl)
            ThrowCryptException(102, L"pCrl=NULL");
        ClearFields();
        m_version = static_cast<int>(X509_CRL_get_version(crl));
        if (!TimeToSeconds(X509_CRL_get0_lastUpdate(crl), m_thisUpdate)) {
            JexLog::ErrorStream() << "X509Crl: Parsing thisUpdate failed.";
            ThrowCryptException(109, L"");
        }
        // Without nextUpdate the time stays 0 ("absent"): OpenSSL would turn a
        // null time into the current one, and the CRL would look expired at once.
        if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl)) {
            if (!TimeToSeconds(next, m_nextUpdate)) {
                JexLog::ErrorStream() << "X509Crl: Parsing nextUpdate failed.";
                ThrowCryptException(109, L"");
            }
        }
        m_signatureNid = X509_CRL_get_signature_nid(crl);
        if (m_signatureNid == 0) {
            JexLog::ErrorStream() << "X509Crl: Parsing signature algorithm failed.";
            ThrowCryptException(113, L"");
        }
        const X509_NAME* issuer = X509_CRL_get_issuer(crl);
        if (!issuer)
            ThrowCryptException(109, L"pIssuerName=NULL");
        m_issuer = X509Name(issuer);
        unsigned char* der = nullptr;
        const int length = i2d_X509_NAME(issuer, &der);
        own::OpensslBytes ownedDer(der);
        if (length < 1 || !der)
            ThrowCryptException(109, L"");
        m_issuerRaw.assign(der, der + length);

        const int akidIndex = X509_CRL_get_ext_by_NID(crl, NID_authority_key_identifier, -1);
        if (akidIndex >= 0) {
            own::AuthorityKeyIdPtr akid(
                static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(X509_CRL_get_ext(crl, akidIndex))));
            if (akid && akid->keyid) {
                const unsigned char* data = ASN1_STRING_get0_data(akid->keyid);
                m_authorityKeyId.assign(data, data + ASN1_STRING_length(akid->keyid));
            }
        }
        own::Asn1IntegerPtr number(
            static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
        if (number) {
            m_crlNumber = ASN1_INTEGER_to_BN(number.get(), nullptr);
            if (!m_crlNumber)
                ThrowCryptException(109, L"Parsing CRL number failed.");
        }
        ERR_clear_error();
    }

    bool X509Crl::operator==(const X509Crl& other) const
    {
        return m_crl && other.m_crl && X509_CRL_match(m_crl, other.m_crl) == 0;
    }

    std::vector<unsigned char> X509Crl::Export() const
    {
        if (!m_crl)
            return {};
        unsigned char* der = nullptr;
        const int length = i2d_X509_CRL(m_crl, &der);
        own::OpensslBytes owned(der);
        if (length <= 0 || !der) {
            ERR_clear_error();
            JexLog::ErrorStream() << "X509Crl::Export: i2d_X509_CRL() failed.";
            ThrowCryptException(108, L"");
        }
        return std::vector<unsigned char>(der, der + length);
    }

    std::string X509Crl::GetCrlNumberStringDec() const
    {
        if (!m_crlNumber)
            return {};
        char* text = BN_bn2dec(m_crlNumber);
        own::OpensslBytes owned(reinterpret_cast<unsigned char*>(text));
        if (!text)
            ThrowCryptException(109, L"BN_bn2dec() failed");
        return std::string(text);
    }

    std::wstring X509Crl::GetIssuerNameString() const
    {
        if (m_issuerRaw.empty())
            return {};
        return Print(X509_CRL_get_issuer(m_crl), X509Certificate::kIssuerPrintFlags);
    }

    X509_CRL* X509Crl::GetX509CrlRef() const
    {
        if (!m_crl)
            return nullptr;
        X509_CRL_up_ref(m_crl);
        return m_crl;
    }

    X509_REVOKED* X509Crl::FindEntry(const X509Certificate& cert) const
    {
        if (!cert.GetX509())
            ThrowCryptException(102, L"cert.GetX509()=NULL");
        if (!m_crl)
            return nullptr;
        X509_REVOKED* entry = nullptr;
        const int found = X509_CRL_get0_by_cert(m_crl, &entry, cert.GetX509());
        ERR_clear_error();
        // 1: revoked; 2: an entry that only removes a certificate from a delta
        // CRL (removeFromCRL), which OpenSSL does not count as revoked.
        return found == 1 ? entry : nullptr;
    }

    bool X509Crl::IsRevoked(const X509Certificate& cert) const
    {
        return FindEntry(cert) != nullptr;
    }

    bool X509Crl::GetRevokedEntry(const X509Certificate& cert, RevokedEntry& out) const
    {
        if (!cert.GetX509())
            ThrowCryptException(102, L"cert.GetX509()=NULL");
        if (!m_crl)
            return false;
        X509_REVOKED* entry = nullptr;
        const int found = X509_CRL_get0_by_cert(m_crl, &entry, cert.GetX509());
        ERR_clear_error();
        if (found != 1)
            return false;
        if (!entry)
            ThrowCryptException(102, L"pRevoked=NULL");
        if (!TimeToSeconds(X509_REVOKED_get0_revocationDate(entry), out.revocationTime))
            ThrowCryptException(109, L"pTime=NULL");
        own::Asn1EnumeratedPtr reason(
            static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
        out.reason = reason ? static_cast<int>(ASN1_ENUMERATED_get(reason.get())) : -1;
        ERR_clear_error();
        return true;
    }

    bool Find(const std::vector<X509Crl>& list, const X509Crl& crl, unsigned& index, unsigned start)
    {
        if (list.empty())
            return false;
        if (start != 0 && start >= list.size())
            throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
        for (std::size_t i = start; i < list.size(); ++i) {
            if (list[i] == crl) {
                index = static_cast<unsigned>(i - start);
                return true;
            }
        }
        return false;
    }

}  // namespace JexCrypt2Lib
