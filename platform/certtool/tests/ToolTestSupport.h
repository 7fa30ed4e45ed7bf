// What the certificate tool's tests and the program's window test of a
// certificate's whole life share: a program run as the user runs it, and
// the certificates of one of the user's stores with the key each is tied to.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win_crypt32.h"

namespace certtooltest {

struct RunResult {
    int code = -1;
    std::string output;
};

// A program with its arguments (no shell); standard input from `input`
// (/dev/null when empty), output and errors together.
inline RunResult Start(const std::filesystem::path& dir, std::vector<std::string> args, const std::string& input = "")
{
    const std::filesystem::path out = dir / "run.out";
    const std::filesystem::path in = dir / "run.in";
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    RunResult run;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream read(out, std::ios::binary);
    std::ostringstream text;
    text << read.rdbuf();
    run.output = text.str();
    return run;
}

struct StoredCert {
    std::string der;
    std::wstring container;  // from the key-provider information; empty when none
    std::wstring provider;
    win::DWORD provType = 0;
    win::DWORD keySpec = 0;
};

inline std::vector<StoredCert> Store(const wchar_t* name)
{
    std::vector<StoredCert> out;
    win::HCERTSTORE s = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                           win::CERT_SYSTEM_STORE_CURRENT_USER | win::CERT_STORE_READONLY_FLAG, name);
    if (!s)
        return out;
    for (win::PCCERT_CONTEXT c = win::CertEnumCertificatesInStore(s, nullptr); c;
         c = win::CertEnumCertificatesInStore(s, c)) {
        StoredCert cert;
        cert.der.assign(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
        win::DWORD size = 0;
        if (win::CertGetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            std::vector<unsigned char> buffer(size);
            win::CertGetCertificateContextProperty(c, win::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size);
            const auto* info = reinterpret_cast<const win::CRYPT_KEY_PROV_INFO*>(buffer.data());
            cert.container = info->pwszContainerName;
            cert.provider = info->pwszProvName;
            cert.provType = info->dwProvType;
            cert.keySpec = info->dwKeySpec;
        }
        out.push_back(std::move(cert));
    }
    win::CertCloseStore(s, 0);
    return out;
}

}  // namespace certtooltest
