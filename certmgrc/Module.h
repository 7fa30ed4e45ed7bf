// One loaded PKCS#11 library, its slots (readers), a token opened in a slot
// (card) with its session, and the search for token objects.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "certmgrc/Extensions/Factory.h"
#include "certmgrc/Objects.h"
#include "certmgrc/Pkcs11.h"

namespace JexCertMgrc {

class PKCS11Module;
class Reader;

namespace Extensions::Starcos {
class SorvatModule;
}

class PKCS11Module : public Extensions::Factory<PKCS11Module> {
public:
    // Loads exactly the library file given (an absolute path; no search path
    // is consulted), obtains its function list and, with initialize true,
    // runs C_Initialize. A library that another user in this process has
    // initialised already is used as it is and not finalised by this module.
    explicit PKCS11Module(const std::wstring& libraryPath, bool initialize = true);
    // Finalises a library still initialised by this module, then unloads it.
    ~PKCS11Module() override;

    // The slots, with or without a token. refresh false returns the last
    // listing unchanged; a refresh destroys the old readers and their
    // extensions. flag reaches only the store library's vendor listing.
    std::vector<std::unique_ptr<Reader>>& GetReaders(bool refresh, bool flag);

    // C_Finalize when initialised; afterwards the module is no longer
    // initialised, so a second call makes no call.
    void Finalize();

    bool IsSorvatLibrary() const;
    Extensions::Starcos::SorvatModule* GetSorvatModule();

    // Exported function of the library by name; FuncLoadFailed when missing.
    void* GetVendorFunction(const std::string& name);
    // The same lookup without throwing: null when missing, the last error then
    // being 127 (procedure not found).
    void* FindVendorFunction(const std::string& name);
    void ClearLastError() { m_lastError = 0; }
    std::uint32_t GetLastError() const { return m_lastError; }

    const std::wstring& GetLibraryName() const { return m_libraryName; }
    CK_FUNCTION_LIST_PTR GetFunctionList() const { return m_functions; }
    bool IsInitialised() const { return m_initialised; }
    // C_GetInfo texts, trimmed of the blank padding of the fixed fields.
    const std::wstring& GetManufacturerId() const { return m_manufacturerId; }
    const std::wstring& GetLibraryDescription() const { return m_libraryDescription; }
    // Versions as major * 256 + minor.
    std::uint32_t GetCryptokiVersion() const { return m_cryptokiVersion; }
    std::uint32_t GetLibraryVersion() const { return m_libraryVersion; }

private:
    void ReadInfo();
    CK_RV ListSlots(CK_SLOT_ID* list, CK_ULONG* count, bool flag);

    std::wstring m_libraryName;
    void* m_library = nullptr;
    std::uint32_t m_lastError = 0;
    CK_FUNCTION_LIST_PTR m_functions = nullptr;
    std::vector<std::unique_ptr<Reader>> m_readers;
    std::uint32_t m_cryptokiVersion = 0;
    std::wstring m_manufacturerId;
    std::wstring m_libraryDescription;
    std::uint32_t m_libraryVersion = 0;
    bool m_initialised = false;
};

class Reader : public Extensions::Factory<Reader> {
public:
    Reader(CK_SLOT_ID slotId, PKCS11Module* module) : m_slotId(slotId), m_module(module) { }
    ~Reader() override = default;

    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    PKCS11Module* GetModule() const { return m_module; }

private:
    CK_SLOT_ID m_slotId;
    PKCS11Module* m_module;
};

// A session on a token. Four results (device removed, session closed or
// invalid, token not present) kill it: it then has no reader and handle 0,
// and every further use fails with the error that killed it.
class Session {
public:
    // Opens a session on the reader's slot (C_OpenSession).
    Session(Reader* reader, bool readWrite);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool IsDead() const { return m_reader == nullptr; }
    Reader* GetReader() const { return m_reader; }
    // Both throw on a dead session.
    CK_SESSION_HANDLE GetHandle() const;
    CK_FUNCTION_LIST_PTR GetFunctionList() const;

    // C_Login / C_Logout; the PIN bytes are passed as given (UTF-8).
    void Login(CK_USER_TYPE userType, const std::string& pin);
    void Logout();

    // Handles of the objects matching the template, in the token's order.
    void FindObjectHandles(const std::vector<const AttributeBase*>& templ, std::vector<CK_OBJECT_HANDLE>& out);
    std::vector<std::unique_ptr<Object>> FindObjects(const std::vector<const AttributeBase*>& templ);

private:
    void ThrowIfDead() const;
    // Marks the session dead on the four fatal results, maps the result and
    // throws InternalError naming the function for anything else not OK.
    void CheckResult(CK_RV rv, const wchar_t* function);

    Reader* m_reader;
    CK_SESSION_HANDLE m_handle = 0;
    CK_RV m_deathResult = CKR_OK;
};

// The dialogs a card asks for an authentication code. kind: 0 enter,
// 1 current, 2 unblock, 3 new; flags: 1 PIN, 2 PUK, 4 StoragePIN.
class PINDialog {
public:
    virtual ~PINDialog() = default;
    // false when the user cancels.
    virtual bool Ask(int kind, int flags) = 0;
    virtual std::wstring GetPIN() = 0;
};

class PINPadDialog {
public:
    virtual ~PINPadDialog() = default;
    virtual void Show(int kind, int flags) = 0;
    virtual void Hide() = 0;
};

class Card : public Extensions::Factory<Card> {
public:
    Card(Reader* reader, bool readWrite = false);
    ~Card() override;

    Session& GetSession() { return m_session; }
    // The reader the card was opened in (kept when the session dies).
    Reader* GetReader() const { return m_reader; }
    std::vector<std::unique_ptr<Object>> FindObjects(const std::vector<const AttributeBase*>& templ)
    {
        return m_session.FindObjects(templ);
    }
    void FindObjectHandles(const std::vector<const AttributeBase*>& templ, std::vector<CK_OBJECT_HANDLE>& out)
    {
        m_session.FindObjectHandles(templ, out);
    }

    // Not owned; null for none.
    void SetPINDialog(PINDialog* dialog) { m_pinDialog = dialog; }
    void SetPINPadDialog(PINPadDialog* dialog) { m_pinPadDialog = dialog; }
    PINDialog* GetPINDialog() const { return m_pinDialog; }
    PINPadDialog* GetPINPadDialog() const { return m_pinPadDialog; }

private:
    Reader* m_reader;
    Session m_session;
    PINDialog* m_pinDialog = nullptr;
    PINPadDialog* m_pinPadDialog = nullptr;
};

// Text form of a PKCS#11 card identifier: first text field ":" library name
// ":" slot number in decimal, the texts in UTF-8.
void WritePkcs11CardIdentifier(std::ostream& out, const std::wstring& firstField, const std::wstring& libraryName,
                               std::uint32_t slot);

}  // namespace JexCertMgrc
