/*
 * Builds a SignerCms in its cleared state, and Clear resets every field to it. The two store
 * pointers and the time-stamp client pointer are only set to null, never deleted.
 */
#include "crypt/src/cms/SignerCms.h"

namespace JexCrypt2Lib {

SignerCms::SignerCms()
{
    Clear();
}

SignerCms::~SignerCms() = default;

void SignerCms::Clear()
{
    m_signingTime = 0;
    m_certificate.Clear();
    m_certificates.clear();
    m_trustStore = nullptr;
    m_extraStore = nullptr;
    m_hashAlgorithm = 0;
    m_certificateOption = 0;
    m_signedAttributes = 0;
    m_verifyOption = 0;
    m_tspClient = nullptr;
    m_keyParam = false;
}

}  // namespace JexCrypt2Lib
