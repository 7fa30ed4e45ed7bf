// Typed token objects (certificates, keys, data objects) read from a PKCS#11
// session through one attribute table per class, and the loader that picks
// the class of a handle.
#pragma once

#include <memory>
#include <vector>

#include "certmgrc/Attributes.h"
#include "certmgrc/Pkcs11.h"

namespace JexCertMgrc {

class Session;
class AttributeTable;

class Object {
public:
    Object();
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Stores handle and session, reads the class, then every attribute of the
    // class's table from the token.
    void ReadFromCard(CK_OBJECT_HANDLE handle, Session* session);
    // Appends every set attribute: the class, the further attributes, then
    // each level's own from the base down. The result serves as a template.
    void GetAttributes(std::vector<const AttributeBase*>& out) const;

    // Further attributes the object carries; the object owns them.
    void AddAttribute(std::unique_ptr<AttributeBase> attribute);

    CK_OBJECT_HANDLE GetHandle() const { return m_handle; }
    Session* GetSession() const { return m_session; }

    EnumAttribute<ObjectClass::Class> m_class{CKA_CLASS};

protected:
    // The class's attributes level by level, base first, each level in
    // template order; every class adds its own level after its base's.
    virtual void Describe(AttributeTable& table) const;

    std::vector<std::unique_ptr<AttributeBase>> m_further;
    CK_OBJECT_HANDLE m_handle = CK_INVALID_HANDLE;
    Session* m_session = nullptr;

private:
    friend class ObjectLoader;
    // The table read, the class being known already.
    void ReadTable(CK_OBJECT_HANDLE handle, Session* session);
};

class StorageObject : public Object {
public:
    BoolAttribute m_token{CKA_TOKEN};
    BoolAttribute m_private{CKA_PRIVATE};
    BoolAttribute m_modifiable{CKA_MODIFIABLE};
    WStringAttribute m_label{CKA_LABEL};

protected:
    void Describe(AttributeTable& table) const override;
};

class Certificate : public StorageObject {
public:
    Certificate();

    EnumAttribute<CertificateType::Type> m_certificateType{CKA_CERTIFICATE_TYPE};
    BoolAttribute m_trusted{CKA_TRUSTED};
    EnumAttribute<CertificateCategory::Category> m_certificateCategory{CKA_CERTIFICATE_CATEGORY};
    ByteArrayAttribute m_checkValue{CKA_CHECK_VALUE};
    DateAttribute m_startDate{CKA_START_DATE};
    DateAttribute m_endDate{CKA_END_DATE};

protected:
    void Describe(AttributeTable& table) const override;
};

class X509Certificate : public Certificate {
public:
    X509Certificate();

    ByteArrayAttribute m_subject{CKA_SUBJECT};
    ByteArrayAttribute m_id{CKA_ID};
    ByteArrayAttribute m_issuer{CKA_ISSUER};
    ByteArrayAttribute m_serialNumber{CKA_SERIAL_NUMBER};
    ByteArrayAttribute m_value{CKA_VALUE};
    WStringAttribute m_url{CKA_URL};
    ByteArrayAttribute m_hashOfSubjectPublicKey{CKA_HASH_OF_SUBJECT_PUBLIC_KEY};
    ByteArrayAttribute m_hashOfIssuerPublicKey{CKA_HASH_OF_ISSUER_PUBLIC_KEY};

protected:
    void Describe(AttributeTable& table) const override;
};

class KeyObject : public StorageObject {
public:
    EnumAttribute<KeyType::Type> m_keyType{CKA_KEY_TYPE};
    ByteArrayAttribute m_id{CKA_ID};
    DateAttribute m_startDate{CKA_START_DATE};
    DateAttribute m_endDate{CKA_END_DATE};
    BoolAttribute m_derive{CKA_DERIVE};
    BoolAttribute m_local{CKA_LOCAL};
    EnumAttribute<MechanismType::Type> m_keyGenMechanism{CKA_KEY_GEN_MECHANISM};
    EnumVectorAttribute<MechanismType::Type> m_allowedMechanisms{CKA_ALLOWED_MECHANISMS};

protected:
    void Describe(AttributeTable& table) const override;
};

class PublicKey : public KeyObject {
public:
    PublicKey();

