// The library's dialog host: the wx application the library starts when the
// host runs none, and the entry points through which the library asks the
// user something.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/string.h>

namespace win {
struct CERT_CONTEXT;
}

namespace DuzERA2Lib {

class wxModalWindow;
class CardIdentifier;
class ICertificate;

class DuzERA2_GUI : public wxApp {
public:
    DuzERA2_GUI();
    ~DuzERA2_GUI() override;
    bool OnInit() override { return true; }
    void CleanUp() override;

    // True when a wx application already exists, or when the library started
    // one and its OnInit succeeded; false without a display.
    static bool Initialize();
    // Ends the toolkit only when Initialize started it; a host's application
    // is left alone.
    static void Uninitialize();
    // The running wx application; 223 when there is none.
    static wxApp& GetInstance();
    // True when Initialize started the toolkit and it still runs.
    static bool StartedByLibrary();

    // The card the user picks from `cards` (moved out of the list), or null
    // on cancel. With options bit 0x8 no dialog: the first card, null when
    // the list is empty.
    static std::unique_ptr<CardIdentifier> CreateChooseCardDialog(std::vector<std::unique_ptr<CardIdentifier>>& cards);

    // Called with each library dialog just before it runs modally, so tests
    // can drive it. An empty function removes the hook.
    using DialogHook = std::function<void(wxModalWindow& dialog)>;
    static void SetDialogHook(DialogHook hook);
    // Gives a library dialog that is about to run modally to the hook.
    static void CallDialogHook(wxModalWindow& dialog);

    // Signing notice (options bit 0x1); true when signing may go on.
    static bool CreateSignConfirmMsgBox();
    // Export question unless options bit 0x4; true only on Yes.
    static bool ExportPrivateKeyMsgBox(const std::wstring& keyName);

    // The certificate picker over the certificates (in their order): the
    // index of the first certificate with the chosen DER, -1 on cancel.
    // 217 "CertOpenStore failed!" when the picker's store cannot be made.
    static int SelectCertSysDialog(const std::vector<std::unique_ptr<ICertificate>>& certs);
    // The picker over a CryptoAPI store: the chosen context (the caller's)
    // or null. parent: a wxWindow* or null for the active window.
    static const win::CERT_CONTEXT* SelectCertSysDialog(void* parent, void* store);
    // The certificate view: 219 for bytes that are no certificate, 101
    // "ShowCertSysDialog pCertContext is NULL!" for a null context.
    static bool ShowCertSysDialog(const std::vector<unsigned char>& der);
    static bool ShowCertSysDialog(const win::CERT_CONTEXT* context);
    // Asks the user before a certificate becomes a trusted root; false when
    // refused or when no dialog can be shown. Wired into the platform's root
    // store by Initialize, removed by Uninitialize.
    static bool ConfirmRootStoreAddition(const win::CERT_CONTEXT* context);

    // The password of a strongly protected key of the software key store
    // (the key store's passphrase seam, installed by Initialize when the
    // toolkit runs and removed by Uninitialize). `newKey` asks twice. Shown
    // on the main thread; a worker thread waits for the answer. False, with
    // no dialog, while the library is silent or the toolkit is gone, and on
    // Cancel. Never throws.
    static bool AskKeyPassword(const std::wstring& container, bool newKey, std::string& password);
    // The same; `wrongBefore` makes the dialog say that the password given
    // just before for this use of the key was wrong.
    static bool AskKeyPassword(const std::wstring& container, bool newKey, bool wrongBefore, std::string& password);

    // Every message box of the library goes through this function, so tests
    // can script the answers (native GTK boxes cannot be clicked). Returns
    // wxID_OK, wxID_YES, wxID_NO or wxID_CANCEL. An empty function restores
    // the wxMessageDialog default.
    using MessageBoxFn = std::function<int(const wxString& message, const wxString& caption, long style)>;
    static void SetMessageBoxFunction(MessageBoxFn fn);
    static int ShowMessageBox(const wxString& message, const wxString& caption, long style);

    // The PIN-pad notice left open by a PIN-pad operation (owned).
    void SetPinPadDialog(wxModalWindow* dialog);
    wxModalWindow* GetPinPadDialog() const { return m_pinPadDialog; }

private:
    void DeletePinPadDialog();

    wxModalWindow* m_pinPadDialog = nullptr;
};

}  // namespace DuzERA2Lib
