/*
 * Writes levelled, time-stamped lines to the file at the configured path, opening and closing it
 * for each line. The level methods filter by the configured level and pass a va_list to Write.
 * Write opens the file with a bounded retry, writes the header, the text and an optional hex dump,
 * and decides on rotation, which runs only after the file is closed. errno is put back before
 * Write returns, so logging leaves the caller's errno as it was.
 */
#include "storecore/src/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_lognotice.h"

namespace Sorvat::Core {

namespace {

// Opened through the application log's safe open: never through a symbolic
// link, never blocking on a FIFO, only our own regular file, owner-only.
FILE* OpenForAppend(const std::string& path, std::string& why)
{
    const int fd = win::OpenLogFileForAppend(path, why);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "ab");
    if (!file) {
        const int err = errno;
        win::SetLastErrorFromErrno(err);
        why = std::strerror(err);
        ::close(fd);
    }
    return file;
}

// Windows retried while another process held the file; here only a shortage
// of descriptors passes, a refused file stays refused.
bool MayPass(win::DWORD error)
{
    return error == win::ERROR_TOO_MANY_OPEN_FILES || error == win::ERROR_BUSY;
}

// Only whether the name is taken: opening a planted FIFO would block.
bool Exists(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Logger::Logger()
{
    std::memset(m_name, ' ', 14);
    m_name[14] = '\0';
}

void Logger::SetName(const char* name)
{
    if (!name)
        return;
    std::memset(m_name, ' ', 14);
    // A name longer than fourteen characters is cut; "core" becomes "core" followed by ten blanks.
    std::memcpy(m_name, name, std::min<std::size_t>(std::strlen(name), 14));
    m_name[14] = '\0';
}

void Logger::SetRotation(int maxSizeMiB, unsigned maxBackups)
{
    // Widened before multiplying so large MiB values stay in range; 10 MiB gives 10485760 bytes.
    m_maxSizeBytes = static_cast<long long>(maxSizeMiB) * 1048576;
    m_maxBackups = maxBackups == 0 ? 1 : maxBackups;
}

const char* Logger::LevelText(int level)
{
    switch (level) {
    case 1:
        return "Error  ";
    case 2:
        return "Warning";
    case 3:
        return "Info   ";
    case 4:
        return "Debug  ";
    default:
        return "       ";
    }
}

void Logger::Error(const char* format, ...)
{
    // Level 0 writes nothing; Error needs level 1 or above, Warning 2, and Info and InfoDump 3.
    if (m_level <= 0)
        return;
    va_list args;
    va_start(args, format);
    Write(1, nullptr, 0, format, args);
    va_end(args);
}

void Logger::Warning(const char* format, ...)
{
    if (m_level <= 1)
        return;
    va_list args;
    va_start(args, format);
    Write(2, nullptr, 0, format, args);
    va_end(args);
}

void Logger::Info(const char* format, ...)
{
    if (m_level <= 2)
        return;
    va_list args;
    va_start(args, format);
    Write(3, nullptr, 0, format, args);
    va_end(args);
}

void Logger::InfoDump(const void* data, std::size_t length, const char* format, ...)
{
    if (m_level <= 2)
        return;
    va_list args;
    va_start(args, format);
    Write(3, data, length, format, args);
    va_end(args);
}

void Logger::Log(int level, const char* format, ...)
{
    // Any other level is written when the configured level reaches it, so Log(2, ...) needs level
    // 2 or above.
    if (level == 4 || m_level < level)
        return;
    va_list args;
    va_start(args, format);
    Write(level, nullptr, 0, format, args);
    va_end(args);
}

std::string Logger::HexDump(const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Lengths wrap at 65536, so a 65537-byte buffer dumps a single byte.
    const std::size_t n = length % 65536;
    std::string out;
    char cell[32];
    for (std::size_t row = 0; row < n; row += 16) {
        // Each row starts with its offset in hex after a fixed indent. The eighth byte gets an
        // extra blank, and a short final row is padded so the text column stays aligned.
        std::snprintf(cell, sizeof cell, "                   %04X   ", static_cast<unsigned>(row));
        out += cell;
        for (std::size_t i = 0; i < 16; ++i) {
            const bool eighth = i == 7;
            if (row + i < n) {
                std::snprintf(cell, sizeof cell, eighth ? "%02X  " : "%02X ", bytes[row + i]);
                out += cell;
            } else {
                out += eighth ? "    " : "   ";
            }
        }
        out += "  ";
        for (std::size_t i = 0; i < 16 && row + i < n; ++i) {
            unsigned char c = bytes[row + i];
            out += ((c >= 32 && c <= 126) || c >= 153) ? static_cast<char>(c) : '.';
        }
        out += "\n";
    }
    return out;
}

void Logger::Write(int level, const void* data, std::size_t length, const char* format, va_list args)
{
    // Without a path nothing is opened, and errno is not touched.
    if (m_path.empty())
        return;
    const int savedErrno = errno;
    win::LastErrorKeeper keep;
    FILE* file = nullptr;
    std::string why;
    // Up to ten opens with 10 ms pauses between them, about 90 ms at most; an error that MayPass
    // rejects ends the loop at once.
    for (int attempt = 0; attempt < 10 && !file; ++attempt) {
        file = OpenForAppend(m_path, why);
        if (!file && !MayPass(win::GetLastError()))
            break;
        if (!file && attempt < 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!file) {
        // Said once, as the other logs say it.
        win::ReportNoLog(m_path, why);
        errno = savedErrno;
        return;
    }

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    std::fprintf(file, "%04d-%02d-%02d %02d:%02d:%02d.%03d | %s | %s | %lu-%lu | ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                 LevelText(level), m_name, static_cast<unsigned long>(getpid()),
                 static_cast<unsigned long>(syscall(SYS_gettid)));
    std::vfprintf(file, format, args);
    std::fputc('\n', file);
    if (data && (length & 0xFFFF) != 0)
        std::fputs(HexDump(data, length).c_str(), file);

    bool rotate = false;
    std::fflush(file);
    // After the flush, the append position gives the file size. Rotation is decided here but done
    // only after fclose, so no stream is open on a name that is being renamed.
    long position = std::ftell(file);
    if (position < 0)
        std::fprintf(file, "Failed to get size of log file (errno %d)\n", errno);
    else
        rotate = position > m_maxSizeBytes;
    std::fclose(file);
    if (rotate)
        Rotate();
    errno = savedErrno;
}

void Logger::Rotate() const
{
    std::vector<std::string> names = {m_path};
    // Collects the path and the backup names up to the first missing one or the limit. With a
    // limit of 3 and only F.bup1 present, the list is F, F.bup1, F.bup2.
    for (unsigned k = 1; k <= m_maxBackups; ++k) {
        names.push_back(m_path + ".bup" + std::to_string(k));
        if (!Exists(names.back()))
            break;  // the first missing name ends the list
    }
    // Removing the last name drops the oldest backup when the list is full and does nothing when
    // that name is free. Renaming from the end then shifts each file one place, F.bup1 to F.bup2
    // and F to F.bup1, stopping at the first rename that fails.
    std::remove(names.back().c_str());
    for (std::size_t i = names.size() - 1; i >= 1; --i) {
        if (std::rename(names[i - 1].c_str(), names[i].c_str()) != 0)
            break;
    }
}

Logger& CoreLogger()
{
    static Logger logger;
    return logger;
}

}  // namespace Sorvat::Core
