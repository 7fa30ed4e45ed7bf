// Plain conversions of the HTTP client library: files, code pages,
// hexadecimal and Base64 text, and two string cuts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace JexHttpClientLib {

class Utils {
public:
    virtual ~Utils();

    // Appends the whole file; false (vector unchanged) when it cannot be
    // opened or read.
    static bool ReadBinaryFile(const std::wstring& path, std::vector<unsigned char>& out);
    // Assigns the whole file; false when it cannot be opened.
    static bool ReadTextFile(const std::wstring& path, std::string& out);

    // length 0 means up to the terminating zero; empty on failure.
    static std::wstring ToWideString(const char* text, std::size_t length, const char* codePage);
    static std::wstring ToWideString(const std::string& text, const char* codePage);
    static std::string ToNarrowString(const std::wstring& text, const char* codePage);
    // "ASCII" when ascii is set, else "char".
    static std::string ToNarrowString(const std::wstring& text, bool ascii);

    // Two lowercase digits a byte; the separator goes before every byte whose
    // position is a positive multiple of the group size.
    static std::string BytesToHex(const unsigned char* bytes, std::size_t count, std::size_t groupSize,
                                  const char* separator);
    // Appends one byte per two characters; returns the vector's size.
    static std::size_t HexToBytes(const std::string& text, std::vector<unsigned char>& out);

    // Appends the decoded bytes and returns their number; 102 for null, 106
    // when the text does not decode.
    static std::size_t Base64Decode(const char* text, std::vector<unsigned char>& out);
    // Line mode 0: no breaks, 1: "\r\n" after 76 characters, other: "\n".
    // Replaces out and returns its length; 102 for null or empty input, 105
    // when encoding fails.
    static std::size_t Base64Encode(const unsigned char* bytes, std::size_t count, std::string& out, int lineMode);
    static std::size_t Base64Encode(const std::vector<unsigned char>& bytes, std::string& out, int lineMode);

    static std::string ToUpper(const std::string& text);
    // Removes everything up to the end of the first occurrence of mark.
    static void EraseThrough(std::string& text, const char* mark);
    // Removes the last occurrence of mark and everything after it.
    static void EraseFromLast(std::string& text, const char* mark);
};

}  // namespace JexHttpClientLib
