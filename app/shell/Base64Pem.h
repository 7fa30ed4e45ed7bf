// Base64 in the application's layout (72-character lines ending in LF) and
// the PEM certificate markers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The only mode the application uses: encode, LF line ends, 72-character lines.
inline constexpr unsigned long kBase64EncodeLf72 = 5;

// Size of the encoded text including its terminating NUL.
std::size_t Base64EncodedSize(std::size_t count);

// Encodes `count` bytes into `out`. Null when `length` or `bytes` is null or
// the flags are not kBase64EncodeLf72. When `out` is null or *length is below
// the encoded size, *length receives the size and the result is null (size
// query). Otherwise writes the text with its NUL, stores the size (NUL
// included) and returns `out`.
char* Base64Encode(unsigned long flags, const unsigned char* bytes, std::size_t count, char* out, std::size_t* length);

// Encodes into a wide text (ASCII, the same in every code page). 1 on success, 0 on
// failure (the output is then unchanged).
int Base64EncodeToString(const unsigned char* bytes, std::size_t count, std::wstring& out);

// Encodes into a byte vector: the text followed by its NUL.
int Base64EncodeToBuffer(const unsigned char* bytes, std::size_t count, std::vector<unsigned char>& out);

// "-----BEGIN CERTIFICATE-----\n" + base64 + "-----END CERTIFICATE-----\n".
std::wstring WrapCertificatePem(const std::wstring& base64);

// WrapCertificatePem of the Base64EncodeToString text of `count` bytes
// (which must not be null), made at once.
std::wstring CertificatePem(const unsigned char* bytes, std::size_t count);

// The bare Base64 text: both markers, every "\n" and every "\r" removed.
std::wstring StripCertificatePem(const std::wstring& pem);
