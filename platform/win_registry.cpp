// File layout: every key is a folder under <root>/registry/<hive>; its
// values sit in the file ".values" inside it, one line per value:
//   <name>\t<type>\t<payload>
// The name is percent-encoded UTF-8; the payload is "t:" + percent-encoded
// UTF-8 text for string types and "h:" + hexadecimal bytes for the rest.
// Key folder names are percent-encoded too, so no name can climb out of
// the tree or clash with ".values".
#include "platform/win_registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_layerlog.h"
#include "platform/win_root.h"
#include "platform/win_string.h"

namespace fs = std::filesystem;

// A handle's target: the hive folder name and the encoded folder names below it, from which
// KeyPath rebuilds the path on disk. sam is the access asked for when the handle was opened or
// created; the value-writing functions check it.
struct win::HKEY__ {
    std::string hive;               // "HKCU", ...
    std::vector<std::string> dirs;  // folder names below the hive
    win::REGSAM sam = 0;
};

namespace win {

namespace {

// Begins with '.', which PercentEncode never lets a key folder name do. So it can't clash with a
// subkey, and ListSubkeys skips it.
constexpr const char* kValuesFile = ".values";
// Written as the first line of every values file. LoadValues skips it like any other line that
// starts with '#'.
constexpr const char* kValuesHeader = "# jex registry values 1";
// Longest single path segment SplitPath accepts, counted in wchar_t units.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
// What a key's values file can hold at most (the layer's keys hold
// kilobytes); a larger one is damaged and never read.
constexpr std::size_t kValuesFileLimit = std::size_t{16} << 20;

// Guards g_handles and every read-modify-write of the key folders. The exported functions lock it
// before they read handles or files, and Describe, NewHandle and the folder helpers expect it to
// be held.
std::mutex g_mutex;
// Every live handle made by NewHandle. A pointer not in this set is refused as
// ERROR_INVALID_HANDLE instead of being dereferenced.
std::set<const HKEY__*> g_handles;

// One value as held between LoadValues and StoreValues. For string types, bytes hold raw wchar_t
// units.
struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::string bytes;  // as the caller gave them
};

// Sets the thread's last error to the same code it returns, so each failure path reports both ways
// in one call.
LONG Fail(LONG code)
{
    SetLastError(static_cast<DWORD>(code));
    return code;
}

// Maps the four fixed pseudo-handles to their hive folder names; any other pointer, real handles
// included, gives null.
const char* PredefinedHive(HKEY key)
{
    if (key == HKEY_CLASSES_ROOT)
        return "HKCR";
    if (key == HKEY_CURRENT_USER)
        return "HKCU";
    if (key == HKEY_LOCAL_MACHINE)
        return "HKLM";
    if (key == HKEY_USERS)
        return "HKU";
    return nullptr;
}

// Resolves a handle to a key description (a predefined hive or a live key).
bool Describe(HKEY key, HKEY__& out)
{
    // Predefined hives need no registration and always get full access.
    if (const char* hive = PredefinedHive(key)) {
        out.hive = hive;
        out.dirs.clear();
        out.sam = KEY_ALL_ACCESS;
        return true;
    }
    // Other handles must be registered. Copying *key gives the caller a private copy, so extending
    // dirs while walking a path never changes the handle itself.
    if (key == nullptr || g_handles.count(key) == 0)
        return false;
    out = *key;
    return true;
}

fs::path HivePath(const std::string& hive)
{
    return PlatformRoot() / "registry" / hive;
}

fs::path KeyPath(const HKEY__& k)
{
    fs::path p = HivePath(k.hive);
    for (const auto& d : k.dirs)
        p /= d;
    return p;
}

bool IsDir(const fs::path& p)
{
    // lstat does not follow links, so a symbolic link in the tree is not taken for a key folder.
    struct stat st { };
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsUnreserved(unsigned char c)
{
    // Every byte outside this set is escaped, including '/', '\', '%' and all non-ASCII bytes. So
    // an encoded name never holds a path separator, and decoding is unambiguous.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ' ' || c == '.' || c == '{' || c == '}' || c == '(' || c == ')';
}

std::string PercentEncode(std::string_view bytes, bool isFileName)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // A leading '.' of a folder name becomes "%2E", so ".", ".." and ".values" can never be
        // key folders, and ListSubkeys may skip every dot entry. Example: key ".x" is stored as
        // folder "%2Ex".
        bool keep = IsUnreserved(c) && !(isFileName && i == 0 && c == '.');
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            // An escaped byte becomes '%' plus two uppercase hex digits; e.g. ':' (0x3A) becomes
            // "%3A".
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool PercentDecode(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' needs two more characters, so a trailing "%4" is rejected rather than read past
        // the end.
        if (i + 2 >= text.size())
            return false;
        // Digits of either case are accepted, though PercentEncode writes only uppercase.
        int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// Wide text <-> UTF-8 without replacement characters (false when a unit is
// not a Unicode scalar value or the bytes are not UTF-8).
bool WideToUtf8Strict(std::wstring_view w, std::string& out)
{
    out.clear();
    // Handled first so that an empty name, which converts to zero units, is not mistaken for a
    // failed conversion (n <= 0).
    if (w.empty())
        return true;
    // The first call, with null output, only measures; the second fills the buffer and must write
    // exactly that count.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n,
                               nullptr, nullptr) == n;
}

bool Utf8ToWideStrict(std::string_view s, std::wstring& out)
{
    out.clear();
    if (s.empty())
        return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n) == n;
}

bool EncodeName(std::wstring_view name, bool isFileName, std::string& out)
{
    std::string utf8;
    // A name holding a unit that is not a Unicode scalar value can't be stored; callers turn this
    // into ERROR_INVALID_PARAMETER.
    if (!WideToUtf8Strict(name, utf8))
        return false;
    out = PercentEncode(utf8, isFileName);
    return true;
}

bool DecodeName(std::string_view encoded, std::wstring& out)
{
    std::string utf8;
    return PercentDecode(encoded, utf8) && Utf8ToWideStrict(utf8, out);
}

bool IsStringType(DWORD type)
{
    // These are the types StoreValues tries to write as readable text.
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == 6;
}

// Subkey folder names of a key folder, decoded, in name order.
std::vector<std::pair<std::wstring, std::string>> ListSubkeys(const fs::path& dir)
{
    std::vector<std::pair<std::wstring, std::string>> out;
    // A missing or unreadable folder gives an empty list, so a key whose folder is absent has no
    // subkeys.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        // Skips ".", "..", the values file and any other dot entry; no encoded key folder begins
        // with '.'.
        if (e->d_name[0] == '.')
            continue;
        if (!IsDir(dir / e->d_name))
            continue;
        std::wstring name;
        // Folders whose names don't decode to valid UTF-8 are silently left out. Each pair kept
        // holds the decoded name and the folder name as it is on disk.
        if (DecodeName(e->d_name, name))
            out.emplace_back(std::move(name), e->d_name);
    }
    ::closedir(d);
    // Sorted without case by decoded name; this is the order RegEnumKeyExW indexes. Example: "b",
    // "A", "c" list as A, b, c.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return CompareNoCase(a.first, b.first) < 0; });
    return out;
}

