#include "platform/win_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/win_file.h"

namespace win {

std::filesystem::path PlatformRoot()
{
    if (const char* env = std::getenv("JEX_PLATFORM_ROOT"); env != nullptr && *env != '\0')
        return std::filesystem::path(env);
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            if (const passwd* pw = getpwuid(getuid()); pw != nullptr)
                home = pw->pw_dir;
        }
        data = std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "share";
    }
    return data / "jexulvent" / "platform";
}

bool EnsurePlatformRoot(std::filesystem::path* root)
{
    std::filesystem::path r = PlatformRoot();
    if (!CreateOwnerDirectories(r))
        return false;
    if (root != nullptr)
        *root = r;
    return true;
}

}  // namespace win
