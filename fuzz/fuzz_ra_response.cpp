// The registration server's answer and address: the answer reader and the
// URL split on any bytes (no network).
#include "app/html/raclient/RaClient.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<RaRequestId> ids;
    try {
        RaClient::ParseResponse(bytes, ids);
    } catch (const std::exception&) {
        // Every refusal is an exception with a text; only crashes count.
    }
    try {
        RaClient::SplitUrl(bytes);
    } catch (const std::exception&) {
    }
    return 0;
}
