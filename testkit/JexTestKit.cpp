/*
 * Builds the test PKI in a per-process directory. It makes an RSA root and sub CA, RSA, EC and PSS
 * leaves, a TSA and an OCSP responder, CRLs, OCSP and time-stamp responses, encrypted keys, and
 * PKCS#12 files made with the openssl command. Kit::Instance makes one Kit per process. The
 * constructor recreates the directory and calls Generate, which issues certificates in dependency
 * order because each issuer must already be in m_certs and m_keys. The Kit owns every certificate
 * and key in those maps and frees them in its destructor. StampRequest lets tests stamp their own
 * requests with the kit's TSA, and RunOpenssl runs the openssl command and captures what it
 * prints.
 */
#include "testkit/JexTestKit.h"
#include "testkit/KitOsslPtr.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

// The process environment, passed to posix_spawnp so the openssl child inherits it.
extern char** environ;

namespace JexTestKit {

namespace {

// Drains the whole OpenSSL error queue into the message, so each failure reports its own errors
// and leaves the queue empty for the next check.
[[noreturn]] void Fail(const std::string& what)
{
    std::string text = "test kit: " + what;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        text += "\n  ";
        text += buf;
    }
    throw std::runtime_error(text);
}

void Check(bool ok, const std::string& what)
{
    if (!ok)
        Fail(what);
}

// Converts Unix seconds into a new ASN1_TIME owned by TimePtr. Callers pass .get() to set1
// functions, which copy it, so the temporary may die at the end of the statement.
TimePtr Time(std::int64_t t)
{
    TimePtr time(ASN1_TIME_set(nullptr, static_cast<time_t>(t)));
    Check(time != nullptr, "ASN1_TIME_set");
    return time;
}

// Truncates any existing file. The stream state checked afterwards covers both a failed open and a
// failed write.
void WriteBytes(const std::filesystem::path& path, const unsigned char* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Check(static_cast<bool>(out), "write " + path.string());
}

// Passing a null output pointer makes i2d allocate the encoding itself, which is released with
// OPENSSL_free after writing. A length of zero or less means encoding failed.
template <typename T>
void WriteDer(const std::filesystem::path& path, T* object, int (*i2d)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    const int len = i2d(object, &der);
    Check(len > 0, "encode " + path.string());
    WriteBytes(path, der, static_cast<std::size_t>(len));
    OPENSSL_free(der);
}

// The callable must return 1 on success, as the PEM_write_bio functions do. BioPtr closes the file
// when the function returns.
template <typename F>
void WritePem(const std::filesystem::path& path, F write)
{
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    Check(bio != nullptr, "open " + path.string());
    Check(write(bio.get()) == 1, "PEM " + path.string());
}

// Validity times are Unix seconds. Each extension is a NID with a value in OpenSSL config syntax,
// such as "critical,CA:TRUE". pss selects an RSA-PSS signature.
struct CertSpec {
    std::string cn;
    long serial;
    std::int64_t notBefore;
    std::int64_t notAfter;
    std::vector<std::pair<int, std::string>> extensions;
    bool pss = false;
};

// Returns a new certificate owned by the caller. With a null issuer the certificate is
// self-signed, and issuerKey must then be its own key. Version value 2 means X.509 v3.
X509* MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    X509* x = X509_new();
    Check(x != nullptr, "X509_new");
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CZ"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Jex Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_set1_notBefore(x, Time(spec.notBefore).get());
    X509_set1_notAfter(x, Time(spec.notAfter).get());
    X509_set_pubkey(x, key);

    X509V3_CTX ctx;
    // With no issuer the certificate acts as its own issuer, so keyid:always takes the identifier
    // from the certificate being built.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : spec.extensions) {
        // X509_add_ext adds a copy, so the parsed extension is freed right after.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        Check(ext != nullptr, "extension " + value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }

    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to the digest context and is not freed here. For PSS the salt length equals the
    // digest length, which is 32 bytes with SHA-256.
    Check(EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, issuerKey) == 1, "sign init " + spec.cn);
    if (spec.pss) {
        Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
              "PSS");
    }
    Check(X509_sign_ctx(x, md.get()) > 0, "sign " + spec.cn);
    return x;
}

