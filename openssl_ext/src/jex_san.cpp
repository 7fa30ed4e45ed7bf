// Subject alternative names (add, read, compare) and small functions over
// crlDistributionPoints, certificatePolicies and extendedKeyUsage.
#include "openssl_ext/src/jex_san.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/internal/jex_trace.h"
#include "trace/jex_bt_scope.h"

namespace {

using jexossl::XCalloc;

constexpr int kNidSubjectAltName = NID_subject_alt_name;                // 85
constexpr int kNidCrlDistributionPoints = NID_crl_distribution_points;  // 103

// Entries of a comparison: 0 unmatched, 1 same kind, other value, 2 equal.
struct MatchRecord {
    // 0 means no partner yet, 1 paired by kind only, 2 paired with an equal entry.
    int state = 0;
    // Index of the paired entry on the other side; meaningful only when state is not 0.
    unsigned partner = 0;
};

// The getters used here take non-const arguments in their signatures; the extension is only read.
int ExtNid(const X509_EXTENSION* ext)
{
    return OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
}

// Decodes the extension value as GENERAL_NAMES; the result is a new stack owned by the caller, or
// NULL when the value is missing or does not decode.
GENERAL_NAMES* DecodeNames(const X509_EXTENSION* ext)
{
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    if (!data)
        return nullptr;
    const unsigned char* p = ASN1_STRING_get0_data(data);
    return d2i_GENERAL_NAMES(nullptr, &p, ASN1_STRING_length(data));
}

// New extension of nid holding the DER of value; NULL on failure.
template <class T>
X509_EXTENSION* MakeExtension(int nid, int (*i2d)(const T*, unsigned char**), const T* value)
{
    unsigned char* raw = nullptr;
    // A zero or negative length means the value could not be encoded, and no extension is made.
    int len = i2d(value, &raw);
    jexossl::OpensslBytesPtr<> der(raw);
    if (len <= 0)
        return nullptr;
    jexossl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), der.get(), len) != 1)
        return nullptr;
    // The new extension is always non-critical and holds its own copy of the octets, so octets is
    // freed on return.
    return X509_EXTENSION_create_by_NID(nullptr, nid, 0, octets.get());
}

// IPv4 dotted, IPv6 as eight upper-case groups without shortening, else "".
char* IpText(const ASN1_OCTET_STRING* ip)
{
    // A missing address is handled like one of another length and yields an empty text.
    int n = ip ? ASN1_STRING_length(ip) : 0;
    const unsigned char* b = ip ? ASN1_STRING_get0_data(ip) : nullptr;
    char text[64] = {0};
    if (n == 4) {
        std::snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (n == 16) {
        size_t pos = 0;
        // Each group is two bytes, high byte first; an all-zero address gives "0:0:0:0:0:0:0:0".
        // The longest form, 39 characters, fits the buffer.
        for (int g = 0; g < 8; ++g)
            pos += static_cast<size_t>(
                std::snprintf(text + pos, sizeof(text) - pos, g ? ":%X" : "%X", (b[2 * g] << 8) | b[2 * g + 1]));
    }
    // Lengths other than 4 and 16 leave text empty, so an empty string is returned, not NULL.
    return jexossl::XStrdup(text);
}

// Short name of an otherName type, else its long name, else the dotted OID.
std::string OtherNameLabel(const GENERAL_NAME* gen)
{
    // Entries of any other kind get an empty label, so the trace lines print only their kind.
    if (gen->type != GEN_OTHERNAME || !gen->d.otherName || !gen->d.otherName->type_id)
        return std::string();
    const ASN1_OBJECT* type = gen->d.otherName->type_id;
    int nid = OBJ_obj2nid(type);
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    if (!name && nid != NID_undef)
        name = OBJ_nid2ln(nid);
    char dotted[256] = {0};
    if (!name) {
        OBJ_obj2txt(dotted, sizeof(dotted), type, 1);
        name = dotted;
    }
    // The label is wrapped in parentheses so it can follow the kind name directly in a trace line,
    // as in "othername(...)".
    return "(" + std::string(name) + ")";
}

}  // namespace

