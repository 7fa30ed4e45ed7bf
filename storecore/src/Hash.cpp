/*
 * Hash keeps two buffers sized at construction: the raw digest, and a DigestInfo made of the
 * algorithm's fixed prefix followed by room for the digest. Subclasses feed data through Update
 * and produce the digest in Finish. GetDigest runs Finish on first use and copies the digest into
 * the tail of the DigestInfo, so GetDigestInfo is complete only after that copy. HashSha1 does the
 * work with an OpenSSL EVP context, which its constructor creates before hashing the first block
 * of data.
 */
#include "storecore/src/Hash.h"

#include <cstring>

#include "storecore/src/Logger.h"

namespace Sorvat::Core {

Hash::Hash(std::uint32_t algorithm, std::uint32_t digestLength)
    : CoreObject(KindHash), m_algorithm(algorithm), m_digestLength(digestLength), m_digest(digestLength, 0)
{
    m_digestInfo = DigestInfoPrefix(algorithm);
    // The digest space starts zeroed; for SHA-1 the 15-byte prefix plus 20 digest bytes gives 35
    // bytes.
    m_digestInfo.resize(m_digestInfo.size() + digestLength, 0);
}

Hash::~Hash() = default;

std::vector<std::uint8_t> Hash::DigestInfoPrefix(std::uint32_t algorithm)
{
    switch (algorithm) {
    case 0:
        return {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                0x86, 0xF7, 0x0D, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
    case 1:
        return {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case 2:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    case 3:
        return {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1C};
    case 4:
        return {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case 5:
        return {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case 6:
        return {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default:
        return {};
    }
}

int Hash::NidOf(std::uint32_t algorithm)
{
    static const int nids[] = {257, 4, 64, 675, 672, 673, 674, 114};
    return algorithm < 8 ? nids[algorithm] : 0;
}

int Hash::GetNid() const
{
    return NidOf(m_algorithm);
}

const std::vector<std::uint8_t>& Hash::GetDigest()
{
    if (!m_finished)
        Finish();
    // The copy is repeated on every call. It lands at the end so that it follows the prefix, or it
    // fills the whole buffer when the algorithm has no prefix.
    std::memcpy(m_digestInfo.data() + (m_digestInfo.size() - m_digestLength), m_digest.data(), m_digestLength);
    return m_digest;
}

const std::vector<std::uint8_t>& Hash::GetDigestInfo()
{
    GetDigest();
    return m_digestInfo;
}

// On Linux there is no CryptoAPI provider to ask: SHA-1 is always OpenSSL's.
HashSha1::HashSha1(const void* data, std::size_t length) : Hash(2, 20), m_ctx(EVP_MD_CTX_new())
{
    // A context that cannot be created or initialised is dropped, so later updates are ignored and
    // the digest stays all zeros.
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha1(), nullptr) != 1)
        m_ctx.reset();
    CoreLogger().Info("Hash - %s", "OpenSSL");
    Update(data, length);
}

void HashSha1::Update(const void* data, std::size_t length)
{
    if (m_finished || !m_ctx || !data || length == 0)
        return;
    EVP_DigestUpdate(m_ctx.get(), data, length);
}

void HashSha1::Finish()
{
    if (m_finished)
        return;
    unsigned int n = 0;
    if (m_ctx)
        EVP_DigestFinal_ex(m_ctx.get(), m_digest.data(), &n);
    m_finished = true;
}

}  // namespace Sorvat::Core
