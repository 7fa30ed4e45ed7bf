// The certificates of one of the user's stores as the tests read them, with
// the key each is tied to (the certificate tool's tests and the program's
// window test of a certificate's whole life).
#pragma once

#include <string>
#include <vector>

#include "platform/win_crypt32.h"

namespace certtooltest {

struct StoredCert {
    std::string der;
    std::wstring container;  // from the key-provider information; empty when none
    std::wstring provider;
};

inline std::vector<StoredCert> Store(const wchar_t* name)
{
    std::vector<StoredCert> out;
    win::HCERTSTORE s = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                           win::CERT_SYSTEM_STORE_CURRENT_USER | win::CERT_STORE_READONLY_FLAG, name);
    if (!s)
        return out;
    for (win::PCCERT_CONTEXT c = win::CertEnumCertificatesInStore(s, nullptr); c;
         c = win::CertEnumCertificatesInStore(s, c)) {
        StoredCert cert;
        cert.der.assign(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
        win::DWORD size = 0;
        if (win::CertGetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            std::vector<unsigned char> buffer(size);
            win::CertGetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size);
            const auto* info = reinterpret_cast<const win::CRYPT_KEY_PROV_INFO*>(buffer.data());
            cert.container = info->pwszContainerName;
            cert.provider = info->pwszProvName;
        }
        out.push_back(std::move(cert));
    }
    win::CertCloseStore(s, 0);
    return out;
}

}  // namespace certtooltest
