// The old-object clean-up a full card starts: deletes old certificates and
// keys from the card, asking the user as the profile requires.
#pragma once

#include <string>

namespace JexDeleteOldCertLibNS {

class DeleteCert {
public:
    // mode 1 key generation, 2 key import. The number of deleted objects;
    // -1 when the profile does not allow a clean-up.
    static int Delete(int profile, const std::wstring& providerName, const std::wstring& readerName, int mode,
                      int languageIndex, void* parentWindow, bool noRetry);
};

}  // namespace JexDeleteOldCertLibNS
