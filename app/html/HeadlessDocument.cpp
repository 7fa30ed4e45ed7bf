/*
 * Holds a page's HTML as a libxml2 tree and answers the element reads and writes that the bindings
 * would make against a browser page, without any script engine. LoadHtml parses the markup and
 * records each function the page's scripts declare. It then attaches native emulations to a few of
 * those functions and adds the options that the page's parse-time scripts would insert. Each call
 * looks up its element by id, else by name, and value, checked, disabled, className and innerHTML
 * map onto attributes and child nodes. CallScript reaches only recorded functions, journals every
 * call it accepts and runs an emulation when one is attached.
 */
#include "app/html/HeadlessDocument.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <cstring>
#include <regex>

#include "app/html/HtmlResources.h"
#include "platform/win_codepage.h"

namespace {

using win::Utf8ToWide;
using win::WideToUtf8;

// Parse errors and warnings are silenced, network access is refused, and no html or body element
// is implied, so the tree holds only what the markup has.
constexpr int kParseOptions = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_NOIMPLIED;

bool IsElement(const xmlNode* n)
{
    return n && n->type == XML_ELEMENT_NODE;
}

// Lowercased, so tag tests hold whatever case the markup uses.
std::string Tag(const xmlNode* n)
{
    std::string t = n && n->name ? reinterpret_cast<const char*>(n->name) : "";
    for (auto& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

bool HasAttr(const xmlNode* n, const char* name)
{
    return xmlHasProp(n, BAD_CAST name) != nullptr;
}

std::string Attr(const xmlNode* n, const char* name)
{
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

void SetAttr(xmlNode* n, const char* name, const std::string& value)
{
    xmlSetProp(n, BAD_CAST name, BAD_CAST value.c_str());
}

void RemoveAttr(xmlNode* n, const char* name)
{
    if (xmlAttr* a = xmlHasProp(n, BAD_CAST name))
        xmlRemoveProp(a);
}

std::string Text(const xmlNode* n)
{
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// A missing type attribute reads as text, as HTML defines.
std::string InputType(const xmlNode* n)
{
    std::string t = Attr(n, "type");
    for (auto& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t.empty() ? "text" : t;
}

bool IsCheckable(const xmlNode* n)
{
    if (Tag(n) != "input")
        return false;
    const std::string t = InputType(n);
    return t == "checkbox" || t == "radio";
}

// Visits n and its following siblings depth-first in pre-order. Only element nodes are visited,
// and only elements are descended into.
template <typename F>
void Walk(xmlNode* n, F&& f)
{
    for (xmlNode* c = n; c; c = c->next) {
        if (IsElement(c)) {
            f(c);
            Walk(c->children, f);
        }
    }
}

// Every option below the select, including those inside optgroups, in document order.
std::vector<xmlNode*> Options(xmlNode* select)
{
    std::vector<xmlNode*> out;
    Walk(select->children, [&](xmlNode* n) {
        if (Tag(n) == "option")
            out.push_back(n);
    });
    return out;
}

// An option without a value attribute takes its text as its value.
std::string OptionValue(xmlNode* o)
{
    return HasAttr(o, "value") ? Attr(o, "value") : Text(o);
}

// Returns the nearest enclosing form, or null for an element outside every form. SetChecked
// compares these results to scope radio groups.
xmlNode* FormOf(xmlNode* n)
{
    for (xmlNode* p = n->parent; p; p = p->parent)
        if (IsElement(p) && Tag(p) == "form")
            return p;
    return nullptr;
}

// Serializes each child in turn with the HTML serializer.
std::string InnerHtml(xmlDoc* doc, xmlNode* n)
{
    xmlBufferPtr buf = xmlBufferCreate();
    for (xmlNode* c = n->children; c; c = c->next)
        htmlNodeDump(buf, doc, c);
    std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
    return s;
}

void SetInnerHtml(xmlDoc* doc, xmlNode* n, const std::string& html)
{
    // The children are removed first, so a fragment that fails to parse leaves the element empty.
    while (n->children) {
        xmlNode* c = n->children;
        xmlUnlinkNode(c);
        xmlFreeNode(c);
    }
    // The fragment is parsed inside a parent of the same kind, so options
    // and table rows keep their place as the browser's parser keeps them.
    const std::string tag = Tag(n);
    // For example, option markup set into a select is parsed inside a select wrapper, while a span
    // or any other element uses a div.
    const std::string wrapTag = (tag == "select" || tag == "table" || tag == "tbody" || tag == "tr") ? tag : "div";
    std::string wrapped =
        "<html><body><" + wrapTag + " id=\"__jex_fragment\">" + html + "</" + wrapTag + "></body></html>";
    xmlDoc* frag = htmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8", kParseOptions);
    if (!frag)
        return;
    xmlNode* holder = nullptr;
    Walk(xmlDocGetRootElement(frag), [&](xmlNode* e) {
        if (!holder && Attr(e, "id") == "__jex_fragment")
            holder = e;
    });
    if (holder) {
        // Each parsed node is deep-copied into the page's document before being added, because the
        // fragment document is freed below.
        for (xmlNode* c = holder->children; c;) {
            xmlNode* next = c->next;
            xmlUnlinkNode(c);
            xmlNode* copy = xmlDocCopyNode(c, doc, 1);
            xmlFreeNode(c);
            if (copy)
                xmlAddChild(n, copy);
            c = next;
        }
    }
    xmlFreeDoc(frag);
}

}  // namespace

HeadlessDocument::HeadlessDocument() = default;

HeadlessDocument::~HeadlessDocument()
{
    if (m_doc)
        xmlFreeDoc(m_doc);
}

// Clears the previous tree, functions and call journal before parsing, so a failed load leaves no
// document.
bool HeadlessDocument::LoadHtml(const std::string& html)
{
    if (m_doc)
        xmlFreeDoc(m_doc);
    m_doc = nullptr;
    m_functions.clear();
    m_calls.clear();
    std::string text = html;
    // A UTF-8 byte-order mark is removed before parsing.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    m_doc = htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kParseOptions);
    if (!m_doc)
        return false;
    // The order matters: emulations attach only to functions ScanScripts has recorded, and the
    // parse-time options go in after them.
    ScanScripts(xmlDocGetRootElement(m_doc));
    EmulateSharedFunctions();
    EmulateParseTimeScripts();
    return true;
}

void HeadlessDocument::EmulateSharedFunctions()
{
    // The page functions whose effects the application reads back later are
    // emulated; the others are only journaled. Only functions the page
    // defines are emulated, so a call of a missing one still fails.
    auto emulate = [this](const wchar_t* name, ScriptFunction fn) {
        if (HasFunction(name))
            m_functions[name] = std::move(fn);
    };
    // Adds an option with the given value and text to a select. Returns false with no change when
    // the id is missing or is not a select. With select true, the new option is also made the
    // selected one through SetProp.
    auto append = [](HeadlessDocument& d, const std::wstring& id, const std::wstring& value, const std::wstring& text,
                     bool select) {
        xmlNode* sel = d.Find(id);
        if (!sel || Tag(sel) != "select")
            return false;
        xmlNode* o = xmlNewChild(sel, nullptr, BAD_CAST "option", nullptr);
        xmlNodeAddContent(o, BAD_CAST WideToUtf8(text).c_str());
        SetAttr(o, "value", WideToUtf8(value));
        if (select)
            d.SetProp(id, "value", value);
        return true;
    };
    // Missing arguments read as empty strings.
    auto arg = [](const std::vector<std::wstring>& a, std::size_t i) { return i < a.size() ? a[i] : std::wstring(); };

    emulate(L"addSelectOption", [append, arg](HeadlessDocument& d, const std::vector<std::wstring>& a) {
        // The fourth argument selects the new option only when it is exactly the text true.
        append(d, arg(a, 0), arg(a, 1), arg(a, 2), arg(a, 3) == L"true");
        return true;
    });
    emulate(L"removeSelectOptions", [](HeadlessDocument& d, const std::vector<std::wstring>& a) {
        if (xmlNode* sel = a.empty() ? nullptr : d.Find(a[0]))
            for (xmlNode* o : Options(sel)) {
                xmlUnlinkNode(o);
                xmlFreeNode(o);
            }
        return true;
    });
    emulate(L"RemoveSelectOption", [arg](HeadlessDocument& d, const std::vector<std::wstring>& a) {
        // The last option with the value goes.
        if (xmlNode* sel = d.Find(arg(a, 0))) {
            xmlNode* last = nullptr;
            for (xmlNode* o : Options(sel))
                if (Utf8ToWide(OptionValue(o)) == arg(a, 1))
                    last = o;
            if (last) {
                xmlUnlinkNode(last);
                xmlFreeNode(last);
            }
        }
        return true;
    });
    // The qualified page's document types: filled once, as the page does.
    emulate(L"CreateTypeIDSelect", [append, arg](HeadlessDocument& d, const std::vector<std::wstring>& a) {
        xmlNode* sel = d.Find(L"RA_TYPEID");
        // A select that already has options is left alone, so repeated calls add no duplicates.
        if (!sel || !Options(sel).empty())
            return true;
        // For example, SK gives only PNO, ALL gives PNO, PAS and IDC, and any other code gives PAS
        // and IDC.
        const std::wstring code = arg(a, 0);
        if (code == L"SK" || code == L"ALL")
            append(d, L"RA_TYPEID", L"PNO", L"Birth number", false);
        if (code != L"SK") {
            append(d, L"RA_TYPEID", L"PAS", L"Passport", false);
            append(d, L"RA_TYPEID", L"IDC", L"Identity card", false);
        }
        return true;
    });
    emulate(L"Add2CertList", [append, arg](HeadlessDocument& d, const std::vector<std::wstring>& a) {
        // Both lists must exist. Argument 2 is the value of both new options, argument 0 is the
        // text in MYCERT_LIST and argument 1 is the text in ISSUER_LIST.
        if (d.HasElement(L"MYCERT_LIST") && d.HasElement(L"ISSUER_LIST")) {
            append(d, L"MYCERT_LIST", arg(a, 2), arg(a, 0), false);
            append(d, L"ISSUER_LIST", arg(a, 2), arg(a, 1), false);
        }
        return true;
    });
}

void HeadlessDocument::EmulateParseTimeScripts()
{
    // The country codes of the shared script's list, in its order.
    static const std::vector<std::string> codes = [] {
        // Built once per process from the compiled-in common.js; empty when the resource or the
        // JEX_COUNTRIES block is missing.
        std::vector<std::string> out;
        if (const HtmlResource* r = FindHtmlResource(L"common.js")) {
            const std::string code(reinterpret_cast<const char*>(r->data), r->size);
            const auto begin = code.find("JEX_COUNTRIES = {");
            const auto end = code.find("};", begin);
            if (begin != std::string::npos && end != std::string::npos) {
                // Each two-capital key followed by a colon and a quote yields one code; for
                // example, an entry SK: "..." yields SK.
                static const std::regex entry(R"(\b([A-Z]{2}): ")");
                const std::string list = code.substr(begin, end - begin);
                for (std::sregex_iterator it(list.begin(), list.end(), entry), e; it != e; ++it)
                    out.push_back((*it)[1].str());
            }
        }
        return out;
    }();
    std::vector<xmlNode*> selects;
    Walk(xmlDocGetRootElement(m_doc), [&](xmlNode* n) {
        // Only an inline script calling InsertCountryList() directly inside a select counts. That
        // select gets one option per code, with the code as both text and value.
        if (Tag(n) == "script" && !HasAttr(n, "src") && Text(n).find("InsertCountryList()") != std::string::npos &&
            n->parent && Tag(n->parent) == "select")
            selects.push_back(n->parent);
    });
    // The selects are collected first and filled afterwards, so the tree is not changed during the
    // walk.
    for (xmlNode* sel : selects)
        for (const std::string& c : codes) {
            xmlNode* o = xmlNewChild(sel, nullptr, BAD_CAST "option", BAD_CAST c.c_str());
            SetAttr(o, "value", c);
        }
    // jexFillIfEmpty("id", [["value", "text"], ...]): a page's fixed options.
    static const std::regex fill(R"re(jexFillIfEmpty\(\s*"([^"]+)"\s*,\s*\[(.*)\]\s*\))re");
    static const std::regex pair(R"re(\[\s*"([^"]*)"\s*,\s*"([^"]*)"\s*\])re");
    Walk(xmlDocGetRootElement(m_doc), [&](xmlNode* n) {
        if (Tag(n) != "script" || HasAttr(n, "src"))
            return;
        const std::string code = Text(n);
        std::smatch m;
        // Only the first call in each inline script is applied. Because . stops at line ends, the
        // call must sit on one line.
        if (!std::regex_search(code, m, fill))
            return;
        xmlNode* sel = Find(Utf8ToWide(m[1].str()));
        // Skipped when the target is missing, is not a select, or already has options.
        if (!sel || Tag(sel) != "select" || !Options(sel).empty())
            return;
        const std::string list = m[2].str();
        // Each ["value", "text"] pair becomes one option.
        for (std::sregex_iterator it(list.begin(), list.end(), pair), e; it != e; ++it) {
            xmlNode* o = xmlNewChild(sel, nullptr, BAD_CAST "option", nullptr);
            xmlNodeAddContent(o, BAD_CAST(*it)[2].str().c_str());
            SetAttr(o, "value", (*it)[1].str());
        }
    });
}

std::vector<std::pair<std::wstring, std::wstring>> HeadlessDocument::SelectOptions(const std::wstring& id) const
{
    std::vector<std::pair<std::wstring, std::wstring>> out;
    // Pairs of value and text, empty for a missing id.
    if (xmlNode* sel = Find(id))
        for (xmlNode* o : Options(sel))
            out.emplace_back(Utf8ToWide(OptionValue(o)), Utf8ToWide(Text(o)));
    return out;
}

// False when the page is not among the compiled-in resources.
bool HeadlessDocument::LoadResource(const std::wstring& page)
{
    const HtmlResource* r = FindHtmlResource(page);
    if (!r)
        return false;
    return LoadHtml(std::string(reinterpret_cast<const char*>(r->data), r->size));
}

void HeadlessDocument::ScanScripts(xmlNode* root)
{
    // Functions a page defines are what a call can reach; others fail as in
    // the browser. Linked scripts resolve through the compiled-in resources.
    static const std::regex fn(R"(function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\()");
    // A linked script missing from the resources adds no functions. Only declarations of the form
    // function name( are counted, so function expressions assigned to variables are not callable.
    Walk(root, [&](xmlNode* n) {
        if (Tag(n) != "script")
            return;
        std::string code;
        if (HasAttr(n, "src")) {
            if (const HtmlResource* r = FindHtmlResource(Utf8ToWide(Attr(n, "src"))))
                code.assign(reinterpret_cast<const char*>(r->data), r->size);
        } else {
            code = Text(n);
        }
        for (std::sregex_iterator it(code.begin(), code.end(), fn), end; it != end; ++it) {
            const std::wstring name = Utf8ToWide((*it)[1].str());
            // The entry stays empty: a call succeeds and is journaled but does nothing until an
            // emulation or DefineFunction fills it.
            if (!m_functions.count(name))
                m_functions[name] = {};
        }
    });
}

// Replaces any existing entry, and can also make a function callable that no script declares.
void HeadlessDocument::DefineFunction(const std::wstring& name, ScriptFunction fn)
{
    m_functions[name] = std::move(fn);
}

bool HeadlessDocument::HasFunction(const std::wstring& name) const
{
    return m_functions.count(name) != 0;
}

// Scans the whole tree on each call. An id match anywhere wins over a name match that comes
// earlier.
xmlNode* HeadlessDocument::Find(const std::wstring& id) const
{
    if (!m_doc || id.empty())
        return nullptr;
    const std::string key = WideToUtf8(id);
    xmlNode* byId = nullptr;
    xmlNode* byName = nullptr;
    Walk(xmlDocGetRootElement(m_doc), [&](xmlNode* n) {
        if (!byId && Attr(n, "id") == key)
            byId = n;
        // Like the original browser, an element carrying the id only as its name is found too.
        if (!byName && Attr(n, "name") == key)
            byName = n;
    });
    return byId ? byId : byName;
}

bool HeadlessDocument::HasElement(const std::wstring& id) const
{
    return Find(id) != nullptr;
}

bool HeadlessDocument::GetAttribute(const std::wstring& id, const char* attr, std::wstring& out) const
{
    xmlNode* n = Find(id);
    if (!n || !HasAttr(n, attr))
        return false;
    out = Utf8ToWide(Attr(n, attr));
    return true;
}

std::wstring HeadlessDocument::TextOf(const std::wstring& id) const
{
    xmlNode* n = Find(id);
    return n ? Utf8ToWide(Text(n)) : std::wstring();
}

bool HeadlessDocument::GetProp(const std::wstring& id, const char* prop, std::wstring& out)
{
    xmlNode* n = Find(id);
    if (!n)
        return false;
    // Only className, innerHTML and value are readable; any other name returns false.
    if (std::strcmp(prop, "className") == 0) {
        out = Utf8ToWide(Attr(n, "class"));
        return true;
    }
    if (std::strcmp(prop, "innerHTML") == 0) {
        out = Utf8ToWide(InnerHtml(m_doc, n));
        return true;
    }
    if (std::strcmp(prop, "value") != 0)
        return false;
    const std::string tag = Tag(n);
    if (tag == "input") {
        // A checkbox or radio without a value attribute reads as on; other inputs without one read
        // as empty.
        out = Utf8ToWide(HasAttr(n, "value") ? Attr(n, "value") : (IsCheckable(n) ? "on" : ""));
        return true;
    }
    if (tag == "button") {
        out = Utf8ToWide(Attr(n, "value"));
        return true;
    }
    if (tag == "textarea") {
        out = Utf8ToWide(Text(n));
        return true;
    }
    if (tag == "option") {
        out = Utf8ToWide(OptionValue(n));
        return true;
    }
    if (tag == "select") {
        // The selected option's value, else the first option's, else "".
        const auto options = Options(n);
        // n->_private is the marker SetProp leaves when a written value matched no option. Like
        // multiple, it stops the fall-back to the first option.
        xmlNode* chosen = nullptr;
        // With several options marked selected, the last one wins.
        for (xmlNode* o : options)
            if (HasAttr(o, "selected"))
                chosen = o;
        // A value set without a matching option leaves none selected.
        if (!chosen && !options.empty() && !HasAttr(n, "multiple") && n->_private == nullptr)
            chosen = options.front();
        out = chosen ? Utf8ToWide(OptionValue(chosen)) : std::wstring();
        return true;
    }
    return false;
}

bool HeadlessDocument::SetProp(const std::wstring& id, const char* prop, const std::wstring& value)
{
    xmlNode* n = Find(id);
    if (!n)
        return false;
    const std::string v = WideToUtf8(value);
    if (std::strcmp(prop, "className") == 0) {
        SetAttr(n, "class", v);
        return true;
    }
    if (std::strcmp(prop, "innerHTML") == 0) {
        SetInnerHtml(m_doc, n, v);
        return true;
    }
    if (std::strcmp(prop, "value") != 0)
        return false;
    const std::string tag = Tag(n);
    if (tag == "textarea") {
        // The old content is dropped and the value is added as text, so any markup in it is not
        // parsed.
        SetInnerHtml(m_doc, n, "");
        xmlNodeAddContent(n, BAD_CAST v.c_str());
    } else if (tag == "select") {
        // The matching option becomes the selected one; no match selects none.
        bool found = false;
        // The first option with a matching value is selected and every other option loses its
        // selected attribute. For example, writing B to options A, B, B selects only the first B.
        for (xmlNode* o : Options(n)) {
            o->_private = nullptr;
            if (!found && OptionValue(o) == v) {
                SetAttr(o, "selected", "selected");
                found = true;
            } else {
                RemoveAttr(o, "selected");
            }
        }
        // Marks a write that matched nothing, so GetProp then reads empty; a later matching write
        // clears the mark.
        n->_private = found ? nullptr : reinterpret_cast<void*>(1);
    } else if (tag == "input" || tag == "option" || tag == "button") {
        SetAttr(n, "value", v);
    }
    // Other elements hold no value; the write is accepted and changes nothing readable.
    return true;
}

// False for a missing element and for anything but a checkbox or radio.
bool HeadlessDocument::GetChecked(const std::wstring& id, bool& out)
{
    xmlNode* n = Find(id);
    if (!n || !IsCheckable(n))
        return false;
    out = HasAttr(n, "checked");
    return true;
}

bool HeadlessDocument::SetChecked(const std::wstring& id, bool checked)
{
    xmlNode* n = Find(id);
    if (!n)
        return false;
    // Other elements accept the write without any change.
    if (!IsCheckable(n))
        return true;
    if (!checked) {
        RemoveAttr(n, "checked");
        return true;
    }
    // Radios with the same name in the same form, or together outside any form, are unchecked. A
    // radio without a name is not grouped.
    if (InputType(n) == "radio" && HasAttr(n, "name")) {
        // A radio group stays exclusive within its form.
        const std::string name = Attr(n, "name");
        xmlNode* form = FormOf(n);
        Walk(xmlDocGetRootElement(m_doc), [&](xmlNode* o) {
            if (o != n && IsCheckable(o) && InputType(o) == "radio" && Attr(o, "name") == name && FormOf(o) == form)
                RemoveAttr(o, "checked");
        });
    }
    SetAttr(n, "checked", "checked");
    return true;
}

// Works on any element found, not only on form controls.
bool HeadlessDocument::SetDisabled(const std::wstring& id, bool disabled)
{
    xmlNode* n = Find(id);
    if (!n)
        return false;
    if (disabled)
        SetAttr(n, "disabled", "disabled");
    else
        RemoveAttr(n, "disabled");
    return true;
}

bool HeadlessDocument::CallScript(const std::wstring& name, const std::vector<std::wstring>& args)
{
    auto it = m_functions.find(name);
    // A name that no script declares and that was never defined fails without being journaled.
    if (it == m_functions.end())
        return false;
    // Every accepted call is journaled with its arguments before any emulation runs. A function
    // with no emulation returns true.
    m_calls.push_back({name, args});
    return it->second ? it->second(*this, args) : true;
}
