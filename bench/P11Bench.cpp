// Loading token objects through certmgrc, side by side with the same
// attributes read by bare C_GetAttributeValue calls (one call for the class
// and key or certificate type, one for the lengths, one for the values) on
// the same SoftHSM2 token and session. The token is made at start in a
// temporary folder through the module: five sets of an RSA key pair, an EC key pair and a
// certificate, and ten data objects (35 objects).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench/BenchPairs.h"
#include "certmgrc/Module.h"
#include "certmgrc/Objects.h"

namespace jexbench {

namespace {

using Bytes = std::vector<unsigned char>;

// SoftHSM2 is loaded from this fixed path, so it must be installed there.
constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
// The user PIN that InitToken sets and the constructor logs in with.
const std::string kPin = "1234";

// Self-signed with a new P-256 key on each call and returned as DER; the serial makes each set's
// certificate differ.
Bytes SelfSignedCertificate(int serial)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version value 2 stands for X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench card"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 365 days (3600 × 24 × 365 seconds).
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // The first i2d_X509 call, with nullptr, only measures the length; the second writes into der
    // and moves p past the end.
    Bytes der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// const_cast is needed because CK_ATTRIBUTE's pValue is non-const; the templates built with it are
// only passed in as input.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t size)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
}

// The token, a logged-in session on it and the handles of its objects.
struct Token {
    // The temporary folder holding SoftHSM2's configuration file and token files.
    std::filesystem::path dir;
    std::unique_ptr<JexCertMgrc::PKCS11Module> module;
    // Released before the module in the destructor.
    std::unique_ptr<JexCertMgrc::Card> card;
    // Handles of the objects both paths load, collected after Fill.
    std::vector<CK_OBJECT_HANDLE> handles;

    Token()
    {
        // mkdtemp rewrites XXXXXX in place inside the writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "jexbench-p11-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        std::filesystem::create_directory(dir / "tokens");
        // The configuration points SoftHSM2's file-backed token store at dir/tokens and keeps its
        // log to errors.
        std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                             << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        // Set before the module is constructed, because SoftHSM2 reads the file named by
        // SOFTHSM2_CONF when it initialises.
        setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
        const std::string path = kSoftHsmModule;
        // The path is widened byte by byte, which holds for this ASCII path.
        module = std::make_unique<JexCertMgrc::PKCS11Module>(std::wstring(path.begin(), path.end()));
        // Must run before the slot search below, which looks for the label written here.
        InitToken();
        // An initialised token moves to a slot of its own: listed again.
        for (auto& reader : module->GetReaders(true, true))
            if (Label(reader->GetSlotId()) == "bench ")
                card = std::make_unique<JexCertMgrc::Card>(reader.get(), true);
        // The user logs in before Fill runs, so Fill can create the private keys (CKA_PRIVATE
        // true) and both paths can read them later.
        card->GetSession().Login(CKU_USER, kPin);
        Fill();
        // Collected after Fill with an empty template, so the handles include the objects just
        // made.
        card->FindObjectHandles({}, handles);
    }
    ~Token()
    {
        // The card and its session are released first, then the module is finalised, and only then
        // is the folder removed.
        card.reset();
        module->Finalize();
        module.reset();
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ignored);
    }

    // Returns the first six bytes of the token label. InitToken pads "bench" with spaces to 32
    // bytes, so an initialised token reads "bench " (five letters and one space). A slot whose
    // info cannot be read gives an empty string.
    std::string Label(CK_SLOT_ID slot) const
    {
        CK_TOKEN_INFO info{};
        if (module->GetFunctionList()->C_GetTokenInfo(slot, &info) != CKR_OK)
            return {};
        return std::string(reinterpret_cast<char*>(info.label), 6);
    }

