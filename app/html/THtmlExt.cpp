/*
 * Wraps an IPageDocument's property, checked-state, disabled-state and script primitives into
 * element operations addressed by id, each returning false when the document is null or the
 * primitive reports failure. Reads go through GetProp or GetChecked and are then converted, and
 * the Element* methods pick read or write by their set flag, so one binding call serves both
 * directions. Class words are edited as text: ShowElement and SwitchClassWord read the class,
 * write it back only when the wanted word is absent, and otherwise return true without writing.
 */
#include "app/html/THtmlExt.h"

#include <climits>

namespace {

const wchar_t kHidden[] = L"hidden_item";
const wchar_t kOptional[] = L"optional";
const wchar_t kMandatory[] = L"mandatory";

// Resumes the search after the inserted text, so a replacement that contains the search word is
// not matched again; with an empty replacement the search restarts at the same position.
void ReplaceEvery(std::wstring& text, const std::wstring& search, const std::wstring& replacement)
{
    for (std::size_t pos = text.find(search); pos != std::wstring::npos;
         pos = text.find(search, pos + replacement.size()))
        text.replace(pos, search.size(), replacement);
}

// A substring test, not a whole-word one: a class text that merely contains the word counts as
// having it.
bool Contains(const std::wstring& text, const wchar_t* word)
{
    return text.find(word) != std::wstring::npos;
}

// Switches the class between two words: `word` is wanted, `other` is its
// opposite, replaced where present, else the word is appended after a blank.
bool SwitchClassWord(IPageDocument* doc, const std::wstring& id, const wchar_t* word, const wchar_t* other)
{
    std::wstring cls;
    if (!THtmlExt::GetClassName(doc, id, cls))
        return false;
    if (Contains(cls, word))
        return true;
    // For example, SetMandatory on "field optional" yields "field mandatory".
    if (Contains(cls, other))
        ReplaceEvery(cls, other, word);
    else
        cls += std::wstring(L" ") + word;  // the blank is kept even for an empty class
    return THtmlExt::SetClassName(doc, id, cls);
}

}  // namespace

int WtoiLike(const std::wstring& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Capping at INT_MAX + 1 inside the loop keeps the long long from overflowing on long
        // digit runs, and still lets "-2147483648" reach INT_MIN after negation.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    // Only a positive overflow is left here: "99999999999" stops at 2147483648 in the loop and is
    // cut to 2147483647.
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(value);
}

bool THtmlExt::SetInnerHtml(IPageDocument* doc, const std::wstring& id, const std::wstring& text)
{
    return doc && doc->SetProp(id, "innerHTML", text);
}

bool THtmlExt::SetKeyLengthText(IPageDocument* doc, int number)
{
    return SetInnerHtml(doc, L"RA_KEYLEN", std::to_wstring(number));
}

bool THtmlExt::GetValue(IPageDocument* doc, const std::wstring& id, std::wstring& out)
{
    // Cleared first, so a failed read leaves out empty rather than holding an earlier value.
    out.clear();
    std::wstring value;
    if (!doc || !doc->GetProp(id, "value", value))
        return false;
    out = value;
    return true;
}

bool THtmlExt::SetValue(IPageDocument* doc, const std::wstring& id, const std::wstring& text)
{
    return doc && doc->SetProp(id, "value", text);
}

bool THtmlExt::ElementValue(bool set, IPageDocument* doc, const std::wstring& id, std::wstring& value)
{
    if (set)
        return SetValue(doc, id, value);
    std::wstring read;
    const bool ok = GetValue(doc, id, read);
    // Copied even on failure; since GetValue cleared read, a failed read empties value.
    value = read;
    return ok;
}

bool THtmlExt::ElementValueInt(bool set, IPageDocument* doc, const std::wstring& id, int& value)
{
    if (set)
        return SetValue(doc, id, std::to_wstring(value));
    std::wstring read;
    if (!GetValue(doc, id, read))
        return false;
    // Text without leading digits reads as 0, so a successful read of "abc" sets value to 0.
    value = WtoiLike(read);
    return true;
}

bool THtmlExt::GetChecked(IPageDocument* doc, const std::wstring& id, int& out)
{
    bool checked = false;
    if (!doc || !doc->GetChecked(id, checked))
        return false;
    out = checked ? 1 : 0;
    return true;
}

bool THtmlExt::SetChecked(IPageDocument* doc, const std::wstring& id, int checked)
{
    return doc && doc->SetChecked(id, checked != 0);
}

bool THtmlExt::ElementChecked(bool set, IPageDocument* doc, const std::wstring& id, int& checked)
{
    return set ? SetChecked(doc, id, checked) : GetChecked(doc, id, checked);
}

bool THtmlExt::DisableElement(IPageDocument* doc, const std::wstring& id)
{
    return doc && doc->SetDisabled(id, true);
}

bool THtmlExt::EnableElement(IPageDocument* doc, const std::wstring& id)
{
    return doc && doc->SetDisabled(id, false);
}

bool THtmlExt::SetClassName(IPageDocument* doc, const std::wstring& id, const std::wstring& className)
{
    return doc && doc->SetProp(id, "className", className);
}

bool THtmlExt::GetClassName(IPageDocument* doc, const std::wstring& id, std::wstring& out)
{
    std::wstring cls;
    if (!doc || !doc->GetProp(id, "className", cls))
        return false;
    out = cls;
    return true;
}

bool THtmlExt::ShowElement(IPageDocument* doc, const std::wstring& id, bool hide)
{
    std::wstring cls;
    if (!GetClassName(doc, id, cls))
        return false;
    if (hide) {
        // Already hidden: true is returned and nothing is written to the document.
        if (Contains(cls, kHidden))
            return true;
        // The blank goes only before an existing class: "" becomes "hidden_item", "a" becomes "a
        // hidden_item".
        if (!cls.empty())
            cls += L' ';
        cls += kHidden;
    } else {
        if (!Contains(cls, kHidden))
            return true;
        ReplaceEvery(cls, kHidden, L"");  // the blanks around the word stay
    }
    return SetClassName(doc, id, cls);
}

bool THtmlExt::SetOptional(IPageDocument* doc, const std::wstring& id)
{
    return SwitchClassWord(doc, id, kOptional, kMandatory);
}

bool THtmlExt::SetMandatory(IPageDocument* doc, const std::wstring& id)
{
    return SwitchClassWord(doc, id, kMandatory, kOptional);
}

bool THtmlExt::CallScript(IPageDocument* doc, const std::wstring& function, const std::vector<std::wstring>& args)
{
    return doc && doc->CallScript(function, args);
}
