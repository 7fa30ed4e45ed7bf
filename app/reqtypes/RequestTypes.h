#pragma once
// Request types: the catalogue of type words with their names and texts, the
// look-ups between names and words, and every predicate over the word.
//
// A type word is 32 bits: bit 0x10000000 marks a renewal, the low 28 bits are
// the type proper. The predicates are pure functions of the word and of the
// few request fields they read, so the request object and the configuration
// can share them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Renewal bit and the mask of the type proper.
constexpr std::uint32_t REQTYPE_RENEWAL = 0x10000000;
constexpr std::uint32_t REQTYPE_MASK = 0x0FFFFFFF;

// One row of the request-type catalogue.
struct RequestTypeInfo {
    int code = 0;           // the type (low 28 bits)
    std::wstring name;      // short name, e.g. "QC"
    std::wstring family;    // short name of the family
    int nameTextId = 0;     // string id of the certificate's name
    int requestTextId = 0;  // string id of the request's title
    int renewalTextId = 0;  // string id of the renewal request's title
};

// The 24 built-in rows in catalogue order (look-ups stop at the first match).
std::vector<RequestTypeInfo> BuiltInRequestTypes();

// Look-ups over a catalogue, by linear search in its order.
// Name -> word: "RQC" gives 0x10000001, "QC" 0x1, an unknown name 0.
std::uint32_t RequestTypeCodeIn(const std::vector<RequestTypeInfo>& catalogue, const std::wstring& name);
// First row whose code equals word & REQTYPE_MASK, or null.
const RequestTypeInfo* FindRequestTypeIn(const std::vector<RequestTypeInfo>& catalogue, std::uint32_t word);
// Name / family of that row, "??" when there is none.
std::wstring RequestTypeNameIn(const std::vector<RequestTypeInfo>& catalogue, std::uint32_t word);
std::wstring RequestTypeFamilyIn(const std::vector<RequestTypeInfo>& catalogue, std::uint32_t word);

namespace reqtype {

inline std::uint32_t TypeOf(std::uint32_t word)
{
    return word & REQTYPE_MASK;
}
inline bool IsRenewal(std::uint32_t word)
{
    return (word & REQTYPE_RENEWAL) != 0;
}

bool IsQualifiedPersonal(std::uint32_t word);
bool IsIdentityType(std::uint32_t word);
bool IsNotIdentityType(std::uint32_t word);
bool IsQualifiedMandate(std::uint32_t word);
bool IsMandateType(std::uint32_t word);
bool HasMandateSecondCert(std::uint32_t word, int qmcQuorel);
bool HasMandateThirdCert(std::uint32_t word, int qmcMorvel);
bool HasSecondRequest(std::uint32_t word, int qmcQuorel, int qmcMorvel);
bool IsMorvelCommercial(std::uint32_t word);
bool IsMorvelAuthentication(std::uint32_t word);
bool IsQualifiedSystemSk(std::uint32_t word);
bool IsQualifiedSeal(std::uint32_t word);
bool IsCommercialSeal(std::uint32_t word);
bool IsOrganizationSubject(std::uint32_t word, int profile);
bool IsPersonSubject(std::uint32_t word, int profile);
bool CanHaveSkIdent(std::uint32_t word, int profile);
bool HasSkIdent(std::uint32_t word, int profile, int skid);
bool IsSlovakCountry(const std::wstring& country);
bool HasOrganization(std::uint32_t word, int profile);
bool HasOrganizationData(std::uint32_t word, int profile);
bool IsOrganizationMandatory(std::uint32_t word, int profile);
// contentScOrgId: the configuration's content/sc value of "org_id", when set.
bool HasOrganizationIdentifier(std::uint32_t word, int profile, std::optional<int> contentScOrgId);
// excludeQualifiedPersonal: the caller's argument; sanType: the configuration
// names the type in "san_types"; expertMode: the request is in expert mode.
bool IsSanEnabled(std::uint32_t word, bool excludeQualifiedPersonal, int quorelEku, bool sanType, bool expertMode);
// Type word of the companion request, 0 when there is none.
std::uint32_t GetSecondRequestType(std::uint32_t word, int qmcQuorel);

// Type words chosen by the profile pages' answers.
std::uint32_t TypeForCommercialAnswer(const std::wstring& value);  // field "SC="
std::uint32_t TypeForQualifiedAnswer(const std::wstring& value);   // field "QC="
std::uint32_t TypeForSslAnswer(const std::wstring& value);         // field "SSL="

}  // namespace reqtype