    // The free slot's token initialised with the user PIN, through the
    // module itself.
    void InitToken()
    {
        // Raw PKCS#11 calls through the module's function list, not through the object model.
        CK_FUNCTION_LIST_PTR f = module->GetFunctionList();
        const std::string so = "5678";
        // PKCS#11 token labels are 32 bytes padded with spaces and not NUL-terminated, hence the
        // memset followed by a memcpy of five letters.
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof(label));
        std::memcpy(label, "bench", 5);
        // The first slot the module lists is taken as the free slot named in the comment above.
        const CK_SLOT_ID slot = module->GetReaders(true, true).front()->GetSlotId();
        auto* soPin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(so.data()));
        auto* userPin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data()));
        // Initialising the token sets the security officer PIN; the officer then logs in on a
        // read-write session and sets the user PIN with C_InitPIN.
        f->C_InitToken(slot, soPin, so.size(), label);
        CK_SESSION_HANDLE h = 0;
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        f->C_Login(h, CKU_SO, soPin, so.size());
        f->C_InitPIN(h, userPin, kPin.size());
        // This setup session is closed; the benchmark's own user session comes from the card.
        f->C_CloseSession(h);
    }

    void Fill()
    {
        CK_FUNCTION_LIST_PTR f = module->GetFunctionList();
        // Uses the card's session, which the constructor has already logged in.
        const CK_SESSION_HANDLE h = card->GetSession().GetHandle();
        // CK_BBOOL is one byte, hence the size 1 in the templates below.
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ULONG bits = 2048;
        const Bytes exponent{1, 0, 1};
        const Bytes p256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        // Five sets, each an RSA pair, an EC pair and a certificate, make 25 objects; the 10 data
        // objects below bring the total to 35.
        for (int i = 0; i < 5; ++i) {
            const std::string label = "set " + std::to_string(i);
            // Set i uses the CKA_ID byte i + 1 and the label "set i" for both key pairs and the
            // certificate, which ties them together.
            const Bytes id{static_cast<unsigned char>(i + 1)};
            CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ATTRIBUTE rsaPub[] = {A(CKA_TOKEN, &yes, 1),
                                     A(CKA_MODULUS_BITS, &bits, sizeof(bits)),
                                     A(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()),
                                     A(CKA_LABEL, label.data(), label.size()),
                                     A(CKA_ID, id.data(), id.size()),
                                     A(CKA_VERIFY, &yes, 1)};
            // One private-key template serves both the RSA and the EC generation; the keys are
            // marked sensitive, so their secret attributes are not returned when read.
            CK_ATTRIBUTE priv[] = {A(CKA_TOKEN, &yes, 1),
                                   A(CKA_PRIVATE, &yes, 1),
                                   A(CKA_SENSITIVE, &yes, 1),
                                   A(CKA_SIGN, &yes, 1),
                                   A(CKA_LABEL, label.data(), label.size()),
                                   A(CKA_ID, id.data(), id.size())};
            // pub and prv are overwritten by each generation and not read afterwards; the
            // constructor finds the objects again by search.
            CK_OBJECT_HANDLE pub = 0, prv = 0, created = 0;
            f->C_GenerateKeyPair(h, &rsaGen, rsaPub, std::size(rsaPub), priv, std::size(priv), &pub, &prv);
            CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
            CK_ATTRIBUTE ecPub[] = {A(CKA_TOKEN, &yes, 1), A(CKA_EC_PARAMS, p256.data(), p256.size()),
                                    A(CKA_LABEL, label.data(), label.size()), A(CKA_ID, id.data(), id.size())};
            f->C_GenerateKeyPair(h, &ecGen, ecPub, std::size(ecPub), priv, std::size(priv), &pub, &prv);
            const Bytes der = SelfSignedCertificate(i + 1);
            CK_ATTRIBUTE cert[] = {A(CKA_CLASS, &certClass, sizeof(certClass)),
                                   A(CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)),
                                   A(CKA_TOKEN, &yes, 1),
                                   A(CKA_LABEL, label.data(), label.size()),
                                   A(CKA_ID, id.data(), id.size()),
                                   A(CKA_VALUE, der.data(), der.size())};
            // Class and certificate type are given explicitly, since a certificate created with
            // C_CreateObject is not generated by the token.
            f->C_CreateObject(h, cert, std::size(cert), &created);
        }
        for (int i = 0; i < 10; ++i) {
            CK_OBJECT_HANDLE created = 0;
            // Each data object holds a public (CKA_PRIVATE false) 64-byte value of 'v' under the
            // application "Jex bench".
            const std::string label = "data " + std::to_string(i), app = "Jex bench", value(64, 'v');
            CK_ATTRIBUTE data[] = {A(CKA_CLASS, &dataClass, sizeof(dataClass)),
                                   A(CKA_TOKEN, &yes, 1),
                                   A(CKA_PRIVATE, &no, 1),
                                   A(CKA_LABEL, label.data(), label.size()),
                                   A(CKA_APPLICATION, app.data(), app.size()),
                                   A(CKA_VALUE, value.data(), value.size())};
            f->C_CreateObject(h, data, std::size(data), &created);
        }
    }
};

