// The help window: the program's HTML help book in the toolkit's help
// viewer. The viewer lives in a module of its own (help/HelpWindow.cpp),
// loaded at the first help request, so the toolkit's HTML library is not
// loaded with the program.
#pragma once

#include <memory>
#include <string>

#include "app/frame/help/interface/HelpModule.h"

// The module beside the program, else where this build put it (the
// program's own folder is looked at first).
std::string HelpModulePath();

// A help window from the module at `path`, owned by `parent`; null with the
// reason in `why` when the module cannot be loaded. A loaded module stays
// for the life of the process.
std::unique_ptr<IHelpWindow> LoadHelpWindow(const std::string& path, wxWindow* parent, std::string& why);
