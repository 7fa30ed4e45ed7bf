// The store core's message digest: the digest and its PKCS#1 DigestInfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storecore/src/CoreObjects.h"
#include "storecore/src/internal/OpenSslPtr.h"

namespace Sorvat::Core {

// A core object of kind 0 (it has no PKCS#11 identifier).
class Hash : public CoreObject {
public:
    // algorithm: 0 MD4, 1 MD5, 2 SHA-1, 3 SHA-224, 4 SHA-256, 5 SHA-384,
    // 6 SHA-512, 7 MD5+SHA-1 (no prefix); above 7: no prefix, NID 0.
    Hash(std::uint32_t algorithm, std::uint32_t digestLength);
    ~Hash() override;

    // Nothing once finished.
    virtual void Update(const void* data, std::size_t length) = 0;
    virtual void Finish() = 0;

    // Finishes when needed and places the digest behind the prefix.
    const std::vector<std::uint8_t>& GetDigest();
    const std::vector<std::uint8_t>& GetDigestInfo();
    std::uint32_t GetDigestLength() const { return m_digestLength; }
    int GetNid() const;

    static std::vector<std::uint8_t> DigestInfoPrefix(std::uint32_t algorithm);
    static int NidOf(std::uint32_t algorithm);

protected:
    std::uint32_t m_algorithm;
    std::uint32_t m_digestLength;
    std::vector<std::uint8_t> m_digest;
    std::vector<std::uint8_t> m_digestInfo;
    bool m_finished = false;
};

class HashSha1 : public Hash {
public:
    HashSha1(const void* data, std::size_t length);
    void Update(const void* data, std::size_t length) override;
    void Finish() override;

private:
    EvpMdCtxPtr m_ctx;
};

}  // namespace Sorvat::Core
