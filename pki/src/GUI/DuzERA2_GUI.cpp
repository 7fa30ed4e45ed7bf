/*
 * Links the library to wxWidgets. It either uses a host application's running wx app or starts one
 * itself through a temporarily swapped app factory. While the GUI is up, it registers the
 * root-store confirmation and the key-password callbacks with the platform layer. Each dialog
 * helper needs a running app (GetInstance raises otherwise), may be skipped by GlobalOpts
 * switches, and hands its window to an optional test hook before ShowModal. Passwords asked from
 * worker threads are moved to the main thread with CallAfter and a promise, one at a time, and the
 * shared secret buffer is wiped afterwards.
 */
#include "pki/src/GUI/DuzERA2_GUI.h"

#include <openssl/crypto.h>

#include <future>
#include <mutex>

#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "crypt/src/x509/X509Certificate.h"
#include "jexstd/JexException.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Certificates/CertContext.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/GUI/CertDialogs.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/GUI/ChooseCard.h"
#include "pki/src/GUI/PasswordDialog.h"
#include "pki/src/GUI/Translator.h"
#include "pki/src/GUI/wxModalWindow.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_keystore.h"

namespace DuzERA2Lib {
namespace {

// Set only after wxEntryStart succeeds here, so Uninitialize tears down only a toolkit this
// library started, never a host's.
bool g_startedByLibrary = false;

// A function-local static, so it exists before its first use; while it is empty, ShowMessageBox
// uses a real wxMessageDialog.
DuzERA2_GUI::MessageBoxFn& MessageBoxFunction()
{
    static DuzERA2_GUI::MessageBoxFn fn;
    return fn;
}

// Protected keys of the software key store ask their password through the
// library's dialog only while the toolkit runs; without it the key store
// refuses such keys.
void InstallKeyPasswordDialog()
{
    // The retrying form: a wrong password of an existing key is asked again.
    win::keys::SetPassphraseCallback(win::keys::PassphraseRetryCallback(
        [](const std::wstring& container, bool newKey, bool wrongBefore, std::string& password) {
            // Forwarded to the four-argument AskKeyPassword, whose bool becomes the callback's
            // answer.
            return DuzERA2_GUI::AskKeyPassword(container, newKey, wrongBefore, password);
        }));
}

// The factory is registered at run time, only while the library starts the
// toolkit itself: a host's own wxIMPLEMENT_APP keeps its global symbols.
wxAppConsole* CreateDuzERA2App()
{
    // Called by wxEntryStart through the initializer that Initialize swaps in.
    return new DuzERA2_GUI;
}

}  // namespace

DuzERA2_GUI::DuzERA2_GUI() = default;

DuzERA2_GUI::~DuzERA2_GUI()
{
    // Covers the case where CleanUp never ran; DeletePinPadDialog does nothing when the pointer is
    // already null.
    DeletePinPadDialog();
}

void DuzERA2_GUI::CleanUp()
{
    // wx destroys every top-level window in CleanUp, before the application
    // object goes: the notice is deleted here, while the pointer is valid.
    DeletePinPadDialog();
    wxApp::CleanUp();
}

// The pointer is reset after delete, so a call from CleanUp followed by one from the destructor
// deletes only once.
void DuzERA2_GUI::DeletePinPadDialog()
{
    if (m_pinPadDialog) {
        Log::Debug() << "Deleting PinPad dialog!";
        delete m_pinPadDialog;
        m_pinPadDialog = nullptr;
    }
}

void DuzERA2_GUI::SetPinPadDialog(wxModalWindow* dialog)
{
    // Installing a different window destroys the old one through wx's deferred Destroy; passing
    // the same pointer keeps it, and passing null destroys the current one and forgets it.
    if (m_pinPadDialog && m_pinPadDialog != dialog)
        m_pinPadDialog->Destroy();
    m_pinPadDialog = dialog;
}

bool DuzERA2_GUI::Initialize()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::Initialize");
    // A new trusted root is never added silently: the user is asked.
    win::SetRootStoreConfirmation(&DuzERA2_GUI::ConfirmRootStoreAddition);
    // With a host's app already running, only the password callback is added; this library never
    // starts or stops that toolkit.
    if (wxApp::GetInstance()) {
        InstallKeyPasswordDialog();
        return true;
    }

