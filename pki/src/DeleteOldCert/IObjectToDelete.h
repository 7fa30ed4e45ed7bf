// Something the clean-up of a full card could remove: a certificate, a key or
// a whole key container. Each answers whether it may go without asking and
// whether it may be offered to the user, deletes itself (never raising:
// failures are logged and count 0) and describes itself for the progress and
// choose-objects lists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace JexDeleteOldCertLibNS {

class DeleteCert;

class IObjectToDelete {
public:
    IObjectToDelete(DeleteCert* context, bool oldSorvat) : m_context(context), m_oldSorvat(oldSorvat) { }
    virtual ~IObjectToDelete() = default;
    IObjectToDelete(const IObjectToDelete&) = delete;
    IObjectToDelete& operator=(const IObjectToDelete&) = delete;

    virtual bool CanBeDeletedAutomatically() = 0;
    virtual bool CanBeOffered() = 0;
    // The number of objects deleted; 0 on failure (logged).
    virtual int Delete(bool keepKeys) = 0;
    // Container name, certificate, serial number, validity.
    virtual std::vector<std::wstring> GetDescription() = 0;
    virtual std::wstring GetName() = 0;
    virtual bool IsCertificate() const { return false; }
    // Appends the kind of object to `text`.
    virtual void GetKindText(std::wstring& text) = 0;

    // The progress-list row: "AutoDelMsgRem", the kind, the quoted name, "...".
    std::wstring GetRemovingText();

    bool IsDeleted() const { return m_deleted; }
    bool IsOldSorvat() const { return m_oldSorvat; }
    DeleteCert* GetContext() const { return m_context; }

protected:
    // Runs the deletion of a key or a whole container: the number it returns
    // counts, a failure is logged and counts 0, and the object is deleted when
    // something went.
    int DeleteKeyOrContainer(const std::function<int()>& work);

    DeleteCert* m_context;  // not owned
    bool m_deleted = false;
    bool m_oldSorvat;
};

using IObjectToDeletePtr = std::shared_ptr<IObjectToDelete>;

}  // namespace JexDeleteOldCertLibNS
