// The store core's plain-text log: levelled, time-stamped lines with an
// optional hex dump, open retries while another process holds the file, and
// size-based rotation into numbered backups (F.bup1 ... F.bupN).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Sorvat::Core {

class Logger {
public:
    Logger();

    // Null changes nothing; else fourteen blanks with the first 14
    // characters of the text over them.
    void SetName(const char* name);
    void SetPath(const std::string& path) { m_path = path; }
    // 0 nothing, 1 Error, 2 Warning, 3 Info, 4 Debug.
    void SetLevel(int level) { m_level = level; }
    // Rotation limits of the core's configuration ("MaxLogFileSize" in MiB,
    // "MaxLogBackups", where 0 counts as 1).
    void SetRotation(int maxSizeMiB, unsigned maxBackups);

    const char* GetName() const { return m_name; }
    int GetLevel() const { return m_level; }

    // The format is the core's own text, never outside input.
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // An Info line followed by a hex dump of the data (never PIN bytes).
    void InfoDump(const void* data, std::size_t length, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Level 4 (Debug) is never written through Log.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The dump text of n bytes (n taken modulo 65536), one row per 16 bytes.
    static std::string HexDump(const void* data, std::size_t length);
    static const char* LevelText(int level);

private:
    void Write(int level, const void* data, std::size_t length, const char* format, va_list args);
    void Rotate() const;

    char m_name[15];
    int m_level = 0;
    std::string m_path;
    long long m_maxSizeBytes = 10LL * 1048576;
    unsigned m_maxBackups = 1;
};

// The store core's process-wide log ("MgrcExt-core" once the core starts).
Logger& CoreLogger();

}  // namespace Sorvat::Core
