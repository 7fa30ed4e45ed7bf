// Element operations on the page document by id, shared by every page
// binding. Built once above the document's primitives, so the headless
// document exercises the same logic as the real view.
#pragma once

#include <string>
#include <vector>

#include "app/html/PageDocument.h"

class THtmlExt {
public:
    virtual ~THtmlExt() = default;

    // Every operation returns false when the document is null or the
    // element is missing, and then leaves its output as stated.
    static bool SetInnerHtml(IPageDocument* doc, const std::wstring& id, const std::wstring& text);
    static bool SetKeyLengthText(IPageDocument* doc, int number);

    // Empties out first; true only when a string value was read.
    static bool GetValue(IPageDocument* doc, const std::wstring& id, std::wstring& out);
    static bool SetValue(IPageDocument* doc, const std::wstring& id, const std::wstring& text);
    static bool ElementValue(bool set, IPageDocument* doc, const std::wstring& id, std::wstring& value);
    // Get: value is touched only when the read succeeds (_wtoi of the text).
    static bool ElementValueInt(bool set, IPageDocument* doc, const std::wstring& id, int& value);

    // Get: out receives 1 or 0 only when the read succeeds.
    static bool GetChecked(IPageDocument* doc, const std::wstring& id, int& out);
    static bool SetChecked(IPageDocument* doc, const std::wstring& id, int checked);
    static bool ElementChecked(bool set, IPageDocument* doc, const std::wstring& id, int& checked);

    static bool DisableElement(IPageDocument* doc, const std::wstring& id);
    static bool EnableElement(IPageDocument* doc, const std::wstring& id);

    static bool SetClassName(IPageDocument* doc, const std::wstring& id, const std::wstring& className);
    static bool GetClassName(IPageDocument* doc, const std::wstring& id, std::wstring& out);
    // Class words "hidden_item", "optional", "mandatory".
    static bool ShowElement(IPageDocument* doc, const std::wstring& id, bool hide);
    static bool SetOptional(IPageDocument* doc, const std::wstring& id);
    static bool SetMandatory(IPageDocument* doc, const std::wstring& id);

    // True when the page defines the function and it ran.
    static bool CallScript(IPageDocument* doc, const std::wstring& function, const std::vector<std::wstring>& args);
};

// _wtoi: leading blanks skipped, an optional sign, digits up to the first
// other character, 0 when there are none.
int WtoiLike(const std::wstring& text);
