/*
 * Lists the objects the context can offer for manual removal in a checkable four-column list and
 * deletes the rows the user checks. The offered objects are collected from the context's loose
 * objects, then its containers. FillList writes one row per object in that order, so a row index
 * is an index into m_offered. OK sends EVT_CHOOSECERT_DELETE, whose handler deletes the checked
 * rows, reports in a message box and ends the modal loop with 1. Any other button ends it with 0.
 */
#include "pki/src/DeleteOldCert/ChooseCert.h"

#include "pki/src/DeleteOldCert/Container.h"
#include "pki/src/DeleteOldCert/DeleteCert.h"
#include "pki/src/DeleteOldCert/DialogSupport.h"
#include "pki/src/DeleteOldCert/IObjectToDelete.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"

namespace JexDeleteOldCertLibNS {

namespace Log = DuzERA2Lib::Log;

wxDEFINE_EVENT(EVT_CHOOSECERT_DELETE, wxCommandEvent);

// clang-format off
wxBEGIN_EVENT_TABLE(ChooseCert, DuzERA2Lib::wxModalWindow)
    EVT_BUTTON(ChooseCert::IdOk, ChooseCert::OnButton)
    EVT_BUTTON(ChooseCert::IdCancel, ChooseCert::OnButton)
    EVT_COMMAND(wxID_ANY, EVT_CHOOSECERT_DELETE, ChooseCert::DeleteChecked)
wxEND_EVENT_TABLE()
// clang-format on

ChooseCert::Texts ChooseCert::LoadTexts(DeleteCert& context)
{
    Texts texts;
    texts.caption = context.GetTextW("Caption");
    texts.message = MainMessage(context);
    texts.columns[0] = context.GetTextW("ContainerName");
    texts.columns[1] = context.GetTextW("Cert");
    texts.columns[2] = context.GetTextW("SerialNum");
    texts.columns[3] = context.GetTextW("CertValidation");
    texts.cancel = context.GetTextW("BtnCancel");
    texts.keepKeys = context.GetTextW("KeepKeys");
    return texts;
}

ChooseCert::Offered ChooseCert::OfferedObjects(DeleteCert& context)
{
    Offered offered;
    // Loose objects come first, then containers; this order becomes the row order that
    // DeleteCheckedRows maps checked rows back through.
    for (const auto& object : context.GetObjects())
        if (object && object->CanBeOffered())
            offered.push_back(object);
    for (const auto& container : context.GetContainers())
        if (container && container->CanBeOffered())
            offered.push_back(container);
    return offered;
}

// Texts and offered objects are gathered before the window exists, so that
// a failure there leaves no half-built window behind.
ChooseCert::ChooseCert(DeleteCert& context) : ChooseCert(context, LoadTexts(context), OfferedObjects(context))
{
}

ChooseCert::ChooseCert(DeleteCert& context, const Texts& texts, Offered offered)
    : DuzERA2Lib::wxModalWindow(nullptr, wxID_ANY, texts.caption, wxDefaultPosition, wxSize(620, 400),
                                wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP, "modalwindow"),
      m_context(context), m_offered(std::move(offered))
{
    m_message = new wxStaticText(this, wxID_ANY, texts.message, wxDefaultPosition, wxSize(-1, 50), 0, "staticText");
    wxFont font = m_message->GetFont();
    font.SetPointSize(10);
    m_message->SetFont(font);

    m_list = new DuzERA2Lib::ListBoxCheckBoxes(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 250), wxLC_REPORT,
                                               wxDefaultValidator, "listCtrl");
    // The indexes that InsertColumn returns decide where each description field lands in a row.
    m_containerColumn = static_cast<int16_t>(m_list->InsertColumn(texts.columns[0], 190));
    m_certColumn = static_cast<int16_t>(m_list->InsertColumn(texts.columns[1], 140));
    m_serialColumn = static_cast<int16_t>(m_list->InsertColumn(texts.columns[2], 90));
    m_validityColumn = static_cast<int16_t>(m_list->InsertColumn(texts.columns[3], 150));
    FillList();

