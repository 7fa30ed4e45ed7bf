/*
 * Builds, once per process, a small certificate hierarchy with the openssl command line for tests
 * to load: an RSA root, an EC sub-CA under it, several leaf certificates that differ in their
 * extensions, certificate requests, and the leaf and its key in other encodings. Get hands out one
 * shared instance whose constructor runs Build. Build first writes the configuration files, then
 * runs each command in turn and stops at the first one that fails. Run keeps the failing command
 * line and its error output in m_error, and m_ok keeps whether the whole chain succeeded.
 */
#include "testkit/ExtensionPki.h"

#include "testkit/JexTestKit.h"

namespace JexTestKit {

const ExtensionPki& ExtensionPki::Get()
{
    // A function-local static is built only on the first Get, so Build runs once per process and a
    // failure is not retried by later calls.
    static ExtensionPki pki;
    return pki;
}

ExtensionPki::ExtensionPki()
{
    // A failed build does not throw; it is recorded in m_ok, with the reason in m_error.
    m_ok = Build();
}

bool ExtensionPki::Run(const std::vector<std::string>& args)
{
    std::string out;
    std::string err;
    // An exit status of 0 counts as success, and then m_error is left untouched.
    if (RunOpenssl(args, &out, &err) == 0)
        return true;
    // The message is the command with its arguments joined by spaces, followed by the error
    // output, and it replaces any earlier message.
    m_error = "openssl";
    for (const std::string& a : args)
        m_error += " " + a;
    m_error += ": " + err;
    return false;
}

bool ExtensionPki::Build()
{
    // Sections in pki.cnf: v3_ca for both CA certificates, v3_leaf adding a subjectAltName with an
    // otherName user ID and an email, v3_serial without subjectAltName, v3_noakid with
    // authorityKeyIdentifier set to none, and v3_req for requests. The dn section is empty because
    // prompt is off and subjects come from -subj.
    WriteFile(File("pki.cnf"), "[req]\n"
                               "distinguished_name = dn\n"
                               "prompt = no\n"
                               "[dn]\n"
                               "[v3_ca]\n"
                               "basicConstraints = critical,CA:TRUE\n"
                               "keyUsage = critical,keyCertSign,cRLSign\n"
                               "subjectKeyIdentifier = hash\n"
                               "authorityKeyIdentifier = keyid:always\n"
                               "[v3_leaf]\n"
                               "basicConstraints = critical,CA:FALSE\n"
                               "keyUsage = critical,digitalSignature\n"
                               "subjectKeyIdentifier = hash\n"
                               "authorityKeyIdentifier = keyid:always\n"
                               "subjectAltName = otherName:1.3.6.1.4.1.51871.4.6;UTF8:U1,email:leaf@example.cz\n"
                               "[v3_serial]\n"
                               "basicConstraints = critical,CA:FALSE\n"
                               "keyUsage = critical,digitalSignature\n"
                               "subjectKeyIdentifier = hash\n"
                               "authorityKeyIdentifier = keyid:always\n"
                               "[v3_noakid]\n"
                               "basicConstraints = critical,CA:FALSE\n"
                               "keyUsage = critical,digitalSignature\n"
                               "subjectKeyIdentifier = hash\n"
                               "authorityKeyIdentifier = none\n"
                               "[v3_req]\n"
                               "subjectAltName = DNS:www.example.cz\n"
                               "basicConstraints = CA:FALSE\n");
    // A request whose subject and attributes come from the configuration
    // (the command adds no attributes to a subject given with -subj).
    WriteFile(File("attr.cnf"), "[req]\n"
                                "distinguished_name = dn\n"
                                "prompt = no\n"
                                "attributes = attrs\n"
                                "req_extensions = v3_req\n"
                                "[dn]\n"
                                "CN = Attr\n"
                                "[attrs]\n"
                                "challengePassword = heslo123\n"
                                "[v3_req]\n"
                                "subjectAltName = DNS:www.example.cz\n"
                                "basicConstraints = CA:FALSE\n");
    // Every step except attr.csr uses this configuration.
    const std::string cnf = File("pki.cnf");
    // The commands are joined with &&, so they run in order and stop at the first failure; each
    // step only needs files made by earlier ones. Serials 1 to 5 keep every issued certificate
    // distinct, and lifetimes of 30, 20 and 10 days keep each certificate within its issuer's. The
    // serialNumber leaf, the certificate without authorityKeyIdentifier and the attribute request
    // reuse leaf.key or leaf.csr, and the EC request reuses the sub-CA key. The exported files are
    // all protected with kPassword.
    return
        // RSA root, 30 days.
        Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("root.key")}) &&
        Run({"req", "-x509", "-new", "-key", File("root.key"), "-subj", "/O=Jex/CN=Jex Test Root", "-days", "30",
             "-sha256", "-config", cnf, "-extensions", "v3_ca", "-set_serial", "1", "-out", File("root.pem")}) &&
        // EC sub-CA under the RSA root, 20 days.
        Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", File("sub.key")}) &&
        Run({"req", "-new", "-key", File("sub.key"), "-subj", "/O=Jex/CN=Jex Test Sub CA", "-config", cnf, "-out",
             File("sub.csr")}) &&
        Run({"x509", "-req", "-in", File("sub.csr"), "-CA", File("root.pem"), "-CAkey", File("root.key"), "-set_serial",
             "2", "-days", "20", "-sha256", "-extfile", cnf, "-extensions", "v3_ca", "-out", File("sub.pem")}) &&
        // RSA leaf with the Jex user ID in its subjectAltName, 10 days.
        Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("leaf.key")}) &&
        Run({"req", "-new", "-key", File("leaf.key"), "-subj", "/C=CZ/O=Jex/CN=Leaf", "-config", cnf, "-reqexts",
             "v3_req", "-out", File("leaf.csr")}) &&
        Run({"x509", "-req", "-in", File("leaf.csr"), "-CA", File("sub.pem"), "-CAkey", File("sub.key"), "-set_serial",
             "3", "-days", "10", "-sha256", "-extfile", cnf, "-extensions", "v3_leaf", "-out", File("leaf.pem")}) &&
        // Leaf whose user ID is in the subject serialNumber.
        Run({"req", "-new", "-key", File("leaf.key"), "-subj", "/CN=Serial/serialNumber=JEX - 123", "-config", cnf,
             "-out", File("serial.csr")}) &&
        Run({"x509", "-req", "-in", File("serial.csr"), "-CA", File("sub.pem"), "-CAkey", File("sub.key"),
             "-set_serial", "4", "-days", "10", "-sha256", "-extfile", cnf, "-extensions", "v3_serial", "-out",
             File("serial.pem")}) &&
        // Leaf without authorityKeyIdentifier: not strict-compliant.
        Run({"x509", "-req", "-in", File("leaf.csr"), "-CA", File("sub.pem"), "-CAkey", File("sub.key"), "-set_serial",
             "5", "-days", "10", "-sha256", "-extfile", cnf, "-extensions", "v3_noakid", "-out", File("noakid.pem")}) &&
        Run({"req", "-new", "-key", File("leaf.key"), "-config", File("attr.cnf"), "-out", File("attr.csr")}) &&
        // EC and RSA-PSS requests.
        Run({"req", "-new", "-key", File("sub.key"), "-subj", "/CN=EC request", "-config", cnf, "-out",
             File("ec.csr")}) &&
        Run({"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("pss.key")}) &&
        Run({"req", "-new", "-key", File("pss.key"), "-subj", "/CN=PSS request", "-config", cnf, "-out",
             File("pss.csr")}) &&
        // Other forms of the leaf and its key.
        Run({"x509", "-in", File("leaf.pem"), "-outform", "DER", "-out", File("leaf.der")}) &&
        Run({"pkey", "-in", File("leaf.key"), "-outform", "DER", "-out", File("leaf_key.der")}) &&
        Run({"pkey", "-in", File("leaf.key"), "-aes256", "-passout", std::string("pass:") + kPassword, "-out",
             File("leaf_enc.key")}) &&
        Run({"pkcs12", "-export", "-in", File("leaf.pem"), "-inkey", File("leaf.key"), "-certfile", File("sub.pem"),
             "-passout", std::string("pass:") + kPassword, "-out", File("leaf.p12")}) &&
        Run({"pkcs12", "-export", "-legacy", "-in", File("leaf.pem"), "-inkey", File("leaf.key"), "-passout",
             std::string("pass:") + kPassword, "-out", File("leaf_legacy.p12")}) &&
        // Traditional (OpenSSL's own header) encrypted PEM, a PKCS#12 file
        // with the certificate alone, and the request in DER.
        Run({"rsa", "-in", File("leaf.key"), "-aes256", "-traditional", "-passout", std::string("pass:") + kPassword,
             "-out", File("leaf_trad.key")}) &&
        Run({"pkcs12", "-export", "-nokeys", "-in", File("leaf.pem"), "-passout", std::string("pass:") + kPassword,
             "-out", File("certonly.p12")}) &&
        Run({"req", "-in", File("leaf.csr"), "-outform", "DER", "-out", File("leaf.csr.der")}) &&
        Run({"crl2pkcs7", "-nocrl", "-certfile", File("leaf.pem"), "-certfile", File("sub.pem"), "-out",
             File("chain.p7b")}) &&
        Run({"crl2pkcs7", "-nocrl", "-certfile", File("leaf.pem"), "-outform", "DER", "-out", File("leaf.p7b.der")});
}

}  // namespace JexTestKit
