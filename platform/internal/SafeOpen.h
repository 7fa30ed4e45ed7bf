// Files and folders of the platform root are checked on what was opened
// before anything is read from them: a file or folder another user owns or
// may write could hold anything, and a link could point anywhere.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace win::internal {

// The rules for a descriptor: a regular file (or a folder when `folder`),
// owned by the effective user, no write for group or others. Empty when the
// descriptor passes, else a short English reason.
std::string WhyNotOwned(int fd, bool folder);
// The same rules on a path, without following a final link (a link is
// refused as such). A missing path answers ENOENT's reason with `missing`
// set, so callers can tell "not there" from "refused".
std::string WhyNotOwnedPath(const std::filesystem::path& path, bool folder, bool* missing = nullptr);

// Opens an existing file for reading: no link followed, never blocking, and
// refused unless it passes WhyNotOwned. -1 with the last error set
// (ERROR_ACCESS_DENIED for a refusal, from errno otherwise) and `why` when
// given.
int OpenOwnedFile(const std::filesystem::path& path, std::string* why = nullptr);
// Reads a whole file opened as above.
bool ReadOwnedFile(const std::filesystem::path& path, std::string& bytes, std::string* why = nullptr);

}  // namespace win::internal
