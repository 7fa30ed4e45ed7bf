#include "app/shell/Base64Pem.h"

#include "app/shell/TextUtils.h"

#include <algorithm>
#include <utility>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kGroupsPerLine = 18;  // 72 characters
constexpr char kLineEnd = '\n';

constexpr wchar_t kPemBegin[] = L"-----BEGIN CERTIFICATE-----";
constexpr wchar_t kPemEnd[] = L"-----END CERTIFICATE-----";

}  // namespace

std::size_t Base64EncodedSize(std::size_t count)
{
    const std::size_t groups = (count + 2) / 3;
    const std::size_t lines = (groups + kGroupsPerLine - 1) / kGroupsPerLine;
    return 4 * groups + lines /* one LF each */ + 1;
}

namespace {

// The 72-column layout of `count` bytes with its final line end and NUL:
// Base64EncodedSize(count) characters from `out` on.
template <class Ch>
void EncodeLf72(const unsigned char* bytes, std::size_t count, Ch* out)
{
    Ch* p = out;
    const std::size_t whole = count / 3;
    // Whole groups without the checks a short last group needs, a line
    // at a time.
    for (std::size_t group = 0; group < whole;) {
        const std::size_t lineEnd = std::min(whole, group + kGroupsPerLine);
        for (; group < lineEnd; ++group) {
            const unsigned char* b = bytes + 3 * group;
            const unsigned v = static_cast<unsigned>(b[0]) << 16 | static_cast<unsigned>(b[1]) << 8 | b[2];
            p[0] = static_cast<Ch>(kAlphabet[v >> 18]);
            p[1] = static_cast<Ch>(kAlphabet[(v >> 12) & 63]);
            p[2] = static_cast<Ch>(kAlphabet[(v >> 6) & 63]);
            p[3] = static_cast<Ch>(kAlphabet[v & 63]);
            p += 4;
        }
        if (group % kGroupsPerLine == 0)
            *p++ = static_cast<Ch>(kLineEnd);
    }
    const std::size_t rest = count - 3 * whole;
    if (rest > 0) {
        const unsigned b0 = bytes[3 * whole];
        const unsigned b1 = rest > 1 ? bytes[3 * whole + 1] : 0;
        *p++ = static_cast<Ch>(kAlphabet[b0 >> 2]);
        *p++ = static_cast<Ch>(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        *p++ = static_cast<Ch>(rest > 1 ? kAlphabet[(b1 & 15) << 2] : '=');
        *p++ = static_cast<Ch>('=');
    }
    // The last line ends too, unless the whole groups ended it just now.
    if (rest > 0 || whole % kGroupsPerLine != 0)
        *p++ = static_cast<Ch>(kLineEnd);
    *p = Ch{};
}

}  // namespace

char* Base64Encode(unsigned long flags, const unsigned char* bytes, std::size_t count, char* out, std::size_t* length)
{
    if (!length || !bytes)
        return nullptr;
    // Other layouts of the original routine are not used by the application.
    if (flags != kBase64EncodeLf72)
        return nullptr;
    const std::size_t size = Base64EncodedSize(count);
    if (!out || *length < size) {
        *length = size;
        return nullptr;
    }
    EncodeLf72(bytes, count, out);
    *length = size;
    return out;
}

int Base64EncodeToBuffer(const unsigned char* bytes, std::size_t count, std::vector<unsigned char>& out)
{
    std::size_t size = 0;
    Base64Encode(kBase64EncodeLf72, bytes, count, nullptr, &size);
    if (size == 0)
        return 0;
    std::vector<char> buffer(size + 1, '\0');
    std::size_t length = buffer.size();
    if (!Base64Encode(kBase64EncodeLf72, bytes, count, buffer.data(), &length))
        return 0;
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    return 1;
}

int Base64EncodeToString(const unsigned char* bytes, std::size_t count, std::wstring& out)
{
    if (!bytes)
        return 0;
    // Base64 is ASCII, the same text in every code page: written wide at
    // once rather than narrow and converted.
    std::wstring text(Base64EncodedSize(count), L'\0');
    EncodeLf72(bytes, count, text.data());
    text.pop_back();
    out = std::move(text);
    return 1;
}

std::wstring WrapCertificatePem(const std::wstring& base64)
{
    std::wstring pem(kPemBegin);
    pem += L'\n';
    pem += base64;
    pem += kPemEnd;
    pem += L'\n';
    return pem;
}

std::wstring CertificatePem(const unsigned char* bytes, std::size_t count)
{
    constexpr std::size_t kBegin = sizeof kPemBegin / sizeof kPemBegin[0] - 1;
    constexpr std::size_t kEnd = sizeof kPemEnd / sizeof kPemEnd[0] - 1;
    // One piece: the markers around the Base64 text written in its place.
    const std::size_t base64 = Base64EncodedSize(count) - 1;
    std::wstring pem(kBegin + 1 + base64 + kEnd + 1, L'\0');
    wchar_t* p = std::copy(kPemBegin, kPemBegin + kBegin, pem.data());
    *p++ = L'\n';
    EncodeLf72(bytes, count, p);
    p = std::copy(kPemEnd, kPemEnd + kEnd, p + base64);
    *p = L'\n';
    return pem;
}

std::wstring StripCertificatePem(const std::wstring& pem)
{
    std::wstring text(pem);
    EraseAll(kPemBegin, text);
    EraseAll(kPemEnd, text);
    EraseAll(L"\n", text);
    EraseAll(L"\r", text);
    return text;
}
