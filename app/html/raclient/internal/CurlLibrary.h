// libcurl, loaded when the first renewal is sent rather than with the
// program: it brings its TLS stacks (GnuTLS, Nettle, p11-kit through
// librtmp) into the process, which a user who never renews does not need.
// Only the calls the exchange makes are looked up.
#pragma once

#include <curl/curl.h>

namespace ra::curl {

struct Api {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
};

// The library's calls, loaded on first use and kept for the process. Throws
// HTTPSException (ra::kErrorInternal) naming the library when it cannot be
// loaded or lacks one of the calls; a later call tries again.
const Api& Library();

}  // namespace ra::curl
