// Why there is no log (and why a folder of the platform root is not used). When a log cannot be opened (a damaged settings store,
// a log path that is a link, a FIFO or another user's file) the program keeps
// running, but says so once: the line goes to the announcer the program
// installs (its standard error) and is written as the first record of any log
// that does open.
#pragma once

#include <functional>
#include <string>

namespace win {

// Records the reason for the path; only the first report is kept and
// announced, later ones are dropped. The line reads
// "No log is written to '<path>': <reason>".
void ReportNoLog(const std::string& path, const std::string& reason);
// The recorded line (without a line end), empty when every log opened.
std::string NoLogNotice();
// Where the line is announced (the program sets its standard error); none by
// default, since libraries never write to the terminal.
void SetNoLogAnnouncer(std::function<void(const std::string& line)> announcer);
// Forgets the recorded lines (tests).
void ResetNoLogNotice();

// The same once-only notice for a folder of the platform root the layer
// refuses to use (a link, another user's, writable by others). The line
// reads "The folder '<path>' is not used: <reason>" and goes to the same
// announcer; only the first refusal is announced.
void ReportRefusedFolder(const std::string& path, const std::string& reason);
std::string RefusedFolderNotice();

}  // namespace win
