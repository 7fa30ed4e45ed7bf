// The floor of the program's memory: a window with a browser view showing
// one small page, and nothing else. scripts/memory.sh starts it and the
// program the same way and compares their peak resident sizes.
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/webview.h>
#include <wx/wx.h>

#include <csignal>

#include <glib-unix.h>

namespace {

gboolean OnTerminate(gpointer)
{
    if (wxTheApp && wxTheApp->GetTopWindow())
        wxTheApp->GetTopWindow()->Close(true);
    return G_SOURCE_CONTINUE;
}

class MinimalApp : public wxApp {
public:
    bool OnInit() override
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Minimal web view", wxDefaultPosition, wxSize(1000, 700));
        // The program's window takes the display's work area less a tenth
        // on each side; the images of a window grow with its area, so the
        // floor's window has the same size.
        const wxRect area = wxDisplay(0u).GetClientArea();
        frame->SetSize(area.x + area.width / 10, area.y + area.height / 10, area.width - 2 * (area.width / 10),
                       area.height - 2 * (area.height / 10));
        wxWebView* view = wxWebView::New(frame, wxID_ANY);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(view, 1, wxEXPAND);
        frame->SetSizer(sizer);
        view->SetPage("<html><head><title>Minimal</title></head><body><p>A page.</p></body></html>", "");
        frame->Show();
        SetTopWindow(frame);
        // Ended as the program is: SIGTERM closes the window.
        g_unix_signal_add(SIGTERM, OnTerminate, nullptr);
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(MinimalApp);
