// A time-stamp client for tests: its requests go to the kit's in-process
// time-stamping authority (OpenSSL's TS_RESP_CTX with the kit's TSA key), and
// the test chooses the generation time of the next token.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "testkit/JexTestKit.h"
#include "tsp/src/TimeStampRequest.h"

namespace cmstest {

class KitTsp : public JexTsp2Lib::TspClient {
public:
    KitTsp() : TspClient(L"KitTsp") { }

    // 0: the current time.
    std::int64_t genTime = 0;
    int requests = 0;

protected:
    std::vector<unsigned char> SendRequest(const std::vector<unsigned char>& request) override
    {
        ++requests;
        JexTestKit::StampOptions o;
        o.genTime = genTime != 0 ? genTime : static_cast<std::int64_t>(std::time(nullptr));
        return JexTestKit::StampRequest(JexTestKit::Kit::Instance(), request, o);
    }
};

}  // namespace cmstest