extern "C" {

// The array index matches the GEN_* value, 0 to 8; any value outside that range gives "unknown".
const char* GeneralName_TypeName(int kind)
{
    JEX_BT_SCOPE();
    static const char* const names[] = {"othername", "email", "dns", "x400", "dirname", "ediparty", "uri", "ip", "rid"};
    if (kind < 0 || kind > 8)
        return "unknown";
    return names[kind];
}

// Only these string types are returned as text sources; any other value type yields NULL.
const ASN1_STRING* JEXint_OtherNameString(const OTHERNAME* other)
{
    if (!other || !other->value)
        return nullptr;
    switch (other->value->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_OCTET_STRING:
        return other->value->value.asn1_string;
    default:
        return nullptr;
    }
}

X509_EXTENSION* SAN_AddGeneralName(const X509_EXTENSION* ext, GENERAL_NAME* name)
{
    JEX_BT_SCOPE();
    // The name is ours from here on, whatever happens.
    jexossl::GeneralNamePtr owned(name);
    if (!owned) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    jexossl::GeneralNamesPtr names;
    // With an existing extension its names are decoded and kept in their order, and the new name
    // is appended last.
    if (ext) {
        if (ExtNid(ext) != kNidSubjectAltName) {
            JEX_ERROR("parametry funkce -'x509ext' neobsahuje %s", "subjectAltName");
            return nullptr;
        }
        names.reset(DecodeNames(ext));
    } else {
        names.reset(GENERAL_NAMES_new());
    }
    if (!names || !sk_GENERAL_NAME_push(names.get(), owned.get())) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    owned.release();  // now held by names
    // The input extension is not changed; the result is a new non-critical extension, whatever the
    // criticality of ext.
    X509_EXTENSION* result = MakeExtension<GENERAL_NAMES>(kNidSubjectAltName, i2d_GENERAL_NAMES, names.get());
    if (!result)
        JEX_OSSL_ERROR();
    return result;
}

X509_EXTENSION* JEX_X509Ext_SubjectAltName_AddOtherName(const X509_EXTENSION* ext, const char* oid, const char* value)
{
    JEX_BT_SCOPE();
    if (!oid || !value) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    // oid must be dotted text; a name such as a short name is refused because no_name is 1.
    jexossl::Asn1ObjectPtr type(OBJ_txt2obj(oid, 1));
    jexossl::Asn1StringPtr text(ASN1_UTF8STRING_new());
    jexossl::Asn1TypePtr any(ASN1_TYPE_new());
    jexossl::GeneralNamePtr gen(GENERAL_NAME_new());
    if (!type || !text || !any || !gen || ASN1_STRING_set(text.get(), value, -1) != 1) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // ASN1_TYPE_set takes the string, so text is released rather than freed.
    ASN1_TYPE_set(any.get(), V_ASN1_UTF8STRING, text.release());
    // On success gen owns type and any; on failure they are still owned by the smart pointers and
    // freed by them.
    if (GENERAL_NAME_set0_othername(gen.get(), type.get(), any.get()) != 1) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    type.release();  // both now held by gen
    any.release();
    return SAN_AddGeneralName(ext, gen.release());
}

X509_EXTENSION* JEX_X509Ext_SubjectAltName_AddEmail(const X509_EXTENSION* ext, const char* email)
{
    JEX_BT_SCOPE();
    if (!email) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    jexossl::Asn1StringPtr ia5(ASN1_IA5STRING_new());
    jexossl::GeneralNamePtr gen(GENERAL_NAME_new());
    if (!ia5 || !gen || ASN1_STRING_set(ia5.get(), email, -1) != 1) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    GENERAL_NAME_set0_value(gen.get(), GEN_EMAIL, ia5.release());
    return SAN_AddGeneralName(ext, gen.release());
}

char** JEX_X509Ext_SubjectAltName_GetData(const X509_EXTENSION* ext, int kind, const char* oid)
{
    JEX_BT_SCOPE();
    // Only the kinds read as text are accepted: otherName, rfc822Name, dNSName, URI and iPAddress.
    if (kind < 0 || kind > GEN_IPADD || kind == GEN_X400 || kind == GEN_DIRNAME || kind == GEN_EDIPARTY) {
        JEX_ERROR("nepodporovany typ %s", GeneralName_TypeName(kind));
        return nullptr;
    }
    if (!ext) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    jexossl::GeneralNamesPtr names(DecodeNames(ext));
    if (!names) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    int count = sk_GENERAL_NAME_num(names.get());
    JEX_INFO("pocet polozek: %i", count);
    // A C text cannot carry a zero byte: a dNSName, rfc822Name or URI holding
    // one is refused whole rather than handed out cut short.
    if (kind == GEN_DNS || kind == GEN_EMAIL || kind == GEN_URI) {
        for (int i = 0; i < count; ++i) {
            const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names.get(), i);
            const ASN1_STRING* value = gen->type == kind ? gen->d.ia5 : nullptr;
            const int len = value ? ASN1_STRING_length(value) : 0;
            if (len > 0 && std::memchr(ASN1_STRING_get0_data(value), 0, static_cast<size_t>(len))) {
                JEX_ERROR("polozka %i typu %s obsahuje nulovy bajt", i, GeneralName_TypeName(kind));
                return nullptr;
            }
        }
    }
    // count + 1 zeroed slots always leave a NULL after the last text found, which ends the list;
    // with no match the list holds only that NULL.
    jexossl::MallocPtr<char*> out(static_cast<char**>(XCalloc(static_cast<size_t>(count) + 1, sizeof(char*))));
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names.get(), i);
        if (gen->type != kind)
            continue;
        char* text = nullptr;
        switch (kind) {
        case GEN_OTHERNAME: {
            const OTHERNAME* other = gen->d.otherName;
            if (!other || !other->type_id)
                break;
            // With oid given, only otherNames of that exact dotted OID are returned; with oid NULL
            // every otherName is read.
            if (oid) {
                char dotted[256] = {0};
                OBJ_obj2txt(dotted, sizeof(dotted), other->type_id, 1);
                if (std::strcmp(dotted, oid) != 0)
                    break;
            }
            // Only string values are read; anything else is skipped.
            const ASN1_STRING* value = JEXint_OtherNameString(other);
            if (value)
                text = jexossl::CopyAsn1Text(value);
            break;
        }
        case GEN_IPADD:
            text = IpText(gen->d.iPAddress);
            break;
        default:
            text = jexossl::CopyAsn1Text(gen->d.ia5);
            break;
        }
        // Entries that yield no text do not take a slot, so the list has no gaps.
        if (text)
            out.get()[found++] = text;
    }
    JEX_INFO("pocet polozek typu %s: %i", GeneralName_TypeName(kind), found);
    return out.release();
}

