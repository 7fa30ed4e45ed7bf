#include "app/html/WebViewDocument.h"

#include <wx/log.h>
#include <wx/webview.h>

#include <cstring>

#include "app/html/HtmlText.h"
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

}  // namespace

WebViewDocument::WebViewDocument(wxWebView& view, int& scriptDepth) : m_view(view), m_scriptDepth(scriptDepth)
{
}

bool WebViewDocument::Evaluate(const std::string& script, std::wstring& result)
{
    DepthGuard guard(m_scriptDepth);
    wxString output;
    bool ok;
    {
        // A failing script goes to our log, not to a warning dialog.
        wxLogNull quiet;
        ok = m_view.RunScript(wxString::FromUTF8(script), &output);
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
