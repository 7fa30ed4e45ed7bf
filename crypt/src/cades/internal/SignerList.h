// The list of signers a CAdES message keeps beside its CMS base: the same
// reading of it for every message kind that holds one.
#pragma once

#include <memory>
#include <vector>

namespace JexCrypt2Lib::signerlist {

// Number of signers; a list not yet built counts none.
template <class T>
unsigned Count(const std::unique_ptr<std::vector<T>>& signers)
{
    return signers ? static_cast<unsigned>(signers->size()) : 0;
}

// Null when index is not below Count(signers).
template <class T>
T* At(const std::unique_ptr<std::vector<T>>& signers, unsigned index)
{
    return index < Count(signers) ? &(*signers)[index] : nullptr;
}

// Lets go of the message in every signer, which may point into it.
template <class T>
void DetachAll(const std::unique_ptr<std::vector<T>>& signers)
{
    if (signers)
        for (T& s : *signers)
            s.Detach();
}

}  // namespace JexCrypt2Lib::signerlist
