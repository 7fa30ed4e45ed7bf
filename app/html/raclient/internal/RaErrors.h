// Error numbers of the registration server's client. The exchange reports
// WinINet's numbers, which the authority's support staff know from the
// earlier program; libcurl's codes are mapped onto them.
#pragma once

namespace ra {

constexpr int kErrorUnknown = 0;  // the step gave no code: "Unknown error"
constexpr int kErrorOutOfMemory = 8;
constexpr int kErrorTimeout = 12002;
constexpr int kErrorInternal = 12004;
constexpr int kErrorInvalidUrl = 12005;
constexpr int kErrorNameNotResolved = 12007;
constexpr int kErrorCannotConnect = 12029;
constexpr int kErrorConnectionAborted = 12030;
constexpr int kErrorConnectionReset = 12031;
constexpr int kErrorCertDateInvalid = 12037;
constexpr int kErrorCertNameInvalid = 12038;
constexpr int kErrorInvalidCa = 12045;
constexpr int kErrorInvalidServerResponse = 12152;
constexpr int kErrorRedirectFailed = 12156;
constexpr int kErrorSecureChannel = 12157;
constexpr int kErrorCertRevoked = 12170;

}  // namespace ra
