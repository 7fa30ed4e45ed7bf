/*
 * Checks the headless document that stands in for a browser page in tests. A fixture loads a
 * contract page from the test source directory, registers emulated page functions and runs the
 * shared contract checks against it, so the same checks can hold for other kinds of document. The
 * remaining tests load HTML strings or compiled-in page resources directly. They check the call
 * journal, the replacement of content through innerHTML and the emulation of the real pages'
 * select functions. Each test builds its own document, so no state carries from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/html/HeadlessDocument.h"
#include "app/html/tests/ElementContract.h"

namespace {

// Reads the whole file in binary mode, so the page text reaches LoadHtml with its line endings as
// stored.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class HeadlessContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The ASSERT aborts SetUp when the page fails to load, so every contract test below runs
        // against a loaded page; JEX_TEST_SOURCE_DIR is a macro naming the test source directory.
        ASSERT_TRUE(doc.LoadHtml(ReadFile(std::string(JEX_TEST_SOURCE_DIR) + "/contract_page.htm")));
        // The page's own functions, as the headless document emulates them.
        doc.DefineFunction(L"putArgs", [](HeadlessDocument& d, const std::vector<std::wstring>& a) {
            // putArgs writes its first two arguments, joined by a bar, into the value of element
            // out, so {x, y} gives x|y. a.at throws std::out_of_range when fewer than two
            // arguments arrive, and the lambda returns whatever SetProp reports.
            return d.SetProp(L"out", "value", a.at(0) + L"|" + a.at(1));
        });
        // throwing is emulated as a function that always reports failure, which lets the contract
        // check a script call that does not succeed.
        doc.DefineFunction(L"throwing", [](HeadlessDocument&, const std::vector<std::wstring>&) { return false; });
        // An element counts as disabled when it carries a disabled attribute at all; the attribute
        // text placed in v is ignored.
        probe.isDisabled = [this](const std::wstring& id) {
            std::wstring v;
            return doc.GetAttribute(id, "disabled", v);
        };
    }
    HeadlessDocument doc;
    // probe captures this, so it stays usable only while the fixture object lives.
    ContractProbe probe;
};

TEST_F(HeadlessContract, ClassWords)
{
    ContractClassWords(doc);
}
TEST_F(HeadlessContract, Values)
{
    ContractValues(doc);
}
TEST_F(HeadlessContract, Checked)
{
    ContractChecked(doc);
}
TEST_F(HeadlessContract, EnableDisable)
{
    ContractEnableDisable(doc, probe);
}
TEST_F(HeadlessContract, InnerHtml)
{
    ContractInnerHtml(doc);
}
TEST_F(HeadlessContract, MissingElement)
{
    ContractMissingElement(doc);
}
TEST_F(HeadlessContract, Script)
{
    ContractScript(doc);
}

TEST(HeadlessDocument, ScriptCallsAreJournaledInOrder)
{
    HeadlessDocument doc;
    ASSERT_TRUE(doc.LoadHtml("<html><body><script>function f(a,b){}</script></body></html>"));
    EXPECT_TRUE(doc.CallScript(L"f", {L"1", L"2"}));
    // g is not defined on the page, so CallScript fails and journals nothing; the journal keeps
    // only the call to f, with its arguments in order.
    EXPECT_FALSE(doc.CallScript(L"g", {}));
    ASSERT_EQ(doc.Calls().size(), 1u);
    EXPECT_EQ(doc.Calls()[0].name, L"f");
    EXPECT_EQ(doc.Calls()[0].args, (std::vector<std::wstring>{L"1", L"2"}));
}

TEST(HeadlessDocument, RealPagesLoadWithTheirSharedScript)
{
    // The pages link common.js; its functions become callable, and the
    // elements the application addresses are there.
    HeadlessDocument home;
    ASSERT_TRUE(home.LoadResource(L"HOME.HTM"));
    EXPECT_TRUE(home.HasFunction(L"SetFullWidth"));
    EXPECT_TRUE(home.HasElement(L"RENEW_A"));
    EXPECT_TRUE(home.HasElement(L"ULVENT_B"));

    HeadlessDocument err;
    ASSERT_TRUE(err.LoadResource(L"err_page.htm"));
    std::wstring cls;
    // THtmlExt helpers take the headless document by pointer, so the application's own class-name
    // reading runs against it; the class must contain the word error.
    ASSERT_TRUE(THtmlExt::GetClassName(&err, L"RA_ERR_MSG_ID", cls));
    EXPECT_NE(cls.find(L"error"), std::wstring::npos);
    EXPECT_EQ(err.TextOf(L"RA_ERR_MSG_ID"), L"Chyba");

    HeadlessDocument missing;
    // An unknown resource name makes LoadResource return false instead of producing an empty
    // document.
    EXPECT_FALSE(missing.LoadResource(L"no_such_page.htm"));
}

TEST(HeadlessDocument, InnerHtmlReplacesOldDescendants)
{
    HeadlessDocument doc;
    ASSERT_TRUE(doc.LoadHtml("<html><body><div id='h'><input id='old' value='1'></div></body></html>"));
    // Setting innerHTML parses the new markup and drops the old subtree, so old vanishes from id
    // lookups and new becomes addressable.
    ASSERT_TRUE(doc.SetProp(L"h", "innerHTML", L"<input id='new' value='2'>"));
    EXPECT_FALSE(doc.HasElement(L"old"));
    std::wstring v;
    EXPECT_TRUE(doc.GetProp(L"new", "value", v));
    EXPECT_EQ(v, L"2");
    ASSERT_TRUE(doc.GetProp(L"h", "innerHTML", v));
    // Reading innerHTML back serialises attributes with double quotes, although the markup written
    // used single ones.
    EXPECT_NE(v.find(L"id=\"new\""), std::wstring::npos);
}

}  // namespace

namespace {

using Options = std::vector<std::pair<std::wstring, std::wstring>>;

TEST(HeadlessDocument, SelectFunctionsOfTheRealPagesAreEmulated)
{
    HeadlessDocument doc;
    ASSERT_TRUE(doc.LoadResource(L"selcert_renew.htm"));
    // Each Add2CertList call appends the name to MYCERT_LIST and the issuer to ISSUER_LIST, both
    // with the third argument as the option value.
    EXPECT_TRUE(doc.CallScript(L"Add2CertList", {L"Jan Novak", L"Jex CA", L"0"}));
    EXPECT_TRUE(doc.CallScript(L"Add2CertList", {L"Eva Mala", L"Jex CA 2", L"1"}));
    EXPECT_EQ(doc.SelectOptions(L"MYCERT_LIST"), (Options{{L"0", L"Jan Novak"}, {L"1", L"Eva Mala"}}));
    EXPECT_EQ(doc.SelectOptions(L"ISSUER_LIST"), (Options{{L"0", L"Jex CA"}, {L"1", L"Jex CA 2"}}));

    // The fourth argument, true, makes the appended option selected, so the select's value becomes
    // 1. The list now holds two options with the value 1.
    EXPECT_TRUE(doc.CallScript(L"addSelectOption", {L"MYCERT_LIST", L"1", L"again", L"true"}));
    std::wstring v;
    EXPECT_TRUE(doc.GetProp(L"MYCERT_LIST", "value", v));
    EXPECT_EQ(v, L"1");
    // Only the last option with the value goes.
    EXPECT_TRUE(doc.CallScript(L"RemoveSelectOption", {L"MYCERT_LIST", L"1"}));
    EXPECT_EQ(doc.SelectOptions(L"MYCERT_LIST"), (Options{{L"0", L"Jan Novak"}, {L"1", L"Eva Mala"}}));
    EXPECT_TRUE(doc.CallScript(L"removeSelectOptions", {L"MYCERT_LIST"}));
    EXPECT_TRUE(doc.SelectOptions(L"MYCERT_LIST").empty());
    // Five calls are journaled: two Add2CertList calls, then one each of addSelectOption,
    // RemoveSelectOption and removeSelectOptions.
    EXPECT_EQ(doc.Calls().size(), 5u);
}

}  // namespace
