// Helpers of the PKCS#7, CMS, time-stamp and signature-policy tests: the
// test kit's signer PKI and its files, bytes and DER elements, memory BIOs,
// digests, and the trace text with OpenSSL's errors.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "testkit/KitFiles.h"
#include "testkit/KitOsslPtr.h"
#include "testkit/JexTestKit.h"
#include "testkit/SignerPki.h"
#include "trace/lib_jex_bt.h"

namespace signing {

using Bytes = std::vector<unsigned char>;

using JexTestKit::LoadCert;
using JexTestKit::LoadKey;
using JexTestKit::RunOpenssl;
using JexTestKit::TempDir;
using Pki = JexTestKit::SignerPki;

// Reads the whole file as raw bytes; if the file cannot be opened the stream is failed, both
// iterators compare equal at once, and the result is empty rather than an error.
inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the bytes unchanged into a string with no newline or encoding conversion, so it suits PEM
// and other text fixtures.
inline std::string ReadText(const std::string& path)
{
    Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

// The stream is a temporary, so it is flushed and closed when this statement ends; a failure to
// open is silently ignored.
inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Copies the BIO's current contents without consuming them, so the same BIO can still be read
// afterwards, as FileAndBio does; an empty or failed BIO gives an empty vector.
inline Bytes MemBytes(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? Bytes(data, data + len) : Bytes();
}

// Upper-case hex with two digits per byte, high nibble first, e.g. {0x0A, 0xFF} gives "0AFF";
// tests compare these strings so a mismatch prints readable bytes.
inline std::string Hex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// The output is always 32 bytes; the return value of EVP_Digest is not checked, so on failure the
// zero-filled buffer is returned.
inline Bytes Sha256(const Bytes& data)
{
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// DER of one OpenSSL value.
template <class T>
Bytes Der(int (*i2d)(const T*, unsigned char**), const T* value)
{
    // With a null output pointer, i2d allocates the buffer itself, which is why it must be
    // released with OPENSSL_free; a zero or negative length leaves the result empty.
    unsigned char* der = nullptr;
    int len = i2d(value, &der);
    Bytes out;
    if (len > 0)
        out.assign(der, der + len);
    OPENSSL_free(der);
    return out;
}

using X509Ptr = JexTestKit::X509Ptr;
using KeyPtr = JexTestKit::PkeyPtr;
using BioPtr = JexTestKit::Owner<BIO, BIO_free>;

inline X509Ptr Cert(const std::string& name)
{
    // Loads "<name>.pem" from the kit's shared signer PKI directory.
    return X509Ptr(LoadCert(Pki::Get().File(name + ".pem")));
}
inline KeyPtr Key(const std::string& name)
{
    // Loads the private key "<name>.key" that sits beside the certificate of the same name.
    return KeyPtr(LoadKey(Pki::Get().File(name + ".key")));
}
inline BioPtr MemBio(const Bytes& b)
{
    static const unsigned char empty = 0;
    // BIO_new_mem_buf does not copy, so b must outlive the BIO; an empty vector may have a null
    // data(), so a static byte supplies a valid pointer for the zero length.
    return BioPtr(BIO_new_mem_buf(b.empty() ? &empty : b.data(), static_cast<int>(b.size())));
}
inline BioPtr NewMemBio()
{
    // Unlike MemBio, this BIO is writable and grows as data is written to it.
    return BioPtr(BIO_new(BIO_s_mem()));
}

// The OpenSSL error queue as the trace's error source 1.
inline char* OpensslErrorText(const char*)
{
    BIO* mem = BIO_new(BIO_s_mem());
    // ERR_print_errors drains the queue, so each error is reported once; the argument is ignored
    // and the caller owns the malloc'd, always NUL-terminated text.
    ERR_print_errors(mem);
    char* data = nullptr;
    long len = BIO_get_mem_data(mem, &data);
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (text) {
        if (len > 0)
            std::memcpy(text, data, static_cast<size_t>(len));
        text[len > 0 ? len : 0] = '\0';
    }
    BIO_free(mem);
    return text;
}

// Collects the trace text of the calls made while it lives.
class Trace {
public:
    Trace()
    {
        // The trace must be set up before source 1 is registered; OpensslErrorText then feeds it
        // the queued OpenSSL errors.
        jex_bt_init(nullptr, nullptr, nullptr, 1);
        jex_bt_register_source(1, "OpenSSL", OpensslErrorText, nullptr);
    }
    ~Trace() { jex_bt_done(); }
    std::string Text() const
    {
        // The trace returns heap text that is released here with free; a null result becomes an
        // empty string.
        char* t = jex_bt_text();
        std::string s = t ? t : "";
        std::free(t);
        return s;
    }
};

// DER element builder for spliced fixtures.
inline Bytes Tlv(unsigned char tag, const Bytes& contents)
{
    Bytes out{tag};
    size_t n = contents.size();
    // Short form up to 127 bytes; longer contents use a big-endian length prefixed by 0x80 plus
    // its byte count, e.g. 300 = 0x012C gives 82 01 2C, and 128 gives 81 80.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8)
            len.insert(len.begin(), static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    // Joins the parts in the given order; empty parts add nothing, which lets optional DER fields
    // be passed as {}.
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace signing
