// CMS signed data: PEM/DER conversions, removal of attribute certificates
// and verification against a content hash instead of the content.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>  // before cms.h, which then declares its PEM functions
#include <openssl/cms.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// "CMS" PEM block. Results are 0 or -1; texts and DER bytes are freed with
// free(), objects with CMS_ContentInfo_free.
int JEX_CMS_Int2PEM(const CMS_ContentInfo* cms, char** pem);
int JEX_CMS_DER2PEM(const unsigned char* der, long derLen, char** pem, CMS_ContentInfo** cms);
int JEX_CMS_PEM2DER(const char* pem, unsigned char** der, long* derLen, CMS_ContentInfo** cms);

// A new copy of signed data without its attribute certificates (certificate
// choices v1AttrCert [1] and v2AttrCert [2]); the input is not changed.
// NULL for anything else than signed data or on failure.
CMS_ContentInfo* JEX_CMS_SignedData_RemoveAttributeCertificates(const CMS_ContentInfo* cms);

// OpenSSL's CMS verification with the content replaced by its hash: hash
// supplies, signer by signer, as many bytes as the signer's digest yields;
// a hash shorter or longer than that fails.
// Flags: CMS_NO_CONTENT_VERIFY 0x4 (hash may be NULL), CMS_NO_ATTR_VERIFY 0x8,
// CMS_NO_SIGNER_CERT_VERIFY 0x20 (store may be NULL), CMS_NOCRL 0x2000.
// Returns 1 (verified) or 0.
int JEX_CMS_VerifyByHash(CMS_ContentInfo* cms, STACK_OF(X509) * certs, X509_STORE* store, BIO* hash,
                         unsigned int flags);

#ifdef __cplusplus
}
#endif