// Returns a copy of the first directoryName only; further ones are ignored, and NULL means none
// was found or the copy failed.
X509_NAME* JEX_X509Ext_SubjectAltName_GetDirectoryName(const X509_EXTENSION* ext)
{
    JEX_BT_SCOPE();
    if (!ext) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    jexossl::GeneralNamesPtr names(DecodeNames(ext));
    if (!names) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    X509_NAME* result = nullptr;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names.get(), i);
        if (gen->type == GEN_DIRNAME && gen->d.directoryName) {
            result = X509_NAME_dup(gen->d.directoryName);
            if (!result)
                JEX_OSSL_ERROR();
            break;
        }
    }
    JEX_INFO("pocet polozek: %i", result ? X509_NAME_entry_count(result) : 0);
    return result;
}

// Returns the number of unmatched entries, 0 when both sides pair up as equal, or -1 on error;
// entries, if given, receives the list that must be freed by the caller.
int JEX_X509Ext_SubjectAltName_Compare(const X509_EXTENSION* ext1, const X509_EXTENSION* ext2,
                                       JEX_ERRENTRY_ARRAY** entries)
{
    JEX_BT_SCOPE();
    if (!ext1 || !ext2) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    if (ExtNid(ext1) != kNidSubjectAltName) {
        JEX_ERROR("parametry funkce -'ext1' neobsahuje %s", "subjectAltName");
        return -1;
    }
    if (ExtNid(ext2) != kNidSubjectAltName) {
        JEX_ERROR("parametry funkce -'ext2' neobsahuje %s", "subjectAltName");
        return -1;
    }
    jexossl::GeneralNamesPtr names1(DecodeNames(ext1));
    jexossl::GeneralNamesPtr names2(DecodeNames(ext2));
    if (!names1 || !names2) {
        JEX_OSSL_ERROR();
        return -1;
    }
    const int n1 = sk_GENERAL_NAME_num(names1.get());
    const int n2 = sk_GENERAL_NAME_num(names2.get());
    JEX_INFO("pocet polozek v datech Ext#1: %i", n1);
    JEX_INFO("pocet polozek v datech Ext#2: %i", n2);
    // One record for each entry on each side; both start unmatched.
    std::vector<MatchRecord> side1(static_cast<size_t>(n1));
    std::vector<MatchRecord> side2(static_cast<size_t>(n2));

    // Equal entries first, so that a kind match never takes the partner of
    // an equal entry further on.
    for (int i = 0; i < n1; ++i) {
        GENERAL_NAME* a = sk_GENERAL_NAME_value(names1.get(), i);
        for (int j = 0; j < n2; ++j) {
            if (side2[j].state != 0)
                continue;
            if (GENERAL_NAME_cmp(a, sk_GENERAL_NAME_value(names2.get(), j)) == 0) {
                // Partner indexes are kept to 16 bits.
                side1[i] = {2, static_cast<unsigned>(j) & 0xFFFFu};
                side2[j] = {2, static_cast<unsigned>(i) & 0xFFFFu};
                break;
            }
        }
    }
    // Second pass: an entry left unmatched takes the first free entry of ext2 of the same kind.
    // For ext1 {dNSName a, rfc822Name x} and ext2 {rfc822Name y, dNSName a}, the dNSNames pair as
    // equal and the rfc822Names as a value mismatch.
    for (int i = 0; i < n1; ++i) {
        if (side1[i].state != 0)
            continue;
        int kind = sk_GENERAL_NAME_value(names1.get(), i)->type;
        for (int j = 0; j < n2; ++j) {
            if (side2[j].state == 0 && sk_GENERAL_NAME_value(names2.get(), j)->type == kind) {
                side1[i] = {1, static_cast<unsigned>(j) & 0xFFFFu};
                side2[j] = {1, static_cast<unsigned>(i) & 0xFFFFu};
                break;
            }
        }
    }

    JEX_ERRENTRY_ARRAY* list = nullptr;
    bool ok = true;
    for (int i = 0; ok && i < n1; ++i) {
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names1.get(), i);
        std::string label = OtherNameLabel(gen);
        if (side1[i].state == 0) {
            JEX_INFO("Ext1: index=%i type=%s%s reason='type not matched'", i, GeneralName_TypeName(gen->type),
                     label.c_str());
            // An ext1 entry with nothing of its kind left in ext2 is reported with any index on
            // the ext2 side.
            ok = JEX_OpenSSL_SetError_Compare(&list, i, JEX_ERRREASON_UNEXPECTED, JEX_ERRIDX_ANY, 0) > 0;
        } else if (side1[i].state == 1) {
            JEX_INFO("Ext1: index=%i type=%s%s reason='value not matched'", i, GeneralName_TypeName(gen->type),
                     label.c_str());
            // A kind-only pair is reported with both indexes and VALUE as the reason on both
            // sides.
            ok = JEX_OpenSSL_SetError_Compare(&list, i, JEX_ERRREASON_VALUE, static_cast<int>(side1[i].partner),
                                              JEX_ERRREASON_VALUE) > 0;
        }
    }
    // Only ext2 entries left with no partner remain to report; paired ones were reported from the
    // ext1 side.
    for (int j = 0; ok && j < n2; ++j) {
        if (side2[j].state != 0)
            continue;
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names2.get(), j);
        std::string label = OtherNameLabel(gen);
        JEX_INFO("Ext2: index=%i type=%s%s reason='type not matched'", j, GeneralName_TypeName(gen->type),
                 label.c_str());
        ok = JEX_OpenSSL_SetError_Compare(&list, JEX_ERRIDX_ANY, 0, j, JEX_ERRREASON_UNEXPECTED) > 0;
    }
    if (!ok) {
        JEX_ERROR("JEX_OpenSSL_SetError_Compare");
        std::free(list);
        return -1;
    }
    // The first element of the list holds the number of entries it records; no list means every
    // entry matched.
    int result = list ? static_cast<int>(list[0]) : 0;
    JEX_INFO("pocet nesparovanych polozek: %i", result);
    if (entries)
        *entries = list;
    else
        std::free(list);
    return result;
}

