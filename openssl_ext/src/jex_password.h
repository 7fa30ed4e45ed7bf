// Recognising a wrong password in OpenSSL's error queue.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads and clears the thread's OpenSSL error queue. 1 when it shows a wrong
// password: a failed decryption (EVP/PROV/PEM "bad decrypt"), a failed
// PKCS#12 decryption or a PKCS#12 MAC that does not verify; 0 when the queue
// holds other errors only or is empty.
int JEX_Err_ConsumeWrongPassword(void);

#ifdef __cplusplus
}
#endif
