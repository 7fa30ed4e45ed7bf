/*
 * Builds the test PKI once, in the object's temporary directory. It writes an OpenSSL config with
 * CA, leaf and TSA extension sections, then runs the openssl command to make two self-signed EC
 * roots and two leaves issued by the "ca" root: the signer with an RSA 2048 key and the TSA with a
 * P-256 key. Each step reports whether openssl exited with 0, and the steps are chained, so the
 * first failure skips the rest and Ok reports false.
 */
#include "testkit/SignerPki.h"

#include "testkit/JexTestKit.h"

namespace JexTestKit {

namespace {

// EC keys are quick to make.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};

}  // namespace

const SignerPki& SignerPki::Get()
{
    // A function-local static, so the PKI is built on the first call only and every later call
    // returns the same object.
    static SignerPki pki;
    return pki;
}

SignerPki::SignerPki()
{
    WriteFile(File("pki.cnf"),
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
              "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"
              "[v3_leaf]\nbasicConstraints = CA:false\n"
              "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment\n"
              "extendedKeyUsage = emailProtection\nsubjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid\n"
              "[v3_tsa]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature,nonRepudiation\n"
              "extendedKeyUsage = critical,timeStamping\nsubjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid\n");
    // ca must come first because both leaves are signed with ca.pem and ca.key; other signs
    // nothing.
    m_ok = Root("ca", "/CN=Jex Test Root CA") && Root("other", "/CN=Jex Other Root CA") &&
           Leaf("signer", "/CN=Jex Test Signer", "0x1001", "v3_leaf", {"-newkey", "rsa:2048"}) &&
           Leaf("tsa", "/CN=Jex Test TSA", "0x2002", "v3_tsa", kEcKey);
}

bool SignerPki::Root(const std::string& name, const std::string& subject)
{
    std::vector<std::string> args = {
        "req",   "-x509", "-nodes",  "-keyout",       File(name + ".key"), "-out", File(name + ".pem"), "-days", "30",
        "-subj", subject, "-config", File("pki.cnf"), "-extensions",       "v3_ca"};
    args.insert(args.end(), kEcKey.begin(), kEcKey.end());
    return RunOpenssl(args) == 0;
}

bool SignerPki::Leaf(const std::string& name, const std::string& subject, const std::string& serial,
                     const std::string& ext, const std::vector<std::string>& keySpec)
{
    std::vector<std::string> req = {
        "req",   "-new",  "-nodes",  "-keyout",      File(name + ".key"), "-out", File(name + ".csr"),
        "-subj", subject, "-config", File("pki.cnf")};
    req.insert(req.end(), keySpec.begin(), keySpec.end());
    // Two openssl runs: a request with a fresh key made from keySpec, then the CA signs it with
    // the fixed serial and the extensions of section ext from the same config.
    return RunOpenssl(req) == 0 &&
           RunOpenssl({"x509", "-req", "-in", File(name + ".csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
                       "-set_serial", serial, "-days", "30", "-out", File(name + ".pem"), "-extfile", File("pki.cnf"),
                       "-extensions", ext}) == 0;
}

}  // namespace JexTestKit