// Finds the folder of a subkey by name, without case.
bool FindSubkey(const fs::path& dir, std::wstring_view name, std::string& folder)
{
    // Rescans the folder on each call and takes the first case-insensitive match.
    for (auto& [n, f] : ListSubkeys(dir)) {
        if (EqualsNoCase(n, name)) {
            folder = f;
            return true;
        }
    }
    return false;
}

bool SplitPath(LPCWSTR subKey, std::vector<std::wstring>& parts)
{
    parts.clear();
    if (subKey == nullptr)
        return true;
    std::wstring_view s(subKey);
    std::size_t start = 0;
    // The `<=` lets the segment after the last backslash be handled. Empty segments from leading,
    // doubled or trailing backslashes are dropped: "\A\\B\" gives {A, B}, and "" gives none.
    while (start <= s.size()) {
        std::size_t end = s.find(L'\\', start);
        if (end == std::wstring_view::npos)
            end = s.size();
        if (end > start) {
            // One over-long segment fails the whole path, so nothing is opened or created.
            if (end - start > kMaxKeyNameLength)
                return false;
            parts.emplace_back(s.substr(start, end - start));
        }
        start = end + 1;
    }
    return true;
}

bool KeyExists(const HKEY__& k)
{
    // A hive root counts as existing even before its folder is made. A deeper key exists only
    // while its folder does, so a handle whose folder was deleted gets ERROR_KEY_DELETED.
    return k.dirs.empty() || IsDir(KeyPath(k));
}

