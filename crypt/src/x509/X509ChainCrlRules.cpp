// What makes a CRL fit to decide a certificate's status, for the checks the
// chain makes itself (the proof-of-existence road and the CRL lookups);
// the ordinary road leaves most of them to OpenSSL's verifier, and these
// rules refuse what that verifier refuses there.
#include <openssl/x509v3.h>

#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509ChainInternal.h"

namespace JexCrypt2Lib {
namespace chain_detail {

namespace {

using IdpPtr = ossl::Owner<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free>;

void FreeDistPoints(CRL_DIST_POINTS* points)
{
    sk_DIST_POINT_pop_free(points, DIST_POINT_free);
}
using DistPointsPtr = ossl::Owner<CRL_DIST_POINTS, FreeDistPoints>;

// Handled by the chain wherever they are critical. A deltaCRLIndicator is
// not: deltas are never merged into their base CRL, so a delta cannot be
// read as the complete list.
bool IsHandledCrlExtension(int nid)
{
    return nid == NID_authority_key_identifier || nid == NID_issuing_distribution_point;
}

bool NameInGeneralNames(const X509_NAME* name, const GENERAL_NAMES* names)
{
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
        if (gen->type == GEN_DIRNAME && X509_NAME_cmp(name, gen->d.directoryName) == 0)
            return true;
    }
    return false;
}

// Whether two distribution point names (relative names already resolved to
// full names in dpname) name the same point; an absent one matches all.
bool SameDistributionPoint(const DIST_POINT_NAME* a, const DIST_POINT_NAME* b)
{
    if (!a || !b)
        return true;
    if (a->type == 1 && b->type == 1)
        return a->dpname && b->dpname && X509_NAME_cmp(a->dpname, b->dpname) == 0;
    if (a->type == 1)
        return a->dpname && NameInGeneralNames(a->dpname, b->name.fullname);
    if (b->type == 1)
        return b->dpname && NameInGeneralNames(b->dpname, a->name.fullname);
    for (int i = 0; i < sk_GENERAL_NAME_num(a->name.fullname); ++i) {
        for (int j = 0; j < sk_GENERAL_NAME_num(b->name.fullname); ++j) {
            if (GENERAL_NAME_cmp(sk_GENERAL_NAME_value(a->name.fullname, i),
                                 sk_GENERAL_NAME_value(b->name.fullname, j)) == 0)
                return true;
        }
    }
    return false;
}

// The certificate names, among its CRL distribution points, the point the
// CRL covers (a point with a cRLIssuer must name the CRL's issuer).
bool CertificateNamesPoint(X509* cert, X509_CRL* crl, DIST_POINT_NAME* crlPoint)
{
    DistPointsPtr points(
        static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
    const X509_NAME* crlIssuer = X509_CRL_get_issuer(crl);
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        const X509_NAME* base = X509_get_issuer_name(cert);
        if (point->CRLissuer) {
            if (!NameInGeneralNames(crlIssuer, point->CRLissuer))
                continue;
            base = crlIssuer;
        }
        if (point->distpoint && !DIST_POINT_set_dpname(point->distpoint, base))
            continue;
        if (SameDistributionPoint(point->distpoint, crlPoint))
            return true;
    }
    return false;
}

}  // namespace

bool IsDeltaCrl(const X509_CRL* crl)
{
    return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0;
}

bool HasUnhandledCriticalExtension(const X509_CRL* crl)
{
    for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
        X509_EXTENSION* ext = X509_CRL_get_ext(crl, i);
        if (X509_EXTENSION_get_critical(ext) && !IsHandledCrlExtension(OBJ_obj2nid(X509_EXTENSION_get_object(ext))))
            return true;
    }
    const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
        for (int j = 0; j < X509_REVOKED_get_ext_count(entry); ++j) {
            X509_EXTENSION* ext = X509_REVOKED_get_ext(entry, j);
            if (X509_EXTENSION_get_critical(ext) &&
                OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_certificate_issuer)
                return true;
        }
    }
    return false;
}

bool MaySignCrls(X509* signer)
{
    return !(X509_get_extension_flags(signer) & EXFLAG_KUSAGE) || (X509_get_key_usage(signer) & KU_CRL_SIGN);
}

const wchar_t* CrlScopeProblem(X509_CRL* crl, X509* cert)
{
    int found = -1;
    IdpPtr idp(
        static_cast<ISSUING_DIST_POINT*>(X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &found, nullptr)));
    if (!idp)
        return found == -1 ? nullptr : L"unreadable issuing distribution point";
    const int only = (idp->onlyuser > 0) + (idp->onlyCA > 0) + (idp->onlyattr > 0);
    if (only > 1)
        return L"invalid issuing distribution point";
    // Indirect CRLs and CRLs partitioned by reason are not read here: the
    // list would not be complete for this certificate.
    if (idp->indirectCRL > 0)
        return L"indirect CRL";
    if (idp->onlysomereasons)
        return L"CRL for some reasons only";
    if (idp->onlyattr > 0)
        return L"CRL for attribute certificates only";
    const bool ca = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
    if (ca && idp->onlyuser > 0)
        return L"CRL for end-entity certificates only";
    if (!ca && idp->onlyCA > 0)
        return L"CRL for CA certificates only";
    if (idp->distpoint) {
        if (!DIST_POINT_set_dpname(idp->distpoint, X509_CRL_get_issuer(crl)) ||
            !CertificateNamesPoint(cert, crl, idp->distpoint))
            return L"CRL of another distribution point";
    }
    return nullptr;
}

}  // namespace chain_detail
}  // namespace JexCrypt2Lib
