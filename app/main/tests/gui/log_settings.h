// The program's settings in a test's own platform root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/main/JexUlventApp.h"
#include "platform/win_registry.h"

// Makes `root` the platform root (of this process and the programs it
// starts) and names `log` as the program's log, level 5 (everything).
inline void UsePlatformRootWithLog(const std::filesystem::path& root, const std::filesystem::path& log)
{
    setenv("JEX_PLATFORM_ROOT", root.c_str(), 1);
    win::HKEY key = nullptr;
    EXPECT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kLogSettingsKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                   &key, nullptr),
              win::ERROR_SUCCESS);
    win::RegSetStringValue(key, L"LogFile", log.wstring());
    win::RegSetDwordValue(key, L"LogLevel", 5);
    win::RegCloseKey(key);
}
