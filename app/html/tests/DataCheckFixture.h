// The bindings fixture with the data check and the summary and appendix
// pages installed over fake key providers.
#pragma once

#include "app/html/RequestDataCheck.h"
#include "app/html/SummaryPages.h"
#include "app/html/tests/BindingsFixture.h"
#include "app/html/tests/FakeKeyProviders.h"

class DataCheckFixture : public BindingsFixture {
protected:
    DataCheckFixture() : check(browser.View(), request, csp, providers), summary(browser.View())
    {
        check.Install();
        summary.Install();
    }

    // The texts of the message boxes shown so far.
    std::vector<std::wstring> BoxTexts() const
    {
        std::vector<std::wstring> out;
        for (const auto& b : recorder.Boxes())
            out.push_back(b.text);
        return out;
    }

    // A fresh request from the home page's link through the profile form
    // (its action and fields) to the data page.
    void ToDataPage(const std::wstring& link, const std::wstring& action,
                    const std::vector<std::pair<std::wstring, std::wstring>>& form)
    {
        request.Reset();
        Show(L"home.htm");
        browser.ClickLink(L"URL_REQ_" + link);
        browser.Pump();
        browser.SubmitForm(action, form);
        browser.Pump();
    }

    FakeKeyProviders providers;
    TRequestDataCheck check;
    TSummaryPages summary;
};
