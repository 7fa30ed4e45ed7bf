// The real pages on the fake browser with the page bindings and the
// request-type handlers installed over a request of the test's own, a
// configuration reset per test, fake providers and recorded message boxes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/html/PageBindings.h"
#include "app/html/RequestSource.h"
#include "app/html/RequestTypeChoice.h"
#include "app/html/tests/FakeBrowser.h"
#include "app/html/tests/FakeCspServices.h"
#include "app/shell/Configuration.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/TConfig.h"

// Also acts as the view's request source, so the bindings work on this fixture's request member.
class BindingsFixture : public ::testing::Test, public IRequestSource {
protected:
    BindingsFixture()
        : boxes(&recorder), bindings(browser.View(), csp, MakeHooks()), choice(browser.View(), request, csp)
    {
        // Deleted here and again in the destructor, so each test starts without a stored
        // configuration and leaves none behind.
        DeleteConfiguration();
        request.Reset();
        browser.View().SetRequestSource(this);
        bindings.Install();
        choice.Install();
        // The page's load script fills the document types before the binding runs.
        browser.onNewDocument = [](HeadlessDocument& d) {
            // The setup call is then cleared, so CallsOf and CallNames see only the calls the
            // bindings make.
            d.CallScript(L"CreateTypeIDSelect", {L"ALL"});
            d.ClearCalls();
        };
    }
    ~BindingsFixture() override { DeleteConfiguration(); }

    TCertRequest* CurrentRequest() override { return &request; }
    TPageBindings::Hooks MakeHooks()
    {
        TPageBindings::Hooks h;
        // The lambdas capture this and read the fields when called, so a test can set renewCerts,
        // loadedText or loadedKind after construction.
        h.getRenewCertificates = [this] { return renewCerts; };
        h.getLoadedRequestText = [this] { return loadedText; };
        h.getLoadedRequestTypeText = [this] { return loadedKind; };
        return h;
    }

    TConfig& Config() { return *GetConfiguration(); }
    CJexUlventView& View() { return browser.View(); }
    HeadlessDocument& Doc() { return *browser.Doc(); }
    void Show(const std::wstring& page)
    {
        View().Go2Res(page, false);
        // The navigation only queues work, so the page is in place only after Pump has run that
        // work.
        browser.Pump();
    }
    std::wstring Page() const
    {
        const std::wstring& l = browser.Location();
        // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole location is
        // returned.
        return l.substr(l.rfind(L'/') + 1);
    }
    std::wstring Class(const std::wstring& id)
    {
        std::wstring c;
        Doc().GetAttribute(id, "class", c);
        return c;
    }
    // Hidden is a substring test, so a class of "note hidden_item" counts as hidden.
    bool Hidden(const std::wstring& id) { return Class(id).find(L"hidden_item") != std::wstring::npos; }
    bool Disabled(const std::wstring& id)
    {
        std::wstring v;
        // Disabled is true whenever the attribute is present, whatever its value.
        return Doc().GetAttribute(id, "disabled", v);
    }
    int Checked(const std::wstring& id)
    {
        // The -1 is kept when the read fails, as it does for a missing element or one with no
        // checked state.
        int c = -1;
        THtmlExt::GetChecked(&Doc(), id, c);
        return c;
    }
    std::wstring Value(const std::wstring& id)
    {
        std::wstring v;
        THtmlExt::GetValue(&Doc(), id, v);
        return v;
    }
    void SetValue(const std::wstring& id, const std::wstring& v) { THtmlExt::SetValue(&Doc(), id, v); }
    std::vector<std::wstring> CallsOf(const std::wstring& name)
    {
        std::vector<std::wstring> out;
        for (const auto& c : Doc().Calls()) {
            if (c.name != name)
                continue;
            std::wstring joined;
            for (const auto& a : c.args)
                joined += (joined.empty() ? L"" : L"|") + a;
            out.push_back(joined);
        }
        return out;
    }
    std::vector<std::wstring> CallNames()
    {
        std::vector<std::wstring> out;
        for (const auto& c : Doc().Calls())
            out.push_back(c.name);
        return out;
    }

    MessageBoxRecorder recorder;
    ScopedMessageBoxes boxes;
    FakeBrowser browser;
    TCertRequest request;
    FakeCspServices csp;
    std::vector<TCertInfo> renewCerts;
    std::wstring loadedText;
    std::wstring loadedKind;
    // Declared last, so both are built after the browser, request and csp they refer to.
    TPageBindings bindings;
    TRequestTypeChoice choice;
};
