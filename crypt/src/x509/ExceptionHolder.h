// Keeps a clone of a caught exception so that it can be raised later, after
// the remaining work has been done.
#pragma once

#include <memory>

#include "jexstd/JexException.h"

namespace JexCrypt2Lib {

class ExceptionHolder {
public:
    ExceptionHolder() = default;
    ExceptionHolder(const ExceptionHolder& other);
    ExceptionHolder& operator=(const ExceptionHolder& other);
    ~ExceptionHolder();

    // Replaces what is held by a clone of e.
    void Set(const jexstd::JexException& e);
    // Throws the held exception in its own class; nothing when none is held.
    void Raise() const;
    void Clear();
    bool IsSet() const { return m_held != nullptr; }
    // Borrowed; null when nothing is held.
    const jexstd::JexException* Get() const { return m_held.get(); }

private:
    std::unique_ptr<jexstd::JexException> m_held;
};

}  // namespace JexCrypt2Lib
