/*
 * Wraps one OpenSSL CRL so that copies share it by reference counting and share one unchanging
 * Fields block decoded once by ParseX509Crl. An empty object holds a null CRL and the shared empty
 * block, so getters never dereference null. Revocation checks go through Lookup, which can keep
 * IsRevoked's answer for one following GetRevokedEntry under a try-lock flag. ForgetLookup drops
 * that kept answer whenever the CRL it points into is released or swapped. The ASN.1 template and
 * functions for CMS_OtherRevocationInfoFormat declared in the header are defined here too.
 */
#include "crypt/src/x509/X509Crl.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/src/jex_common.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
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

    // One shared empty block, so every empty or moved-from object points at valid fields with zero
    // times, no issuer and a null CRL number.
    const std::shared_ptr<const X509Crl::Fields>& EmptyFields()
    {
        static const std::shared_ptr<const X509Crl::Fields> empty = std::make_shared<const X509Crl::Fields>();
        return empty;
    }

    // The entry's CRLReason; -1 without one. The extension is almost always the
    // three bytes of a short ENUMERATED, read in place; anything else goes
    // through the decoder (which also refuses a repeated extension).
    int EntryReason(X509_REVOKED* entry)
    {
        const int at = X509_REVOKED_get_ext_by_NID(entry, NID_crl_reason, -1);
        if (at < 0)
            return -1;
        // The in-place read is tried only when a search starting after the first hit finds no
        // second one. For the bytes {ENUMERATED tag, 1, 5} it returns 5; a longer encoding or a
        // set high bit (a negative value) goes to the decoder.
        if (X509_REVOKED_get_ext_by_NID(entry, NID_crl_reason, at) < 0) {
            const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_REVOKED_get_ext(entry, at));
            const unsigned char* der = value ? ASN1_STRING_get0_data(value) : nullptr;
            if (der && ASN1_STRING_length(value) == 3 && der[0] == V_ASN1_ENUMERATED && der[1] == 1 && der[2] < 0x80)
                return der[2];
        }
        own::Asn1EnumeratedPtr reason(
            static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
        return reason ? static_cast<int>(ASN1_ENUMERATED_get(reason.get())) : -1;
    }

    }  // namespace

    X509Crl::X509Crl() : m_fields(EmptyFields())
    {
    }

    X509Crl::X509Crl(X509_CRL * crl, int action) : m_fields(EmptyFields())
    {
        if (!crl)
            ThrowCryptException(102, L"pCrl=NULL");
        // After this switch the object owns exactly one reference to m_crl in each accepted case,
        // and the destructor's X509_CRL_free releases it.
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
            m_fields = ParseX509Crl(m_crl);
        } catch (...) {
            // The destructor does not run when a constructor throws, so the reference from the
            // switch is released here; with action 1 that is the caller's own reference.
            X509_CRL_free(m_crl);
            m_crl = nullptr;
            throw;
        }
    }

    X509Crl::X509Crl(const X509Crl& other) : m_crl(other.m_crl), m_fields(other.m_fields)
    {
        if (m_crl)
            X509_CRL_up_ref(m_crl);
    }

    // m_fields starts as the empty block and m_crl as null, so after the swap the moved-from
    // object is empty but still has non-null Fields.
    X509Crl::X509Crl(X509Crl && other) noexcept : m_fields(EmptyFields())
    {
        Swap(other);
    }

    // Copy-and-swap: the parameter is already a copy or a moved value, and the old CRL leaves with
    // it when it is destroyed.
    X509Crl& X509Crl::operator=(X509Crl other) noexcept
    {
        Swap(other);
        return *this;
    }

    X509Crl::~X509Crl()
    {
        // The kept certificate reference is released first; the kept entry points into m_crl and
        // goes with it.
        ForgetLookup();
        X509_CRL_free(m_crl);
    }

    void X509Crl::Swap(X509Crl & other) noexcept
    {
        // A remembered lookup belongs to its CRL: both are forgotten.
        ForgetLookup();
        other.ForgetLookup();
        std::swap(m_crl, other.m_crl);
        m_fields.swap(other.m_fields);
    }

    std::shared_ptr<const X509Crl::Fields> X509Crl::ParseX509Crl(X509_CRL * crl)
    {
        if (!crl)
            ThrowCryptException(102, L"pCrl=NULL");
        auto fields = std::make_shared<Fields>();
        // The raw version field, so a v2 CRL reads 1 and a CRL without the field reads 0.
        fields->version = static_cast<int>(X509_CRL_get_version(crl));
        if (!Asn1TimeToSeconds(X509_CRL_get0_lastUpdate(crl), fields->thisUpdate)) {
            JexLog::ErrorStream() << "X509Crl: Parsing thisUpdate failed.";
            ThrowCryptException(109, L"");
        }
        // Without nextUpdate the time stays 0 ("absent"): OpenSSL would turn a
        // null time into the current one, and the CRL would look expired at once.
        if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl)) {
            if (!Asn1TimeToSeconds(next, fields->nextUpdate)) {
                JexLog::ErrorStream() << "X509Crl: Parsing nextUpdate failed.";
                ThrowCryptException(109, L"");
            }
        }
        fields->signatureNid = X509_CRL_get_signature_nid(crl);
        if (fields->signatureNid == 0) {
            JexLog::ErrorStream() << "X509Crl: Parsing signature algorithm failed.";
            ThrowCryptException(113, L"");
        }
        const X509_NAME* issuer = X509_CRL_get_issuer(crl);
        if (!issuer)
            ThrowCryptException(109, L"pIssuerName=NULL");
        fields->issuer = X509Name(issuer);
        unsigned char* der = nullptr;
        const int length = i2d_X509_NAME(issuer, &der);
        own::OpensslBytes ownedDer(der);
        if (length < 1 || !der)
            ThrowCryptException(109, L"");
        fields->issuerRaw.assign(der, der + length);

        // Only the keyIdentifier part is kept; an undecodable extension, or one with only issuer
        // and serial, leaves authorityKeyId empty.
        const int akidIndex = X509_CRL_get_ext_by_NID(crl, NID_authority_key_identifier, -1);
        if (akidIndex >= 0) {
            own::AuthorityKeyIdPtr akid(
                static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(X509_CRL_get_ext(crl, akidIndex))));
            if (akid && akid->keyid) {
                const unsigned char* data = ASN1_STRING_get0_data(akid->keyid);
                fields->authorityKeyId.assign(data, data + ASN1_STRING_length(akid->keyid));
            }
        }
        // Null when the extension is absent or cannot be decoded, which leaves crlNumber null; a
        // BIGNUM made here belongs to Fields and is freed by its destructor.
        own::Asn1IntegerPtr number(
            static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
        if (number) {
            fields->crlNumber = ASN1_INTEGER_to_BN(number.get(), nullptr);
            if (!fields->crlNumber)
                ThrowCryptException(109, L"Parsing CRL number failed.");
        }
        // Empties the thread's OpenSSL error queue so nothing the optional-extension probes left
        // there is reported by a later, unrelated failure.
        ERR_clear_error();
        return fields;
    }

    bool X509Crl::operator==(const X509Crl& other) const
    {
        // X509_CRL_match returns 0 for equal CRLs; an empty object equals nothing, not even
        // itself.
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
        if (!m_fields->crlNumber)
            return {};
        // A cRLNumber of 4660 gives "4660"; the buffer from BN_bn2dec is released by owned on both
        // paths.
        char* text = BN_bn2dec(m_fields->crlNumber);
        own::OpensslBytes owned(reinterpret_cast<unsigned char*>(text));
        if (!text)
            ThrowCryptException(109, L"BN_bn2dec() failed");
        return std::string(text);
    }

    std::wstring X509Crl::GetIssuerNameString() const
    {
        if (m_fields->issuerRaw.empty())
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

    int X509Crl::Lookup(X509 * cert, X509_REVOKED * *entry, bool remember) const
    {
        bool idle = false;
        // Try-lock: only the thread that moves the flag from false to true may read or change the
        // kept lookup; the acquire here pairs with the release stores below.
        const bool locked = m_lookupBusy.compare_exchange_strong(idle, true, std::memory_order_acquire);
        // Trace: IsRevoked(A) searches and keeps A, its entry and 1. The next GetRevokedEntry(A)
        // lands here, takes them and clears the slot, so a second GetRevokedEntry(A) searches
        // again. Matching by address holds because a reference to A is kept.
        if (locked && !remember && m_lookupCert == cert) {
            // IsRevoked's answer, taken once by the GetRevokedEntry that follows.
            *entry = m_lookupEntry;
            const int found = m_lookupFound;
            X509_free(m_lookupCert);
            m_lookupCert = nullptr;
            m_lookupBusy.store(false, std::memory_order_release);
            ClearOpenSslErrors();
            return found;
        }
        // X509_CRL_get0_by_cert returns 0 when the certificate is not listed, 1 when revoked and 2
        // for a removeFromCRL entry; entry points into m_crl and is not owned.
        const int found = X509_CRL_get0_by_cert(m_crl, entry, cert);
        ClearOpenSslErrors();
        if (!locked)
            return found;
        if (remember) {
            // The reference is added before the old one is freed, so keeping the same certificate
            // again never drops its count to zero.
            X509_up_ref(cert);
            X509_free(m_lookupCert);
            m_lookupCert = cert;
            m_lookupEntry = *entry;
            m_lookupFound = found;
        }
        m_lookupBusy.store(false, std::memory_order_release);
        return found;
    }

    void X509Crl::ForgetLookup() const
    {
        bool idle = false;
        // Only the owner forgets (destruction, Swap): nobody else holds the lock.
        if (!m_lookupBusy.compare_exchange_strong(idle, true, std::memory_order_acquire))
            return;
        X509_free(m_lookupCert);
        m_lookupCert = nullptr;
        m_lookupEntry = nullptr;
        m_lookupFound = 0;
        m_lookupBusy.store(false, std::memory_order_release);
    }

    bool X509Crl::IsRevoked(const X509Certificate& cert) const
    {
        if (!cert.GetX509())
            ThrowCryptException(102, L"cert.GetX509()=NULL");
        if (!m_crl)
            return false;
        X509_REVOKED* entry = nullptr;
        // 1: revoked; 2: an entry that only removes a certificate from a delta
        // CRL (removeFromCRL), which OpenSSL does not count as revoked.
        return Lookup(cert.GetX509(), &entry, true) == 1 && entry;
    }

    bool X509Crl::GetRevokedEntry(const X509Certificate& cert, RevokedEntry& out) const
    {
        if (!cert.GetX509())
            ThrowCryptException(102, L"cert.GetX509()=NULL");
        if (!m_crl)
            return false;
        X509_REVOKED* entry = nullptr;
        // Both 0 and 2 (removeFromCRL) give false; without a matching answer kept by IsRevoked
        // this is a fresh search.
        if (Lookup(cert.GetX509(), &entry, false) != 1)
            return false;
        if (!entry)
            ThrowCryptException(102, L"pRevoked=NULL");
        if (!Asn1TimeToSeconds(X509_REVOKED_get0_revocationDate(entry), out.revocationTime))
            ThrowCryptException(109, L"pTime=NULL");
        out.reason = EntryReason(entry);
        ClearOpenSslErrors();
        return true;
    }

    bool Find(const std::vector<X509Crl>& list, const X509Crl& crl, unsigned& index, unsigned start)
    {
        if (list.empty())
            return false;
        // start 0 is accepted on any non-empty list; any other start must point inside it, so
        // start 5 in a list of 5 throws.
        if (start != 0 && start >= list.size())
            throw jexstd::StdLibException(jexstd::StdLibException::OutOfBounds);
        for (std::size_t i = start; i < list.size(); ++i) {
            if (list[i] == crl) {
                // The index counts from start: in a list of 5 with start 2, a match at position 3
                // gives 1.
                index = static_cast<unsigned>(i - start);
                return true;
            }
        }
        return false;
    }

}  // namespace JexCrypt2Lib