X509_EXTENSION* JEX_X509Ext_CRLDistributionPoints_AddURI(const X509_EXTENSION* ext, const char* uri)
{
    JEX_BT_SCOPE();
    if (!uri) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    JEX_INFO("URI: '%s'", uri);
    if (ext && ExtNid(ext) != kNidCrlDistributionPoints) {
        JEX_ERROR("parametry funkce -'x509ext' neobsahuje %s", "crlDistributionPoints");
        return nullptr;
    }

    jexossl::DistPointPtr point(DIST_POINT_new());
    // The URI text is turned into a uniformResourceIdentifier entry; a text it refuses leaves gen
    // null and ends the call.
    jexossl::GeneralNamePtr gen(a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_URI, uri, 0));
    if (point)
        point->distpoint = DIST_POINT_NAME_new();
    jexossl::GeneralNamesPtr full(GENERAL_NAMES_new());
    if (!point || !point->distpoint || !gen || !full || !sk_GENERAL_NAME_push(full.get(), gen.get())) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    gen.release();  // now held by full
    // Type 0 selects the fullName choice of DistributionPointName.
    point->distpoint->type = 0;
    point->distpoint->name.fullname = full.release();

    jexossl::CrlDistPointsPtr points;
    if (ext) {
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
        const unsigned char* p = ASN1_STRING_get0_data(data);
        // A value that does not decode leaves points null and is reported as an error rather than
        // replaced.
        points.reset(d2i_CRL_DIST_POINTS(nullptr, &p, ASN1_STRING_length(data)));
        JEX_INFO("URI se bude pridavat do existujici rozsirene polozky certifikatu");
    } else {
        points.reset(CRL_DIST_POINTS_new());
        JEX_INFO("URI se bude pridavat do nove rozsirene polozky certifikatu");
    }
    if (!points) {
        JEX_OSSL_ERROR();
        return nullptr;
    }

    unsigned char* rawNew = nullptr;
    int newLen = i2d_DIST_POINT(point.get(), &rawNew);
    jexossl::OpensslBytesPtr<> newDer(rawNew);
    // A duplicate is found by comparing the DER of each existing point with the DER of the new
    // one, so only an identical point counts; the same URI inside a point with other fields does
    // not.
    bool present = false;
    for (int i = 0; newLen > 0 && !present && i < sk_DIST_POINT_num(points.get()); ++i) {
        unsigned char* raw = nullptr;
        int len = i2d_DIST_POINT(sk_DIST_POINT_value(points.get(), i), &raw);
        jexossl::OpensslBytesPtr<> der(raw);
        present = len == newLen && std::memcmp(der.get(), newDer.get(), static_cast<size_t>(len)) == 0;
    }
    bool ok = newLen > 0;
    // A point already present is not added again, but a fresh extension is still returned.
    if (ok && present) {
        JEX_INFO("rozsirena polozka certifikatu jiz URI obsahuje");
    } else if (ok) {
        // After a successful push, points owns point.
        ok = sk_DIST_POINT_push(points.get(), point.get()) > 0;
        if (ok) {
            point.release();  // now held by points
            JEX_INFO("URI pridano do rozsirene polozky certifikatu");
        }
    }
    // The result is a new non-critical extension; ext itself is never changed.
    X509_EXTENSION* result =
        ok ? MakeExtension<CRL_DIST_POINTS>(kNidCrlDistributionPoints, i2d_CRL_DIST_POINTS, points.get()) : nullptr;
    if (!result)
        JEX_OSSL_ERROR();
    return result;
}

