#include "platform/tests/failing_new.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace failing_new {
namespace {
thread_local long t_passing = -1;  // -1: no failure asked
thread_local bool t_failed = false;

// Allocations the C++ library's own compiled code asks for are never
// failed: some of it is declared noexcept (the directory iterator's step),
// where a failure ends the process whatever its caller does. Its frames sit
// right above the allocation (it may call back into string code of this
// binary first).
bool ForTheCxxLibrary()
{
    void* frames[5];
    const int n = backtrace(frames, 5);
    for (int i = 0; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libstdc++"))
            return true;
    }
    return false;
}
}  // namespace

void FailAfter(long passing)
{
    void* frame;
    backtrace(&frame, 1);  // loads the unwinder now, not inside an allocation
    t_failed = false;
    t_passing = passing;
}

bool Disarm()
{
    t_passing = -1;
    return t_failed;
}

}  // namespace failing_new

// operator new[] and the nothrow forms of the standard library call this one.
void* operator new(std::size_t size)
{
    using namespace failing_new;
    if (t_passing >= 0 && !ForTheCxxLibrary() && t_passing-- == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
