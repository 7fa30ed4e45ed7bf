/*
 * Backs the kit's file helpers with POSIX mkdtemp for a unique folder, stream copies for
 * whole-file reads and writes, and OpenSSL PEM readers that each return a new object the caller
 * must free.
 */
#include "testkit/KitFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <openssl/pem.h>

#include "testkit/KitOsslPtr.h"

namespace JexTestKit {

TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/jex_testkit_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    // When mkdtemp fails the path stays empty, and the destructor then removes nothing.
    m_path = dir ? dir : "";
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ec);
}

void TempDir::Write(const std::string& name, const std::string& text) const
{
    WriteFile(File(name), text);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

X509* LoadCert(const std::string& path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

EVP_PKEY* LoadKey(const std::string& path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

}  // namespace JexTestKit