// The attributes certmgrc's object model reads for each class, without the
// class and the certificate or key type (read first, to choose the list).
const std::vector<CK_ATTRIBUTE_TYPE> kStorage{CKA_LABEL, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE};
const std::vector<CK_ATTRIBUTE_TYPE> kCertificate{CKA_CHECK_VALUE, CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY,
                                                  CKA_START_DATE, CKA_END_DATE};
const std::vector<CK_ATTRIBUTE_TYPE> kX509{CKA_SUBJECT,
                                           CKA_ID,
                                           CKA_ISSUER,
                                           CKA_SERIAL_NUMBER,
                                           CKA_VALUE,
                                           CKA_URL,
                                           CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
                                           CKA_HASH_OF_ISSUER_PUBLIC_KEY};
const std::vector<CK_ATTRIBUTE_TYPE> kKey{CKA_ID,    CKA_ALLOWED_MECHANISMS, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE,
                                          CKA_LOCAL, CKA_KEY_GEN_MECHANISM};
const std::vector<CK_ATTRIBUTE_TYPE> kPublic{CKA_SUBJECT,        CKA_WRAP_TEMPLATE, CKA_ENCRYPT, CKA_VERIFY,
                                             CKA_VERIFY_RECOVER, CKA_WRAP,          CKA_TRUSTED};
const std::vector<CK_ATTRIBUTE_TYPE> kPrivate{CKA_SUBJECT,
                                              CKA_UNWRAP_TEMPLATE,
                                              CKA_SENSITIVE,
                                              CKA_DECRYPT,
                                              CKA_SIGN,
                                              CKA_SIGN_RECOVER,
                                              CKA_UNWRAP,
                                              CKA_EXTRACTABLE,
                                              CKA_ALWAYS_SENSITIVE,
                                              CKA_NEVER_EXTRACTABLE,
                                              CKA_WRAP_WITH_TRUSTED,
                                              CKA_ALWAYS_AUTHENTICATE};
const std::vector<CK_ATTRIBUTE_TYPE> kRsaPublic{CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS};
const std::vector<CK_ATTRIBUTE_TYPE> kEcPublic{CKA_EC_PARAMS, CKA_EC_POINT};
const std::vector<CK_ATTRIBUTE_TYPE> kRsaPrivate{CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                 CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                 CKA_EXPONENT_2, CKA_COEFFICIENT};
const std::vector<CK_ATTRIBUTE_TYPE> kEcPrivate{CKA_EC_PARAMS, CKA_VALUE};
const std::vector<CK_ATTRIBUTE_TYPE> kData{CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE};

// Concatenates the given lists, in order, onto the end of out.
void Append(std::vector<CK_ATTRIBUTE_TYPE>& out, std::initializer_list<const std::vector<CK_ATTRIBUTE_TYPE>*> lists)
{
    for (const auto* list : lists)
        out.insert(out.end(), list->begin(), list->end());
}

// Picks the template for an object from its class and type. For example, an RSA private key gets
// kStorage 4 + kKey 7 + kPrivate 12 + kRsaPrivate 8 = 31 types, an X.509 certificate 4 + 5 + 8 =
// 17, and a data object 4 + 3 = 7.
std::vector<CK_ATTRIBUTE_TYPE> ListFor(CK_ULONG cls, CK_ULONG certType, CK_ULONG keyType)
{
    std::vector<CK_ATTRIBUTE_TYPE> out;
    switch (cls) {
    case CKO_CERTIFICATE:
        Append(out, {&kStorage, &kCertificate});
        // Certificates of any other type get only the shared certificate attributes.
        if (certType == CKC_X_509)
            Append(out, {&kX509});
        break;
    case CKO_PUBLIC_KEY:
        // Any key type other than CKK_RSA takes the EC list, including the ~0 that is left when
        // the type was not read.
        Append(out, {&kStorage, &kKey, &kPublic, keyType == CKK_RSA ? &kRsaPublic : &kEcPublic});
        break;
    case CKO_PRIVATE_KEY:
        Append(out, {&kStorage, &kKey, &kPrivate, keyType == CKK_RSA ? &kRsaPrivate : &kEcPrivate});
        break;
    // Data objects and every other class get the storage and data attributes.
    default:
        Append(out, {&kStorage, &kData});
    }
    return out;
}

}  // namespace

