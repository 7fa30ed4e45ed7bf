// A public key as the store card keeps it beside a key record, and the byte
// form in which the card object hands it out (ReaderCardPair::GetCardPublicKey).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storecore/src/CardObject.h"

namespace Sorvat::Core {

class CardPublicKey {
public:
    // The key's first data field: 0 RSA, 1 elliptic curve.
    enum Type : std::uint32_t { Rsa = 0, Ecc = 1 };

    virtual ~CardPublicKey() = default;
    std::uint32_t GetType() const { return m_type; }

protected:
    explicit CardPublicKey(std::uint32_t type) : m_type(type) { }

private:
    std::uint32_t m_type;
};

class CardPublicKeyRSA : public CardPublicKey {
public:
    CardPublicKeyRSA() : CardPublicKey(Rsa) { }
    // Big-endian, without leading zero bytes.
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
};

class CardPublicKeyECC : public CardPublicKey {
public:
    CardPublicKeyECC() : CardPublicKey(Ecc) { }
    // 1: secp384r1 (the one curve the card knows).
    std::uint32_t curveFlag = 0;
    // X then Y, each of the curve's coordinate size.
    std::vector<unsigned char> point;
};

// Byte form: type byte (0 RSA, 1 EC); RSA: 16-bit big-endian modulus length,
// modulus, 16-bit big-endian exponent length, exponent; EC: curve-flag byte,
// 16-bit big-endian point length, point. Null when the bytes are not one key.
std::unique_ptr<CardPublicKey> DecodeCardPublicKey(const CardBytes& bytes);
CardBytes EncodeCardPublicKey(const CardPublicKey& key);

}  // namespace Sorvat::Core
