// A self-signed certificate made with the openssl command (no shell) from a
// configuration whose section v3 holds the extensions.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "testkit/KitFiles.h"

namespace JexTestKit {

// New P-256 self-signed certificate, files in dir; extraArgs go to
// "openssl req" as they stand. Null when the command fails.
X509* SelfSignedWithExtensions(const TempDir& dir, const std::string& config,
                               const std::vector<std::string>& extraArgs = {});

}  // namespace JexTestKit
