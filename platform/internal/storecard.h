// The virtual store card as the layer's card providers (CSP, KSP) and the
// card transport see it. Callers hold the store's lock
// (keys::ContainerStore::Lock) around a check and the write it guards.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win_keystore.h"
#include "platform/win_storecard.h"
#include "platform/win_types.h"

namespace win::storecard {

using keys::Bytes;

// The container store of the card with that number ("storecard-<number>").
std::string StoreOf(const std::wstring& number);
// True when `store` is a store card's store (its ".card" file exists).
bool IsStoreCard(const std::string& store);
// The store a card provider uses for the card in `reader`: the store card's
// when one is inserted there, else empty.
std::string StoreForReader(const std::wstring& reader);
// The readers holding a card for the card providers: the layer's readers
// with a card, then the pcscd readers a store card is inserted behind.
std::vector<std::wstring> CardReaders();
// The card number; empty when `store` is no store card.
std::wstring CardNumber(const std::string& store);

// Capacity and the card's rules. Each answers 0 or the card's status:
// SCARD_E_WRITE_TOO_MANY when the card is full (the callers turn it into
// their own card-full status), ERROR_NOT_FOUND for a certificate whose root
// is not on the card. On a store that is no store card they answer 0.
DWORD CheckNewContainer(const std::string& store);
// A key about to be stored: room, an e-sign slot of its class when it is an
// e-sign key, then marks it (meta.eSign) and adds the key-origin proof
// (generated keys only; an imported key has no origin to prove).
// `makerSpecs`: the maker's CSP, whose key specs 3, 6 and 10 ask for e-sign
// keys; through the other providers an AT_SIGNATURE key is an e-sign key
// while the card's default signature key type is 1 or 2.
DWORD AdmitNewKey(const std::string& store, keys::KeyMeta& meta, EVP_PKEY* key, bool generated, bool makerSpecs);
// `added` bytes replacing `removed` ones.
DWORD CheckRoom(const std::string& store, std::size_t added, std::size_t removed);
// A certificate for a key of the card: its root on the card, and room.
DWORD AdmitCertificate(const std::string& store, X509* cert, std::size_t derSize, std::size_t replacing);

// E-sign slot class of a key (ESIGN_CLASS_*).
DWORD ESignClass(EVP_PKEY* key);

// Reads one of the card's files (the card file, a certificate, the default
// container's name) when it holds at most `limit` bytes; one larger is
// damaged: never read, and said once in the log.
bool ReadCardFile(const std::filesystem::path& file, std::size_t limit, std::string& bytes);

// The card's default container, named in <store>/.default; false when none
// is named there (or the file is damaged: said in the log).
bool ReadDefaultContainer(const std::string& store, std::wstring& container);

// Roots and partners kept on the card as <store>/.roots|.partners/<id>.der.
std::vector<DWORD> CertIds(const std::string& store, bool roots);
bool ReadCert(const std::string& store, bool roots, DWORD id, Bytes& der);
// Adds (an equal one already there is fine): 0, or SCARD_E_WRITE_TOO_MANY
// when the card is full or out of ids, or the file error.
DWORD StoreCert(const std::string& store, bool roots, const Bytes& der);
// 0, or SCARD_E_FILE_NOT_FOUND when no such certificate is on the card.
DWORD DeleteCert(const std::string& store, bool roots, const Bytes& der);
// A root container (CMF or JCF) carries the certificate as DER inside; the
// card takes the first self-signed certificate whose signature verifies.
bool FindRootInContainer(const BYTE* data, std::size_t size, Bytes& der);
// True when a root on the card issued `cert` (name and signature).
bool IssuedByCardRoot(const std::string& store, X509* cert);

// The request blob of the maker's key parameter (0x00, 32-bit little-endian
// length, the request) around the bytes the card keeps.
Bytes PackRequest(const Bytes& request);
bool UnpackRequest(const BYTE* blob, std::size_t maxSize, Bytes& request);

}  // namespace win::storecard
