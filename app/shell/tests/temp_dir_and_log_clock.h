// Helpers for the utility and log tests: a private temporary folder and
// whole-file reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/shell/LogTimeStamp.h"

// Creates a uniquely named folder under the system temporary directory and removes it, with its
// contents, at scope exit. Copying is deleted so that only one object removes the folder.
class ScopedTempDir {
public:
    ScopedTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "jex_shell_util_XXXXXX").string();
        // mkdtemp fills in the X characters in place, which is why the buffer is passed. On
        // failure it returns null and m_path stays empty.
        char* made = ::mkdtemp(pattern.data());
        if (made)
            m_path = made;
    }
    ~ScopedTempDir()
    {
        std::error_code ec;
        // An empty path means creation failed. The error_code overload keeps the destructor from
        // throwing.
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::string ReadFileBytesForTest(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytesForTest(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A fixed clock: 5 March 2024 07:08:09.045.
inline LogTimeStamp FixedLogTime()
{
    return LogTimeStamp{2024, 3, 5, 7, 8, 9, 45};
}

// Installs FixedLogTime as the log time source and sets the source to null on destruction.
class ScopedFixedLogClock {
public:
    ScopedFixedLogClock() { SetLogTimeSource(&FixedLogTime); }
    ~ScopedFixedLogClock() { SetLogTimeSource(nullptr); }
};