// The serial is copied from a real certificate when serial is non-null; otherwise serialValue is
// used.
struct Revoked {
    const ASN1_INTEGER* serial;
    long serialValue;
    std::int64_t when;
    int reason;  // -1: no reason extension
};

// A null nextUpdate or number leaves that field out. Version value 1 makes a v2 CRL, which can
// carry extensions. Returns a CRL owned by the caller.
X509_CRL* MakeCrl(X509* issuer, EVP_PKEY* key, std::int64_t lastUpdate, const std::int64_t* nextUpdate,
                  const long* number, const std::vector<Revoked>& entries)
{
    CrlPtr crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
    X509_CRL_set1_lastUpdate(crl.get(), Time(lastUpdate).get());
    if (nextUpdate)
        X509_CRL_set1_nextUpdate(crl.get(), Time(*nextUpdate).get());
    for (const auto& r : entries) {
        X509_REVOKED* rev = X509_REVOKED_new();
        IntPtr serial(r.serial ? ASN1_INTEGER_dup(r.serial) : ASN1_INTEGER_new());
        if (!r.serial)
            ASN1_INTEGER_set(serial.get(), r.serialValue);
        X509_REVOKED_set_serialNumber(rev, serial.get());
        X509_REVOKED_set_revocationDate(rev, Time(r.when).get());
        if (r.reason >= 0) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, r.reason);
            // The reason is encoded into the entry as a copy, so the local value is freed.
            X509_REVOKED_add1_ext_i2d(rev, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        }
        // add0 hands ownership of the entry to the CRL.
        X509_CRL_add0_revoked(crl.get(), rev);
    }
    if (number) {
        IntPtr n(ASN1_INTEGER_new());
        ASN1_INTEGER_set(n.get(), *number);
        X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n.get(), 0, 0);
    }
    X509V3_CTX ctx;
    // keyid:always takes the key identifier from the issuer certificate; the Check fails if none
    // can be found.
    X509V3_set_ctx(&ctx, issuer, nullptr, nullptr, crl.get(), 0);
    X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
    Check(aki != nullptr, "CRL AKI");
    X509_CRL_add_ext(crl.get(), aki, -1);
    X509_EXTENSION_free(aki);
    // Entries are sorted by serial before signing, so the signature covers the final order.
    X509_CRL_sort(crl.get());
    Check(X509_CRL_sign(crl.get(), key, EVP_sha256()) > 0, "CRL sign");
    return crl.release();
}

// Holds the fixed generation time read by the time-stamp callbacks. Its address is given to the
// context and used only during TS_RESP_create_response.
struct TimeCbData {
    std::int64_t sec;
};

// Reports the fixed time with zero microseconds.
int TsTime(TS_RESP_CTX*, void* data, long* sec, long* usec)
{
    *sec = static_cast<long>(static_cast<TimeCbData*>(data)->sec);
    *usec = 0;
    return 1;
}

// Uses the generation time in seconds as the token serial.
ASN1_INTEGER* TsSerial(TS_RESP_CTX*, void* data)
{
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, static_cast<long>(static_cast<TimeCbData*>(data)->sec));
    return serial;
}

// Builds a v1 request whose hash algorithm OID comes from md, with NULL parameters. certReq is set
// so the response carries the TSA certificate. The setters store copies, so the local algorithm
// and imprint are freed.
TS_REQ* MakeTsRequest(const EVP_MD* md, const unsigned char* hash, int hashLen)
{
    TsReqPtr req(TS_REQ_new());
    TS_REQ_set_version(req.get(), 1);
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, alg);
    TS_MSG_IMPRINT_set_msg(imprint, const_cast<unsigned char*>(hash), hashLen);
    TS_REQ_set_msg_imprint(req.get(), imprint);
    TS_REQ_set_cert_req(req.get(), 1);
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_free(imprint);
    return req.release();
}

