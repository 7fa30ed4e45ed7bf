// Call-trace frame for every jex_openssl function, and the few message
// macros the library uses. A no-op while no trace context exists.
#pragma once

#include <openssl/err.h>

#include "trace/lib_jex_bt.h"

namespace jexossl {

// Source key of the OpenSSL error queue in the trace.
inline constexpr int kTraceOpenSslSource = 1;

class TraceFrame {
public:
    TraceFrame(const char* file, int line, const char* func) : frame_(jex_bt_enter(file, line, func)) { }
    ~TraceFrame() { Leave(); }
    TraceFrame(const TraceFrame&) = delete;
    TraceFrame& operator=(const TraceFrame&) = delete;

    // Closes the frame now; the result is that of the trace's leave.
    int Leave()
    {
        if (!open_)
            return 0;
        open_ = false;
        return frame_ ? jex_bt_leave(frame_, 0) : 0;
    }

private:
    jex_bt_record* frame_;
    bool open_ = true;
};

// Moves the OpenSSL error queue into the trace; the queue is drained even
// while the trace is off, so stale entries never reach a later caller.
inline void TraceOpenSslError()
{
    jex_bt_openssl_error(kTraceOpenSslSource);
    ERR_clear_error();
}

}  // namespace jexossl

#define JEX_TRACE_FRAME() ::jexossl::TraceFrame jexTraceFrame_(__FILE__, __LINE__, __func__)
#define JEX_TRACE_LEAVE() jexTraceFrame_.Leave()
#define JEX_INFO(...) jex_bt_info(__VA_ARGS__)
#define JEX_ERROR(...)                                                                                                 \
    do {                                                                                                               \
        jex_bt_set_errline(__LINE__);                                                                                  \
        jex_bt_error(__VA_ARGS__);                                                                                     \
    } while (0)
#define JEX_OSSL_ERROR()                                                                                               \
    do {                                                                                                               \
        jex_bt_set_errline(__LINE__);                                                                                  \
        ::jexossl::TraceOpenSslError();                                                                                \
    } while (0)
