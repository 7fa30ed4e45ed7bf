/*
 * Works out the folder that holds all the layer's state and checks it. PlatformRoot derives the
 * path from the environment on every call. EnsurePlatformRoot creates that path and then checks
 * it. CheckPlatformFolders walks from the root down to a folder inside it and stops at the first
 * folder that is missing or refused. Each folder is judged by internal::WhyNotOwnedPath, and a
 * refusal is reported and leaves ERROR_ACCESS_DENIED as the last error.
 */
#include "platform/win_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/internal/SafeOpen.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_lognotice.h"

namespace win {

std::filesystem::path PlatformRoot()
{
    // The override is taken as given, even when it is a relative path; only an unset or empty
    // value falls through.
    if (const char* env = std::getenv("JEX_PLATFORM_ROOT"); env != nullptr && *env != '\0')
        return std::filesystem::path(env);
    std::filesystem::path data;
    // XDG_DATA_HOME counts only when it is absolute, meaning it starts with '/'. A relative value
    // is treated like an unset one.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // An empty HOME falls back to the password-database entry of the real user. With neither,
        // the path is built under /tmp, giving /tmp/.local/share/jexulvent/platform.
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
    // Creation runs first so the check sees real folders; a folder that is still missing would
    // pass the check unexamined.
    if (!CreateOwnerDirectories(r) || !CheckPlatformFolders(r))
        return false;
    // The out-parameter is written only on success.
    if (root != nullptr)
        *root = r;
    return true;
}

namespace {

// 0: missing, 1: fine, -1: refused (announced, last error set).
int CheckOneFolder(const std::filesystem::path& folder)
{
    bool missing = false;
    const std::string why = internal::WhyNotOwnedPath(folder, true, &missing);
    if (why.empty())
        return 1;
    // A non-empty reason with missing set means the folder is absent, which is reported as 0
    // rather than as a refusal.
    if (missing)
        return 0;
    ReportRefusedFolder(folder.string(), why);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
}

}  // namespace

bool CheckPlatformFolders(const std::filesystem::path& dir)
{
    // Normalizes and drops a trailing separator, so "/a/b/" becomes "/a/b" and compares equal to
    // the root in lexically_relative.
    auto plain = [](const std::filesystem::path& p) {
        std::filesystem::path n = p.lexically_normal();
        return n.has_filename() ? n : n.parent_path();
    };
    const std::filesystem::path root = plain(PlatformRoot());
    std::filesystem::path current = root;
    int state = CheckOneFolder(current);
    // A missing root ends the walk with success, since nothing below it can exist yet; a refused
    // root ends it with failure.
    if (state <= 0)
        return state == 0;
    const std::filesystem::path below = plain(dir).lexically_relative(root);
    // The result is empty when dir and the root cannot be related (one relative, one absolute) and
    // starts with ".." when dir lies outside the root; either way only the root was checked. A dir
    // equal to the root gives ".", which the loop skips.
    if (below.empty() || *below.begin() == "..")
        return true;
    for (const auto& part : below) {
        if (part == ".")
            continue;
        // Each step adds one component, so a folder is checked only after every folder above it
        // has passed.
        current /= part;
        state = CheckOneFolder(current);
        if (state <= 0)
            return state == 0;
    }
    return true;
}

}  // namespace win
