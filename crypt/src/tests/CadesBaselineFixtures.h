// CAdES baseline fixtures (B-B, B-T, B-LT, B-LTA with archive time-stamps
// and ats-hash-index v1/v2/v3) made by a generator written apart from the
// library: tests/fixtures/cades_baseline_fixtures.py (the openssl command
// under faketime, and Python's asn1crypto), so that the verifier is not
// checked against what it made itself.
//
// The generator runs once for a given version of it: its output folder is
// made under a temporary name and renamed into place, so test processes
// running side by side either find the finished folder or make their own and
// keep whichever lands first.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace baselinefx {

inline std::string GeneratorPath()
{
    return std::string(JEX_TEST_SOURCE_DIR) + "/tests/fixtures/cades_baseline_fixtures.py";
}

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// FNV-1a of the generator's text: a changed generator gets a folder of its own.
inline std::string GeneratorVersion()
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : ReadAll(GeneratorPath())) {
        h ^= c;
        h *= 1099511628211ull;
    }
    std::ostringstream s;
    s << std::hex << h;
    return s.str();
}

// Runs the generator into dir; its output goes to dir/generator.log.
inline bool RunGenerator(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    const std::string log = dir + "/generator.log";
    // The system interpreter: the Debian package python3-asn1crypto lives there.
    std::string python = "/usr/bin/python3";
    std::string script = GeneratorPath();
    std::string out = dir;
    char* argv[] = {python.data(), script.data(), out.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder of the generated fixtures; throws when the generator fails.
inline const std::string& Dir()
{
    static const std::string dir = [] {
        namespace fs = std::filesystem;
        const fs::path final = fs::temp_directory_path() / ("jex-cades-baseline-" + GeneratorVersion());
        if (fs::exists(final / "times.txt"))
            return final.string();
        const fs::path work = final.string() + ".tmp." + std::to_string(getpid());
        fs::remove_all(work);
        if (!RunGenerator(work.string())) {
            const std::string log = ReadAll((work / "generator.log").string());
            fs::remove_all(work);
            throw std::runtime_error("CAdES fixture generator failed:\n" + log);
        }
        std::error_code ec;
        fs::rename(work, final, ec);
        if (ec)  // another process was first: its folder is as good as ours
            fs::remove_all(work);
        return final.string();
    }();
    return dir;
}

inline std::string Path(const std::string& name)
{
    return Dir() + "/" + name;
}

inline std::vector<unsigned char> Bytes(const std::string& name)
{
    const std::string s = ReadAll(Path(name));
    return std::vector<unsigned char>(s.begin(), s.end());
}

// The generation time of a token, as the generator read it from the token
// ("b-t.tst", "b-lta-v3.ats", "b-lta-two.ats1", ...); throws when unknown.
inline std::int64_t Time(const std::string& key)
{
    static const std::map<std::string, std::int64_t> times = [] {
        std::map<std::string, std::int64_t> m;
        std::istringstream in(ReadAll(Path("times.txt")));
        std::string name;
        std::int64_t t = 0;
        while (in >> name >> t)
            m[name] = t;
        return m;
    }();
    const auto it = times.find(key);
    if (it == times.end())
        throw std::runtime_error("no time " + key);
    return it->second;
}

}  // namespace baselinefx