LONG LoadValues(const fs::path& dir, std::vector<Value>& values)
{
    values.clear();
    std::string text;
    {
        LastErrorKeeper keep;
        if (!ReadFileBytes(dir / kValuesFile, text, kValuesFileLimit)) {
            // A missing file is an empty key, not an error; any other read failure except size
            // becomes ERROR_CANTREAD.
            if (GetLastError() != ERROR_FILE_TOO_LARGE)
                return GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : ERROR_CANTREAD;
            // A file over the limit is reported and treated as a damaged database rather than
            // partly read.
            LogLayerEventOnce("The registry values file '" + (dir / kValuesFile).string() +
                              "' is damaged: " + TooLargeReason(kValuesFileLimit));
            return ERROR_BADDB;
        }
    }
    std::size_t pos = 0;
    // Lines split on '\n' alone; a last line without a newline is still read.
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        // Blank lines and '#' lines, the header among them, are skipped.
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t t1 = line.find('\t');
        std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        // Any bad line fails the whole load with ERROR_BADDB, so no caller ever sees a partial
        // list.
        if (t2 == std::string_view::npos)
            return ERROR_BADDB;
        Value v;
        if (!DecodeName(line.substr(0, t1), v.name))
            return ERROR_BADDB;
        std::string typeText(line.substr(t1 + 1, t2 - t1 - 1));
        // The type must be plain decimal digits, at most ten of them, before it is converted and
        // cast to DWORD.
        if (typeText.empty() || typeText.find_first_not_of("0123456789") != std::string::npos || typeText.size() > 10)
            return ERROR_BADDB;
        v.type = static_cast<DWORD>(std::stoul(typeText));
        std::string_view payload = line.substr(t2 + 1);
        // Example: payload "t:C%3A%5Cx%00" decodes to L"C:\x" plus its NUL, which is stored as 5 *
        // sizeof(wchar_t) bytes.
        if (payload.substr(0, 2) == "t:") {
            std::string utf8;
            std::wstring wide;
            if (!PercentDecode(payload.substr(2), utf8) || !Utf8ToWideStrict(utf8, wide))
                return ERROR_BADDB;
            v.bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
        } else if (payload.substr(0, 2) == "h:") {
            std::string_view hex = payload.substr(2);
            if (hex.size() % 2 != 0)
                return ERROR_BADDB;
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
                if (hi < 0 || lo < 0)
                    return ERROR_BADDB;
                v.bytes.push_back(static_cast<char>(hi * 16 + lo));
            }
        } else {
            return ERROR_BADDB;
        }
        // Values keep file order, which is the index order RegEnumValueW uses.
        values.push_back(std::move(v));
    }
    return ERROR_SUCCESS;
}

