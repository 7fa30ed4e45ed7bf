/*
 * Wraps wxListCtrl in report mode, adds a variant whose row images act as check boxes toggled by
 * left clicks, and provides a scrolled panel of static text rows. ListBox's m_rowCount is both the
 * insert position and the range ListBoxCheckBoxes scans, so rows must be added through AppendRow
 * and cleared through DeleteAllItems for it to stay right.
 */
#include "pki/src/GUI/ListBox.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/renderer.h>

#include "jexstd/JexException.h"

namespace DuzERA2Lib {

// ---- ListBox ----

ListBox::ListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                 const wxValidator& validator, const wxString& name)
    : wxListCtrl(parent, id, pos, size, style, validator, name)
{
}

int ListBox::InsertColumn(const std::wstring& header, int width)
{
    const long index = wxListCtrl::InsertColumn(m_columnCount, wxString(header), wxLIST_FORMAT_LEFT, width);
    ++m_columnCount;
    return static_cast<int>(index);
}

void ListBox::AppendRow(const std::vector<std::wstring>& texts)
{
    if (texts.empty())
        throw jexstd::StdLibException(100);
    // Inserted at index m_rowCount, that is at the end; image -1 means no image, which IsChecked
    // reads as unchecked.
    const long row = InsertItem(m_rowCount, wxString(texts[0]), -1);
    for (std::size_t column = 1; column < texts.size(); ++column)
        SetItem(row, static_cast<long>(column), wxString(texts[column]));
    ++m_rowCount;
}

bool ListBox::DeleteAllItems()
{
    const bool done = wxListCtrl::DeleteAllItems();
    // The row counter is reset only when the control reports that it cleared its rows.
    if (done)
        m_rowCount = 0;
    return done;
}

int ListBox::GetFirstSelected() const
{
    return static_cast<int>(GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
}

// ---- ListBoxCheckBoxes ----

// clang-format off
wxBEGIN_EVENT_TABLE(ListBoxCheckBoxes, ListBox)
    EVT_LEFT_DOWN(ListBoxCheckBoxes::OnMouse)
wxEND_EVENT_TABLE()
// clang-format on

wxWindow* ListBoxCheckBoxes::GetRowsWindow()
{
    // The GTK list is the generic one: its rows live in the tallest child
    // window (the other child is the header), which gets the clicks.
    wxWindow* rows = this;
    // The first child is always taken, then any taller one replaces it; with a 20-pixel header and
    // a 200-pixel row area the row area wins, and with no children the list itself is returned.
    for (wxWindow* child : GetChildren())
        if (rows == this || child->GetSize().GetHeight() > rows->GetSize().GetHeight())
            rows = child;
    return rows;
}

ListBoxCheckBoxes::ListBoxCheckBoxes(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                     long style, const wxValidator& validator, const wxString& name)
    : ListBox(parent, id, pos, size, style, validator, name)
{
    wxRendererNative& renderer = wxRendererNative::Get();
    const wxSize box = renderer.GetCheckBoxSize(this);
    m_images = new wxImageList(box.GetWidth(), box.GetHeight(), true, 1);
    SetImageList(m_images, wxIMAGE_LIST_SMALL);
    // The order of these flags is the image index: 0 unchecked, 1 checked, 2 disabled, 3 checked
    // and disabled, matching the enum.
    for (int flags :
         {0, int(wxCONTROL_CHECKED), int(wxCONTROL_DISABLED), int(wxCONTROL_CHECKED | wxCONTROL_DISABLED)}) {
        wxBitmap bitmap(box.GetWidth(), box.GetHeight());
        {
            // The DC lives in its own scope so the bitmap is released from it before being added
            // to the list.
            wxMemoryDC dc(bitmap);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            renderer.DrawCheckBox(this, dc, wxRect(box), flags);
        }
        m_images->Add(bitmap);
    }
    // Clicks on the rows reach the child windows, not the list, so the handler is also bound on
    // each child present now.
    for (wxWindow* child : GetChildren())
        child->Bind(wxEVT_LEFT_DOWN, &ListBoxCheckBoxes::OnMouse, this);
}

ListBoxCheckBoxes::~ListBoxCheckBoxes()
{
    // SetImageList does not take ownership, so the list is detached before it is deleted.
    SetImageList(nullptr, wxIMAGE_LIST_SMALL);
    delete m_images;
}

bool ListBoxCheckBoxes::IsChecked(int row) const
{
    wxListItem item;
    item.SetId(row);
    item.SetMask(wxLIST_MASK_IMAGE);
    // Only image 1 counts as checked; a row that cannot be read, or shows image 2 or 3, reads as
    // unchecked.
    return GetItem(item) && item.GetImage() == ImgChecked;
}

std::vector<int> ListBoxCheckBoxes::GetCheckedIndexes() const
{
    std::vector<int> out;
    for (int row = 0; row < m_rowCount; ++row)
        if (IsChecked(row))
            out.push_back(row);
    return out;
}

void ListBoxCheckBoxes::OnMouse(wxMouseEvent& event)
{
    if (event.LeftDown()) {
        int flags = 0;
        wxWindow* source = dynamic_cast<wxWindow*>(event.GetEventObject());
        // Positions from a child window are turned into the list's client coordinates through
        // screen coordinates, since HitTest expects the list's own.
        const wxPoint at = source && source != this ? ScreenToClient(source->ClientToScreen(event.GetPosition()))
                                                    : event.GetPosition();
        const long row = HitTest(at, flags);
        if (row != wxNOT_FOUND) {
            // A hit toggles between images 0 and 1 and returns without Skip, so the control's own
            // click handling does not run for it.
            SetItemImage(row, IsChecked(static_cast<int>(row)) ? ImgUnchecked : ImgChecked);
            return;
        }
    }
    event.Skip();
}

// ---- NonSelectableListBox ----

NonSelectableListBox::NonSelectableListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                           const wxFont& font)
    : wxScrolledWindow(parent, id, pos, size, wxVSCROLL | wxHSCROLL, "panel"), m_font(font)
{
    if (parent)
        SetBackgroundColour(parent->GetBackgroundColour());
    m_sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(m_sizer);
    SetScrollRate(5, 1);
}

void NonSelectableListBox::AddItem(const std::wstring& text)
{
    auto* row = new wxStaticText(this, wxID_ANY, wxString(text), wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                 "staticText");
    row->Wrap(-1);
    row->SetFont(m_font);
    m_sizer->Add(row, 0, wxEXPAND, 0);
    m_rows.push_back(row);
    // FitInside grows the scrolled area to the new row; Update repaints at once instead of at the
    // next idle time, so each added line shows while the caller is still busy.
    FitInside();
    Layout();
    Refresh();
    Update();
}

std::wstring NonSelectableListBox::GetItemText(int index) const
{
    if (index < 0 || index >= GetItemCount())
        return std::wstring();
    return m_rows[static_cast<std::size_t>(index)]->GetLabel().ToStdWstring();
}

void NonSelectableListBox::SetItemText(int index, const std::wstring& text)
{
    if (index < 0 || index >= GetItemCount())
        return;
    m_rows[static_cast<std::size_t>(index)]->SetLabel(wxString(text));
}

void NonSelectableListBox::AppendToLastItem(const std::wstring& text)
{
    if (m_rows.empty())
        return;
    const std::wstring last = GetItemText(GetItemCount() - 1);
    // An empty last row, as AddEmptyItem makes, stays empty; "Reading" followed by "..." becomes
    // "Reading...".
    if (!last.empty())
        SetItemText(GetItemCount() - 1, last + text);
}

}  // namespace DuzERA2Lib
