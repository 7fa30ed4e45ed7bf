// The element-operation contract, run on every page-document
// implementation over contract_page.htm.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/html/THtmlExt.h"

struct ContractProbe {
    // Whether the element is disabled, read around the interface.
    std::function<bool(const std::wstring& id)> isDisabled;
};

inline void ContractClassWords(IPageDocument& doc)
{
    IPageDocument* d = &doc;
    std::wstring cls;
    // Hiding appends the word (with a blank only after a class), once.
    EXPECT_TRUE(THtmlExt::ShowElement(d, L"noClass", true));
    ASSERT_TRUE(THtmlExt::GetClassName(d, L"noClass", cls));
    EXPECT_EQ(cls, L"hidden_item");
    EXPECT_TRUE(THtmlExt::ShowElement(d, L"note", true));
    EXPECT_TRUE(THtmlExt::ShowElement(d, L"note", true));
    THtmlExt::GetClassName(d, L"note", cls);
    EXPECT_EQ(cls, L"note hidden_item");
    EXPECT_TRUE(THtmlExt::ShowElement(d, L"note", false));
    THtmlExt::GetClassName(d, L"note", cls);
    EXPECT_EQ(cls, L"note ");
    // Optional / mandatory swap words, or append with a leading blank.
    EXPECT_TRUE(THtmlExt::SetOptional(d, L"mand"));
    THtmlExt::GetClassName(d, L"mand", cls);
    EXPECT_EQ(cls, L"optional");
    EXPECT_TRUE(THtmlExt::SetOptional(d, L"mand"));
    THtmlExt::GetClassName(d, L"mand", cls);
    EXPECT_EQ(cls, L"optional");
    EXPECT_TRUE(THtmlExt::SetMandatory(d, L"opt"));
    THtmlExt::GetClassName(d, L"opt", cls);
    EXPECT_EQ(cls, L"mandatory");
    EXPECT_TRUE(THtmlExt::SetOptional(d, L"plain"));
    THtmlExt::GetClassName(d, L"plain", cls);
    EXPECT_EQ(cls, L" optional");
}

inline void ContractValues(IPageDocument& doc)
{
    IPageDocument* d = &doc;
    int n = -1;
    EXPECT_TRUE(THtmlExt::ElementValueInt(false, d, L"num", n));
    EXPECT_EQ(n, 12);
    n = -1;
    EXPECT_TRUE(THtmlExt::ElementValueInt(false, d, L"empty", n));
    EXPECT_EQ(n, 0);
    n = -1;
    EXPECT_FALSE(THtmlExt::ElementValueInt(false, d, L"missing", n));
    EXPECT_EQ(n, -1);
    n = 42;
    EXPECT_TRUE(THtmlExt::ElementValueInt(true, d, L"empty", n));
    std::wstring v = L"stale";
    EXPECT_TRUE(THtmlExt::GetValue(d, L"empty", v));
    EXPECT_EQ(v, L"42");

    // A div holds no value: the read fails and yields an empty text.
    v = L"stale";
    EXPECT_FALSE(THtmlExt::ElementValue(false, d, L"plain", v));
    EXPECT_EQ(v, L"");

    // Texts travel unchanged, whatever they contain.
    const std::wstring tricky = L"a\"b'c\\d\n</script><b>&amp; \u2028 \u010d\u0161\u017e \U0001F600";
    EXPECT_TRUE(THtmlExt::SetValue(d, L"area", tricky));
    EXPECT_TRUE(THtmlExt::GetValue(d, L"area", v));
    EXPECT_EQ(v, tricky);

    // A select takes the matching option, or none.
    EXPECT_TRUE(THtmlExt::GetValue(d, L"sel", v));
    EXPECT_EQ(v, L"a");
    EXPECT_TRUE(THtmlExt::SetValue(d, L"sel", L"b"));
    THtmlExt::GetValue(d, L"sel", v);
    EXPECT_EQ(v, L"b");
    EXPECT_TRUE(THtmlExt::SetValue(d, L"sel", L"zz"));
    THtmlExt::GetValue(d, L"sel", v);
    EXPECT_EQ(v, L"");

    // An element carrying the id only as its name is found.
    EXPECT_TRUE(THtmlExt::GetValue(d, L"RA_KEY_USAGE", v));
    EXPECT_EQ(v, L"2");
}

