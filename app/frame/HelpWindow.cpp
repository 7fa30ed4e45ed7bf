#include "app/frame/HelpWindow.h"

#include <dlfcn.h>

#include <wx/dynload.h>

#include "app/shell/FileUtils.h"
#include "platform/win_codepage.h"

std::string HelpModulePath()
{
    const std::string besideProgram = win::WideToUtf8(GetModuleDirectory()) + "/" + kHelpModuleName;
    if (FileExists(win::Utf8ToWide(besideProgram)))
        return besideProgram;
    return std::string(JEX_HELP_MODULE_DIR) + "/" + kHelpModuleName;
}

std::unique_ptr<IHelpWindow> LoadHelpWindow(const std::string& path, wxWindow* parent, std::string& why)
{
    // Through the toolkit's plug-in loader: the toolkit modules of the HTML
    // library the module brings (tag handlers, ...) are started with it.
    ::dlerror();
    wxPluginLibrary* module =
        wxPluginManager::LoadLibrary(wxString::FromUTF8(path), wxDL_VERBATIM | wxDL_NOW | wxDL_QUIET);
    if (!module) {
        // The loader's reason names the file already.
        const char* reason = ::dlerror();
        why = reason ? reason : path + ": cannot be loaded";
        return nullptr;
    }
    // Nothing unloads the module: the toolkit's clean-up deletes its list of
    // loaded plug-ins but neither the records in it nor the libraries, so
    // objects of the HTML library (a help window waiting for deletion) stay
    // valid to the end. This static only keeps the record reachable once
    // that list is gone, so leak checkers do not report it.
    [[maybe_unused]] static wxPluginLibrary* volatile loaded = nullptr;
    loaded = module;
    auto create = reinterpret_cast<HelpWindowCreateFn>(module->GetSymbol(kHelpModuleEntry));
    if (!create) {
        why = path + ": no " + kHelpModuleEntry;
        return nullptr;
    }
    return std::unique_ptr<IHelpWindow>(create(parent));
}