LONG StoreValues(const fs::path& dir, const std::vector<Value>& values)
{
    static const char* hex = "0123456789abcdef";
    // The whole file is rebuilt from the list on every store; nothing is appended.
    std::string text = std::string(kValuesHeader) + "\n";
    for (const auto& v : values) {
        std::string name;
        if (!EncodeName(v.name, false, name))
            return ERROR_INVALID_PARAMETER;
        text += name + "\t" + std::to_string(v.type) + "\t";
        std::string utf8;
        bool asText = false;
        // Text form is used only when the bytes are whole wchar_t units and every unit converts;
        // otherwise, e.g. a REG_SZ with an odd byte count, hex keeps every byte. Example: REG_SZ
        // L"ab" with its NUL is written "t:ab%00".
        if (IsStringType(v.type) && v.bytes.size() % sizeof(wchar_t) == 0) {
            std::wstring wide(v.bytes.size() / sizeof(wchar_t), L'\0');
            std::memcpy(wide.data(), v.bytes.data(), v.bytes.size());
            asText = WideToUtf8Strict(wide, utf8);
        }
        if (asText) {
            text += "t:" + PercentEncode(utf8, false);
        } else {
            text += "h:";
            // Two lowercase hex digits per byte; LoadValues accepts either case.
            for (unsigned char c : v.bytes) {
                text.push_back(hex[c >> 4]);
                text.push_back(hex[c & 15]);
            }
        }
        text += "\n";
    }
    // A file the reader would take for damaged is not written.
    if (text.size() > kValuesFileLimit)
        return ERROR_FILE_TOO_LARGE;
    LastErrorKeeper keep;
    if (!WriteFileAtomic(dir / kValuesFile, text, 0600))
        return ERROR_CANTWRITE;
    return ERROR_SUCCESS;
}

// Returns the first case-insensitive match. Setting a name in another case therefore updates that
// entry and keeps its stored spelling.
Value* FindValue(std::vector<Value>& values, std::wstring_view name)
{
    for (auto& v : values)
        if (EqualsNoCase(v.name, name))
            return &v;
    return nullptr;
}

