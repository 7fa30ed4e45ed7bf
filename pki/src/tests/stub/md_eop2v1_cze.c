/* Stand-in for the Czech eID card's module in the tests: its export answers
   "KOV" followed by the public key blob reversed. */
#include <stdint.h>
#include <string.h>

uint32_t CardGetKOVData(const unsigned char* blob, uint32_t blobLength, unsigned char* out, uint32_t outLength,
                        uint32_t* written, uint32_t flags)
{
    const uint32_t needed = blobLength + 3;
    if (flags != 0 || !written)
        return 1;
    *written = needed;
    if (!out)
        return 0;
    if (outLength < needed)
        return 2;
    memcpy(out, "KOV", 3);
    for (uint32_t i = 0; i < blobLength; ++i)
        out[3 + i] = blob[blobLength - 1 - i];
    return 0;
}