// Returns 0 with *index set to the first matching policy, or -1 when none matches; -1 is returned
// for bad arguments, an undecodable value or a failed pattern match.
int JEX_X509Ext_CertificatePolicies_FindPolicy(const X509_EXTENSION* ext, const char* cpOid, int regex, int* index)
{
    JEX_BT_SCOPE();
    JEX_INFO("cp_oid=%s regex=%i", cpOid ? cpOid : "(null)", regex);
    if (!ext || !cpOid || !index) {
        JEX_ERROR("parametr funkce je NULL");
        return -1;
    }
    *index = -1;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* p = data ? ASN1_STRING_get0_data(data) : nullptr;
    jexossl::CertPoliciesPtr policies(p ? d2i_CERTIFICATEPOLICIES(nullptr, &p, ASN1_STRING_length(data)) : nullptr);
    if (!policies) {
        // A value that does not decode is an error, not "not found".
        JEX_INFO("pocet CP: %i", -1);
        JEX_OSSL_ERROR();
        return -1;
    }
    int count = sk_POLICYINFO_num(policies.get());
    JEX_INFO("pocet CP: %i", count);
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies.get(), i);
        char dotted[257] = {0};
        // The bound of 256 leaves the last byte zero even when a long OID is cut.
        OBJ_obj2txt(dotted, 256, info->policyid, 1);
        JEX_INFO("CP#%i=%s", i, dotted);
        bool match = false;
        if (regex) {
            // With regex set, cpOid is a pattern matched against the dotted OID; any negative
            // result stops the search.
            int m = JEXint_ReqExMatch(dotted, cpOid);
            if (m < 0) {
                rc = -1;
                break;
            }
            match = m > 0;
        } else {
            match = std::strcmp(dotted, cpOid) == 0;
        }
        if (match) {
            *index = i;
            break;
        }
    }
    JEX_INFO("found_index=%i", *index);
    return rc;
}

