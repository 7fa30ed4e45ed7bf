// Every test runs against a fresh temporary platform root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace platform_test {

class TempRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::filesystem::path& root() const { return root_; }
    // A scratch folder inside the root.
    std::filesystem::path Scratch(const std::string& name) const;

private:
    std::filesystem::path root_;
};

}  // namespace platform_test
