// Helpers shared by the verifier tests that sign messages in code: owners of
// the OpenSSL objects they hold, a printable failure (code, detail) and the
// library's log lines recorded per test.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "crypt/src/CryptUtils.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "log/tests/RecordingHost.h"

namespace verifytest {

using Bytes = std::vector<unsigned char>;

// The crypto library's own deleter.
template <auto F>
using Del = JexCrypt2Lib::ossl::Free<F>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Del<CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Del<BIO_free>>;
// Frees the stack only: its certificates stay with their owners.
inline void FreeCertStack(STACK_OF(X509) * certs)
{
    sk_X509_free(certs);
}
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Del<FreeCertStack>>;

struct Failure {
    int code = 0;
    std::wstring detail;
    bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Failure& f)
{
    return os << f.code << " \"" << std::string(f.detail.begin(), f.detail.end()) << '"';
}

// One TLV of DER: its tag, and where its content lies in the bytes.
struct Tlv {
    unsigned char tag = 0;
    std::size_t start = 0;  // first byte of the content
    std::size_t length = 0;
};

inline Tlv ReadTlv(const Bytes& der, std::size_t at)
{
    Tlv t{der.at(at), at + 2, der.at(at + 1)};
    if (t.length & 0x80) {
        const std::size_t n = t.length & 0x7F;
        t.length = 0;
        for (std::size_t i = 0; i < n; ++i)
            t.length = (t.length << 8) | der.at(at + 2 + i);
        t.start = at + 2 + n;
    }
    return t;
}

inline Bytes EncodeTlv(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        for (; n; n >>= 8)
            len.insert(len.begin(), static_cast<unsigned char>(n));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The token with an attribute certificate ([2], any body: it is never
// read) added to its certificate set, which its signature does not cover.
inline Bytes WithAttributeCertificate(const Bytes& token)
{
    const Tlv info = ReadTlv(token, 0);
    const Tlv oid = ReadTlv(token, info.start);
    const Tlv wrapper = ReadTlv(token, oid.start + oid.length);
    const Tlv signedData = ReadTlv(token, wrapper.start);
    Bytes fields;
    for (std::size_t at = signedData.start; at < signedData.start + signedData.length;) {
        const Tlv field = ReadTlv(token, at);
        const std::size_t end = field.start + field.length;
        Bytes element(token.begin() + static_cast<long>(at), token.begin() + static_cast<long>(end));
        if (field.tag == 0xA0) {  // certificates
            Bytes set(token.begin() + static_cast<long>(field.start), token.begin() + static_cast<long>(end));
            const Bytes attrCert = EncodeTlv(0xA2, Bytes{0x02, 0x01, 0x01, 0x04, 0x02, 0xAA, 0xBB});
            set.insert(set.end(), attrCert.begin(), attrCert.end());
            element = EncodeTlv(0xA0, set);
        }
        fields.insert(fields.end(), element.begin(), element.end());
        at = end;
    }
    Bytes content(token.begin() + static_cast<long>(info.start),
                  token.begin() + static_cast<long>(oid.start + oid.length));
    const Bytes inner = EncodeTlv(0xA0, EncodeTlv(0x30, fields));
    content.insert(content.end(), inner.begin(), inner.end());
    return EncodeTlv(0x30, content);
}

// Records the library's log lines for each test; ErrorLinesOf gives the
// error lines one channel wrote, in order.
class RecordedLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        JexTestHost::Host::Instance().Reset();
        record = JexTestHost::Record();
        ASSERT_TRUE(JexCrypt2Lib::InitLoggerInterface(&record));
    }
    void TearDown() override { JexCrypt2Lib::SetLoggerInterfaceRecord(nullptr); }

    static std::vector<std::wstring> ErrorLinesOf(const wchar_t* channel)
    {
        std::vector<std::wstring> out;
        for (const JexTestHost::Line& line : JexTestHost::Host::Instance().Lines())
            if (line.channel == channel && line.level == 2)
                out.push_back(line.text);
        return out;
    }

    DuzERA2Lib::LoggerInterfaceRecord record{};
};

}  // namespace verifytest
