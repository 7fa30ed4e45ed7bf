// Damage done to two containers' key files between two uses of their keys,
// shared by the CryptoAPI and CNG tests, with the line the layer logs for a
// key refused as damaged.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_codepage.h"
#include "platform/win_keystore.h"

namespace platform_test {

struct KeyDamage {
    const char* name;
    std::function<void(const std::filesystem::path& mine, const std::filesystem::path& other)> between;
    bool mineDamaged, otherDamaged;  // refused as a damaged key set
};

// Nothing changed; a key file or metadata put in from the other container;
// the two containers' key files swapped (through `scratch`).
inline std::vector<KeyDamage> KeyDamages(const std::string& keyFile, const std::string& metaFile,
                                         const std::filesystem::path& scratch)
{
    namespace fs = std::filesystem;
    auto copyOver = [](const fs::path& from, const fs::path& to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    return {
        {"nothing changed", [](const fs::path&, const fs::path&) {}, false, false},
        {"key file from the other container",
         [=](const fs::path& mine, const fs::path& other) { copyOver(other / keyFile, mine / keyFile); }, true, false},
        {"metadata from the other container",
         [=](const fs::path& mine, const fs::path& other) { copyOver(other / metaFile, mine / metaFile); }, true,
         false},
        {"key files of the two containers swapped",
         [=](const fs::path& mine, const fs::path& other) {
             fs::rename(mine / keyFile, scratch);
             fs::rename(other / keyFile, mine / keyFile);
             fs::rename(scratch, other / keyFile);
         },
         true, true},
    };
}

inline std::string DamagedKeyLine(const std::wstring& container, const std::filesystem::path& store,
                                  const std::string& keyFile)
{
    return "The key container '" + win::WideToUtf8(container) + "' (" +
           (store / win::keys::EncodeName(container)).string() + ") is damaged: its key file " + keyFile +
           " holds another key than its metadata names; the key is not used";
}

}  // namespace platform_test
