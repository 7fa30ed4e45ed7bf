/*
 * Wraps one OpenSSL digest context per object: the constructor maps the library's hash number to
 * an EVP_MD and initialises the context, Update feeds bytes into it, and Final writes the digest
 * out. The calls must run in that order: the constructor, any number of Updates, then one Final.
 * The static helpers convert between hash numbers, upper-cased names and OpenSSL NIDs through a
 * name table indexed by hash number. Every failure throws a CryptException.
 */
#include "crypt/src/CryptHash.h"

#include <cstring>
#include <string>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"

namespace JexCrypt2Lib {

namespace {

// Indexed by hash number, so entry 1 is cptHashSha1 through entry 5, cptHashSha512; entry 0 stays
// null because cptHashNone names no digest.
const char* const kHashNames[] = {nullptr, "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

}  // namespace

CryptHash::CryptHash(int hash) : m_hash(hash)
{
    // An out-of-range number, or SHA-1 where OpenSSL lacks it, leaves m_md null and ends in the
    // 116 below; any other missing SHA-2 digest has already thrown 113 inside GetEvpMd.
    m_md = (hash > cptHashNone && hash <= cptHashSha512) ? GetEvpMd(hash) : nullptr;
    if (m_md)
        m_ctx = EVP_MD_CTX_new();
    if (!m_md || !m_ctx || EVP_DigestInit_ex(m_ctx, m_md, nullptr) != 1) {
        // The context must be freed here because a throwing constructor never runs the destructor.
        EVP_MD_CTX_free(m_ctx);
        m_ctx = nullptr;
        ThrowCryptException(116, L"CryptHash - Error loading Message Digest");
    }
}

CryptHash::~CryptHash()
{
    EVP_MD_CTX_free(m_ctx);
}

void CryptHash::Update(const std::vector<unsigned char>& data)
{
    Update(data.data(), data.size());
}

void CryptHash::Update(const unsigned char* data, std::size_t length)
{
    // A null pointer is accepted only with length 0, as an empty update.
    if ((!data && length > 0) || EVP_DigestUpdate(m_ctx, data, length) != 1)
        ThrowCryptException(116, L"CryptHash - Error updating Message Digest");
}

std::size_t CryptHash::Final(std::vector<unsigned char>& out)
{
    out.clear();
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_ctx, buffer, &length) != 1)
        ThrowCryptException(116, L"CryptHash - Error finalizing Message Digest");
    out.assign(buffer, buffer + length);
    return out.size();
}

int CryptHash::FromDigestNid(int nid)
{
    switch (nid) {
    case NID_sha1:
        return cptHashSha1;
    case NID_sha224:
        return cptHashSha224;
    case NID_sha256:
        return cptHashSha256;
    case NID_sha384:
        return cptHashSha384;
    case NID_sha512:
        return cptHashSha512;
    default:
        return cptHashNone;
    }
}

int CryptHash::FromNid(int nid)
{
    if (nid == NID_undef)
        ThrowCryptException(102, L"CryptHash - nid == NID_undef");
    const int hash = FromDigestNid(nid);
    if (hash == cptHashNone)
        ThrowCryptException(113, L"");
    return hash;
}

int CryptHash::FromName(const char* name)
{
    if (!name)
        ThrowCryptException(102, L"CryptHash - pszName == NULL");
    const std::string upper = ToUpper(name);
    // For example, "sha256" becomes "SHA256" and matches entry 3, while "SHA-256" matches nothing
    // and falls through to 113.
    for (int hash = cptHashSha1; hash <= cptHashSha512; ++hash) {
        if (upper == kHashNames[hash])
            return hash;
    }
    ThrowCryptException(113, L"");
}

const EVP_MD* CryptHash::GetEvpMd(int hash)
{
    if (hash <= cptHashNone || hash > cptHashSha512)
        return nullptr;
    const EVP_MD* md = EVP_get_digestbyname(kHashNames[hash]);
    if (!md && hash != cptHashSha1) {
        const std::wstring name(kHashNames[hash], kHashNames[hash] + std::strlen(kHashNames[hash]));
        ThrowCryptException(113, L"CryptHash - " + name + L" not supported by this version of OpenSSL");
    }
    return md;
}

const EVP_MD* CryptHash::GetEvpMdByName(const char* name)
{
    return GetEvpMd(FromName(name));
}

}  // namespace JexCrypt2Lib
