// File primitives shared by the log writers (paths are UTF-8): one safe
// append per record and the cut of a log grown too long.
#pragma once

#include <string>
#include <string_view>

// Appends `bytes` in one write, creating the file owner-only. A symbolic
// link, a FIFO or anything but a regular file of our own at `path` is
// refused; group/other bits of our own file are removed first. False when
// the file cannot be opened or written; `why` then says why it was refused.
bool AppendToLogFile(const std::string& path, std::string_view bytes, std::string* why = nullptr);

// Cuts a log longer than `threshold` bytes to its last `keep` bytes, replacing
// it in one step (a failure leaves the old file). The file goes through the
// same safe open as an append (no link, no waiting on a FIFO, only our own
// regular file, owner-only) before anything is read or replaced; a missing
// file is left missing. True when there was nothing to do or the cut is
// done; false otherwise, with `why` saying why the file was refused.
bool TrimLogFile(const std::string& path, long long threshold, long long keep, std::string& why);