// Only SHA-256 imprints are accepted here, so a request using another algorithm is answered with a
// rejection. The intermediate goes into the response's certificates; the context copies the stack,
// so only the local container is freed.
TS_RESP* Stamp(X509* tsa, EVP_PKEY* tsaKey, X509* inter, TS_REQ* req, std::int64_t genTime)
{
    TsCtxPtr ctx(TS_RESP_CTX_new());
    Check(TS_RESP_CTX_set_signer_cert(ctx.get(), tsa) == 1, "TSA certificate");
    Check(TS_RESP_CTX_set_signer_key(ctx.get(), tsaKey) == 1, "TSA key");
    TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256());
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.51871.99.1", 1);
    TS_RESP_CTX_set_def_policy(ctx.get(), policy);
    ASN1_OBJECT_free(policy);
    TS_RESP_CTX_add_md(ctx.get(), EVP_sha256());
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, inter);
    TS_RESP_CTX_set_certs(ctx.get(), certs);
    sk_X509_free(certs);
    TimeCbData data{genTime};
    TS_RESP_CTX_set_time_cb(ctx.get(), TsTime, &data);
    TS_RESP_CTX_set_serial_cb(ctx.get(), TsSerial, &data);
    BioPtr in(BIO_new(BIO_s_mem()));
    // create_response reads the request as DER from a BIO, so it is encoded into a memory BIO
    // first.
    Check(i2d_TS_REQ_bio(in.get(), req) == 1, "TS request");
    TS_RESP* resp = TS_RESP_create_response(ctx.get(), in.get());
    Check(resp != nullptr, "TS response");
    return resp;
}

// Writes a one-entry, SHA-1 CertID OCSP response. The entry is either for a real subject, or for a
// bare serial under the issuer when subjectOrNull is null. thisUpdate is one hour before now and
// nextUpdate one day after. The revocation time is used only for the revoked status. The response
// is signed by the responder with the issuer added to its certificates and wrapped as a successful
// OCSPResponse.
void WriteOcsp(const std::filesystem::path& path, X509* subjectOrNull, long serialIfNone, X509* issuer, X509* responder,
               EVP_PKEY* responderKey, int status, int reason, std::int64_t revokedAt, std::int64_t now)
{
    OcspIdPtr id;
    if (subjectOrNull) {
        id.reset(OCSP_cert_to_id(EVP_sha1(), subjectOrNull, issuer));
    } else {
        IntPtr serial(ASN1_INTEGER_new());
        ASN1_INTEGER_set(serial.get(), serialIfNone);
        id.reset(
            OCSP_cert_id_new(EVP_sha1(), X509_get_subject_name(issuer), X509_get0_pubkey_bitstr(issuer), serial.get()));
    }
    Check(id != nullptr, "OCSP id");
    OcspBasicPtr basic(OCSP_BASICRESP_new());
    const TimePtr thisUpdate = Time(now - 3600);
    const TimePtr nextUpdate = Time(now + 86400);
    const TimePtr revTime = Time(revokedAt);
    Check(OCSP_basic_add1_status(basic.get(), id.get(), status, reason,
                                 status == V_OCSP_CERTSTATUS_REVOKED ? revTime.get() : nullptr, thisUpdate.get(),
                                 nextUpdate.get()) != nullptr,
          "OCSP status");
    STACK_OF(X509)* extra = sk_X509_new_null();
    sk_X509_push(extra, issuer);
    Check(OCSP_basic_sign(basic.get(), responder, responderKey, EVP_sha256(), extra, 0) == 1, "OCSP sign");
    sk_X509_free(extra);
    OcspRespPtr resp(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    WriteDer(path, resp.get(), i2d_OCSP_RESPONSE);
}

}  // namespace

