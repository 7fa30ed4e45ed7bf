// The list controls the library's dialogs share: a report list with header
// columns, the same with a check box per row, and a scrolled panel of plain
// text rows used as a progress log.
#pragma once

#include <string>
#include <vector>

#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace DuzERA2Lib {

class ListBox : public wxListCtrl {
public:
    ListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
            long style = wxLC_REPORT, const wxValidator& validator = wxDefaultValidator,
            const wxString& name = wxListCtrlNameStr);

    // Inserted at the next column index; the index the control reports.
    int InsertColumn(const std::wstring& header, int width);
    // First text in column 0, the rest in columns 1..; an empty row raises
    // StdLibException 100.
    void AppendRow(const std::vector<std::wstring>& texts);
    bool DeleteAllItems();
    // -1 when no row is selected.
    int GetFirstSelected() const;
    int GetRowCount() const { return m_rowCount; }

protected:
    int m_columnCount = 0;
    int m_rowCount = 0;
};

class ListBoxCheckBoxes : public ListBox {
public:
    enum { ImgUnchecked = 0, ImgChecked = 1, ImgUncheckedDisabled = 2, ImgCheckedDisabled = 3 };

    ListBoxCheckBoxes(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = wxLC_REPORT,
                      const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);
    ~ListBoxCheckBoxes() override;

    bool IsChecked(int row) const;
    std::vector<int> GetCheckedIndexes() const;
    // The window that shows the rows and receives their clicks.
    wxWindow* GetRowsWindow();

private:
    void OnMouse(wxMouseEvent& event);

    wxImageList* m_images = nullptr;  // owned
    wxDECLARE_EVENT_TABLE();
};

class NonSelectableListBox : public wxScrolledWindow {
public:
    NonSelectableListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, const wxFont& font);

    void AddItem(const std::wstring& text);
    void AddEmptyItem() { AddItem(std::wstring()); }
    // Empty for an index out of range.
    std::wstring GetItemText(int index) const;
    // Out of range: ignored.
    void SetItemText(int index, const std::wstring& text);
    // Only when the last row exists and is not empty.
    void AppendToLastItem(const std::wstring& text);
    int GetItemCount() const { return static_cast<int>(m_rows.size()); }

private:
    wxFont m_font;
    wxBoxSizer* m_sizer = nullptr;
    std::vector<wxStaticText*> m_rows;
};

}  // namespace DuzERA2Lib
