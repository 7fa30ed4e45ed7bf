#include "pki/src/GUI/DuzERA2_GUI.h"

#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/GUI/ChooseCard.h"
#include "pki/src/GUI/Translator.h"
#include "pki/src/GUI/wxModalWindow.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"

namespace DuzERA2Lib {
namespace {

bool g_startedByLibrary = false;

DuzERA2_GUI::MessageBoxFn& MessageBoxFunction()
{
    static DuzERA2_GUI::MessageBoxFn fn;
    return fn;
}

// The factory is registered at run time, only while the library starts the
// toolkit itself: a host's own wxIMPLEMENT_APP keeps its global symbols.
wxAppConsole* CreateDuzERA2App()
{
    return new DuzERA2_GUI;
}

}  // namespace

DuzERA2_GUI::DuzERA2_GUI() = default;

DuzERA2_GUI::~DuzERA2_GUI()
{
    DeletePinPadDialog();
}

void DuzERA2_GUI::CleanUp()
{
    // wx destroys every top-level window in CleanUp, before the application
    // object goes: the notice is deleted here, while the pointer is valid.
    DeletePinPadDialog();
    wxApp::CleanUp();
}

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
    if (m_pinPadDialog && m_pinPadDialog != dialog)
        m_pinPadDialog->Destroy();
    m_pinPadDialog = dialog;
}

bool DuzERA2_GUI::Initialize()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::Initialize");
    if (wxApp::GetInstance())
        return true;

    wxAppInitializerFunction previous = wxApp::GetInitializerFunction();
    wxApp::SetInitializerFunction(&CreateDuzERA2App);
    bool started = false;
    {
        // Toolkit complaints (no display) must not reach stderr.
        wxLogNull quiet;
        int argc = 0;
        wxChar* argv[] = {nullptr};
        started = wxEntryStart(argc, argv);
    }
    wxApp::SetInitializerFunction(previous);
    if (!started)
        return false;
    g_startedByLibrary = true;
    return wxApp::GetInstance()->CallOnInit();
}

void DuzERA2_GUI::Uninitialize()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::Uninitialize");
    if (g_startedByLibrary && wxApp::GetInstance()) {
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

std::unique_ptr<CardIdentifier> DuzERA2_GUI::CreateChooseCardDialog(std::vector<std::unique_ptr<CardIdentifier>>& cards)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::CreateChooseCardDialog");
    int index = 0;
    if (GlobalOpts::Instance().UseChooseCardDialog()) {
        GetInstance();
        auto* dialog = new ChooseCard(cards);
        if (g_dialogHook)
            g_dialogHook(*dialog);
        dialog->ShowModal();
        index = dialog->GetSelectedIndex();
        dialog->Destroy();
    }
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
    if (!opts.ShowSignConfirmBox())
        return true;
    GetInstance();
    const std::wstring message = opts.texts.GetVal4LangKeyW("SignConfirmMsgBoxMsg");
    const std::wstring caption = opts.texts.GetVal4LangKeyW("SignConfirmMsgBoxCaption");
    return ShowMessageBox(message, caption, wxOK) == wxID_OK;
}

bool DuzERA2_GUI::ExportPrivateKeyMsgBox(const std::wstring& keyName)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::DuzERA2_GUI::ExportPrivateKeyMsgBox");
    GlobalOpts& opts = GlobalOpts::Instance();
    if (!opts.ShowExportPrivateKeyBox())
        return true;
    GetInstance();
    // The dictionary text is no format: its "%s" is replaced as text.
    const std::wstring message = ReplacePlaceholder(opts.texts.GetVal4LangKeyW("PrivKeyExportMsg"), keyName);
    const std::wstring caption = opts.texts.GetVal4LangKeyW("PrivKeyExportCaption");
    return ShowMessageBox(message, caption, wxYES_NO | wxICON_QUESTION | wxNO_DEFAULT) == wxID_YES;
}

}  // namespace DuzERA2Lib
