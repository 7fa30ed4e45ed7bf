// The platform root: one folder for all the layer's state (registry, key
// containers, certificate stores, virtual cards).
#pragma once

#include <filesystem>

namespace win {

// $JEX_PLATFORM_ROOT when set and not empty; else
// $XDG_DATA_HOME/jexulvent/platform, else ~/.local/share/jexulvent/platform.
// Read on every call, so a test can point it at a fresh folder. Does not
// create the folder.
std::filesystem::path PlatformRoot();
// PlatformRoot() created with its missing parents (new folders 0700); false
// with the last error set on failure.
bool EnsurePlatformRoot(std::filesystem::path* root = nullptr);

// Checks the platform root and each folder from it down to `dir` (a folder
// in the root) that exists: a folder, not a symbolic link, the user's own,
// not writable by group or others. Checked from the root down, a folder that
// passes cannot have been swapped by anyone else below a folder that passed.
// A refusal sets ERROR_ACCESS_DENIED and is announced once
// (ReportRefusedFolder); missing folders pass, the layer makes them 0700.
bool CheckPlatformFolders(const std::filesystem::path& dir);

}  // namespace win