    // The previous factory is restored right after the start attempt, whether it succeeded or not.
    wxAppInitializerFunction previous = wxApp::GetInitializerFunction();
    wxApp::SetInitializerFunction(&CreateDuzERA2App);
    bool started = false;
    {
        // Toolkit complaints (no display) must not reach stderr.
        wxLogNull quiet;
        int argc = 0;
        // wxEntryStart takes argc by reference and a writable argv; zero arguments with a single
        // null entry is enough.
        wxChar* argv[] = {nullptr};
        started = wxEntryStart(argc, argv);
    }
    wxApp::SetInitializerFunction(previous);
    // A failed start returns false, which DuzERA2_Initialize turns into result 2; the root
    // confirmation stays installed.
    if (!started)
        return false;
    g_startedByLibrary = true;
    // If OnInit fails, the flag stays set, so Uninitialize still runs wxEntryCleanup.
    if (!wxApp::GetInstance()->CallOnInit())
        return false;
    InstallKeyPasswordDialog();
    return true;
}

void DuzERA2_GUI::Uninitialize()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::Uninitialize");
    // Callbacks are removed first, so no dialog can be requested while the toolkit shuts down.
    win::SetRootStoreConfirmation(nullptr);
    win::keys::SetPassphraseCallback(nullptr);
    if (g_startedByLibrary && wxApp::GetInstance()) {
        // Cleared before cleanup, so a repeated Uninitialize skips the teardown.
        g_startedByLibrary = false;
        wxEntryCleanup();
    }
}

bool DuzERA2_GUI::StartedByLibrary()
{
    return g_startedByLibrary && wxApp::GetInstance();
}

wxApp& DuzERA2_GUI::GetInstance()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::GetInstance");
    // Dialog helpers call this only for its check; the raise propagates to their callers.
    wxAppConsole* app = wxApp::GetInstance();
    if (!app)
        RaiseDuzERA2Exception(223, L"wxWidgets library is NOT initialized! GUI can't work.");
    return *static_cast<wxApp*>(app);
}

void DuzERA2_GUI::SetMessageBoxFunction(MessageBoxFn fn)
{
    MessageBoxFunction() = std::move(fn);
}

int DuzERA2_GUI::ShowMessageBox(const wxString& message, const wxString& caption, long style)
{
    // A set function replaces the dialog entirely, and its return value is used as the button id.
    if (MessageBoxFunction())
        return MessageBoxFunction()(message, caption, style);
    wxMessageDialog box(nullptr, message, caption, style);
    return box.ShowModal();
}

namespace {
DuzERA2_GUI::DialogHook g_dialogHook;
}  // namespace

void DuzERA2_GUI::SetDialogHook(DialogHook hook)
{
    g_dialogHook = std::move(hook);
}

void DuzERA2_GUI::CallDialogHook(wxModalWindow& dialog)
{
    if (g_dialogHook)
        g_dialogHook(dialog);
}

std::unique_ptr<CardIdentifier> DuzERA2_GUI::CreateChooseCardDialog(std::vector<std::unique_ptr<CardIdentifier>>& cards)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::CreateChooseCardDialog");
    // With the chooser turned off, index stays 0 and the first card is taken without asking.
    int index = 0;
    if (GlobalOpts::Instance().UseChooseCardDialog()) {
        GetInstance();
        auto* dialog = new ChooseCard(cards);
        CallDialogHook(*dialog);
        dialog->ShowModal();
        index = dialog->GetSelectedIndex();
        // Destroy comes after the index is read; it defers deletion to wx.
        dialog->Destroy();
    }
    // For -1 or an index past the vector, null is returned and cards is left unchanged. Otherwise
    // the chosen card is moved out and erased, so cards keeps only the others.
    if (index < 0 || static_cast<std::size_t>(index) >= cards.size())
        return nullptr;
    std::unique_ptr<CardIdentifier> chosen = std::move(cards[static_cast<std::size_t>(index)]);
    cards.erase(cards.begin() + index);
    return chosen;
}

