// The module of the help window (see app/frame/HelpWindow.h): the toolkit's
// HTML help viewer behind the small interface the frame uses.
#include <wx/filename.h>
#include <wx/html/helpctrl.h>

#include "app/frame/help/interface/HelpModule.h"

namespace {

class HelpWindow : public IHelpWindow {
public:
    explicit HelpWindow(wxWindow* parent) : m_help(wxHF_DEFAULT_STYLE, parent) { }

    bool AddBook(const std::wstring& path) override { return m_help.AddBook(wxFileName(wxString(path))); }
    bool Display(int id) override { return m_help.Display(id); }
    bool DisplayContents() override { return m_help.DisplayContents(); }

private:
    wxHtmlHelpController m_help;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IHelpWindow* JexHelpWindowCreate(wxWindow* parent)
{
    return new HelpWindow(parent);
}