namespace {

// Lets the callbacks reach the caller's StampOptions.
struct StampCbData {
    const StampOptions* options;
};

// micros is passed through as microseconds, so genTime shows a fraction only when precisionDigits
// is positive.
int StampTime(TS_RESP_CTX*, void* data, long* sec, long* usec)
{
    const StampOptions* o = static_cast<StampCbData*>(data)->options;
    *sec = static_cast<long>(o->genTime);
    *usec = o->micros;
    return 1;
}

// An empty serial falls back to the generation time. Otherwise the bytes are read as a big-endian
// unsigned number: {0x01, 0x00} gives 256.
ASN1_INTEGER* StampSerial(TS_RESP_CTX*, void* data)
{
    const StampOptions* o = static_cast<StampCbData*>(data)->options;
    if (o->serial.empty()) {
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, static_cast<long>(o->genTime));
        return serial;
    }
    BIGNUM* bn = BN_bin2bn(o->serial.data(), static_cast<int>(o->serial.size()), nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    return serial;
}

}  // namespace

// Stamps any DER request with the kit's TSA. Unlike Stamp, it accepts SHA-1, SHA-256 and SHA-512
// imprints, and noChain leaves out the intermediate. The response is returned whatever its status;
// only a failure to create or encode it throws.
std::vector<unsigned char> StampRequest(const Kit& kit, const std::vector<unsigned char>& requestDer,
                                        const StampOptions& options)
{
    TsCtxPtr ctx(TS_RESP_CTX_new());
    Check(TS_RESP_CTX_set_signer_cert(ctx.get(), kit.Cert("tsa")) == 1, "TSA certificate");
    Check(TS_RESP_CTX_set_signer_key(ctx.get(), kit.Key("tsa")) == 1, "TSA key");
    TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256());
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.51871.99.1", 1);
    TS_RESP_CTX_set_def_policy(ctx.get(), policy);
    ASN1_OBJECT_free(policy);
    TS_RESP_CTX_add_md(ctx.get(), EVP_sha1());
    TS_RESP_CTX_add_md(ctx.get(), EVP_sha256());
    TS_RESP_CTX_add_md(ctx.get(), EVP_sha512());
    // Zero or a negative value keeps the default precision of whole seconds.
    if (options.precisionDigits > 0)
        TS_RESP_CTX_set_clock_precision_digits(ctx.get(), static_cast<unsigned>(options.precisionDigits));
    if (!options.noChain) {
        STACK_OF(X509)* certs = sk_X509_new_null();
        sk_X509_push(certs, kit.Cert("inter"));
        TS_RESP_CTX_set_certs(ctx.get(), certs);
        sk_X509_free(certs);
    }
    StampCbData data{&options};
    TS_RESP_CTX_set_time_cb(ctx.get(), StampTime, &data);
    TS_RESP_CTX_set_serial_cb(ctx.get(), StampSerial, &data);
    // The memory BIO reads requestDer in place, without a copy.
    BioPtr in(BIO_new_mem_buf(requestDer.data(), static_cast<int>(requestDer.size())));
    TsRespPtr resp(TS_RESP_create_response(ctx.get(), in.get()));
    Check(resp != nullptr, "TS response");
    unsigned char* der = nullptr;
    const int len = i2d_TS_RESP(resp.get(), &der);
    Check(len > 0, "encode TS response");
    std::vector<unsigned char> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Returns the exit status, or -1 when a pipe or the spawn fails or the child does not exit