bool DuzERA2_GUI::CreateSignConfirmMsgBox()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::CreateSignConfirmMsgBox");
    GlobalOpts& opts = GlobalOpts::Instance();
    // A confirmation turned off in GlobalOpts counts as consent.
    if (!opts.ShowSignConfirmBox())
        return true;
    GetInstance();
    const std::wstring message = opts.texts.GetVal4LangKeyW("SignConfirmMsgBoxMsg");
    const std::wstring caption = opts.texts.GetVal4LangKeyW("SignConfirmMsgBoxCaption");
    // Only a wxID_OK result counts as confirmation.
    return ShowMessageBox(message, caption, wxOK) == wxID_OK;
}

bool DuzERA2_GUI::ExportPrivateKeyMsgBox(const std::wstring& keyName)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::ExportPrivateKeyMsgBox");
    GlobalOpts& opts = GlobalOpts::Instance();
    if (!opts.ShowExportPrivateKeyBox())
        return true;
    // Throws when no toolkit runs, before any text is built.
    GetInstance();
    // The dictionary text is no format: its "%s" is replaced as text.
    const std::wstring message = ReplacePlaceholder(opts.texts.GetVal4LangKeyW("PrivKeyExportMsg"), keyName);
    const std::wstring caption = opts.texts.GetVal4LangKeyW("PrivKeyExportCaption");
    // No is the default button, so Enter refuses the export.
    return ShowMessageBox(message, caption, wxYES_NO | wxICON_QUESTION | wxNO_DEFAULT) == wxID_YES;
}

namespace {

wxWindow* ParentOrActive(void* parent)
{
    // A null parent falls back to the active window, which may itself be null.
    return parent ? static_cast<wxWindow*>(parent) : wxGetActiveWindow();
}

// Deleter that closes the memory store on every path, including the raises below.
struct StoreClose {
    void operator()(void* store) const { win::CertCloseStore(store, 0); }
};

}  // namespace

int DuzERA2_GUI::SelectCertSysDialog(const std::vector<std::unique_ptr<ICertificate>>& certs)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::SelectCertSysDialog");
    // The encodings are kept so the chosen context can be matched back to a vector index by byte
    // comparison.
    std::vector<std::vector<unsigned char>> ders;
    for (const auto& cert : certs)
        ders.push_back(cert->Export());
    std::unique_ptr<void, StoreClose> store(
        win::CertOpenStore(win::CERT_STORE_PROV_MEMORY, 0, 0, win::CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store)
        RaiseDuzERA2Exception(217, L"CertOpenStore failed!", win::GetLastError());
    for (const auto& der : ders) {
        CertContextPtr context(CreateCertContext(der));
        // With CERT_STORE_ADD_USE_EXISTING, identical certificates share one store entry.
        if (!win::CertAddCertificateContextToStore(store.get(), context.get(), win::CERT_STORE_ADD_USE_EXISTING,
                                                   nullptr))
            RaiseDuzERA2Exception(217, L"CertAddCertificateContextToStore failed!", win::GetLastError());
    }
    // Calls the void* overload with no parent.
    CertContextPtr chosen(SelectCertSysDialog(nullptr, store.get()));
    if (!chosen)
        return -1;
    // Full encodings are compared, so if certs 0 and 2 have the same bytes, choosing that row
    // returns 0.
    const std::vector<unsigned char> chosenDer(chosen->pbCertEncoded, chosen->pbCertEncoded + chosen->cbCertEncoded);
    for (std::size_t i = 0; i < ders.size(); ++i)
        if (ders[i] == chosenDer)
            return static_cast<int>(i);
    return -1;
}

