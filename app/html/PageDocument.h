// The document of the page currently shown, reduced to the few primitives
// every element operation is built on. Two implementations: the browser
// view's (script in the real page) and a headless one over libxml2.
#pragma once

#include <string>
#include <vector>

class IPageDocument {
public:
    virtual ~IPageDocument() = default;

    // Properties by element id (an element carrying the id only as its
    // "name" is found too). prop is one of "value", "className",
    // "innerHTML". A read fails for a missing element and for a "value"
    // that the element does not hold as a string.
    virtual bool GetProp(const std::wstring& id, const char* prop, std::wstring& out) = 0;
    virtual bool SetProp(const std::wstring& id, const char* prop, const std::wstring& value) = 0;
    // "checked" as a boolean: only check boxes and radio buttons hold one.
    virtual bool GetChecked(const std::wstring& id, bool& out) = 0;
    virtual bool SetChecked(const std::wstring& id, bool checked) = 0;
    virtual bool SetDisabled(const std::wstring& id, bool disabled) = 0;
    // Calls the page's global function name with the arguments in order;
    // false when the page defines no such function or the call throws.
    virtual bool CallScript(const std::wstring& name, const std::vector<std::wstring>& args) = 0;
};