// normally. args are copied because argv needs mutable char pointers. Standard input is /dev/null,
// so a prompt sees end of file instead of waiting.
int RunOpenssl(const std::vector<std::string>& args, std::string* out, std::string* err)
{
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Standard error joins standard output unless it is asked for apart.
    int outFds[2];
    int errFds[2] = {-1, -1};
    if (pipe(outFds) != 0)
        return -1;
    if (err && pipe(errFds) != 0) {
        close(outFds[0]);
        close(outFds[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err ? errFds[1] : outFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, outFds[0]);
    if (err)
        posix_spawn_file_actions_addclose(&actions, errFds[0]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends, so reads reach end of file once the child's copies close.
    close(outFds[1]);
    if (err)
        close(errFds[1]);
    // Both pipes are drained together, so a chatty child never blocks.
    std::string texts[2];
    // Without err, errFds[0] is -1 and only the first entry is polled.
    pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    int openPipes = err ? 2 : 1;
    while (openPipes > 0) {
        if (poll(fds, err ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < (err ? 2 : 1); ++i) {
            // POLLHUP and POLLERR are included so a closed pipe is still read, returns 0, and is
            // counted as closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i].append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    // rc is checked only after draining. If the spawn failed, both write ends are already closed,
    // so the loop ends at once.
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = texts[0];
    if (err)
        *err = texts[1];
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Built on first use in testkit-<pid> under the working directory, using the current time. As a
// function-local static it is destroyed at exit. m_removeOnExit is set only here, so a Kit built
// directly keeps its files.
const Kit& Kit::Instance()
{
    static std::unique_ptr<Kit> kit = [] {
        const auto dir = std::filesystem::current_path() / ("testkit-" + std::to_string(getpid()));
        auto k = std::make_unique<Kit>(dir, static_cast<std::int64_t>(std::time(nullptr)));
        k->m_removeOnExit = true;
        return k;
    }();
    return *kit;
}

// Any old directory with this name is wiped, then recreated with owner-only permissions before
// keys are written into it.
Kit::Kit(const std::filesystem::path& dir, std::int64_t now) : m_dir(dir), m_now(now)
{
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all);
    Generate();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
Kit::~Kit()
{
    for (auto& [name, cert] : m_certs)
        X509_free(cert);
    for (auto& [name, key] : m_keys)
        EVP_PKEY_free(key);
    if (m_removeOnExit) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

// Returns null for an unknown name. The certificate stays owned by the Kit.
X509* Kit::Cert(const std::string& name) const
{
    const auto it = m_certs.find(name);
    return it == m_certs.end() ? nullptr : it->second;
}

EVP_PKEY* Kit::Key(const std::string& name) const
{
    const auto it = m_keys.find(name);
    return it == m_keys.end() ? nullptr : it->second;
}

// A missing file gives an empty vector.
std::vector<unsigned char> Kit::ReadFile(const std::string& file) const
{
    std::ifstream in(Path(file), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Kit::Generate()
{
    const std::int64_t day = 86400;
    const std::int64_t now = m_now;
    // Files hold private keys: owner only.
    const mode_t oldMask = umask(077);

    auto rsa = [] {
        EVP_PKEY* k = EVP_RSA_gen(2048);
        Check(k != nullptr, "RSA key");
        return k;
    };
    auto ec = [](const char* curve) {
        EVP_PKEY* k = EVP_EC_gen(curve);
        Check(k != nullptr, std::string("EC key ") + curve);
        return k;
    };
    // Stores the key before signing. An empty issuerName self-signs with the subject's own key.
    // at() throws if the issuer has not been issued yet, so issuers must come first. Writes the
    // unencrypted key as PEM and the certificate as PEM and DER.
    auto issue = [&](const std::string& name, EVP_PKEY* key, const CertSpec& spec, const std::string& issuerName) {
        m_keys[name] = key;
        X509* issuer = issuerName.empty() ? nullptr : m_certs.at(issuerName);
        EVP_PKEY* issuerKey = issuerName.empty() ? key : m_keys.at(issuerName);
        X509* cert = MakeCert(spec, key, issuer, issuerKey);
        m_certs[name] = cert;
        WritePem(Path(name + ".key.pem"),
                 [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
        WritePem(Path(name + ".crt.pem"), [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
        WriteDer(Path(name + ".crt.der"), cert, i2d_X509);
    };

    const std::vector<std::pair<int, std::string>> caExt = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    // An empty eku leaves out extended key usage; criticalEku adds the "critical," prefix.
    auto leafExt = [](const std::string& eku, bool criticalEku) {
        std::vector<std::pair<int, std::string>> ext = {
            {NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature,nonRepudiation"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"},
        };
        if (!eku.empty())
            ext.emplace_back(NID_ext_key_usage, (criticalEku ? "critical," : "") + eku);
        return ext;
    };

    // Serials: root 1, intermediate 2, leaves 0x1001 to 0x1007.
    issue("root", rsa(), {"Jex Test Root CA", 1, now - 365 * day, now + 3650 * day, caExt}, "");
    issue("inter", rsa(), {"Jex Test Sub CA", 2, now - 300 * day, now + 3000 * day, caExt}, "root");
    issue("leaf_rsa", rsa(), {"Jex Test RSA", 0x1001, now - day, now + 365 * day, leafExt("clientAuth", false)},
          "inter");
    issue("leaf_p256", ec("P-256"), {"Jex Test P-256", 0x1002, now - day, now + 365 * day, leafExt("", false)},
          "inter");
    issue("leaf_p384", ec("P-384"), {"Jex Test P-384", 0x1003, now - day, now + 365 * day, leafExt("", false)},
          "inter");
    {
        CertSpec pss{"Jex Test PSS", 0x1004, now - day, now + 365 * day, leafExt("", false)};
        pss.pss = true;
        issue("leaf_pss", rsa(), pss, "inter");
    }
    // Validity starts ten days back, so the revocation two hours ago falls inside it.
    issue("leaf_revoked", rsa(), {"Jex Test Revoked", 0x1005, now - 10 * day, now + 365 * day, leafExt("", false)},
          "inter");
    issue("tsa", ec("P-256"), {"Jex Test TSA", 0x1006, now - 30 * day, now + 365 * day, leafExt("timeStamping", true)},
          "inter");
    issue("ocsp", ec("P-256"),
          {"Jex Test OCSP", 0x1007, now - 30 * day, now + 365 * day, leafExt("OCSPSigning", false)}, "inter");

    // Intermediate first, then root. & runs both writes and yields 1 only if both return 1.
    WritePem(Path("chain.pem"), [&](BIO* b) {
        return PEM_write_bio_X509(b, m_certs.at("inter")) & PEM_write_bio_X509(b, m_certs.at("root"));
    });

    // CRLs of the intermediate CA, and the root's empty one.
    X509* inter = m_certs.at("inter");
    EVP_PKEY* interKey = m_keys.at("inter");
    const std::int64_t next = now + 7 * day;
    const long one = 1, two = 2;
    // leaf_revoked is listed with keyCompromise. 0x7001 and 0x7002 are serials of certificates
    // never issued: one with removeFromCRL, one with no reason.
    const std::vector<Revoked> revoked = {
        {X509_get0_serialNumber(m_certs.at("leaf_revoked")), 0, now - 2 * 3600, 1 /* keyCompromise */},
        {nullptr, 0x7001, now - 3 * 3600, 8 /* removeFromCRL */},
        {nullptr, 0x7002, now - 4 * 3600, -1},
    };
    // Takes ownership of the CRL and writes it as PEM and DER.
    auto writeCrl = [&](const std::string& name, X509_CRL* crl) {
        CrlPtr owned(crl);
        WritePem(Path(name + ".pem"), [&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl); });
        WriteDer(Path(name + ".der"), crl, i2d_X509_CRL);
    };
    // Variants: entries with number 1, no number, no nextUpdate with number 2, and the root's
    // empty CRL.
    writeCrl("crl_full", MakeCrl(inter, interKey, now - 3600, &next, &one, revoked));
    writeCrl("crl_no_number", MakeCrl(inter, interKey, now - 3600, &next, nullptr, {}));
    writeCrl("crl_no_next", MakeCrl(inter, interKey, now - 3600, nullptr, &two, {}));
    writeCrl("crl_root", MakeCrl(m_certs.at("root"), m_keys.at("root"), now - 3600, &next, &one, {}));

    // OCSP responses signed by the delegated responder.
    X509* responder = m_certs.at("ocsp");
    EVP_PKEY* responderKey = m_keys.at("ocsp");
    WriteOcsp(Path("ocsp_good.der"), m_certs.at("leaf_rsa"), 0, inter, responder, responderKey, V_OCSP_CERTSTATUS_GOOD,
              -1, 0, now);
    WriteOcsp(Path("ocsp_revoked.der"), m_certs.at("leaf_revoked"), 0, inter, responder, responderKey,
              V_OCSP_CERTSTATUS_REVOKED, OCSP_REVOKED_STATUS_KEYCOMPROMISE, now - 2 * 3600, now);
    // 0x7003 belongs to no issued certificate, so the id is built from the serial alone.
    WriteOcsp(Path("ocsp_unknown.der"), nullptr, 0x7003, inter, responder, responderKey, V_OCSP_CERTSTATUS_UNKNOWN, -1,
              0, now);
    {
        // A tryLater response has no body, so no basic response is given.
        OcspRespPtr resp(OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr));
        WriteDer(Path("ocsp_unsuccessful.der"), resp.get(), i2d_OCSP_RESPONSE);
    }

    // Time-stamp responses over SHA-256 of the stamped message.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLen = 0;
    EVP_Digest(kStampedMessage, std::strlen(kStampedMessage), hash, &hashLen, EVP_sha256(), nullptr);
    TsReqPtr req(MakeTsRequest(EVP_sha256(), hash, static_cast<int>(hashLen)));
    // Three tokens at TokenTime(1) to TokenTime(3), each required to be granted. Both the full
    // response (tsr) and the bare token (tst) are written.
    for (int i = 1; i <= 3; ++i) {
        TsRespPtr resp(Stamp(m_certs.at("tsa"), m_keys.at("tsa"), inter, req.get(), TokenTime(i)));
        Check(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()))) == TS_STATUS_GRANTED,
              "time-stamp not granted");
        WriteDer(Path("tsr_" + std::to_string(i) + ".der"), resp.get(), i2d_TS_RESP);
        WriteDer(Path("tst_" + std::to_string(i) + ".der"), TS_RESP_get_token(resp.get()), i2d_PKCS7);
    }
    {
        // A SHA-1 imprint the authority does not accept: rejection, badAlg.
        unsigned char sha1[20] = {};
        TsReqPtr bad(MakeTsRequest(EVP_sha1(), sha1, sizeof sha1));
        // No status check here: Stamp accepts only SHA-256, so this response is a rejection.
        TsRespPtr resp(Stamp(m_certs.at("tsa"), m_keys.at("tsa"), inter, bad.get(), now));
        WriteDer(Path("tsr_rejected.der"), resp.get(), i2d_TS_RESP);
    }

    // Encrypted keys.
    EVP_PKEY* leaf = m_keys.at("leaf_rsa");
    // PKCS#8 encrypted with AES-256-CBC under kPassword.
    WritePem(Path("leaf_rsa.pkcs8.pem"), [&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, leaf, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                             const_cast<char*>(kPassword));
    });
    // The same key in traditional PEM form, encrypted with AES-256-CBC under kPassword.
    WritePem(Path("leaf_rsa.trad.pem"), [&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, leaf, EVP_aes_256_cbc(),
                                                    reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword)),
                                                    static_cast<int>(std::strlen(kPassword)), nullptr, nullptr);
    });

    // PKCS#12 through the command, which carries the legacy provider itself.
    const std::string pass = std::string("pass:") + kPassword;
    // One run with the default ciphers and one with -legacy. The captured output, which includes
    // standard error, goes into the failure message.
    for (const bool legacy : {false, true}) {
        std::vector<std::string> args = {"pkcs12",    "-export",
                                         "-inkey",    Path("leaf_rsa.key.pem"),
                                         "-in",       Path("leaf_rsa.crt.pem"),
                                         "-certfile", Path("chain.pem"),
                                         "-name",     "leaf_rsa",
                                         "-passout",  pass,
                                         "-out",      Path(legacy ? "leaf_rsa_legacy.p12" : "leaf_rsa.p12")};
        if (legacy)
            args.push_back("-legacy");
        std::string output;
        Check(RunOpenssl(args, &output) == 0, "openssl pkcs12: " + output);
    }
    umask(oldMask);
}

}  // namespace JexTestKit
