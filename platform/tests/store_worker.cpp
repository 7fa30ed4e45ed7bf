// Worker process of the store tests: writes one system store while other
// processes do the same, or while the test kills it.
//
//   store_worker churn <tag> <threads> <count>
//     Each thread with a handle of its own adds <tag>-t<thread>-<i> (friendly
//     name "f<i>"); when i % 4 == 1 it renames entry i "g<i>"; when
//     i % 3 == 2 it deletes entry i - 1. Exit 0 when every call succeeded.
//   store_worker steps <tag>
//     Adds, renames and deletes for ever, announcing each step on fd 3
//     before ("B <kind> <name> <value>") and after ("E") it runs; "R" once
//     ready.
//   store_worker change <add|set|delete> <name> <value>
//     Opens "MY" (and, but for an add, walks it to the entry <name>), says
//     "R" on fd 3, waits for a byte on fd 0, then adds <name> with the
//     friendly name <value>, renames <name> <value>, or deletes <name>.
//     Exit 0 when the call succeeded.
//   store_worker list
//     Walks "MY" and writes "<name> <friendly name>" a line on fd 3.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/store_test_support.h"
#include "platform/win_error.h"

using namespace win;
using namespace store_test;

namespace {

bool Churn(const std::string& tag, int thread, int count, const std::vector<Bytes>& certs)
{
    HCERTSTORE store = OpenStore(L"MY");
    if (!store)
        return false;
    bool ok = true;
    std::vector<PCCERT_CONTEXT> added(count, nullptr);
    for (int i = 0; i < count && ok; ++i) {
        PCCERT_CONTEXT made =
            CertCreateCertificateContext(X509_ASN_ENCODING, certs[i].data(), static_cast<DWORD>(certs[i].size()));
        ok = made && SetFriendlyName(made, "f" + std::to_string(i)) &&
             CertAddCertificateContextToStore(store, made, CERT_STORE_ADD_NEW, &added[i]);
        CertFreeCertificateContext(made);
        if (ok && i % 4 == 1)
            ok = SetFriendlyName(added[i], "g" + std::to_string(i));
        if (ok && i % 3 == 2) {
            ok = CertDeleteCertificateFromStore(added[i - 1]);
            added[i - 1] = nullptr;
        }
        if (!ok)
            std::fprintf(stderr, "%s-t%d-%d: error 0x%x\n", tag.c_str(), thread, i, GetLastError());
    }
    for (PCCERT_CONTEXT c : added)
        CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
    return ok;
}

int RunChurn(const std::string& tag, int threads, int count)
{
    // Made before the threads start: one key signs them all.
    std::vector<std::vector<Bytes>> certs(threads);
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < count; ++i)
            certs[t].push_back(MakeCertificate(tag + "-t" + std::to_string(t) + "-" + std::to_string(i)));
    std::vector<int> results(threads, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] { results[t] = Churn(tag, t, count, certs[t]) ? 1 : 0; });
    for (auto& th : running)
        th.join();
    for (int r : results)
        if (!r)
            return 1;
    return 0;
}

void Say(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(3, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::_Exit(3);
}

int RunSteps(const std::string& tag)
{
    HCERTSTORE store = OpenStore(L"MY");
    if (!store)
        return 1;
    MakeCertificate("warm-up");
    Say("R");
    std::map<int, PCCERT_CONTEXT> held;
    for (int n = 0;; ++n) {
        const std::string name = tag + "-" + std::to_string(n);
        const Bytes der = MakeCertificate(name);
        PCCERT_CONTEXT made =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        const std::string value = "a" + std::to_string(n);
        SetFriendlyName(made, value);
        Say("B add " + name + " " + value);
        if (!CertAddCertificateContextToStore(store, made, CERT_STORE_ADD_NEW, &held[n]))
            return 2;
        Say("E");
        CertFreeCertificateContext(made);
        if (n % 3 == 2) {
            const std::string renamed = "p" + std::to_string(n);
            Say("B prop " + tag + "-" + std::to_string(n - 1) + " " + renamed);
            if (!held[n - 1] || !SetFriendlyName(held[n - 1], renamed))
                return 2;
            Say("E");
        }
        if (n % 4 == 3) {
            Say("B delete " + tag + "-" + std::to_string(n - 2) + " -");
            if (!CertDeleteCertificateFromStore(held[n - 2]))
                return 2;
            held[n - 2] = nullptr;
            Say("E");
        }
    }
}

PCCERT_CONTEXT Named(HCERTSTORE store, const std::string& cn)
{
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr && CommonName(c) != cn) {
    }
    return c;
}

int RunChange(const std::string& kind, const std::string& name, const std::string& value)
{
    HCERTSTORE store = OpenStore(L"MY");
    if (!store)
        return 1;
    const Bytes der = MakeCertificate(name);
    PCCERT_CONTEXT entry = kind == "add" ? nullptr : Named(store, name);
    if (kind != "add" && !entry)
        return 1;
    Say("R");
    char go = 0;
    if (::read(0, &go, 1) != 1)
        return 3;
    bool ok = false;
    if (kind == "add") {
        PCCERT_CONTEXT made =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        ok = made && SetFriendlyName(made, value) &&
             CertAddCertificateContextToStore(store, made, CERT_STORE_ADD_NEW, nullptr);
        CertFreeCertificateContext(made);
    } else if (kind == "set") {
        ok = SetFriendlyName(entry, value);
    } else if (kind == "delete") {
        ok = CertDeleteCertificateFromStore(CertDuplicateCertificateContext(entry));
    }
    if (!ok)
        std::fprintf(stderr, "%s %s: error 0x%x\n", kind.c_str(), name.c_str(), GetLastError());
    CertFreeCertificateContext(entry);
    CertCloseStore(store, 0);
    return ok ? 0 : 1;
}

int RunList()
{
    HCERTSTORE store = OpenStore(L"MY");
    if (!store)
        return 1;
    for (const auto& [name, friendly] : List(store).entries)
        Say(name + " " + friendly);
    CertCloseStore(store, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "change") == 0)
        return RunChange(argv[2], argv[3], argv[4]);
    if (argc == 2 && std::strcmp(argv[1], "list") == 0)
        return RunList();
    if (argc == 5 && std::strcmp(argv[1], "churn") == 0)
        return RunChurn(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "steps") == 0)
        return RunSteps(argv[2]);
    std::fprintf(stderr, "usage: store_worker churn <tag> <threads> <count> | steps <tag> | change <kind> <name> "
                         "<value> | list\n");
    return 64;
}
