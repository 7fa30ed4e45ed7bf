// The test kit's extension PKI under the names the certificate, request and
// parameter tests use, and OpenSSL's error queue as the trace's error source.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "testkit/ExtensionPki.h"
#include "testkit/JexTestKit.h"
#include "testkit/KitFiles.h"
#include "trace/lib_jex_bt.h"

namespace jexpki {

using JexTestKit::LoadCert;
using JexTestKit::LoadKey;
using JexTestKit::ReadFile;
using JexTestKit::WriteFile;
using Pki = JexTestKit::ExtensionPki;
using TmpDir = JexTestKit::TempDir;

inline constexpr const char* kPassword = Pki::kPassword;

// Runs openssl with the arguments; standard output goes to *out when given.
// Returns the exit status (-1 when it could not run).
inline int Openssl(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::string err;
    return JexTestKit::RunOpenssl(args, out, &err);
}

// OpenSSL's error queue as the trace's error source 1, so that tests can
// read what the library moved from the queue into the trace.
inline int CollectError(const char* str, size_t len, void* u)
{
    static_cast<std::string*>(u)->append(str, len);
    return 1;
}
inline char* OpensslErrorText(const char* indent)
{
    std::string text;
    ERR_print_errors_cb(CollectError, &text);
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out += std::string(indent ? indent : "") + text.substr(pos, end - pos) + "\n";
        pos = end + 1;
    }
    return strdup(out.c_str());
}
inline void RegisterOpensslSource()
{
    jex_bt_register_source(1, "OpenSSL", OpensslErrorText, nullptr);
}

#define JEX_REQUIRE_PKI()                                                                                              \
    do {                                                                                                               \
        ASSERT_TRUE(::jexpki::Pki::Get().Ok()) << ::jexpki::Pki::Get().Error();                                        \
    } while (0)

}  // namespace jexpki
