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
    // Kept for the life of the process, where the toolkit's own list of
    // loaded plug-ins (emptied at its clean-up) does not keep it: objects of
    // the HTML library (a help window waiting for deletion) may outlive
    // every owner of ours.
    [[maybe_unused]] static wxPluginLibrary* volatile loaded = nullptr;
    loaded = module;
    auto create = reinterpret_cast<HelpWindowCreateFn>(module->GetSymbol(kHelpModuleEntry));
    if (!create) {
        why = path + ": no " + kHelpModuleEntry;
        return nullptr;
    }
    return std::unique_ptr<IHelpWindow>(create(parent));
}
