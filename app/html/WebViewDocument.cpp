#include "app/html/WebViewDocument.h"

#include <wx/log.h>
#include <wx/webview.h>

#include <cstring>

#include <webkit2/webkit2.h>

#include "app/html/HtmlText.h"
#include "app/html/webext/protocol/PageScriptMessage.h"
#include "app/shell/TLogFile.h"
#include "platform/win_codepage.h"

namespace {

// Like the original browser, getElementById also finds an element that
// carries the id only as its name.
const char kFind[] = "var e=document.getElementById(id);"
                     "if(!e){var l=document.getElementsByName(id);e=l.length?l[0]:null;}";

const char kCheckable[] = "(e.tagName==='INPUT'&&(e.type==='checkbox'||e.type==='radio'))";

// A script run spins a nested event loop; the view reads the depth to defer
// what must not run inside it. Porting choice: the widget is not disabled
// meanwhile (the original browser's thread was simply blocked), because
// disabling a GTK widget takes its keyboard focus away for good.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : m_depth(depth) { ++m_depth; }
    ~DepthGuard() { --m_depth; }

private:
    int& m_depth;
};

struct PageAnswer {
    GAsyncResult* result = nullptr;
};

void OnPageAnswer(GObject*, GAsyncResult* result, gpointer data)
{
    static_cast<PageAnswer*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

}  // namespace

WebViewDocument::WebViewDocument(wxWebView& view, int& scriptDepth) : m_view(view), m_scriptDepth(scriptDepth)
{
}

WebViewDocument::PageRun WebViewDocument::RunInPage(const std::string& script, wxString& output)
{
    auto* webView = static_cast<WebKitWebView*>(m_view.GetNativeBackend());
    PageAnswer answer;
    webkit_web_view_send_message_to_page(
        webView, webkit_user_message_new(jexpagescript::kMessageName, g_variant_new_string(script.c_str())), nullptr,
        &OnPageAnswer, &answer);
    // The same nested wait as the toolkit's own script run.
    GMainContext* context = g_main_context_get_thread_default();
    while (!answer.result)
        g_main_context_iteration(context, TRUE);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(webView, answer.result, &error);
    g_object_unref(answer.result);
    if (!reply) {
        const bool unhandled = g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
        g_clear_error(&error);
        return unhandled ? PageRun::NoExtension : PageRun::Failed;
    }
    PageRun run = PageRun::Failed;
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        gboolean ok = FALSE;
        const char* text = nullptr;
        g_variant_get(parameters, "(b&s)", &ok, &text);
        if (ok) {
            output = wxString::FromUTF8(text);
            run = PageRun::Ran;
        }
    }
    g_object_unref(reply);
    return run;
}

bool WebViewDocument::Evaluate(const std::string& script, std::wstring& result)
{
    DepthGuard guard(m_scriptDepth);
    wxString output;
    bool ok;
    // The web process's extension runs the script where the page's own
    // script engine is; without the extension the toolkit's run-script call
    // does the same in a script engine of this process.
    PageRun run = m_pageExtension ? RunInPage(script, output) : PageRun::NoExtension;
    if (run == PageRun::NoExtension) {
        m_pageExtension = false;
        // A failing script goes to our log, not to a warning dialog.
        wxLogNull quiet;
        ok = m_view.RunScript(wxString::FromUTF8(script), &output);
    } else {
        ok = run == PageRun::Ran;
    }
    if (!ok) {
        GetLogFile()->Debug(L"RunScript() failed: %s", output.ToStdWstring().c_str());
        return false;
    }
    result = output.ToStdWstring();
    return true;
}

bool WebViewDocument::RunOnElement(const std::wstring& id, const std::string& body, std::wstring* out)
{
    const std::string script =
        "(function(id){" + std::string(kFind) + "if(!e)return '0';" + body + "})(" + JsonQuote(id) + ")";
    std::wstring result;
    if (!Evaluate(script, result) || result.empty() || result[0] != L'1')
        return false;
    if (out)
        *out = result.substr(1);
    return true;
}

bool WebViewDocument::GetProp(const std::wstring& id, const char* prop, std::wstring& out)
{
    std::wstring value;
    const std::string name = JsonQuote(win::Utf8ToWide(prop));
    if (!RunOnElement(id, "var v=e[" + name + "];return typeof v==='string'?'1'+v:'0';", &value))
        return false;
    out = value;
    return true;
}

bool WebViewDocument::SetProp(const std::wstring& id, const char* prop, const std::wstring& value)
{
    const std::string name = JsonQuote(win::Utf8ToWide(prop));
    return RunOnElement(id, "e[" + name + "]=" + JsonQuote(value) + ";return '1';", nullptr);
}

bool WebViewDocument::GetChecked(const std::wstring& id, bool& out)
{
    std::wstring value;
    if (!RunOnElement(id, std::string("if(!") + kCheckable + ")return '0';return e.checked?'11':'10';", &value))
        return false;
    out = value == L"1";
    return true;
}

bool WebViewDocument::SetChecked(const std::wstring& id, bool checked)
{
    return RunOnElement(
        id, std::string("if(") + kCheckable + ")e.checked=" + (checked ? "true" : "false") + ";return '1';", nullptr);
}

bool WebViewDocument::SetDisabled(const std::wstring& id, bool disabled)
{
    return RunOnElement(id, std::string("e.disabled=") + (disabled ? "true" : "false") + ";return '1';", nullptr);
}

bool WebViewDocument::CallScript(const std::wstring& name, const std::vector<std::wstring>& args)
{
    std::string list;
    for (const auto& a : args) {
        if (!list.empty())
            list += ',';
        list += JsonQuote(a);
    }
    const std::string script = "(function(n){var f=window[n];if(typeof f!=='function')return '0';"
                               "try{f(" +
                               list + ");return '1';}catch(x){return '0'+x;}})(" + JsonQuote(name) + ")";
    std::wstring result;
    if (!Evaluate(script, result))
        return false;
    if (result.size() > 1 && result[0] == L'0')
        GetLogFile()->Debug(L"CallScript() %s threw: %s", name.c_str(), result.substr(1).c_str());
    return !result.empty() && result[0] == L'1';
}
