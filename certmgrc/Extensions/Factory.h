// Extensions: services bound to one module, reader or card, created on first
// demand, cached in the target's extension cache and destroyed with it.
#pragma once

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include "certmgrc/Exceptions.h"

namespace JexCertMgrc {
namespace Extensions {

class ExtensionBase {
public:
    virtual ~ExtensionBase() = default;
};

// An extension of one target (module, reader or card); the target outlives it.
template <class T>
class Extension : public ExtensionBase {
public:
    explicit Extension(T* target) : m_target(target)
    {
        if (target == nullptr)
            throw Exceptions::InvalidArgument(0, L"target", L"Extension target is null");
    }
    T* GetTarget() const { return m_target; }

protected:
    T* m_target;
};

// The extension cache of a target: per extension class its instance, or null
// after the class refused the target (a later request tries again).
template <class T>
class Factory {
public:
    Factory() = default;
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;
    virtual ~Factory() = default;

    // The cached extension of the class, or null.
    ExtensionBase* FindExtension(std::type_index type) const
    {
        for (const auto& entry : m_extensions)
            if (entry.first == type && entry.second)
                return entry.second.get();
        return nullptr;
    }
    bool HasEntry(std::type_index type) const
    {
        for (const auto& entry : m_extensions)
            if (entry.first == type)
                return true;
        return false;
    }
    void AddEntry(std::type_index type) { m_extensions.emplace_back(type, nullptr); }
    // Stores the extension in the first entry of its class.
    void StoreExtension(std::type_index type, std::unique_ptr<ExtensionBase> extension)
    {
        for (auto& entry : m_extensions)
            if (entry.first == type) {
                entry.second = std::move(extension);
                return;
            }
        m_extensions.emplace_back(type, std::move(extension));
    }

protected:
    // For a target whose destructor must outlive its extensions' (a module
    // unloading its library).
    void DestroyExtensions() { m_extensions.clear(); }

private:
    std::vector<std::pair<std::type_index, std::unique_ptr<ExtensionBase>>> m_extensions;
};

// The cached X of the target, or a new one; null when X refuses the target
// (its constructor throws InvalidArgument or FuncLoadFailed).
template <class X, class T>
X* GetOrCreate(T* target)
{
    const std::type_index type(typeid(X));
    if (ExtensionBase* cached = target->FindExtension(type))
        return static_cast<X*>(cached);
    if (!target->HasEntry(type))
        target->AddEntry(type);
    std::unique_ptr<X> created;
    try {
        created = std::make_unique<X>(target);
    } catch (const Exceptions::InvalidArgument&) {
        return nullptr;
    } catch (const Exceptions::FuncLoadFailed&) {
        return nullptr;
    }
    X* result = created.get();
    target->StoreExtension(type, std::move(created));
    return result;
}

}  // namespace Extensions
}  // namespace JexCertMgrc
