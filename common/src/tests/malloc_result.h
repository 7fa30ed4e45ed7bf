// Helpers for the jex_common tests: ownership of malloc'ed results.
#ifndef JEX_COMMON_SRC_TESTS_MALLOC_RESULT_H
#define JEX_COMMON_SRC_TESTS_MALLOC_RESULT_H

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace jextest {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Takes a new zero-terminated text; nullopt for NULL.
inline std::optional<std::string> take(char* p)
{
    if (!p)
        return std::nullopt;
    std::string s(p);
    std::free(p);
    return s;
}

// Takes a new block of count bytes; nullopt for NULL.
inline std::optional<std::string> takeBytes(unsigned char* p, int count)
{
    if (!p)
        return std::nullopt;
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(count));
    std::free(p);
    return s;
}

inline const unsigned char* u8(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace jextest

#endif