inline void ContractChecked(IPageDocument& doc)
{
    IPageDocument* d = &doc;
    int c = -1;
    EXPECT_TRUE(THtmlExt::ElementChecked(false, d, L"box", c));
    EXPECT_EQ(c, 0);
    c = 5;
    EXPECT_TRUE(THtmlExt::ElementChecked(true, d, L"box", c));
    c = -1;
    EXPECT_TRUE(THtmlExt::GetChecked(d, L"box", c));
    EXPECT_EQ(c, 1);
    // A radio group stays exclusive.
    EXPECT_TRUE(THtmlExt::SetChecked(d, L"r2", 1));
    THtmlExt::GetChecked(d, L"r1", c);
    EXPECT_EQ(c, 0);
    THtmlExt::GetChecked(d, L"r2", c);
    EXPECT_EQ(c, 1);
    // A text field holds no checked state: the read fails, the output stays.
    c = 7;
    EXPECT_FALSE(THtmlExt::GetChecked(d, L"num", c));
    EXPECT_EQ(c, 7);
}

inline void ContractEnableDisable(IPageDocument& doc, const ContractProbe& probe)
{
    IPageDocument* d = &doc;
    EXPECT_TRUE(THtmlExt::DisableElement(d, L"num"));
    EXPECT_TRUE(probe.isDisabled(L"num"));
    EXPECT_TRUE(THtmlExt::EnableElement(d, L"num"));
    EXPECT_FALSE(probe.isDisabled(L"num"));
}

inline void ContractInnerHtml(IPageDocument& doc)
{
    IPageDocument* d = &doc;
    // Inserted elements are reachable by id at once.
    EXPECT_TRUE(
        THtmlExt::SetInnerHtml(d, L"host", L"<select id=\"gen\"><option value=\"7\" selected>x</option></select>"));
    std::wstring v;
    EXPECT_TRUE(THtmlExt::GetValue(d, L"gen", v));
    EXPECT_EQ(v, L"7");
    EXPECT_TRUE(THtmlExt::SetKeyLengthText(d, 2048) == false);  // no RA_KEYLEN on this page
    EXPECT_TRUE(THtmlExt::SetInnerHtml(d, L"host", L"<span id=\"RA_KEYLEN\"></span>"));
    EXPECT_TRUE(THtmlExt::SetKeyLengthText(d, 2048));
    EXPECT_TRUE(d->GetProp(L"RA_KEYLEN", "innerHTML", v));
    EXPECT_EQ(v, L"2048");
}

inline void ContractMissingElement(IPageDocument& doc)
{
    IPageDocument* d = &doc;
    std::wstring s = L"x";
    int i = 3;
    EXPECT_FALSE(THtmlExt::SetInnerHtml(d, L"nope", L"a"));
    EXPECT_FALSE(THtmlExt::SetValue(d, L"nope", L"a"));
    EXPECT_FALSE(THtmlExt::GetValue(d, L"nope", s));
    EXPECT_EQ(s, L"");
    EXPECT_FALSE(THtmlExt::SetChecked(d, L"nope", 1));
    EXPECT_FALSE(THtmlExt::GetChecked(d, L"nope", i));
    EXPECT_EQ(i, 3);
    EXPECT_FALSE(THtmlExt::DisableElement(d, L"nope"));
    EXPECT_FALSE(THtmlExt::EnableElement(d, L"nope"));
    EXPECT_FALSE(THtmlExt::SetClassName(d, L"nope", L"a"));
    s = L"keep";
    EXPECT_FALSE(THtmlExt::GetClassName(d, L"nope", s));
    EXPECT_EQ(s, L"keep");
    EXPECT_FALSE(THtmlExt::ShowElement(d, L"nope", true));
    EXPECT_FALSE(THtmlExt::SetOptional(d, L"nope"));
    EXPECT_FALSE(THtmlExt::SetMandatory(d, L"nope"));
    // And with no document at all.
    EXPECT_FALSE(THtmlExt::GetValue(nullptr, L"num", s));
    EXPECT_FALSE(THtmlExt::CallScript(nullptr, L"putArgs", {}));
}

inline void ContractScript(IPageDocument& doc)
{
    IPageDocument* d = &doc;
    EXPECT_TRUE(THtmlExt::CallScript(d, L"putArgs", {L"a", L"b\"\\"}));
    std::wstring v;
    THtmlExt::GetValue(d, L"out", v);
    EXPECT_EQ(v, L"a|b\"\\");
    EXPECT_FALSE(THtmlExt::CallScript(d, L"noSuchFunction", {L"a"}));
    EXPECT_FALSE(THtmlExt::CallScript(d, L"throwing", {}));
}
