// Stored renewal files: read from disk as the workflow reads them, the kind
// letter taken off, the text turned to wide text and back to the bytes that
// are sent. The bytes sent must be exactly the file's bytes after a
// recognised letter, or the whole file without one.
#include "app/html/StoredRenewal.h"
#include "app/shell/FileUtils.h"
#include "app/shell/TextUtils.h"
#include "fuzz/fuzz_util.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path path = fuzz::PrivateRoot() / "stored.req";
    if (!fuzz::WriteWhole(path, data, size))
        return 0;
    std::vector<unsigned char> bytes;
    if (!ReadBinaryFile(path.wstring(), bytes)) {
        if (size != 0)
            std::abort();  // a non-empty file must read
        return 0;
    }
    const std::string_view file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    StoredRenewal stored;
    if (!ReadStoredRenewal(file, stored))
        std::abort();
    const bool lettered = stored.kind != kStoredRenewalOther;
    if (file.substr(lettered ? 1 : 0) != stored.text)
        std::abort();
    // The review page shows the wide text; the server gets it back in the
    // ANSI code page, byte for byte.
    const std::wstring shown = ToWide(stored.text);
    if (ToAnsi(shown) != stored.text)
        std::abort();
    return 0;
}
