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

// The floor writes into the store's own folder, under names the store never
// reads: both sides then create their files in one directory, so the file
// system takes their new inodes from the same group and looks names up in
// the same directory (two folders can be served from different inode groups,
// whose allocation cost differs several times over on ext4).
constexpr char kFloorCertSuffix[] = ".crt";
constexpr char kFloorPropSuffix[] = ".prp";
constexpr char kFloorOrderName[] = "order";

}  // namespace jexbench
