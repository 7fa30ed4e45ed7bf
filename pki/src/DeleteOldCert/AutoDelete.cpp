/*
 * Runs the automatic clean-up inside a modal window. The constructor shows a loading row. The
 * first idle event inside the modal loop sends EVT_AUTODELETE_START, and RunDeletion then loads
 * the provider and walks the context's loose objects and containers. Each object that may go
 * automatically is deleted and gets a progress row. The run then either shows a result line with
 * an OK button or ends the loop itself. m_showNext, m_possibleDeleted and m_result carry state
 * from Process to Run and to the button and close handlers, and m_result becomes the modal result.
 */
#include "pki/src/DeleteOldCert/AutoDelete.h"

#include "pki/src/DeleteOldCert/Container.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/DialogSupport.h"
#include "pki/src/DeleteOldCert/IObjectToDelete.h"
#include "pki/src/framework/Logger.h"

namespace JexDeleteOldCertLibNS {

namespace Log = DuzERA2Lib::Log;

wxDEFINE_EVENT(EVT_AUTODELETE_START, wxCommandEvent);

// clang-format off
wxBEGIN_EVENT_TABLE(AutoDelete, DuzERA2Lib::wxModalWindow)
    EVT_BUTTON(AutoDelete::IdOk, AutoDelete::OnButton)
    EVT_BUTTON(AutoDelete::IdCancel, AutoDelete::OnButton)
    EVT_CLOSE(AutoDelete::OnClose)
    EVT_IDLE(AutoDelete::OnIdle)
    EVT_COMMAND(wxID_ANY, EVT_AUTODELETE_START, AutoDelete::RunDeletion)
wxEND_EVENT_TABLE()
// clang-format on

AutoDelete::Texts AutoDelete::LoadTexts(DeleteCert& context)
{
    // Every text is read before the window exists: a missing text fails the
    // construction, never a handler.
    Texts texts;
    texts.caption = context.GetTextW("Caption");
    texts.message = MainMessage(context);
    texts.loading = context.GetTextW("AutoDelMsgLoad") + L"...";
    texts.notRemoved = context.GetTextW("NotRemoved");
    texts.success = context.GetTextW("AutoDelResultSuc");
    texts.failure = context.GetTextW("AutoDelResultFail");
    return texts;
}

AutoDelete::AutoDelete(DeleteCert& context) : AutoDelete(context, LoadTexts(context))
{
}

AutoDelete::AutoDelete(DeleteCert& context, const Texts& texts)
    : DuzERA2Lib::wxModalWindow(nullptr, wxID_ANY, texts.caption, wxDefaultPosition, wxSize(600, 350),
                                wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP, "modalwindow"),
      m_context(context), m_texts(texts)
{
    m_message = new wxStaticText(this, wxID_ANY, texts.message, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    // m_rowFont keeps the 10-point font so that ShowResult can derive its bold 12-point result
    // font from it.
    m_rowFont = m_message->GetFont();
    m_rowFont.SetPointSize(10);
    m_message->SetFont(m_rowFont);

    m_list = new DuzERA2Lib::NonSelectableListBox(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 130), m_rowFont);
    m_list->AddItem(texts.loading);

    m_resultText = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    // The result line and the OK button stay hidden until ShowResult; until then only the close
    // box can end the dialog.
    m_resultText->Hide();
    m_ok = new wxButton(this, IdOk, "OK");
    m_ok->Hide();

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_mainSizer->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 20);
    m_mainSizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 20);
    m_mainSizer->Add(m_resultText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 20);
    m_mainSizer->AddSpacer(10);
    m_buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    m_buttonSizer->AddStretchSpacer();
    m_buttonSizer->Add(m_ok);
    m_mainSizer->Add(m_buttonSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 20);
    m_mainSizer->AddStretchSpacer();
    SetSizer(m_mainSizer);
    Layout();
    Centre(wxBOTH);
}

void AutoDelete::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // Only once, and only while the modal loop runs.
    if (m_started || !IsModal())
        return;
    m_started = true;
    GuardHandler("AutoDelete::OnIdle", [this] {
        wxCommandEvent start(EVT_AUTODELETE_START, GetId());
        start.SetEventObject(this);
        // ProcessEvent handles the event synchronously, so the whole deletion runs within this
        // idle call, once the modal loop is already running.
        GetEventHandler()->ProcessEvent(start);
    });
}

