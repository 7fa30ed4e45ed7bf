#pragma once
// Owner of a certificate context handed out by the platform layer.

#include "platform/win_crypt32.h"

class CertContextHolder {
public:
    explicit CertContextHolder(const win::CERT_CONTEXT* context) : m_context(context) { }
    ~CertContextHolder()
    {
        if (m_context)
            win::CertFreeCertificateContext(m_context);
    }
    CertContextHolder(const CertContextHolder&) = delete;
    CertContextHolder& operator=(const CertContextHolder&) = delete;
    const win::CERT_CONTEXT* get() const { return m_context; }

private:
    const win::CERT_CONTEXT* m_context;
};
