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

}  // namespace win
