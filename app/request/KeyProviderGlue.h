#pragma once
// Translations between the request model's CryptoAPI words (key specs,
// CryptGenKey-style flag words, qualified container names) and the PKI
// library's key providers, the one card question that needs a provider, and
// Base64 in 76-character lines for the PEM texts of requests and renewals.

#include <cstddef>
#include <string>
#include <vector>

// Key spec (1 key exchange, 2 signature, 3 / 6 / 10 the maker's e-sign and
// further kinds) -> the library's key flags (0x2, 0x1, 0x4, 0x8, 0x10); 0
// for any other key spec.
unsigned MapKeyTypeToLibFlags(int keySpec);

// CryptGenKey-style word: bit 0x1 exportable -> 0x20, bit 0x2 user
// protected -> 0x80; bits 16-31 the key length.
void SplitKeyGenFlags(unsigned flagWord, unsigned& keyFlags, unsigned& keyLength);

// True for the store product's CSP "SorvatCSP", and for "Microsoft Base Smart
// Card Crypto Provider" when its provider has (or gets) a card that the
// library drives through the maker's minidriver. With the chooser the chosen
// card stays selected, and a cancelled chooser sets *cancelled; without it
// the question leaves no card selected that was not selected before. A set
// *cancelled answers false without asking again. Never throws.
bool SelectProviderCard(const std::wstring& cspName, const std::wstring& readerFilter, int* cancelled, bool useChooser);

// Standard Base64 with "=" padding and a "\n" after every 76 characters when
// more follows. Appends to `out` and returns the text's length; 0 (out
// unchanged) for no data.
int Base64Encode76(const unsigned char* data, std::size_t length, std::wstring& out);
int Base64EncodeVector(const std::vector<unsigned char>& data, std::wstring& out);
