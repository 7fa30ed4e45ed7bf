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

    FakeKeyProviders providers;
    TRequestDataCheck check;
    TSummaryPages summary;
};
