// What the program and its help module share: the help window's interface,
// the module's file name and its one entry point. Header only: the module
// links none of the program's libraries.
#pragma once

#include <string>

class wxWindow;

class IHelpWindow {
public:
    virtual ~IHelpWindow() = default;
    virtual bool AddBook(const std::wstring& path) = 0;
    virtual bool Display(int id) = 0;
    virtual bool DisplayContents() = 0;
};

inline constexpr const char kHelpModuleName[] = "jexulvent-help.so";
inline constexpr const char kHelpModuleEntry[] = "JexHelpWindowCreate";
using HelpWindowCreateFn = IHelpWindow* (*)(wxWindow* parent);
