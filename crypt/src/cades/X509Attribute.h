// Base of every CMS/CAdES attribute class: a private duplicate of one
// X509_ATTRIBUTE, and the signer's attribute it was attached from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "crypt/src/internal/CryptOsslPtr.h"

namespace JexCrypt2Lib {

using X509AttributePtr = std::unique_ptr<X509_ATTRIBUTE, own::Free<X509_ATTRIBUTE_free>>;

class X509Attribute {
public:
    X509Attribute() = default;
    virtual ~X509Attribute();

    // Empties the object; derived classes also empty their own fields.
    virtual void Clear();
    // Reads a DER-encoded Attribute.
    virtual void Decode(const std::vector<unsigned char>& der) = 0;
    virtual bool IsSigned() const = 0;
    // Frees the held attribute and forgets the source.
    virtual void Free();
    // Remembers source and returns a new duplicate of it for the caller to
    // hold; null gives null and leaves the source as it was.
    virtual X509AttributePtr Attach(X509_ATTRIBUTE* source);

    // Borrowed; null when the object is empty.
    X509_ATTRIBUTE* GetX509Attr() const { return m_attr.get(); }
    // The signer's attribute this one was attached from; null when built,
    // decoded or copied.
    X509_ATTRIBUTE* GetSource() const { return m_source; }

    // Dotted OID of the attribute type; empty for an empty object.
    std::string GetOid() const;
    // DER of the attribute type OID; empty for an empty object; 109.
    std::vector<unsigned char> GetOidDer() const;
    // DER of the one SEQUENCE value; 101 for a SEQUENCE without data, 109
    // for any other shape; empty for an empty object.
    std::vector<unsigned char> GetValue() const;
    // Replaces the first value of the source attribute (not of the held
    // duplicate) so that the change reaches the signer info. No source: 102
    // "pAttr=NULL"; no SEQUENCE value: 109; empty bytes or storing fails: 108.
    void UpdateSourceValue(const std::vector<unsigned char>& value);

protected:
    // A copy holds a duplicate of the other's attribute and no source: the
    // other's source may die with its signer before the copy does.
    X509Attribute(const X509Attribute& other);
    X509Attribute& operator=(const X509Attribute& other);
    // A move hands the attribute over instead of duplicating it; the source
    // is dropped as a copy drops it.
    X509Attribute(X509Attribute&& other) noexcept : m_attr(std::move(other.m_attr)) { }
    X509Attribute& operator=(X509Attribute&& other) noexcept
    {
        if (this != &other) {
            m_attr = std::move(other.m_attr);
            m_source = nullptr;
        }
        return *this;
    }

    // Holds Attach(source): the common first step of every Create.
    void AttachAndHold(X509_ATTRIBUTE* source);
    void SetSource(X509_ATTRIBUTE* source) { m_source = source; }
    // Holds a built attribute: no signer stands behind it.
    void Hold(X509AttributePtr attr)
    {
        m_attr = std::move(attr);
        m_source = nullptr;
    }

    // The common Decode: empty bytes 102 "<className> - attr is empty", bytes
    // that are no Attribute 109; create reads the decoded attribute, and a
    // CryptException out of it is thrown again with its code and detail.
    template <typename CreateFn>
    void DecodeWith(const std::vector<unsigned char>& der, const wchar_t* className, CreateFn create);

private:
    static X509AttributePtr DecodeAttribute(const std::vector<unsigned char>& der, const wchar_t* className);
    static void RethrowCrypt();

    X509AttributePtr m_attr;
    X509_ATTRIBUTE* m_source = nullptr;
};

template <typename CreateFn>
void X509Attribute::DecodeWith(const std::vector<unsigned char>& der, const wchar_t* className, CreateFn create)
{
    X509AttributePtr decoded = DecodeAttribute(der, className);
    try {
        create(decoded.get());
    } catch (...) {
        m_source = nullptr;
        RethrowCrypt();
    }
    // Decoded bytes have no signer behind them.
    m_source = nullptr;
}

}  // namespace JexCrypt2Lib
