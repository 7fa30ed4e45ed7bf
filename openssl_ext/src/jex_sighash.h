// The hash part of a signature algorithm's name.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the lowercase hash name of an RSA or ECDSA signature algorithm
// ("sha256" for sha256WithRSAEncryption, "sha384" for ecdsa-with-SHA384) into
// out, empty for any other algorithm; returns its length, or -1 when out is
// too small.
int JEX_SignatureHashName(int signatureNid, char* out, size_t size);

#ifdef __cplusplus
}
#endif