    m_ok = new wxButton(this, IdOk, "OK", wxDefaultPosition, wxSize(80, 22));
    m_cancel = new wxButton(this, IdCancel, texts.cancel, wxDefaultPosition, wxSize(80, 22));
    m_keepKeys = new wxCheckBox(this, wxID_ANY, texts.keepKeys, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                "check");
    m_keepKeys->SetValue(false);
    m_ok->SetFocus();
    m_ok->SetDefault();

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_mainSizer->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    m_mainSizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    m_mainSizer->AddSpacer(10);
    m_buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    m_buttonSizer->Add(m_keepKeys);
    m_buttonSizer->AddStretchSpacer();
    m_buttonSizer->Add(m_ok);
    m_buttonSizer->AddSpacer(20);
    m_buttonSizer->Add(m_cancel);
    m_mainSizer->Add(m_buttonSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    SetSizer(m_mainSizer);
    Layout();
    Centre(wxBOTH);
}

void ChooseCert::FillList()
{
    // Rows start unchecked. The description's order is container name,
    // certificate, serial number, validity.
    for (const auto& object : m_offered) {
        std::vector<std::wstring> description = object->GetDescription();
        // resize pads a short description with empty strings and drops extra entries, so the four
        // reads below stay in range.
        description.resize(4);
        std::vector<std::wstring> row(4);
        row[static_cast<std::size_t>(m_containerColumn)] = description[0];
        row[static_cast<std::size_t>(m_certColumn)] = description[1];
        row[static_cast<std::size_t>(m_serialColumn)] = description[2];
        row[static_cast<std::size_t>(m_validityColumn)] = description[3];
        m_list->AppendRow(row);
        // The row just appended is the last one, at GetRowCount() - 1.
        m_list->SetItemImage(m_list->GetRowCount() - 1, DuzERA2Lib::ListBoxCheckBoxes::ImgUnchecked);
    }
}

void ChooseCert::OnButton(wxCommandEvent& event)
{
    const int id = event.GetId();
    // Any id other than IdOk counts as cancel: the loop ends with 0 once this handler has
    // returned.
    GuardHandler("ChooseCert::OnButton", [this, id] {
        if (id == IdOk) {
            wxCommandEvent remove(EVT_CHOOSECERT_DELETE, GetId());
            remove.SetEventObject(this);
            // ProcessEvent runs DeleteChecked at once, within this click.
            GetEventHandler()->ProcessEvent(remove);
            return;
        }
        CallAfter([this] {
            if (IsModal())
                EndModal(0);
        });
    });
}

void ChooseCert::DeleteChecked(wxCommandEvent&)
{
    GuardHandler("ChooseCert::DeleteChecked", [this] { DeleteCheckedRows(); });
}

void ChooseCert::DeleteCheckedRows()
{
    const bool keepKeys = m_keepKeys->GetValue();
    const std::vector<int> checked = m_list->GetCheckedIndexes();
    // With nothing checked, the dialog stays open and no message is shown.
    if (checked.empty())
        return;

    std::wstring message;
    try {
        std::vector<int> deleted;
        for (int row : checked) {
            // A row outside m_offered aborts the loop. Rows already deleted stay deleted and stay
            // counted, the message stays empty so no box appears, and the dialog still ends with
            // 1.
            if (row < 0 || static_cast<std::size_t>(row) >= m_offered.size())
                throw jexstd::StdLibException(100);
            // A row counts as deleted when Delete answers at least one, and that number is added
            // to the context's count.
            const int n = m_offered[static_cast<std::size_t>(row)]->Delete(keepKeys);
            if (n > 0) {
                m_context.IncrementDeletedCount(n);
                deleted.push_back(row);
            }
        }
        // Example: with three rows checked, two deleted gives SomeDelete, three gives
        // SuccessDelete and none gives NothingDelete.
        if (deleted.empty())
            message = m_context.GetTextW("NothingDelete");
        else if (deleted.size() == checked.size())
            message = m_context.GetTextW("SuccessDelete");
        else
            message = m_context.GetTextW("SomeDelete");
        // The list is rebuilt only when some rows remain. Erasing in reverse of the checked order
        // keeps ascending indexes valid: for rows 1 and 3, index 3 goes first, so index 1 still
        // names the same object.
        if (!deleted.empty() && static_cast<int>(deleted.size()) < m_list->GetRowCount()) {
            for (auto row = deleted.rbegin(); row != deleted.rend(); ++row)
                m_offered.erase(m_offered.begin() + *row);
            m_list->DeleteAllItems();
            FillList();
        }
    } catch (const DuzERA2Lib::DuzERA2Exception& e) {
        Log::Error() << e.GetFullDescription();
    } catch (...) {
        Log::Error() << "Unspecified exception caught in ChooceCert::DeleteChecked!";
    }
    if (!message.empty())
        DuzERA2Lib::DuzERA2_GUI::ShowMessageBox(message, "Info", wxOK);
    // The loop ends with 1 whatever the outcome, including when an exception cut the deletion
    // short.
    CallAfter([this] {
        if (IsModal())
            EndModal(1);
    });
}

}  // namespace JexDeleteOldCertLibNS
