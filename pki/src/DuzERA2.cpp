/*
 * Implements the library's C entry points: attaching a logger, starting the text dictionary,
 * toolkit, card-store extension, crypto library, RSA key method and provider manager, reporting
 * the version, and tearing these down at exit. DuzERA2_Initialize needs a logger and installs the
 * default one when none is attached. Shared settings live in the GlobalOpts singleton (texts,
 * flags, silent). When the test hook g_cryptoInitialize is set, it replaces the crypto library's
 * start-up.
 */
#include "pki/src/DuzERA2.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "jexstd/JexException.h"
#include "crypt/src/JexCrypt2.h"
#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/LibraryDependencies.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"

#ifndef JEX_PKI_REVISION
#define JEX_PKI_REVISION "unknown"
#endif

namespace {

// Null means the real crypto start-up runs; tests set this through TestHooks::SetCryptoInitialize.
bool (*g_cryptoInitialize)() = nullptr;

bool CryptoInitialize()
{
    return g_cryptoInitialize ? g_cryptoInitialize() : JexCrypt2_Initialize();
}

// Built only from compile-time constants, so every call in one build gives the same text; the
// revision is "unknown" when the build defines none.
std::string VersionText()
{
    std::string text = "Product: ";
    text += "DuzERA2";
    text += ", Version: ";
    text += "v2.1.0.0";
    text += ", Revision: ";
    text += JEX_PKI_REVISION;
    text += ", Build date: ";
    text += __DATE__;
    text += ", Build time: ";
    text += __TIME__;
    return text;
}

}  // namespace

namespace DuzERA2Lib::TestHooks {
void SetCryptoInitialize(bool (*fn)())
{
    g_cryptoInitialize = fn;
}
}  // namespace DuzERA2Lib::TestHooks

using namespace DuzERA2Lib;

// A null record only installs the default logger: no version is logged and nothing is passed on.
// Otherwise the copy is attached first, so the version line below already goes through it.
extern "C" int DuzERA2_SetLogger(const LoggerInterfaceRecord* record, bool passOn)
{
    if (!record)
        return InitializeDefaultLogger();

    // The caller's record may go away after the call: everything keeps copies.
    const LoggerInterfaceRecord copy = *record;
    AttachLogger(copy);

    char* version = nullptr;
    // DuzERA2_GetVersion allocates with malloc, hence free here.
    if (DuzERA2_GetVersion(&version) == 0) {
        Log::Debug() << version;
        std::free(version);
    }

    if (passOn) {
        JexCrypt2_InitLog(&copy, true);
        JexCertificateRequest_InitLog(&copy, true);
    }
    return 0;
}

extern "C" int DuzERA2_Initialize(std::uint32_t options, int /*cryptoOption*/)
{
    try {
        // The default logger is tried only when no logger was attached by DuzERA2_SetLogger; if it
        // fails, the raise below ends start-up with result 1.
        if (!HasLogger() && InitializeDefaultLogger() != 0)
            RaiseDuzERA2Exception(101, L"InitializeDefaultLogger failed.");

        Log::Debug() << "Initializing DuzERA2 library... "
                     << "RELEASE!";

        GlobalOpts& opts = GlobalOpts::Instance();
        const std::string folder = GetModuleDirectory();
        // The dictionary is looked for beside the module first, then in the source tree's resource
        // folder; the result of the second attempt is not checked.
        if (!opts.texts.LoadFile(folder + "GUI_texts.json"))
            opts.texts.LoadFile(folder + "../../../res/all/GUI_texts.json");

        // A toolkit that cannot start does not stop start-up; it only turns the final result from
        // 0 into 2.
        const bool gui = DuzERA2_GUI::Initialize();
        Log::Debug() << "GUI is " << (gui ? "initialized." : "NOT initialized.");

        opts.flags = options;

        // The card-store extension registers its OpenSSL extension methods
        // before the crypto library registers its own.
        JexCertMgrcExt_Initialize();

        // The crypto option is not used by the crypto library's start-up.
        if (!CryptoInitialize())
            RaiseDuzERA2Exception(101, L"JexCrypt2_Initialize failed.");

        // Copies OpenSSL's default RSA key method, so after the crypto start-up.
        InstallRsaPkeyMethod();

        // Called only so the singleton exists once start-up ends.
        ProviderManager::Instance();

        if (gui) {
            Log::Info() << "DuzERA2 initialized successfully!";
            return 0;
        }
        Log::Info() << "DuzERA2 initialized but wihtout GUI!";
        return 2;
    } catch (const jexstd::JexException& e) {
        std::wstring text;
        Log::Error() << e.GetFullDescription(text);
    } catch (...) {
        Log::Error() << "Unspecified error in DuzERA2_Initialize!";
    }
    // Reached only after an exception was caught and logged.
    return 1;
}

extern "C" int DuzERA2_SetSilent(bool silent)
{
    GlobalOpts::Instance().silent = silent;
    return 0;
}

// Returns 1 on a null out-pointer or a failed allocation, and *version is then left unchanged.
extern "C" int DuzERA2_GetVersion(char** version)
{
    if (!version)
        return 1;
    const std::string text = VersionText();
    if (text.empty())
        return 1;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy)
        return 1;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *version = copy;
    return 0;
}

// Runs roughly in reverse of start-up order; the result reflects only JexCrypt2_Cleanup, not the
// earlier steps.
extern "C" int DuzERA2_Uninitialize()
{
    ProviderManager::Instance().UnloadProviders();
    DuzERA2_GUI::Uninitialize();
    JexCertMgrcExt_Terminate();
    JexCrypt2_ReleaseLog();
    return JexCrypt2_Cleanup() ? 0 : 1;
}

extern "C" void DuzERA2_ReleaseLogger()
{
    DetachLogger();
}
