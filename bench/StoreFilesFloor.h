// The floor's file writes for the store cases: what a certificate store's
// entry costs on disk when written with plain POSIX calls.
#pragma once

#include <filesystem>
#include <string>

namespace jexbench {

// A whole file, synced, given its name only when complete (O_TMPFILE).
bool WriteWholeFileSynced(const std::filesystem::path& path, const void* data, std::size_t size);
// One line appended to a file, unsynced (an order file that can be rebuilt).
bool AppendLineUnsynced(const std::filesystem::path& path, const std::string& line);

}  // namespace jexbench