    ByteArrayAttribute m_subject{CKA_SUBJECT};
    BoolAttribute m_encrypt{CKA_ENCRYPT};
    BoolAttribute m_verify{CKA_VERIFY};
    BoolAttribute m_verifyRecover{CKA_VERIFY_RECOVER};
    BoolAttribute m_wrap{CKA_WRAP};
    BoolAttribute m_trusted{CKA_TRUSTED};
    AttributeVectorAttribute m_wrapTemplate{CKA_WRAP_TEMPLATE};

protected:
    void Describe(AttributeTable& table) const override;
};

class RSAPublicKey : public PublicKey {
public:
    RSAPublicKey();

    ByteArrayAttribute m_modulus{CKA_MODULUS};
    ULongAttribute m_modulusBits{CKA_MODULUS_BITS};
    ByteArrayAttribute m_publicExponent{CKA_PUBLIC_EXPONENT};

protected:
    void Describe(AttributeTable& table) const override;
};

class ECPublicKey : public PublicKey {
public:
    ECPublicKey();

    ByteArrayAttribute m_ecParams{CKA_EC_PARAMS};
    ByteArrayAttribute m_ecPoint{CKA_EC_POINT};

protected:
    void Describe(AttributeTable& table) const override;
};

class PrivateKey : public KeyObject {
public:
    PrivateKey();

    ByteArrayAttribute m_subject{CKA_SUBJECT};
    BoolAttribute m_sensitive{CKA_SENSITIVE};
    BoolAttribute m_decrypt{CKA_DECRYPT};
    BoolAttribute m_sign{CKA_SIGN};
    BoolAttribute m_signRecover{CKA_SIGN_RECOVER};
    BoolAttribute m_unwrap{CKA_UNWRAP};
    BoolAttribute m_extractable{CKA_EXTRACTABLE};
    BoolAttribute m_alwaysSensitive{CKA_ALWAYS_SENSITIVE};
    BoolAttribute m_neverExtractable{CKA_NEVER_EXTRACTABLE};
    BoolAttribute m_wrapWithTrusted{CKA_WRAP_WITH_TRUSTED};
    AttributeVectorAttribute m_unwrapTemplate{CKA_UNWRAP_TEMPLATE};
    BoolAttribute m_alwaysAuthenticate{CKA_ALWAYS_AUTHENTICATE};

protected:
    void Describe(AttributeTable& table) const override;
};

class RSAPrivateKey : public PrivateKey {
public:
    RSAPrivateKey();

    ByteArrayAttribute m_modulus{CKA_MODULUS};
    ByteArrayAttribute m_publicExponent{CKA_PUBLIC_EXPONENT};
    ByteArrayAttribute m_privateExponent{CKA_PRIVATE_EXPONENT};
    ByteArrayAttribute m_prime1{CKA_PRIME_1};
    ByteArrayAttribute m_prime2{CKA_PRIME_2};
    ByteArrayAttribute m_exponent1{CKA_EXPONENT_1};
    ByteArrayAttribute m_exponent2{CKA_EXPONENT_2};
    ByteArrayAttribute m_coefficient{CKA_COEFFICIENT};

protected:
    void Describe(AttributeTable& table) const override;
};

class ECPrivateKey : public PrivateKey {
public:
    ECPrivateKey();

    ByteArrayAttribute m_ecParams{CKA_EC_PARAMS};
    ByteArrayAttribute m_value{CKA_VALUE};

protected:
    void Describe(AttributeTable& table) const override;
};

class DataObject : public StorageObject {
public:
    DataObject();

    WStringAttribute m_application{CKA_APPLICATION};
    ByteArrayAttribute m_objectId{CKA_OBJECT_ID};
    ByteArrayAttribute m_value{CKA_VALUE};

protected:
    void Describe(AttributeTable& table) const override;
};

// Creates the typed object of a handle from its class (and certificate or
// key type) and reads it.
class ObjectLoader {
public:
    static std::unique_ptr<Object> Load(CK_OBJECT_HANDLE handle, Session* session);
    static std::unique_ptr<Object> LoadCertificate(CK_OBJECT_HANDLE handle, Session* session);
    static std::unique_ptr<Object> LoadPublicKey(CK_OBJECT_HANDLE handle, Session* session);
    static std::unique_ptr<Object> LoadPrivateKey(CK_OBJECT_HANDLE handle, Session* session);
    static std::unique_ptr<Object> LoadSecretKey(CK_OBJECT_HANDLE handle, Session* session);
};

}  // namespace JexCertMgrc
