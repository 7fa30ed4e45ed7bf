/*
 * Binds the certcore key base to this library: its failures throw HttpClientException through the
 * error set below, and the RSA and EC subclasses read the held EVP_PKEY.
 */
#include "httpclient/src/x509/HttpClientKey.h"

#include "httpclient/src/HttpClientException.h"

namespace JexHttpClientLib {

namespace {

constexpr certcore::KeyErrors kKeyErrors{ThrowHttpClientException, L"HttpClientKey", 127, 128, 112, 126, 129};

}  // namespace

HttpClientKey::HttpClientKey() : certcore::Key(kKeyErrors)
{
}

const EC_KEY* HttpClientKeyEC::GetEcKey() const
{
    // The 1.1.1-era accessor, kept because callers want the EC_KEY itself.
    return m_pkey ? EVP_PKEY_get0_EC_KEY(m_pkey.get()) : nullptr;
}

const RSA* HttpClientKeyRSA::GetRsa() const
{
    return m_pkey ? EVP_PKEY_get0_RSA(m_pkey.get()) : nullptr;
}

int HttpClientKeyRSA::GetSize() const
{
    // Returns 0 without a key; otherwise EVP_PKEY_get_size, which is 256 in the tests for the RSA
    // key.
    return m_pkey ? EVP_PKEY_get_size(m_pkey.get()) : 0;
}

HttpClientKey* CreateHttpClientKey(EVP_PKEY* key)
{
    return certcore::CreateKey<HttpClientKey, HttpClientKeyRSA, HttpClientKeyEC>(key);
}

}  // namespace JexHttpClientLib
