// OpenSSL's own numeric text of an OID, the reference the OID text readers
// are checked against.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/objects.h>

namespace JexTestKit {

// OBJ_obj2txt's numeric text, whole (its size asked first), empty where it
// gives none.
inline std::string OpenSslOidText(const ASN1_OBJECT* object)
{
    const int n = OBJ_obj2txt(nullptr, 0, object, 1);
    if (n <= 0)
        return {};
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    OBJ_obj2txt(text.data(), n + 1, object, 1);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace JexTestKit
