/*
 * Holds at most one exception as an owned clone: copying a holder clones again, so no two holders
 * share one object, and Raise rethrows through the held object's own Raise.
 */
#include "crypt/src/x509/ExceptionHolder.h"

namespace JexCrypt2Lib {

ExceptionHolder::ExceptionHolder(const ExceptionHolder& other) : m_held(other.m_held ? other.m_held->Clone() : nullptr)
{
}

ExceptionHolder& ExceptionHolder::operator=(const ExceptionHolder& other)
{
    if (this != &other)
        m_held.reset(other.m_held ? other.m_held->Clone() : nullptr);
    return *this;
}

ExceptionHolder::~ExceptionHolder() = default;

void ExceptionHolder::Set(const jexstd::JexException& e)
{
    m_held.reset(e.Clone());
}

void ExceptionHolder::Raise() const
{
    if (m_held)
        m_held->Raise();
}

void ExceptionHolder::Clear()
{
    m_held.reset();
}

}  // namespace JexCrypt2Lib
