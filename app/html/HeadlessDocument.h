// A page document without a browser: the page parsed with libxml2's HTML
// parser and operated on with the DOM's property semantics, for tests of
// the page bindings without a display.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/html/PageDocument.h"

struct _xmlDoc;
struct _xmlNode;

class HeadlessDocument : public IPageDocument {
public:
    // A script function emulated in C++; its result is CallScript's.
    using ScriptFunction = std::function<bool(HeadlessDocument&, const std::vector<std::wstring>&)>;
    struct ScriptCall {
        std::wstring name;
        std::vector<std::wstring> args;
    };

    HeadlessDocument();
    ~HeadlessDocument() override;
    HeadlessDocument(const HeadlessDocument&) = delete;
    HeadlessDocument& operator=(const HeadlessDocument&) = delete;

    // Parses the page (UTF-8). The functions it defines, in its own script
    // elements and in the scripts it links that resolve through the
    // compiled-in resources, become callable. False when it does not parse.
    bool LoadHtml(const std::string& html);
    // Loads a compiled-in page by name.
    bool LoadResource(const std::wstring& page);

    // Options of a select, as (value, text) pairs in order.
    std::vector<std::pair<std::wstring, std::wstring>> SelectOptions(const std::wstring& id) const;

    // Adds or replaces a callable function.
    void DefineFunction(const std::wstring& name, ScriptFunction fn = {});
    bool HasFunction(const std::wstring& name) const;
    const std::vector<ScriptCall>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }

    bool HasElement(const std::wstring& id) const;
    // The attribute's text; false when the element or attribute is missing.
    bool GetAttribute(const std::wstring& id, const char* attr, std::wstring& out) const;
    // Text content of the element.
    std::wstring TextOf(const std::wstring& id) const;

    bool GetProp(const std::wstring& id, const char* prop, std::wstring& out) override;
    bool SetProp(const std::wstring& id, const char* prop, const std::wstring& value) override;
    bool GetChecked(const std::wstring& id, bool& out) override;
    bool SetChecked(const std::wstring& id, bool checked) override;
    bool SetDisabled(const std::wstring& id, bool disabled) override;
    bool CallScript(const std::wstring& name, const std::vector<std::wstring>& args) override;

private:
    _xmlNode* Find(const std::wstring& id) const;
    void ScanScripts(_xmlNode* node);
    void EmulateSharedFunctions();
    // What the page's scripts do while it is parsed: the country lists that
    // a script inside a select inserts.
    void EmulateParseTimeScripts();

    _xmlDoc* m_doc = nullptr;
    std::map<std::wstring, ScriptFunction> m_functions;
    std::vector<ScriptCall> m_calls;
};
