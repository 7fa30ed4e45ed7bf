/*
 * Writes the given configuration as req.cnf in dir, then runs "openssl req -x509" to make a new
 * P-256 key and a one-day certificate carrying the extensions of section v3, and reads the
 * certificate back from cert.pem. The key stays beside it in key.pem.
 */
#include "testkit/SelfSignedCertificate.h"

#include "testkit/JexTestKit.h"

namespace JexTestKit {

X509* SelfSignedWithExtensions(const TempDir& dir, const std::string& config, const std::vector<std::string>& extraArgs)
{
    dir.Write("req.cnf", config);
    std::vector<std::string> args = {"req",
                                     "-x509",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-nodes",
                                     "-days",
                                     "1",
                                     "-keyout",
                                     dir.File("key.pem"),
                                     "-out",
                                     dir.File("cert.pem"),
                                     "-config",
                                     dir.File("req.cnf"),
                                     "-extensions",
                                     "v3"};
    // Extra arguments are appended after all the fixed ones.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // On a failed command nothing is read, so a cert.pem left by an earlier call in the same dir
    // is never returned.
    if (RunOpenssl(args) != 0)
        return nullptr;
    return LoadCert(dir.File("cert.pem"));
}

}  // namespace JexTestKit
