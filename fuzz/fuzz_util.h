// Shared helpers of the fuzz targets: a private platform root per process
// and owned OpenSSL results.
#pragma once

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fuzz {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
using OsslText = std::unique_ptr<char, OpenSslFree>;
using OsslBytes = std::unique_ptr<unsigned char, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

// A fresh platform root for this process (registry, ini files), made once.
inline const std::filesystem::path& PrivateRoot()
{
    static const std::filesystem::path root = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "jex_fuzz_XXXXXX").string();
        const char* made = ::mkdtemp(templ.data());
        std::filesystem::path dir = made ? made : "/tmp/jex_fuzz_fallback";
        ::setenv("JEX_PLATFORM_ROOT", (dir / "root").c_str(), 1);
        std::filesystem::create_directories(dir / "root");
        return dir;
    }();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return true;
    }();
    (void)cleanup;
    return root;
}

// Replaces a file's content (plain write: no sync, so inputs run fast).
inline bool WriteWhole(const std::filesystem::path& path, const uint8_t* data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return written;
}

// Consumes bytes from the front of the input.
struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t Byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::string Rest() { return std::string(reinterpret_cast<const char*>(data), size); }
};

}  // namespace fuzz
