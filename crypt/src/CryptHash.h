// SHA-1 and SHA-2 digests over OpenSSL, and the conversions between the
// library's hash enumeration, digest names and OpenSSL digest NIDs.
#pragma once

#include <cstddef>
#include <vector>

#include <openssl/evp.h>

namespace JexCrypt2Lib {

enum CryptHashType : int {
    cptHashNone = 0,
    cptHashSha1 = 1,
    cptHashSha224 = 2,
    cptHashSha256 = 3,
    cptHashSha384 = 4,
    cptHashSha512 = 5,
};

// One object computes one digest: the context is initialised once, in the
// constructor, and Final does not start it again. Failures throw
// CryptException (102, 113, 116).
class CryptHash {
public:
    explicit CryptHash(int hash);
    virtual ~CryptHash();
    CryptHash(const CryptHash&) = delete;
    CryptHash& operator=(const CryptHash&) = delete;

    void Update(const std::vector<unsigned char>& data);
    void Update(const unsigned char* data, std::size_t length);
    // Empties out, then fills it with the digest; returns its length.
    std::size_t Final(std::vector<unsigned char>& out);

    int GetHashType() const { return m_hash; }

    // The hash of an OpenSSL digest NID; cptHashNone for any other NID.
    static int FromDigestNid(int nid);
    // FromDigestNid, where NID_undef throws 102 and any other NID 113.
    static int FromNid(int nid);
    static int FromName(const char* name);
    // Null for cptHashNone and values above 5.
    static const EVP_MD* GetEvpMd(int hash);
    static const EVP_MD* GetEvpMdByName(const char* name);

private:
    EVP_MD_CTX* m_ctx = nullptr;
    const EVP_MD* m_md = nullptr;
    int m_hash = cptHashNone;
};

}  // namespace JexCrypt2Lib
