// Helpers of the attribute, alternative-name and name tests: a trace that
// keeps every frame (so the diagnostics can be read back), DER building by
// hand, and hex views of bytes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "trace/lib_jex_bt.h"

namespace derhex {

using Bytes = std::vector<unsigned char>;

inline Bytes B(std::initializer_list<int> list)
{
    Bytes out;
    for (int v : list)
        out.push_back(static_cast<unsigned char>(v));
    return out;
}

inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One DER element: the tag bytes, the definite length, the contents.
inline Bytes Tlv(const Bytes& tag, const Bytes& content)
{
    Bytes out = tag;
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n & 0xFF));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline std::string Hex(const unsigned char* p, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}
inline std::string Hex(const Bytes& b)
{
    return Hex(b.data(), b.size());
}

// DER of a value through its i2d function, as hex.
template <class T, class F>
std::string DerHex(F i2d, const T* value)
{
    unsigned char* der = nullptr;
    int len = i2d(value, &der);
    if (len <= 0)
        return "<no DER>";
    std::string out = Hex(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

// Trace with keep mode 1: every closed frame stays, so the messages of a call
// can be read afterwards.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/jex_trace_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_EQ(jex_bt_init(m_dir.c_str(), nullptr, nullptr, 1), 0);
    }
    void TearDown() override
    {
        jex_bt_done();
        std::filesystem::remove_all(m_dir);
    }
    std::string TraceText() const
    {
        char* text = jex_bt_text();
        std::string s = text ? text : "";
        std::free(text);
        return s;
    }
    bool TraceHas(const std::string& needle) const { return TraceText().find(needle) != std::string::npos; }

    std::string m_dir;
};

}  // namespace derhex
