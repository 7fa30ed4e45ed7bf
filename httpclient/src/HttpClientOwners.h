// Owners for the C objects the HTTP client library holds while it works. One deleter
// type, so an owner is made from the pointer alone.
#pragma once

#include <cstdlib>
#include <memory>

namespace JexHttpClientLib::owners {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};

template <class T, auto F>
using Owner = std::unique_ptr<T, Free<F>>;

// Results the common and extension libraries hand out with malloc.
inline void MallocFree(void* p)
{
    std::free(p);
}
template <class T = char>
using MallocPtr = std::unique_ptr<T, Free<MallocFree>>;

}  // namespace JexHttpClientLib::owners