const win::CERT_CONTEXT* DuzERA2_GUI::SelectCertSysDialog(void* parent, void* store)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::SelectCertSysDialog");
    GetInstance();
    auto* dialog = new CertSelectDialog(ParentOrActive(parent), store);
    if (g_dialogHook)
        g_dialogHook(*dialog);
    dialog->ShowModal();
    // Taken before Destroy, because the dialog frees its own contexts; the caller owns the
    // returned duplicate.
    const win::CERT_CONTEXT* chosen = dialog->TakeChosen();
    dialog->Destroy();
    return chosen;
}

bool DuzERA2_GUI::ShowCertSysDialog(const std::vector<unsigned char>& der)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::ShowCertSysDialog");
    // CertContextPtr releases the temporary context after the dialog closes.
    CertContextPtr context(CreateCertContext(der));
    return ShowCertSysDialog(context.get());
}

bool DuzERA2_GUI::ShowCertSysDialog(const win::CERT_CONTEXT* context)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::ShowCertSysDialog");
    if (!context)
        RaiseDuzERA2Exception(101, L"ShowCertSysDialog pCertContext is NULL!");
    GetInstance();
    auto* dialog = new CertViewDialog(ParentOrActive(nullptr), context);
    if (g_dialogHook)
        g_dialogHook(*dialog);
    dialog->ShowModal();
    dialog->Destroy();
    // Returns true whenever the dialog was shown.
    return true;
}

bool DuzERA2_GUI::ConfirmRootStoreAddition(const win::CERT_CONTEXT* context)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::ConfirmRootStoreAddition");
    // Runs as a platform-layer callback, so every failure is caught, logged and treated as a
    // refusal.
    try {
        if (!context)
            return false;
        GetInstance();
        const JexCrypt2Lib::X509Certificate cert(context->pbCertEncoded, static_cast<int>(context->cbCertEncoded));
        const std::string thumb = cert.GetThumbprintString();
        // Subject and SHA-1 thumbprint together identify the root for both the user and the log.
        const std::wstring what =
            cert.GetSubjectNameString(0) + L" (SHA-1: " + std::wstring(thumb.begin(), thumb.end()) + L")";
        GlobalOpts& opts = GlobalOpts::Instance();
        const std::wstring message = ReplacePlaceholder(opts.texts.GetVal4LangKeyW("RootCertConfirmMsg"), what);
        const std::wstring caption = opts.texts.GetVal4LangKeyW("RootCertConfirmCaption");
        const bool yes =
            ShowMessageBox(message, caption, wxYES_NO | wxICON_WARNING | wxNO_DEFAULT) == wxID_YES;
        Log::Info() << "Root certificate " << what << (yes ? " accepted" : " refused") << " by the user.";
        return yes;
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        Log::Error() << "The root certificate can not be confirmed: " << e.GetFullDescription(text);
    } catch (...) {
        Log::Error() << "The root certificate can not be confirmed.";
    }
    return false;
}

