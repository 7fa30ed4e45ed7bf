// The stored renewal file: a kind letter followed by the signed renewal
// text (for a pair, the partner's signed text follows directly). The file is
// single-byte text in the ANSI code page; the signed texts are ASCII. This
// reader sees the file's bytes only, so it runs without the rest of the
// program (the fuzz target drives it as it stands).
#pragma once

#include <string>
#include <string_view>

// Kinds of a stored renewal, as the letter names them.
inline constexpr int kStoredRenewalOther = 0;        // no kind letter
inline constexpr int kStoredRenewalQualified = 1;    // "q"
inline constexpr int kStoredRenewalStandard = 2;     // "s"
inline constexpr int kStoredRenewalPair = 0x81;      // "t"

struct StoredRenewal {
    int kind = kStoredRenewalOther;
    // The text to send: what follows the kind letter, or the whole file when
    // it has no kind letter.
    std::string text;
};

// Reads the file's bytes. Only a recognised kind letter is taken off; any
// other first byte stays part of the text (a plain PKCS#7 file is sent as it
// is). False for an empty file.
bool ReadStoredRenewal(std::string_view bytes, StoredRenewal& out);

// The letter a renewal is stored under: "t" for a pair and "q" for a single
// qualified renewal, "s" for any other.
char StoredRenewalLetter(bool qualified, bool pair);
