// One statement of the qcStatements extension with its typed information.
#pragma once

#include <memory>
#include <string>

#include "openssl_ext/src/jex_qcstatements.h"

namespace JexCrypt2Lib {

class QcStatementInfo {
public:
    virtual ~QcStatementInfo() = default;
    virtual std::string GetOid() const = 0;
    virtual QcStatementInfo* Clone() const = 0;
};

// id-etsi-qcs-QcType: 0 none or unrecognised, 1 esign, 2 eseal, 3 web.
class QcType : public QcStatementInfo {
public:
    static constexpr const char* kOid = "0.4.0.1862.1.6";

    QcType() = default;
    explicit QcType(int type) : m_type(type) { }
    // Throws 102 "pQcType=NULL" for null, 109 for an unprintable type OID.
    explicit QcType(const ESI_QC_TYPE* info);

    std::string GetOid() const override { return kOid; }
    QcType* Clone() const override { return new QcType(m_type); }
    int GetType() const { return m_type; }

private:
    int m_type = 0;
};

// Any other statement: only its OID is kept.
class QcUnknown : public QcStatementInfo {
public:
    explicit QcUnknown(const char* oid) : m_oid(oid ? oid : "") { }

    std::string GetOid() const override { return m_oid; }
    QcUnknown* Clone() const override { return new QcUnknown(m_oid.c_str()); }

private:
    std::string m_oid;
};

class QcStatement {
public:
    // A search key: the OID and no information.
    explicit QcStatement(const char* oid) : m_oid(oid ? oid : "") { }
    // Throws 102 "pQcStatement=NULL" for null, 109 for an unprintable OID.
    explicit QcStatement(const QC_STATEMENT* statement);
    QcStatement(const QcStatement& other);
    QcStatement(QcStatement&&) noexcept = default;
    QcStatement& operator=(QcStatement other) noexcept;
    virtual ~QcStatement() = default;

    const std::string& GetOid() const { return m_oid; }
    // Null when the statement carries no typed information.
    const QcStatementInfo* GetInfo() const { return m_info.get(); }

private:
    std::string m_oid;
    std::unique_ptr<QcStatementInfo> m_info;
};

}  // namespace JexCrypt2Lib
