// The Translator's JSON text dictionaries: loading (syntax and structure
// checks), then every language and key read back, with a value put into
// each text's placeholder.
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "pki/src/GUI/Translator.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    fuzz::Input in{data, size};
    DuzERA2Lib::Translator translator;
    try {
        translator.SetProfileNumber(in.Byte() % 4);
        translator.LoadDict(in.Rest());
    } catch (const jexstd::JexException&) {
    }
    for (const auto& [language, keys] : translator.GetDictionary()) {
        translator.SetLanguage(language);
        translator.GetLanguageIndex(language);
        for (const auto& entry : keys) {
            try {
                DuzERA2Lib::ReplacePlaceholder(translator.GetVal4LangKeyW(entry.first), L"%s %n \x00e1");
            } catch (const jexstd::JexException&) {
            }
        }
    }
    return 0;
}
