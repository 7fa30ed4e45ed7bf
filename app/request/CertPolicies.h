#pragma once
// Certificate policies of a certificate described by a TCertInfo.

#include <string>
#include <vector>

struct TCertInfo;

// The encoded certificate of `info`: m_encoded, or else m_base64 decoded
// (its certificate markers and line breaks skipped). Empty when neither
// gives bytes.
std::vector<unsigned char> CertInfoBytes(const TCertInfo& info);

// The policy identifiers of the certificate's policies extension, in order,
// as dotted texts. False when the certificate cannot be read or has no such
// extension.
bool GetCertificatePolicyOids(const TCertInfo& info, std::vector<std::wstring>& oids);

// The certificate carries the policy `oid` (exact dotted text).
bool CertInfoHasPolicy(const TCertInfo& info, const std::wstring& oid);