// Every object typed and read through the object model.
[[gnu::noinline]] void ProjectP11Load(const Token& token)
{
    for (CK_OBJECT_HANDLE handle : token.handles)
        benchmark::DoNotOptimize(JexCertMgrc::ObjectLoader::Load(handle, &token.card->GetSession()));
}

// The same attributes with three calls per object; values kept as bytes.
// With askUnavailable, each entry a template answer leaves unavailable is
// asked again on its own (the work the object model owes a module that may
// hide a failure behind a sensitive or unknown-type answer).
[[gnu::noinline]] void BareP11Load(const Token& token, bool askUnavailable)
{
    // Reads through the same session the object model uses, so both paths work against the same
    // logged-in state.
    CK_FUNCTION_LIST_PTR f = token.module->GetFunctionList();
    const CK_SESSION_HANDLE session = token.card->GetSession().GetHandle();
    for (CK_OBJECT_HANDLE handle : token.handles) {
        // certType and keyType start at ~0, which stays in place when an attribute does not apply
        // to the object (a data object has neither), so ListFor never takes it for CKC_X_509 or
        // CKK_RSA.
        CK_ULONG cls = 0, certType = ~CK_ULONG(0), keyType = ~CK_ULONG(0);
        CK_ATTRIBUTE kind[] = {{CKA_CLASS, &cls, sizeof(cls)},
                               {CKA_CERTIFICATE_TYPE, &certType, sizeof(certType)},
                               {CKA_KEY_TYPE, &keyType, sizeof(keyType)}};
        // First call: the class and both types in one template. Its result is not checked, because
        // types that do not apply are expected.
        f->C_GetAttributeValue(session, handle, kind, 3);
        const std::vector<CK_ATTRIBUTE_TYPE> types = ListFor(cls, certType, keyType);
        // With every pValue nullptr, the second call returns only each attribute's length, or
        // CK_UNAVAILABLE_INFORMATION for one the module cannot or will not give.
        std::vector<CK_ATTRIBUTE> templ(types.size());
        for (std::size_t i = 0; i < types.size(); ++i)
            templ[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
        const CK_RV rv = f->C_GetAttributeValue(session, handle, templ.data(), static_cast<CK_ULONG>(templ.size()));
        // A non-OK result means at least one entry came back unavailable; each of those is then
        // asked for on its own.
        if (askUnavailable && rv != CKR_OK)
            for (CK_ATTRIBUTE& entry : templ)
                if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
                    f->C_GetAttributeValue(session, handle, &entry, 1);
        std::vector<Bytes> values(templ.size());
        for (std::size_t i = 0; i < templ.size(); ++i) {
            // Unavailable or empty entries get length 0 and keep pValue nullptr, so the third call
            // copies nothing for them and their values stay empty.
            if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || templ[i].ulValueLen == 0) {
                templ[i].ulValueLen = 0;
                continue;
            }
            // Buffers are sized from the second call's lengths, and pValue points into values so
            // the third call writes straight into them.
            values[i].resize(templ[i].ulValueLen);
            templ[i].pValue = values[i].data();
        }
        // The third call fills the buffers; like the first two, its result is not checked.
        f->C_GetAttributeValue(session, handle, templ.data(), static_cast<CK_ULONG>(templ.size()));
        benchmark::DoNotOptimize(values);
    }
}

namespace {

// Argument 0: against the three template calls; 1: against them plus the
// single calls for unavailable entries.
void P11ObjectLoad(benchmark::State& state)
{
    // Built on the first run and shared by both arguments, so the 35-object token is made only
    // once per process.
    static Token token;
    const bool askUnavailable = state.range(0) == 1;
    RunPair(
        state, [&] { ProjectP11Load(token); }, [&] { BareP11Load(token, askUnavailable); });
    // Reports the number of handles loaded per pass alongside the timing.
    state.counters["objects"] = static_cast<double>(token.handles.size());
}

// askUnavailable names the 0/1 argument in the reported benchmark names.
BENCHMARK(P11ObjectLoad)->ArgName("askUnavailable")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace jexbench
