// Distinguished names from DER: every text form, re-encodings, digests,
// sorts and comparisons of the name functions and the crypto library.
#include "crypt/src/x509/X509Name.h"
#include "fuzz/fuzz_util.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_name.h"

// The crypto startup runs once, before any input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JEX_OpenSSL_Crypto_Startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const unsigned char* p = data;
    // The whole input must decode as a DER name; if it does not, the run ends.
    fuzz::X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(size)));
    if (!name)
        return 0;
    // Each of three character sets is used for the item list and for both print forms; the printed
    // texts are freed with std::free.
    for (const char* charset : {"UTF-8", "CP1250", "ISO-8859-2"}) {
        JEX_X509NAME_ITEM** items = JEX_X509Name_GetItems(name.get(), charset, '?');
        JEX_X509Name_FreeItems(items);
        std::free(JEX_X509Name_Print(name.get(), charset, XN_FLAG_RFC2253));
        std::free(JEX_X509Name_Print(name.get(), charset, XN_FLAG_ONELINE));
    }
    fuzz::X509NamePtr utf8(JEX_X509Name_ConversionToUTF8(name.get()));
    fuzz::X509NamePtr diacritics(JEX_X509Name_AddDiacritics(name.get()));
    // Three code points are passed with a matching count of 3.
    const unsigned long codePoints[] = {0x10D, 0x17E, 0xE1};
    fuzz::X509NamePtr normal(JEX_X509Name_Normalizing(name.get(), codePoints, 3, 0));
    unsigned char sha[20];
    // One 20-byte buffer, the size of a SHA-1 digest, is reused by the three digest calls.
    JEX_X509Name_SHA1(name.get(), sha, sizeof sha);
    JEX_X509Name_SHA1_SortDNInUTF8(name.get(), sha, sizeof sha, nullptr);
    JEX_X509Name_SHA1_SortDNInUTF8AndIdentification(name.get(), "id", sha, sizeof sha);
    JEX_X509Name_FindEntry(name.get(), "2.5.4.3", nullptr, -1);
    JEX_X509Name_EntryCount(name.get(), "2.5.4.3", "a");
    fuzz::X509NamePtr sorted(JEX_X509Name_Sort(name.get(), nullptr));
    JEX_X509NAME_ITEM cn{const_cast<char*>("2.5.4.3"), nullptr};
    JEX_X509NAME_ITEM* include[] = {&cn, nullptr};
    fuzz::X509NamePtr byOid(JEX_X509Name_SortByOid(name.get(), include, nullptr));
    // If the sort returned null, the name is compared with itself instead.
    JEX_X509Name_Compare(name.get(), sorted ? sorted.get() : name.get(), include, nullptr);

    // The crypto library's own printer also runs, with both flags.
    JexCrypt2Lib::Print(name.get(), XN_FLAG_RFC2253);
    JexCrypt2Lib::Print(name.get(), XN_FLAG_ONELINE);
    return 0;
}
