// Shared internals of the crypt32 layer: the one-buffer layout that the size
// query and the data call share, and the certificate's to-be-signed part as
// plain bytes, placed as CERT_INFO.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_crypt32.h"

namespace win::crypt32 {

// ------------------------------------------------------------ layout pass --

// Places a structure and what it points to in one buffer. With a null base it
// only measures, so one routine serves the size query and the data call.
class Layout {
public:
    explicit Layout(BYTE* base) : m_base(base) { }
    // Aligned room for size bytes; null while measuring.
    BYTE* Alloc(std::size_t size, std::size_t align = alignof(std::max_align_t))
    {
        m_used = (m_used + align - 1) / align * align;
        BYTE* p = m_base ? m_base + m_used : nullptr;
        m_used += size;
        return p;
    }
    BYTE* Copy(const std::vector<BYTE>& bytes)
    {
        BYTE* p = Alloc(bytes.size(), 1);
        if (p && !bytes.empty())
            std::memcpy(p, bytes.data(), bytes.size());
        return bytes.empty() ? nullptr : p;
    }
    char* CopyText(const std::string& text)
    {
        BYTE* p = Alloc(text.size() + 1, 1);
        if (p)
            std::memcpy(p, text.c_str(), text.size() + 1);
        return reinterpret_cast<char*>(p);
    }
    wchar_t* CopyWide(const std::wstring& text)
    {
        BYTE* p = Alloc((text.size() + 1) * sizeof(wchar_t), alignof(wchar_t));
        if (p)
            std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        return reinterpret_cast<wchar_t*>(p);
    }
    std::size_t Used() const { return m_used; }
    bool Measuring() const { return m_base == nullptr; }

private:
    BYTE* m_base;
    std::size_t m_used = 0;
};

// Size query / data call convention of crypt32.
BOOL FillOut(const std::function<void(Layout&)>& build, void* out, DWORD* outSize);

struct Ext {
    std::string oid;
    bool critical = false;
    std::vector<BYTE> value;
};

struct BitString {
    std::vector<BYTE> bytes;
    DWORD unused = 0;
};

// The to-be-signed part of a certificate with every field as bytes.
struct CertInfoModel {
    DWORD version = 0;
    std::vector<BYTE> serialLE;
    std::string sigOid;
    std::vector<BYTE> sigParams;
    std::vector<BYTE> issuer;
    std::vector<BYTE> subject;
    FILETIME notBefore{};
    FILETIME notAfter{};
    std::string keyOid;
    std::vector<BYTE> keyParams;
    BitString publicKey;
    BitString issuerUid;
    BitString subjectUid;
    std::vector<Ext> extensions;
};

bool ModelOf(const X509* cert, CertInfoModel& m);
void PlaceBlob(Layout& l, CRYPT_INTEGER_BLOB* blob, const std::vector<BYTE>& bytes);
void PlaceBits(Layout& l, CRYPT_BIT_BLOB* blob, const BitString& bits);
void PlaceAlgorithm(Layout& l, CRYPT_ALGORITHM_IDENTIFIER* alg, const std::string& oid,
                    const std::vector<BYTE>& params);
// CERT_INFO first, then everything it points to.
void PlaceCertInfo(Layout& l, const CertInfoModel& m);

}  // namespace win::crypt32