// Follows the Win32 size rules. Example: for a 6-byte value with *cbData = 4, the result is
// ERROR_MORE_DATA, *cbData becomes 6 and nothing is copied. With data null, only the size is
// reported.
LONG CopyData(const Value& v, LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    // Refused before anything is written, since there is no size to check the buffer against.
    if (data != nullptr && cbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (type != nullptr)
        *type = v.type;
    if (cbData == nullptr)
        return ERROR_SUCCESS;
    auto size = static_cast<DWORD>(v.bytes.size());
    if (data == nullptr) {
        *cbData = size;
        return ERROR_SUCCESS;
    }
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    if (size > 0)
        std::memcpy(data, v.bytes.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const HKEY__& k)
{
    // A heap copy, owned through g_handles until RegCloseKey erases and deletes it.
    auto* h = new HKEY__(k);
    g_handles.insert(h);
    return h;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM sam, PHKEY result)
try {
    const guard::InLayer inLayer;
    if (result == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    HKEY__ k;
    if (!Describe(key, k))
        return Fail(ERROR_INVALID_HANDLE);
    std::vector<std::wstring> parts;
    if (!SplitPath(subKey, parts))
        return Fail(ERROR_INVALID_PARAMETER);
    // If the handle's own folder was removed, opening it with no subKey reports ERROR_KEY_DELETED;
    // opening a path below it reports ERROR_FILE_NOT_FOUND.
    if (!KeyExists(k))
        return Fail(parts.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND);
    fs::path dir = KeyPath(k);
    // Each segment is matched without case to an existing folder. The handle records the folder
    // names on disk, not the caller's spelling.
    for (const auto& part : parts) {
        std::string folder;
        if (!FindSubkey(dir, part, folder))
            return Fail(ERROR_FILE_NOT_FOUND);
        k.dirs.push_back(folder);
        dir /= folder;
    }
    // The new handle gets the access asked for; it is not limited by the parent's access.
    k.sam = sam;
    *result = NewHandle(k);
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegOpenKeyExW");
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/, REGSAM sam,
                     const void* /*securityAttributes*/, PHKEY result, LPDWORD disposition)
try {
    const guard::InLayer inLayer;
    if (result == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    HKEY__ k;
    if (!Describe(key, k))
        return Fail(ERROR_INVALID_HANDLE);
    std::vector<std::wstring> parts;
    if (!SplitPath(subKey, parts))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!KeyExists(k))
        return Fail(ERROR_KEY_DELETED);
    fs::path dir = KeyPath(k);
    {
        LastErrorKeeper keep;
        // Makes the starting key's folders if they are still missing, because KeyExists accepts a
        // hive root that has no folder yet.
        if (!CreateOwnerDirectories(dir))
            return Fail(ERROR_ACCESS_DENIED);
    }
    bool created = false;
    // Every missing level is checked against the starting handle's access, not against the levels
    // just created.
    const REGSAM parentSam = k.sam;
    for (const auto& part : parts) {
        std::string folder;
        if (!FindSubkey(dir, part, folder)) {
            if ((parentSam & KEY_CREATE_SUB_KEY) == 0)
                return Fail(ERROR_ACCESS_DENIED);
            // isFileName is true, so a name that starts with '.' is escaped.
            if (!EncodeName(part, true, folder))
                return Fail(ERROR_INVALID_PARAMETER);
            LastErrorKeeper keep;
            if (!CreateOwnerDirectory(dir / folder))
                return Fail(ERROR_ACCESS_DENIED);
            // The disposition reports a new key if any level was created, even when the upper
            // levels already existed.
            created = true;
        }
        k.dirs.push_back(folder);
        dir /= folder;
    }
    k.sam = sam;
    *result = NewHandle(k);
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegCreateKeyExW");
}

LONG RegCloseKey(HKEY key)
try {
    const guard::InLayer inLayer;
    // Predefined handles are never freed, and closing one succeeds without taking the lock.
    if (PredefinedHive(key) != nullptr)
        return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(key);
    if (it == g_handles.end())
        return Fail(ERROR_INVALID_HANDLE);
    g_handles.erase(it);
    delete key;
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegCloseKey");
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData)
try {
    const guard::InLayer inLayer;
    if (reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_mutex);
    HKEY__ k;
    if (!Describe(key, k))
        return Fail(ERROR_INVALID_HANDLE);
    if (!KeyExists(k))
        return Fail(ERROR_KEY_DELETED);
    std::vector<Value> values;
    if (LONG r = LoadValues(KeyPath(k), values); r != ERROR_SUCCESS)
        return Fail(r);
    // A null name addresses the value with the empty name, which is how RegSetValueExW stores it.
    const Value* v = FindValue(values, valueName ? valueName : L"");
    if (v == nullptr)
        return Fail(ERROR_FILE_NOT_FOUND);
    LONG r = CopyData(*v, type, data, cbData);
    return r == ERROR_SUCCESS ? r : Fail(r);
} catch (...) {
    return guard::RegistryFailure("RegQueryValueExW");
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD cbData)
try {
    const guard::InLayer inLayer;
    // A null buffer is allowed only with zero bytes, which stores an empty value.
    if (data == nullptr && cbData != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    std::wstring name = valueName ? valueName : L"";
    // The length is counted in wchar_t units, before any encoding.
    if (name.size() > kMaxValueNameLength)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_mutex);
    HKEY__ k;
    if (!Describe(key, k))
        return Fail(ERROR_INVALID_HANDLE);
    // Predefined hives always pass, because Describe gives them KEY_ALL_ACCESS.
    if ((k.sam & KEY_SET_VALUE) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (!KeyExists(k))
        return Fail(ERROR_KEY_DELETED);
    fs::path dir = KeyPath(k);
    {
        LastErrorKeeper keep;
        // Only a hive root can lack its folder; a deeper key passed KeyExists, so its folder is
        // there.
        if (k.dirs.empty() && !CreateOwnerDirectories(dir))
            return Fail(ERROR_ACCESS_DENIED);
    }
    std::vector<Value> values;
    // Read-modify-write under g_mutex: load every value, change one, store them all.
    if (LONG r = LoadValues(dir, values); r != ERROR_SUCCESS)
        return Fail(r);
    std::string bytes;
    if (data != nullptr)
        bytes.assign(reinterpret_cast<const char*>(data), cbData);
    // Replacing a value keeps its place and stored name; a new value goes last.
    if (Value* v = FindValue(values, name)) {
        v->type = type;
        v->bytes = std::move(bytes);
    } else {
        values.push_back(Value{name, type, std::move(bytes)});
    }
    if (LONG r = StoreValues(dir, values); r != ERROR_SUCCESS)
        return Fail(r);
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegSetValueExW");
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName)
try {
    const guard::InLayer inLayer;
    std::lock_guard<std::mutex> lock(g_mutex);
    HKEY__ k;
    if (!Describe(key, k))
        return Fail(ERROR_INVALID_HANDLE);
    // Deleting a value needs KEY_SET_VALUE, just as setting one does.
    if ((k.sam & KEY_SET_VALUE) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (!KeyExists(k))
        return Fail(ERROR_KEY_DELETED);
    fs::path dir = KeyPath(k);
    std::vector<Value> values;
    if (LONG r = LoadValues(dir, values); r != ERROR_SUCCESS)
        return Fail(r);
    std::wstring_view name = valueName ? valueName : L"";
    // The same case-insensitive match as FindValue; erasing keeps the order of the remaining
    // values.
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualsNoCase(v.name, name); });
    if (it == values.end())
        return Fail(ERROR_FILE_NOT_FOUND);
    values.erase(it);
    // The file is rewritten even when the list becomes empty, which leaves a header-only file.
    if (LONG r = StoreValues(dir, values); r != ERROR_SUCCESS)
        return Fail(r);
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegDeleteValueW");
}

namespace {
// Resolves key + subKey to an existing folder (subKey must not be empty).
LONG ResolveExisting(HKEY key, LPCWSTR subKey, fs::path& dir, bool allowEmpty)
{
    HKEY__ k;
    if (!Describe(key, k))
        return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> parts;
    if (!SplitPath(subKey, parts))
        return ERROR_INVALID_PARAMETER;
    // With allowEmpty false, a null or empty subKey is refused, so RegDeleteKeyW can't remove the
    // handle's own key; RegDeleteTreeW passes true.
    if (parts.empty() && !allowEmpty)
        return ERROR_INVALID_PARAMETER;
    if (!KeyExists(k))
        return ERROR_KEY_DELETED;
    dir = KeyPath(k);
    for (const auto& part : parts) {
        std::string folder;
        if (!FindSubkey(dir, part, folder))
            return ERROR_FILE_NOT_FOUND;
        dir /= folder;
    }
    return ERROR_SUCCESS;
}
}  // namespace

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey)
try {
    const guard::InLayer inLayer;
    std::lock_guard<std::mutex> lock(g_mutex);
    fs::path dir;
    if (LONG r = ResolveExisting(key, subKey, dir, false); r != ERROR_SUCCESS)
        return Fail(r);
    // A key that still has subkeys is refused with ERROR_ACCESS_DENIED.
    if (!ListSubkeys(dir).empty())
        return Fail(ERROR_ACCESS_DENIED);
    std::error_code ec;
    // Its result is ignored, since a key with no values has no such file. Removing the folder then
    // fails if anything else is left inside.
    fs::remove(dir / kValuesFile, ec);
    if (!fs::remove(dir, ec) || ec)
        return Fail(ERROR_ACCESS_DENIED);
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegDeleteKeyW");
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey)
try {
    const guard::InLayer inLayer;
    std::lock_guard<std::mutex> lock(g_mutex);
    fs::path dir;
    if (LONG r = ResolveExisting(key, subKey, dir, true); r != ERROR_SUCCESS)
        return Fail(r);
    std::error_code ec;
    // A non-empty subKey removes the named key and everything below it. A null or empty one clears
    // the key's folder (subkeys and values file) but keeps the key itself.
    bool whole = subKey != nullptr && *subKey != L'\0';
    if (whole) {
        fs::remove_all(dir, ec);
    } else if (IsDir(dir)) {
        for (const auto& entry : fs::directory_iterator(dir, ec))
            fs::remove_all(entry.path(), ec);
    }
    if (ec)
        return Fail(ERROR_ACCESS_DENIED);
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegDeleteTreeW");
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR /*keyClass*/,
                   LPDWORD cchClass, void* /*lastWriteTime*/)
try {
    const guard::InLayer inLayer;
    if (name == nullptr || cchName == nullptr || reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_mutex);
    HKEY__ k;
    if (!Describe(key, k))
        return Fail(ERROR_INVALID_HANDLE);
    if (!KeyExists(k))
        return Fail(ERROR_KEY_DELETED);
    // Each call rescans and sorts, so indexes shift if keys are added or removed between calls.
    auto keys = ListSubkeys(KeyPath(k));
    if (index >= keys.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    const std::wstring& n = keys[index].first;
    // The capacity must include the NUL: name "Run" needs *cchName >= 4, and 3 is returned.
    if (n.size() + 1 > *cchName)
        return Fail(ERROR_MORE_DATA);
    std::wmemcpy(name, n.data(), n.size());
    name[n.size()] = L'\0';
    *cchName = static_cast<DWORD>(n.size());
    // Classes are not kept, so their length is always reported as 0.
    if (cchClass != nullptr)
        *cchClass = 0;
    return ERROR_SUCCESS;
} catch (...) {
    return guard::RegistryFailure("RegEnumKeyExW");
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD cbData)
try {
    const guard::InLayer inLayer;
    if (valueName == nullptr || cchValueName == nullptr || reserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_mutex);
    HKEY__ k;
    if (!Describe(key, k))
        return Fail(ERROR_INVALID_HANDLE);
    if (!KeyExists(k))
        return Fail(ERROR_KEY_DELETED);
    std::vector<Value> values;
    if (LONG r = LoadValues(KeyPath(k), values); r != ERROR_SUCCESS)
        return Fail(r);
    // Indexes file order, which is insertion order, not sorted order.
    if (index >= values.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    const Value& v = values[index];
    // The name is written before the data, so if CopyData fails with ERROR_MORE_DATA, the name and
    // *cchValueName are already filled in.
    if (v.name.size() + 1 > *cchValueName)
        return Fail(ERROR_MORE_DATA);
    std::wmemcpy(valueName, v.name.data(), v.name.size());
    valueName[v.name.size()] = L'\0';
    *cchValueName = static_cast<DWORD>(v.name.size());
    LONG r = CopyData(v, type, data, cbData);
    return r == ERROR_SUCCESS ? r : Fail(r);
} catch (...) {
    return guard::RegistryFailure("RegEnumValueW");
}

LONG RegSetStringValue(HKEY key, const std::wstring& name, const std::wstring& value, DWORD type)
try {
    const guard::InLayer inLayer;
    // The size includes the terminating NUL: L"ab" gives 3 * sizeof(wchar_t) bytes.
    return RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
} catch (...) {
    return guard::RegistryFailure("RegSetStringValue");
}

LONG RegSetDwordValue(HKEY key, const std::wstring& name, DWORD value)
try {
    const guard::InLayer inLayer;
    // Stores sizeof value bytes exactly as they lie in memory, in host byte order.
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
} catch (...) {
    return guard::RegistryFailure("RegSetDwordValue");
}

}  // namespace win
