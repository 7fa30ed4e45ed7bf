#pragma once
// One call-trace frame for the lifetime of a scope. Without a trace context
// (the library not initialised) entering gives no frame and leaving is skipped.

#include "trace/lib_jex_bt.h"

namespace jex_bt {

class Scope {
public:
    Scope(const char* file, int line, const char* function) noexcept : m_frame(jex_bt_enter(file, line, function)) { }
    ~Scope()
    {
        if (m_frame)
            jex_bt_leave(m_frame, m_mode);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Leave mode at scope exit: 0 follows the keep mode, -1 keeps the frame,
    // 1 drops it unless an error is marked.
    void SetLeaveMode(int mode) noexcept { m_mode = mode; }
    jex_bt_record* Frame() const noexcept { return m_frame; }

private:
    jex_bt_record* m_frame;
    int m_mode = 0;
};

}  // namespace jex_bt

#define JEX_BT_CONCAT_(a, b) a##b
#define JEX_BT_CONCAT(a, b) JEX_BT_CONCAT_(a, b)
// Opens a frame named after the enclosing function, closed at scope exit.
#define JEX_BT_SCOPE() ::jex_bt::Scope JEX_BT_CONCAT(jex_bt_scope_, __LINE__)(__FILE__, __LINE__, __func__)
