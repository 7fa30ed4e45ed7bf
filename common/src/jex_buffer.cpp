// Growable byte buffer.
#include <climits>
#include <cstdio>

#include "common/src/jex_common.h"
#include "common/src/internal/jex_alloc.h"

using jexcommon::xcalloc;
using jexcommon::xrealloc;

extern "C" {

JEX_BUFFER* JEX_Buffer_New(void)
{
    // xcalloc zeroes the record, so data starts NULL and used and capacity at 0. The Reserve call
    // below then allocates the first block: from capacity 0, one step of 1024 covers the single
    // free byte asked for.
    auto* b = static_cast<JEX_BUFFER*>(xcalloc(1, sizeof(JEX_BUFFER)));
    b->step = 1024;
    b->threshold = 0x10000;
    JEX_Buffer_Reserve(b, 1);
    return b;
}

int JEX_Buffer_Reserve(JEX_BUFFER* buffer, int count)
{
    if (!buffer || count < 0)
        return -1;
    int64_t capacity = buffer->capacity;
    // Only a local copy grows, so the block is reallocated once however many steps are needed.
    // Example: capacity 1024, used 1000, count 100 gives 2048. From 0x10000 on, growth doubles
    // instead.
    while (capacity - buffer->used < count) {
        capacity = capacity < buffer->threshold ? capacity + buffer->step : capacity * 2;
        // The counts are 32-bit: a buffer that cannot grow further is an
        // allocation failure.
        if (capacity > INT32_MAX)
            std::abort();
    }
    // A record with enough capacity but no block still gets one allocated here.
    if (capacity != buffer->capacity || !buffer->data) {
        buffer->data = static_cast<unsigned char*>(xrealloc(buffer->data, static_cast<size_t>(capacity)));
        buffer->capacity = static_cast<int32_t>(capacity);
    }
    return buffer->capacity;
}

int JEX_Buffer_Append(JEX_BUFFER* buffer, const void* bytes, int count)
{
    if (!buffer)
        return -1;
    if (!bytes || count == 0)
        return buffer->used;
    // The check below keeps used + n within int32, so used never wraps.
    size_t n = count < 0 ? std::strlen(static_cast<const char*>(bytes)) : static_cast<size_t>(count);
    if (n > static_cast<size_t>(INT32_MAX - buffer->used))
        std::abort();
    JEX_Buffer_Reserve(buffer, static_cast<int>(n));
    std::memcpy(buffer->data + buffer->used, bytes, n);
    buffer->used += static_cast<int32_t>(n);
    return buffer->used;
}

int JEX_Buffer_AppendByte(JEX_BUFFER* buffer, unsigned char byte)
{
    return JEX_Buffer_Append(buffer, &byte, 1);
}

int JEX_Buffer_VPrintf(JEX_BUFFER* buffer, const char* format, va_list args)
{
    if (!buffer || !format)
        return -1;
    for (;;) {
        // The room includes the slot for vsnprintf's terminator, which is not counted in used, so
        // later appends overwrite it.
        int room = buffer->capacity - buffer->used;
        va_list copy;
        // Each attempt consumes an argument list, so a retry needs a fresh copy of args.
        va_copy(copy, args);
        int n = std::vsnprintf(reinterpret_cast<char*>(buffer->data + buffer->used), static_cast<size_t>(room), format,
                               copy);
        va_end(copy);
        if (n < 0)
            return -1;
        // Success needs n < room, because vsnprintf also writes a terminator. Example: room 10 and
        // a 10-character text gives n = 10, so the buffer grows and formats again.
        if (n < room) {
            buffer->used += n;
            return buffer->used;
        }
        if (room > INT32_MAX - 1024)
            std::abort();
        // Asks for room + 1024 free bytes. The loop repeats until the whole text and its
        // terminator fit.
        JEX_Buffer_Reserve(buffer, room + 1024);
    }
}

int JEX_Buffer_Printf(JEX_BUFFER* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = JEX_Buffer_VPrintf(buffer, format, args);
    va_end(args);
    return r;
}

char* JEX_Buffer_Detach(JEX_BUFFER* buffer)
{
    if (!buffer)
        return nullptr;
    // The block is resized to used + 1 to make space for the terminator. It then belongs to the
    // caller, and only the record is freed.
    auto* data = static_cast<char*>(xrealloc(buffer->data, static_cast<size_t>(buffer->used) + 1));
    data[buffer->used] = '\0';
    std::free(buffer);
    return data;
}

void JEX_Buffer_Free(JEX_BUFFER* buffer)
{
    if (!buffer)
        return;
    std::free(buffer->data);
    std::free(buffer);
}

}  // extern "C"
