// What the entry points call in the libraries beside the PKI library, by
// their final declarations. Bodies that have not arrived yet live in
// PendingStubs.cpp (see there).
#pragma once

#include "log/LoggerInterface.h"

// Card-store extension library: start-up (registers the maker's OpenSSL
// objects and extension methods first) and shut-down.
#include "certmgrc/Extensions/Startup.h"

// PKCS#10 builder library's log set-up; returns 1.
#include "certreq/src/pkcs/CertReqLog.h"