namespace {

// One password dialog at a time for worker threads: a second key operation
// waits for the first answer instead of stacking dialogs.
std::mutex g_passwordAskMutex;

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop, then clear sets the
// length to zero.
void WipeText(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Runs on the main thread.
bool ShowPasswordDialog(const std::wstring& container, bool newKey, bool wrongBefore, std::string& password)
{
    // The guard destroys the dialog even when the hook or ShowModal throws.
    auto* dialog = new PasswordDialog(ParentOrActive(nullptr), container, newKey, wrongBefore);
    struct DestroyAtEnd {
        PasswordDialog* dialog;
        ~DestroyAtEnd() { dialog->Destroy(); }
    } destroy{dialog};
    if (g_dialogHook)
        g_dialogHook(*dialog);
    dialog->ShowModal();
    const bool given = dialog->TakePassword(password);
    Log::Info() << "Password dialog for the key container '" << container << "' ("
                << (newKey ? "new key" : "existing key") << (wrongBefore ? ", after a wrong password" : "")
                << "): " << (given ? "OK" : "cancel");
    return given;
}

// The answer a worker thread waits for. Should the main thread drop the
// queued call unrun (the toolkit ends), the destructor answers "no" so the
// worker never waits forever.
struct PendingPassword {
    std::promise<bool> answer;
    std::shared_ptr<std::string> password;
    // Marks the promise as set, so the destructor does not set it a second time, which
    // std::promise rejects with an exception.
    bool answered = false;

    void Answer(bool given)
    {
        answered = true;
        answer.set_value(given);
    }
    ~PendingPassword()
    {
        // set_value(false) makes answer.get() in the waiting thread return false.
        if (!answered)
            answer.set_value(false);
    }
};

}  // namespace

bool DuzERA2_GUI::AskKeyPassword(const std::wstring& container, bool newKey, std::string& password)
{
    return AskKeyPassword(container, newKey, false, password);
}

bool DuzERA2_GUI::AskKeyPassword(const std::wstring& container, bool newKey, bool wrongBefore, std::string& password)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::AskKeyPassword");
    try {
        // In silent mode the password is refused without any dialog.
        if (GlobalOpts::Instance().silent) {
            Log::Info() << "The password of the key container '" << container
                        << "' is not asked: the library is silent.";
            return false;
        }
        wxAppConsole* app = wxApp::GetInstance();
        if (!app) {
            Log::Error() << "The password of the key container '" << container << "' can not be asked: no GUI.";
            return false;
        }
        // The main thread shows the dialog directly, without the mutex or the queue.
        if (wxIsMainThread())
            return ShowPasswordDialog(container, newKey, wrongBefore, password);

        // GTK windows live on the main thread: the dialog goes there and
        // this thread waits for the answer.
        std::lock_guard<std::mutex> one(g_passwordAskMutex);
        // A shared buffer rather than the caller's string, so the queued lambda never refers to
        // this thread's stack.
        auto secret = std::make_shared<std::string>();
        std::future<bool> answer;
        {
            // Ending this block drops this thread's reference, so only the queued lambda holds
            // pending, and its destruction, run or not, answers the future.
            auto pending = std::make_shared<PendingPassword>();
            pending->password = secret;
            answer = pending->answer.get_future();
            // container and the flags are copied, since the lambda runs on the main thread after
            // this call has moved on to waiting.
            app->CallAfter([pending, container, newKey, wrongBefore] {
                bool given = false;
                try {
                    given = ShowPasswordDialog(container, newKey, wrongBefore, *pending->password);
                } catch (const jexstd::JexException& e) {
                    std::wstring text;
                    Log::Error() << "The password dialog failed: " << e.GetFullDescription(text);
                } catch (...) {
                    Log::Error() << "The password dialog failed.";
                }
                // Anything typed before a cancel or a failure is wiped before answering.
                if (!given)
                    WipeText(*pending->password);
                pending->Answer(given);
            });
        }
        // Blocks until the main thread answers or drops the call; the held mutex keeps other
        // workers waiting meanwhile.
        const bool given = answer.get();
        if (given)
            password = *secret;
        // The shared copy is wiped even after a successful answer, leaving the secret only in the
        // caller's string.
        WipeText(*secret);
        // An empty password counts as no answer: OK on an empty field returns false.
        return given && !password.empty();
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        Log::Error() << "The password of the key container '" << container
                     << "' can not be asked: " << e.GetFullDescription(text);
    } catch (...) {
        Log::Error() << "The password of the key container '" << container << "' can not be asked.";
    }
    return false;
}

}  // namespace DuzERA2Lib
