// jexulvent-cert: installs the certificate the authority sent into the
// user's stores beside its key, lists and deletes certificates, and sets the
// program's log. Results go to standard output, refusals to standard error
// with exit code 1 (2 for a wrong command line).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/certtool/CertTool.h"
#include "platform/win_codepage.h"

namespace {

// Printed to standard error after a command-line problem, and to standard output for help.
const char kUsage[] = "Usage:\n"
                      "  jexulvent-cert import [--yes-root | --skip-root] [--pause] FILE\n"
                      "      Installs a certificate the authority issued (DER, PEM, or PKCS#7 with\n"
                      "      its chain) into your \"MY\" store beside the key made with its request\n"
                      "      (found by its public key in \"MY\", \"REQUEST\", then in your key\n"
                      "      containers and on a store card in a reader); the authority's\n"
                      "      intermediate certificates go into \"CA\", a root into \"Root\" only\n"
                      "      when you confirm it (asked on the terminal, or --yes-root).\n"
                      "  jexulvent-cert list [STORE]\n"
                      "      Lists the certificates of one store or of all of them\n"
                      "      (MY, REQUEST, CA, Root, AddressBook).\n"
                      "  jexulvent-cert delete [--yes] STORE THUMBPRINT\n"
                      "      Deletes the certificate with that SHA-1 thumbprint from the store.\n"
                      "      When it is the only certificate tied to a key that stays, you are\n"
                      "      asked first on the terminal; --yes answers yes beforehand.\n"
                      "  jexulvent-cert log [--file PATH | --off] [--level N]\n"
                      "      Shows or sets the program's log: the file it writes and the level\n"
                      "      (1 fatal to 5 debug); --off stops the log.\n";

// Every command-line error goes through here, so all of them exit with 2; an empty problem prints
// the usage alone.
int Usage(const std::string& problem)
{
    if (!problem.empty())
        std::cerr << "jexulvent-cert: " << problem << "\n\n";
    std::cerr << kUsage;
    return 2;
}

// The key line appears only when the certificate has a linked key container.
void Print(const certtool::CertSummary& c, const std::string& indent)
{
    std::cout << indent << "Subject:    " << c.subject << "\n"
              << indent << "Issuer:     " << c.issuer << "\n"
              << indent << "Valid:      " << c.notBefore << " to " << c.notAfter << "\n"
              << indent << "Thumbprint: " << c.thumbprint << "\n";
    if (!c.keyContainer.empty())
        std::cout << indent << "Key:        " << c.keyContainer << " (" << c.keyProvider << ")\n";
}

// Shows the root with its SHA-256 and waits for one line; end of input counts as no, and only y or
// yes in the listed spellings count as yes.
bool AskRoot(const certtool::CertSummary& root)
{
    std::cout << "The file holds a root certificate that your computer does not trust yet:\n";
    Print(root, "  ");
    std::cout << "  SHA-256:    " << root.sha256 << "\n"
              << "Compare the SHA-256 fingerprint with the one your authority publishes.\n"
              << "Trust this root certificate? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

// Reads the whole file in binary, so DER bytes pass through unchanged; on failure the message uses
// errno from the failed open.
bool ReadFile(const std::string& path, std::string& bytes, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "The file \"" + path + "\" cannot be opened: " + std::strerror(errno) + ".";
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    return true;
}

int Import(const std::vector<std::string>& args)
{
    certtool::ImportOptions options;
    bool yesRoot = false;
    bool pause = false;
    std::string file;
    // Flags may come before or after FILE; an unknown -- option or a second file name is a usage
    // error.
    for (const std::string& a : args) {
        if (a == "--yes-root")
            yesRoot = true;
        else if (a == "--skip-root")
            options.skipRoots = true;
        else if (a == "--pause")
            pause = true;
        else if (a.rfind("--", 0) == 0 || !file.empty())
            return Usage("unexpected argument \"" + a + "\"");
        else
            file = a;
    }
    if (file.empty())
        return Usage("import needs a FILE");
    // Checked once here and captured by the callback, so the root prompt and the final pause both
    // depend on standard input being a terminal.
    const bool terminal = isatty(STDIN_FILENO);
    // Captures locals by reference; it is valid only while Import's locals live, which covers the
    // certtool::Import call below.
    options.confirmRoot = [&](const certtool::CertSummary& root) {
        // --yes-root wins even on a terminal; with neither the flag nor a terminal, the root is
        // refused and a hint is printed.
        if (yesRoot)
            return true;
        if (!terminal) {
            std::cerr << "jexulvent-cert: the root certificate \"" << root.subject
                      << "\" needs your confirmation: run the command on a terminal, or add --yes-root "
                         "(or --skip-root to leave it out).\n";
            return false;
        }
        return AskRoot(root);
    };
    int result = 0;
    std::string bytes;
    std::string error;
    // A read failure still falls through to the pause, so a window opened from the desktop keeps
    // the message on screen.
    if (!ReadFile(file, bytes, error)) {
        std::cerr << "jexulvent-cert: " << error << "\n";
        result = 1;
    } else {
        try {
            for (const certtool::Installed& i : certtool::Import(bytes, options)) {
                std::cout << "Installed into " << i.store << ":\n";
                Print(i.certificate, "  ");
            }
        } catch (const certtool::CertToolError& e) {
            std::cerr << "jexulvent-cert: " << e.Text() << "\n";
            result = 1;
        }
    }
    // Opened from the desktop: the terminal stays until the user has read it.
    if (pause && terminal) {
        std::cout << "\nPress Enter to close." << std::flush;
        std::string line;
        std::getline(std::cin, line);
    }
    return result;
}

int List(const std::vector<std::string>& args)
{
    if (args.size() > 1)
        return Usage("list takes at most one STORE");
    // With no STORE, every known store is listed; a given name is passed on to certtool::List as
    // it is.
    std::vector<std::string> stores = args.empty() ? certtool::StoreNames() : args;
    for (const std::string& store : stores) {
        const std::vector<certtool::CertSummary> certs = certtool::List(store);
        // The singular form is used only for exactly one certificate.
        std::cout << win::WideToUtf8(certtool::StoreName(store)) << ": " << certs.size()
                  << (certs.size() == 1 ? " certificate\n" : " certificates\n");
        for (const certtool::CertSummary& c : certs) {
            Print(c, "  ");
            std::cout << "\n";
        }
    }
    return 0;
}

// The wording depends on whether the key's presence could be checked; as in AskRoot, only the
// listed yes spellings confirm.
bool AskDelete(const certtool::KeptKey& kept)
{
    std::cout << "This certificate is the only one tied to its key:\n";
    Print(kept.certificate, "  ");
    if (kept.checked)
        std::cout << "The key stays in its key store, but no certificate will point to it any more.\n";
    else
        std::cout << "The key cannot be reached now (is its card in the reader?); if it is still there, it\n"
                     "stays, but no certificate will point to it any more.\n";
    std::cout << "Importing the certificate file again (jexulvent-cert import FILE) ties it to the key again.\n"
              << "Delete the certificate? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

int Delete(const std::vector<std::string>& args)
{
    bool yes = false;
    std::vector<std::string> operands;
    // --yes may appear anywhere; all other non-option words are operands, and exactly two are
    // required.
    for (const std::string& a : args) {
        if (a == "--yes")
            yes = true;
        else if (a.rfind("--", 0) == 0)
            return Usage("unexpected argument \"" + a + "\"");
        else
            operands.push_back(a);
    }
    if (operands.size() != 2)
        return Usage("delete needs a STORE and a THUMBPRINT");
    // Asked as the root confirmation is: on the terminal of standard input.
    const bool terminal = isatty(STDIN_FILENO);
    certtool::DeleteOptions options;
    // Called only when the certificate is the last link to a key; errors thrown by
    // certtool::Delete reach main and exit with 1.
    options.confirmLastLink = [&](const certtool::KeptKey& kept) {
        if (yes)
            return true;
        if (!terminal) {
            std::cerr << "jexulvent-cert: the certificate \"" << kept.certificate.subject
                      << "\" is the only one tied to its key, which stays: run the command on a terminal to "
                         "confirm, or add --yes.\n";
            return false;
        }
        return AskDelete(kept);
    };
    const certtool::CertSummary deleted = certtool::Delete(operands[0], operands[1], options);
    std::cout << "Deleted from " << win::WideToUtf8(certtool::StoreName(operands[0])) << ":\n";
    Print(deleted, "  ");
    return 0;
}

int Log(const std::vector<std::string>& args)
{
    std::wstring file;
    bool setFile = false;
    unsigned level = 0;
    bool setLevel = false;
    // Options apply left to right, so a later --file or --off overrides an earlier one: --off
    // --file /x sets /x.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--off") {
            setFile = true;
            file.clear();
        } else if ((a == "--file" || a == "--level") && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (a == "--file") {
                if (value.empty() || value[0] != '/')
                    return Usage("--file needs a full path (beginning with /)");
                setFile = true;
                file = win::Utf8ToWide(value);
            } else {
                // Exactly one digit from 0 to 5 is accepted.
                if (value.size() != 1 || value[0] < '0' || value[0] > '5')
                    return Usage("--level needs a number from 0 to 5");
                setLevel = true;
                level = static_cast<unsigned>(value[0] - '0');
            }
        } else {
            return Usage("unexpected argument \"" + a + "\"");
        }
    }
    if (setFile || setLevel)
        certtool::WriteLogSettings(setFile ? &file : nullptr, setLevel ? &level : nullptr);
    // The settings are read back after any write, so the output shows what is stored whether or
    // not anything changed.
    const certtool::LogSettings s = certtool::ReadLogSettings();
    // An empty file name, which --off stores, is shown as no log.
    std::cout << "Log file:  " << (s.hasFile && !s.file.empty() ? win::WideToUtf8(s.file) : "(none: no log)") << "\n"
              << "Log level: " << (s.hasLevel ? std::to_string(s.level) : "(not set)") << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // With no command at all, only the usage is printed, with exit code 2.
    if (argc < 2)
        return Usage("");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // List and Delete throw CertToolError straight through to here; Import catches its own.
    try {
        if (command == "import")
            return Import(args);
        if (command == "list")
            return List(args);
        if (command == "delete")
            return Delete(args);
        if (command == "log")
            return Log(args);
        // Help goes to standard output with exit code 0, unlike usage errors.
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << kUsage;
            return 0;
        }
    } catch (const certtool::CertToolError& e) {
        std::cerr << "jexulvent-cert: " << e.Text() << "\n";
        return 1;
    }
    // Reached by any command that none of the branches above recognizes.
    return Usage("unknown command \"" + command + "\"");
}
