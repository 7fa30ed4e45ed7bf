// Library-wide options: the options word, the silent flag, the profile
// number and the dialog text dictionary.
#pragma once

#include <cstdint>

#include "pki/src/GUI/Translator.h"

namespace DuzERA2Lib {

class GlobalOpts {
public:
    enum : std::uint32_t {
        FlagSignConfirmBox = 0x1,      // show the signing notice
        FlagNoExportQuestion = 0x4,    // export private keys without asking
        FlagNoChooseCardDialog = 0x8,  // take the first card, no chooser
    };

    // Made on first use (thread-safe), destroyed at program end.
    static GlobalOpts& Instance();
    virtual ~GlobalOpts();

    bool ShowSignConfirmBox() const { return (flags & FlagSignConfirmBox) != 0; }
    bool ShowExportPrivateKeyBox() const { return (flags & FlagNoExportQuestion) == 0; }
    bool UseChooseCardDialog() const { return (flags & FlagNoChooseCardDialog) == 0; }
    static bool IsProfileOneOrTwo(int profile) { return profile == 1 || profile == 2; }
    static bool IsProfileThree(int profile) { return profile == 3; }

    // Written by DuzERA2_Initialize / DuzERA2_SetSilent, read by providers,
    // keys and dialogs.
    std::uint32_t flags = 0;
    bool silent = false;
    int profileNumber = 0;
    Translator texts;

private:
    GlobalOpts();
    GlobalOpts(const GlobalOpts&) = delete;
    GlobalOpts& operator=(const GlobalOpts&) = delete;
};

}  // namespace DuzERA2Lib
