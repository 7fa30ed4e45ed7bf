/*
 * Builds typed qcStatement objects from decoded ASN.1 structures. Each statement ID is turned into
 * dotted text, and the QcType statement gets its own class with the type mapped to 1–3. Any other
 * statement keeps only its OID.
 */
#include "crypt/src/x509/QcStatement.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

namespace {

std::string DottedOidOrThrow(const ASN1_OBJECT* obj)
{
    std::string text = win::ObjectIdText(obj);
    // Empty text means no dotted form was produced, which is raised as 109.
    if (text.empty())
        ThrowCryptException(109, L"");
    return text;
}

}  // namespace

QcType::QcType(const ESI_QC_TYPE* info)
{
    if (!info)
        ThrowCryptException(102, L"pQcType=NULL");
    // A missing type OID leaves m_type at 0, and so does an OID outside the three listed.
    if (!info->qcType)
        return;
    const std::string oid = DottedOidOrThrow(info->qcType);
    if (oid == "0.4.0.1862.1.6.1")
        m_type = 1;
    else if (oid == "0.4.0.1862.1.6.2")
        m_type = 2;
    else if (oid == "0.4.0.1862.1.6.3")
        m_type = 3;
}

QcStatement::QcStatement(const QC_STATEMENT* statement)
{
    if (!statement)
        ThrowCryptException(102, L"pQcStatement=NULL");
    m_oid = DottedOidOrThrow(statement->statementId);
    if (m_oid == QcType::kOid)
        m_info = std::make_unique<QcType>(statement->statementInfo.qcType);
    else
        m_info = std::make_unique<QcUnknown>(m_oid.c_str());
}

QcStatement::QcStatement(const QcStatement& other)
    : m_oid(other.m_oid), m_info(other.m_info ? other.m_info->Clone() : nullptr)
{
}

// Taking other by value lets copy and move assignment share one swap; the old contents are
// destroyed with other.
QcStatement& QcStatement::operator=(QcStatement other) noexcept
{
    std::swap(m_oid, other.m_oid);
    std::swap(m_info, other.m_info);
    return *this;
}

}  // namespace JexCrypt2Lib
