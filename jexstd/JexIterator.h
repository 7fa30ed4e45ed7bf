// The library's iterator interface over its vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "jexstd/JexException.h"

namespace jexstd {

template <typename T>
class JexIterator {
public:
    virtual ~JexIterator() = default;
    virtual bool HasNext() const = 0;
    virtual const T& Next() = 0;
    virtual void Reset() = 0;
};

// Walks a vector it does not own; the vector must outlive the iterator.
template <typename T>
class JexVectorIterator : public JexIterator<T> {
public:
    explicit JexVectorIterator(const std::vector<T>& vector) : m_vector(&vector) { }

    bool HasNext() const override { return m_index < m_vector->size(); }
    // Past the end: StdLibException 100, the index having advanced.
    const T& Next() override
    {
        const std::uint32_t index = m_index++;
        if (index >= m_vector->size())
            throw StdLibException(StdLibException::OutOfBounds);
        return (*m_vector)[index];
    }
    void Reset() override { m_index = 0; }

private:
    std::uint32_t m_index = 0;
    const std::vector<T>* m_vector;
};

}  // namespace jexstd
