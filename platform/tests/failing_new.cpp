#include "platform/tests/failing_new.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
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
// binary first). Its streams are the exception: they catch a failed
// allocation themselves and only set the stream's bad bit (a string stream
// then hands back a cut text), the very way of losing a failure these
// tests look for, so theirs are failed like the layer's own.
enum class Code : unsigned char { Other, Library, Stream };

Code CodeAt(void* pc)
{
    static const char* const kStreams[] = {"basic_stringbuf", "basic_ostream", "basic_istream", "__ostream_insert",
                                           "getline"};
    Dl_info info;
    if (dladdr(pc, &info) == 0 || !info.dli_fname || !std::strstr(info.dli_fname, "libstdc++"))
        return Code::Other;
    for (const char* name : kStreams)
        if (info.dli_sname && std::strstr(info.dli_sname, name))
            return Code::Stream;
    return Code::Library;
}

// dladdr looks through the symbols at each call: what it said of a return
// address is kept (in place, as nothing here may allocate).
Code CodeAtKept(void* pc)
{
    struct Kept {
        void* pc;
        Code code;
    };
    constexpr std::size_t kSize = 4096;
    thread_local Kept kept[kSize];
    const std::size_t at = reinterpret_cast<std::uintptr_t>(pc) >> 2;
    for (std::size_t probe = 0; probe < 8; ++probe) {
        Kept& k = kept[(at + probe) % kSize];
        if (k.pc == pc)
            return k.code;
        if (k.pc == nullptr) {
            k = {pc, CodeAt(pc)};
            return k.code;
        }
    }
    return CodeAt(pc);
}

bool ForTheCxxLibrary()
{
    void* frames[8];
    const int n = backtrace(frames, 8);
    bool library = false;
    for (int i = 0; i < n; ++i) {
        const Code code = CodeAtKept(frames[i]);
        if (code == Code::Stream)
            return false;
        library = library || (code == Code::Library && i < 5);
    }
    return library;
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