void AutoDelete::RunDeletion(wxCommandEvent&)
{
    if (GuardHandler("AutoDelete::RunDeletion", [this] { Run(); }))
        return;
    // Whatever failed (a malformed certificate, a card error) is reported as
    // a failed run and the user closes the dialog.
    m_providerLoaded = false;
    GuardHandler("AutoDelete::ShowResult", [this] { ShowResult(); });
}

void AutoDelete::Run()
{
    // Without a provider nothing is walked, and m_providerLoaded being false makes ShowResult
    // report failure.
    m_providerLoaded = m_context.LoadProvider();
    if (!m_providerLoaded) {
        ShowResult();
        return;
    }
    // This completes the loading row and leaves an empty row between it and the per-object rows.
    m_list->AppendToLastItem(L" OK");
    m_list->AddEmptyItem();

    for (const auto& object : m_context.GetObjects())
        if (object)
            Process(*object);
    // With the old store card each container is processed as one object. Otherwise its members,
    // the key objects and their certificates, are processed one by one.
    const bool old = m_context.IsOldSorvat();
    for (const auto& container : m_context.GetContainers()) {
        if (!container)
            continue;
        if (old) {
            Process(*container);
            continue;
        }
        for (const auto& member : container->GetMembers())
            if (member)
                Process(*member);
    }

    const int deleted = m_context.GetDeletedCount();
    // With no-retry one deletion is enough, otherwise two are needed. Example: 1 deleted gives
    // false without no-retry and true with it.
    const bool atLeastTwo = (m_context.GetNoRetry() && deleted > 0) || deleted > 1;
    Log::Debug() << "m_possibleDeleted == " << m_possibleDeleted << " m_showNext == " << m_showNext
                 << " atleastTwo == " << atLeastTwo;
    // The user must press OK on a result line when something could go automatically or nothing can
    // be offered, unless at least two deletions happened. Example: nothing automatic, something
    // offerable, fewer than two deleted: the loop ends at once with 1.
    if ((m_possibleDeleted != 0 || !m_showNext) && !atLeastTwo) {
        ShowResult();
        return;
    }
    // At least two deletions end with 0, otherwise with 1; CloseLater reads the value only when
    // its call runs.
    m_result = atLeastTwo ? 0 : 1;
    CloseLater();
}

void AutoDelete::Process(IObjectToDelete& object)
{
    // Once any object can be offered, m_showNext stays true and later objects are not asked.
    if (!m_showNext)
        m_showNext = object.CanBeOffered();
    if (!object.CanBeDeletedAutomatically())
        return;
    ++m_possibleDeleted;
    m_list->AddItem(object.GetRemovingText());
    // Delete answers how many objects went. Less than one counts as not removed and adds nothing
    // to the context's count.
    const int n = object.Delete(false);
    if (n < 1) {
        m_list->AppendToLastItem(L" " + m_texts.notRemoved);
        return;
    }
    m_context.IncrementDeletedCount(n);
    m_list->AppendToLastItem(L" OK");
}

void AutoDelete::ShowResult()
{
    // Success means only that the provider loaded, not that anything was deleted.
    const bool success = m_providerLoaded;
    Log::Debug() << "Showing result: " << (success ? "SUCCESS" : "FAILED") << ".";
    wxFont font = m_rowFont;
    font.SetWeight(wxFONTWEIGHT_BOLD);
    font.SetPointSize(12);
    m_resultText->SetFont(font);
    m_resultText->SetForegroundColour(success ? wxColour(0, 128, 0) : *wxRED);
    m_resultText->SetLabel(success ? m_texts.success : m_texts.failure);
    m_ok->SetFocus();
    m_ok->SetDefault();
    m_resultText->Show();
    m_ok->Show();
    Layout();
}

void AutoDelete::OnButton(wxCommandEvent&)
{
    GuardHandler("AutoDelete::OnButton", [this] {
        // Either button id ends with 1 when something can be offered, else 0; the id is not
        // checked.
        m_result = m_showNext ? 1 : 0;
        CloseLater();
    });
}

void AutoDelete::OnClose(wxCloseEvent&)
{
    // The close box counts as a button: the toolkit's default would end the
    // loop at once, without the result the user's close stands for.
    GuardHandler("AutoDelete::OnClose", [this] {
        m_result = m_showNext ? 1 : 0;
        CloseLater();
    });
}

void AutoDelete::CloseLater()
{
    // The value is read when the call runs; a second close request (the
    // user's click racing the run's own close) finds the loop ended.
    CallAfter([this] {
        if (IsModal())
            EndModal(m_result);
    });
}

}  // namespace JexDeleteOldCertLibNS
