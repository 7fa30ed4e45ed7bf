// Allocation helpers of jex_common: a failed allocation stops the process,
// and every block stays releasable with free() by the caller.
#ifndef JEX_COMMON_SRC_INTERNAL_JEX_ALLOC_H
#define JEX_COMMON_SRC_INTERNAL_JEX_ALLOC_H

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace jexcommon {

inline void* xmalloc(size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        std::abort();
    return p;
}

inline void* xcalloc(size_t count, size_t size)
{
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        std::abort();
    return p;
}

inline void* xrealloc(void* block, size_t size)
{
    void* p = std::realloc(block, size ? size : 1);
    if (!p)
        std::abort();
    return p;
}

// New zero-terminated copy of the bytes (which may hold zeros).
inline char* xstrndup(std::string_view s)
{
    char* p = static_cast<char*>(xmalloc(s.size() + 1));
    if (!s.empty())
        std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Hands a result to the caller: into out (when it holds the text and its
// terminator) or into a new block. out may overlap the source text.
inline char* deliver(char* out, size_t outSize, std::string_view s)
{
    if (!out)
        return xstrndup(s);
    if (outSize < s.size() + 1)
        return nullptr;
    if (!s.empty())
        std::memmove(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

inline int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace jexcommon

#endif
