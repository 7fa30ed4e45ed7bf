// The Windows-style formatter with a format from the input. The arguments
// are all pointers to one text, passed in numbers that every conversion the
// format can hold may consume: on x86-64 any integer, character or pointer
// read of such an argument is harmless, and %s always meets the text.
#include "fuzz/fuzz_util.h"
#include "platform/win_format.h"

#include <algorithm>
#include <vector>

namespace {
// One text for every string conversion: read narrow it is UTF-8 bytes, read
// wide it still ends within the array (the zeros after it are whole wide
// characters).
alignas(wchar_t) const char kText[64] = "text \xC4\x8D \xFF";

// At most 8 conversions (each takes at most 3 arguments: width, precision,
// value), so 30 arguments always suffice.
bool FewConversions(const std::wstring& fmt)
{
    return std::count(fmt.begin(), fmt.end(), L'%') <= 8;
}
}  // namespace

#define ARGS10(p) p, p, p, p, p, p, p, p, p, p

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const size_t count = in.Byte() * 4u;
    const std::string rest = in.Rest();
    if (rest.size() > 4096)
        return 0;
    // Floats read from the FP registers or the shared overflow area, which
    // holds only our pointers: never a bad pointer for %s.
    std::wstring wideFmt(rest.begin(), rest.end());
    for (wchar_t& c : wideFmt)
        c = static_cast<unsigned char>(c);
    if (!FewConversions(wideFmt))
        return 0;
    std::vector<wchar_t> wbuf(count + 1);
    const void* p = kText;
    win::snwprintf_ms(wbuf.data(), count, wideFmt.c_str(), ARGS10(p), ARGS10(p), ARGS10(p));
    win::FormatW(count, wideFmt.c_str(), ARGS10(p), ARGS10(p), ARGS10(p));
    std::vector<char> nbuf(count + 1);
    win::snprintf_ms(nbuf.data(), count, rest.c_str(), ARGS10(p), ARGS10(p), ARGS10(p));
    win::FormatA(count, rest.c_str(), ARGS10(p), ARGS10(p), ARGS10(p));
    return 0;
}
