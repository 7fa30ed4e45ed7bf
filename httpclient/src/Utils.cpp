/*
 * Implements the library's conversions as stateless static helpers. File reads go through the
 * platform's regular-file reader, code pages through the log text converter, and Base64 through
 * the common library's allocated results. Hex uses local loops.
 */
#include "httpclient/src/Utils.h"

#include "platform/win_file.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/src/jex_common.h"
#include "httpclient/src/HttpClientException.h"
#include "httpclient/src/internal/Owners.h"
#include "log/LogText.h"

namespace JexHttpClientLib {

Utils::~Utils() = default;

// Only regular files are read (a folder or a FIFO is a file that cannot be
// opened; a FIFO would otherwise block for good).
bool Utils::ReadBinaryFile(const std::wstring& path, std::vector<unsigned char>& out)
{
    // Reading into a local buffer first keeps out untouched when the read fails; the path is
    // narrowed with the plain char code page.
    std::string bytes;
    if (!win::ReadRegularFile(ToNarrowString(path, false), bytes, true))
        return false;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

bool Utils::ReadTextFile(const std::wstring& path, std::string& out)
{
    std::string bytes;
    if (!win::ReadRegularFile(ToNarrowString(path, false), bytes, true))
        return false;
    out = std::move(bytes);
    return true;
}

std::wstring Utils::ToWideString(const char* text, std::size_t length, const char* codePage)
{
    if (!text)
        return {};
    // Zero length means measure up to the terminating zero; a length of 2 converts only the first
    // two bytes.
    return JexLogText::ToWide(text, length ? length : std::strlen(text), codePage);
}

std::wstring Utils::ToWideString(const std::string& text, const char* codePage)
{
    return JexLogText::ToWide(text.data(), text.size(), codePage);
}

std::string Utils::ToNarrowString(const std::wstring& text, const char* codePage)
{
    return JexLogText::FromWide(text.data(), text.size(), codePage);
}

std::string Utils::ToNarrowString(const std::wstring& text, bool ascii)
{
    return ToNarrowString(text, ascii ? "ASCII" : "char");
}

std::string Utils::BytesToHex(const unsigned char* bytes, std::size_t count, std::size_t groupSize,
                              const char* separator)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (!bytes)
        return out;
    for (std::size_t i = 0; i < count; ++i) {
        // A group size of 0 has no multiples to separate: no separator then.
        if (separator && groupSize > 0 && i > 0 && i % groupSize == 0)
            out += separator;
        // High nibble first, so 0xAB gives 'a' then 'b'; with group size 2 and three bytes the
        // separator comes only before index 2, giving "01ab ff".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::size_t Utils::HexToBytes(const std::string& text, std::vector<unsigned char>& out)
{
    for (std::size_t pos = 0; pos < text.size(); pos += 2) {
        // Chunks are two characters from the front; an odd final character is a chunk of its own,
        // so "abc" gives 0xAB then 0x0C.
        const std::size_t len = text.size() - pos >= 2 ? 2 : 1;
        unsigned value = 0;
        unsigned place = 1;
        // Digits are read right to left and the place value grows by 16; an 'x' stops the chunk
        // and drops the characters before it, so "0x1f" gives 0x00 then 0x1F.
        for (std::size_t k = len; k-- > 0; place *= 16) {
            const char c = text[pos + k];
            if (c == 'x' || c == 'X')
                break;
            unsigned digit;
            if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else
                digit = static_cast<unsigned>(c - '0');
            value += digit * place;
        }
        out.push_back(static_cast<unsigned char>(value));
    }
    // Returns the whole vector's size, not the count appended: one byte already present plus "ff"
    // gives 2.
    return out.size();
}

std::size_t Utils::Base64Decode(const char* text, std::vector<unsigned char>& out)
{
    if (!text)
        ThrowJexHttpClientException(102, L"in = NULL");
    if (!*text)
        return 0;
    int count = 0;
    // The decoder's result is owned here, so it is released on the throw below as well as on
    // return.
    owners::MallocPtr<unsigned char> bytes(JEX_Base64Decode(text, &count));
    if (!bytes || count < 0)
        ThrowJexHttpClientException(106, L"");
    out.insert(out.end(), bytes.get(), bytes.get() + count);
    return static_cast<std::size_t>(count);
}

std::size_t Utils::Base64Encode(const unsigned char* bytes, std::size_t count, std::string& out, int lineMode)
{
    if (!bytes)
        ThrowJexHttpClientException(102, L"in = NULL");
    if (count == 0)
        ThrowJexHttpClientException(102, L"len = 0");
    // Sixty bytes make 80 characters: mode 0 keeps one line, mode 1 adds "\r\n" after 76
    // characters for 82, and any other mode adds one "\n" for 81.
    const int lineLength = lineMode == 0 ? 0 : 76;
    const char* separator = lineMode == 0 ? nullptr : (lineMode == 1 ? "\r\n" : "\n");
    owners::MallocPtr<char> text(JEX_Base64Encode(bytes, static_cast<int>(count), lineLength, separator));
    if (!text)
        ThrowJexHttpClientException(105, L"");
    out = text.get();
    return out.size();
}

std::size_t Utils::Base64Encode(const std::vector<unsigned char>& bytes, std::string& out, int lineMode)
{
    // An empty vector passes a non-null pointer, so the call fails with "len = 0" instead of "in =
    // NULL".
    return Base64Encode(bytes.empty() ? reinterpret_cast<const unsigned char*>("") : bytes.data(), bytes.size(), out,
                        lineMode);
}

std::string Utils::ToUpper(const std::string& text)
{
    std::string out(text);
    // The cast to unsigned char keeps bytes above 0x7F valid arguments for toupper.
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void Utils::EraseThrough(std::string& text, const char* mark)
{
    if (!mark)
        return;
    const auto pos = text.find(mark);
    // Erases through the end of the mark, so "abc=def=ghi" with "=" keeps "def=ghi"; a missing
    // mark changes nothing.
    if (pos != std::string::npos)
        text.erase(0, pos + std::strlen(mark));
}

void Utils::EraseFromLast(std::string& text, const char* mark)
{
    if (!mark)
        return;
    const auto pos = text.rfind(mark);
    if (pos != std::string::npos)
        text.erase(pos);
}

}  // namespace JexHttpClientLib
