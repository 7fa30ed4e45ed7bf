// The configuration file "jexulvent.xml": the whole loader on a file of ours
// (owner-only, regular), and the reader's paths from memory.
#include "app/shell/TConfig.h"
#include "app/shell/TXml.h"
#include "fuzz/fuzz_util.h"

#include <fcntl.h>
#include <unistd.h>

// Runs the configuration loader on each input written out as its file, then parses the same bytes
// in memory through three XPath queries. Initialization builds the private root before any input,
// so its environment variable is set before configuration code runs, and it mutes the
// configuration log.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateRoot();
    SetConfigLogWriter([](const std::wstring&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input overwrites the same file in the private root, so runs never pile up files.
    const std::filesystem::path path = fuzz::PrivateRoot() / "jexulvent.xml";
    if (!fuzz::WriteWhole(path, data, size))
        return 0;

    TConfig config;
    config.m_configPath = path.wstring();
    config.LoadXml();

    TXml xml;
    if (xml.LoadBytes(std::string_view(reinterpret_cast<const char*>(data), size), L"memory")) {
        std::wstring text;
        for (const wchar_t* p : {L"jexulvent/*", L"//*[@name]", L"jexulvent/datapages/datafield/validation/msg"}) {
            if (auto nodes = xml.GetNodes(p)) {
                for (xmlNode* node : *nodes) {
                    xml.GetElmAttr(L"name", node, text);
                    xml.GetElmData(L"", node, text);
                    TXml::NodeName(node);
                }
            }
        }
    }
    return 0;
}