int JEX_X509Ext_ExtendedKeyUsage_IsSet(const X509_EXTENSION* ext, const char* name, int nid)
{
    JEX_BT_SCOPE();
    if (!ext) {
        JEX_ERROR("parametr funkce");
        return -1;
    }
    // A name takes precedence over nid; OBJ_txt2nid accepts short names, long names and dotted
    // OIDs.
    int purpose = name ? OBJ_txt2nid(name) : nid;
    if (purpose == NID_undef) {
        ERR_clear_error();
        JEX_ERROR("parametr funkce obsahuje neznamy OID '%s'", name ? name : "");
        return -1;
    }
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    const unsigned char* p = data ? ASN1_STRING_get0_data(data) : nullptr;
    jexossl::ExtKeyUsagePtr eku(p ? d2i_EXTENDED_KEY_USAGE(nullptr, &p, ASN1_STRING_length(data)) : nullptr);
    if (!eku) {
        JEX_OSSL_ERROR();
        return -1;
    }
    int result = 0;
    // Returns 1 as soon as the purpose is found and 0 when no listed purpose has that NID.
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)) == purpose) {
            result = 1;
            break;
        }
    }
    return result;
}

// Returns -1 for a NULL stack or an index out of range, else the GEN_* kind of that entry.
int JEX_GeneralNames_GetType(const GENERAL_NAMES* names, int i)
{
    JEX_BT_SCOPE();
    if (!names || i < 0 || i >= sk_GENERAL_NAME_num(names))
        return -1;
    return sk_GENERAL_NAME_value(names, i)->type;
}

int JEX_GeneralNames_GetOtherNameNid(const GENERAL_NAMES* names, int i)
{
    JEX_BT_SCOPE();
    if (!names || i < 0 || i >= sk_GENERAL_NAME_num(names))
        return -1;
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
    // Returns 0 for entries of any other kind; OBJ_obj2nid also returns NID_undef, which is 0, for
    // an otherName OID missing from the object table, so 0 alone does not tell the two apart.
    if (gen->type != GEN_OTHERNAME || !gen->d.otherName)
        return 0;
    return OBJ_obj2nid(gen->d.otherName->type_id);
}

}  // extern "C"
