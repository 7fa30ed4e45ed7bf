// Error-entry arrays: add, remove and print with field names.
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/jex_errentry.h"

namespace {

// Entries are added in blocks of this many. A block with n entries has room for 1 + n rounded up
// to a multiple of four slots, so an append reallocates only when n is a multiple of four.
constexpr unsigned kGrowStep = 4;

// Pairs a pseudo index with the field name printed for it.
struct PseudoName {
    unsigned index;
    const char* name;
};

// Same values and order as the JEX_ERRIDX_ pseudo indexes of jex_errentry.h. FieldName searches it
// linearly when an index points at no real entry.
constexpr PseudoName kPseudoNames[] = {
    {0xFF01, "C"},
    {0xFF02, "CN"},
    {0xFF03, "L"},
    {0xFF04, "serialNumber"},
    {0xFF05, "O"},
    {0xFF06, "GN"},
    {0xFF07, "surname"},
    {0xFF08, "OU"},
    {0xFF09, "ST"},
    {0xFF0A, "emailAddress"},
    {0xFF0B, "street"},
    {0xFF0C, "title"},
    {0xFF0D, "postalCode"},
    {0xFF0E, "name"},
    {0xFF0F, "initials"},
    {0xFF10, "generationQualifier"},
    {0xFF11, "pseudonym"},
    {0xFF12, "organizationIdentifier"},
    {0xFF13, "description"},
    {0xFF14, "dnQualifier"},
    {0xFF15, "dmdName"},
    {0xFF16, "businessCategory"},
    {0xFF17, "jurisdictionC"},
    {0xFF18, "jurisdictionST"},
    {0xFF19, "jurisdictionL"},
    {0xFF65, "subjectKeyIdentifier"},
    {0xFF66, "keyUsage"},
    {0xFF67, "crlDistributionPoints"},
    {0xFF68, "certificatePolicies"},
    {0xFF69, "authorityKeyIdentifier"},
    {0xFF6A, "basicConstraints"},
    {0xFF6B, "authorityInfoAccess"},
    {0xFF6C, "qcStatements"},
    {0xFF6D, "extendedKeyUsage"},
    {0xFF6E, "subjectAltName"},
    {0xFFC7, "ANY"},
};

// Reasons 1 to 7 map in enum order, so 3 gives "syntax". 0 and anything above 7 give "unknown".
const char* ReasonText(unsigned reason)
{
    static const char* const kTexts[] = {"type", "length", "syntax", "unexpected", "count", "critical", "value"};
    if (reason >= 1 && reason <= 7)
        return kTexts[reason - 1];
    return "unknown";
}

// With a name, the extensions are ignored. An index below the entry count names that entry by its
// short name, or else its long name. An index past the count, or an entry whose object has no NID,
// falls back to the pseudo table: index 0xFF02 on a two-entry name gives "CN", and an index found
// nowhere gives "UNDEF".
const char* FieldName(const X509_NAME* name, const STACK_OF(X509_EXTENSION) * exts, unsigned index)
{
    int nid = 0;
    if (name) {
        if (static_cast<int>(index) < X509_NAME_entry_count(name)) {
            const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, static_cast<int>(index));
            nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        }
    } else if (exts) {
        if (static_cast<int>(index) < sk_X509_EXTENSION_num(exts)) {
            const X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, static_cast<int>(index));
            nid = OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
        }
    }
    if (nid != 0) {
        if (const char* sn = OBJ_nid2sn(nid))
            return sn;
        if (const char* ln = OBJ_nid2ln(nid))
            return ln;
        return "UNDEF";
    }
    for (const auto& p : kPseudoNames)
        if (p.index == index)
            return p.name;
    return "UNDEF";
}

// An entry format is used as a printf format, so only "%s" (twice) and "%%"
// are let through.
bool EntryFormatIsSafe(const char* fmt)
{
    // The step past '%' may land on the terminator of a text ending in '%'. That is neither '%'
    // nor 's', so the text is refused before the loop reads further. "%s: %s" passes, while "%s"
    // and "%d %s" fail.
    int strings = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        if (*p != 's')
            return false;
        ++strings;
    }
    return strings == 2;
}

}  // namespace

extern "C" {

int JEX_OpenSSL_SetError_Compare(JEX_ERRENTRY_ARRAY** entries, int index1, int reason1, int index2, int reason2)
{
    JEX_TRACE_FRAME();
    if (!entries) {
        JEX_ERROR("parametry funkce");
        return 0;
    }
    JEX_ERRENTRY_ARRAY* arr = *entries;
    unsigned n = 0;
    // On the first append, one count slot plus four entry slots are allocated, all zero, and the
    // caller's pointer is updated.
    if (!arr) {
        JEX_INFO("alokace pameti pro %u prvku", kGrowStep);
        arr = static_cast<JEX_ERRENTRY_ARRAY*>(jexossl::XCalloc(1 + kGrowStep, sizeof(JEX_ERRENTRY_ARRAY)));
        *entries = arr;
    } else {
        n = static_cast<unsigned>(arr[0]);
        // Slots are full exactly when n is a multiple of four. With n = 4 the block grows from 5
        // to 9 slots and the four new ones are zeroed; with n = 0 on an existing block it grows to
        // 5.
        if (n % kGrowStep == 0) {
            JEX_INFO("realokace pameti z %u na %u prvku", n, n + kGrowStep);
            arr = static_cast<JEX_ERRENTRY_ARRAY*>(
                jexossl::XRealloc(arr, (1 + n + kGrowStep) * sizeof(JEX_ERRENTRY_ARRAY)));
            std::memset(arr + 1 + n, 0, kGrowStep * sizeof(JEX_ERRENTRY_ARRAY));
            *entries = arr;
        }
    }
    // Values are masked to their fields, so index1 = 0xFF02 and reason1 = 3 give
    // 0x0003FF0200000000. Larger inputs lose their upper bits.
    const uint64_t i1 = static_cast<uint64_t>(index1) & 0xFFFF;
    const uint64_t r1 = static_cast<uint64_t>(reason1) & 0xFF;
    uint64_t entry = (r1 << 48) | (i1 << 32);
    JEX_INFO("#%u: index1=%u reason1=%u (0x%016llX)", n + 1, static_cast<unsigned>(i1), static_cast<unsigned>(r1),
             static_cast<unsigned long long>(entry));
    const uint64_t i2 = static_cast<uint64_t>(index2) & 0xFFFF;
    const uint64_t r2 = static_cast<uint64_t>(reason2) & 0xFF;
    // A second finding is stored only when its index or reason is nonzero; otherwise the low 32
    // bits stay zero.
    if (i2 != 0 || r2 != 0) {
        entry |= (r2 << 16) | i2;
        JEX_INFO("#%u: index2=%u reason2=%u (0x%016llX)", n + 1, static_cast<unsigned>(i2), static_cast<unsigned>(r2),
                 static_cast<unsigned long long>(entry));
    }
    arr[n + 1] = entry;
    arr[0] = n + 1;
    return static_cast<int>(n + 1);
}

// Shifts the following entries down one place and zeroes the freed last slot; the block is not
// shrunk. Removing number 2 from count 3 with entries a, b, c leaves count 2 with a, c, 0 and
// returns 2.
int JEX_OpenSSL_RemoveError(JEX_ERRENTRY_ARRAY* entries, int number)
{
    JEX_TRACE_FRAME();
    if (!entries || number < 1 || static_cast<uint64_t>(number) > entries[0]) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    const int n = static_cast<int>(entries[0]);
    const uint64_t removed = entries[number];
    for (int i = number; i < n; ++i)
        entries[i] = entries[i + 1];
    entries[n] = 0;
    JEX_INFO("odstranena polozka #%i (0x%016llX)", number, static_cast<unsigned long long>(removed));
    entries[0] = static_cast<uint64_t>(n - 1);
    JEX_INFO("pole nyni obsahuje %i polozek", n - 1);
    return n - 1;
}

// Each entry gives one piece, built from its first finding only (bits 32-55), and pieces are
// joined by the separator. An empty or missing array gives a heap copy of "no error"; a refused
// format gives NULL.
char* PrintErrors(const X509_NAME* name, const STACK_OF(X509_EXTENSION) * exts, const JEX_ERRENTRY_ARRAY* entries,
                  const char* entryFormat, const char* separator)
{
    JEX_TRACE_FRAME();
    if (!entries || entries[0] == 0) {
        JEX_INFO("no error");
        return jexossl::XStrdup("no error");
    }
    if (entryFormat && !EntryFormatIsSafe(entryFormat)) {
        JEX_ERROR("parametry funkce - entryformat");
        return nullptr;
    }
    const char* fmt = entryFormat ? entryFormat : "%s: %s";
    const char* sep = separator ? separator : "\n";
    std::string text;
    const uint64_t n = entries[0];
    for (uint64_t i = 1; i <= n; ++i) {
        const unsigned index = static_cast<unsigned>((entries[i] >> 32) & 0xFFFF);
        const unsigned reason = static_cast<unsigned>((entries[i] >> 48) & 0xFF);
        const char* field = FieldName(name, exts, index);
        const char* why = ReasonText(reason);
        // The first pass measures the text. The second writes it into a buffer one byte longer for
        // the terminator, which resize then drops.
        int len = std::snprintf(nullptr, 0, fmt, field, why);
        if (len < 0)
            return nullptr;
        std::string piece(static_cast<size_t>(len) + 1, '\0');
        std::snprintf(piece.data(), piece.size(), fmt, field, why);
        piece.resize(static_cast<size_t>(len));
        // The separator goes between pieces, never before the first or after the last.
        if (i > 1)
            text += sep;
        text += piece;
    }
    JEX_INFO("%s", text.c_str());
    return jexossl::XStrdup(text.c_str());
}

// Indexes are looked up as positions of entries in the name; pseudo indexes past the entry count
// are named from the table.
char* JEX_X509Name_PrintErrors(const X509_NAME* name, const JEX_ERRENTRY_ARRAY* entries, const char* entryFormat,
                               const char* separator)
{
    JEX_TRACE_FRAME();
    return PrintErrors(name, nullptr, entries, entryFormat, separator);
}

char* JEX_X509Ext_PrintErrors(const STACK_OF(X509_EXTENSION) * exts, const JEX_ERRENTRY_ARRAY* entries,
                              const char* entryFormat, const char* separator)
{
    JEX_TRACE_FRAME();
    return PrintErrors(nullptr, exts, entries, entryFormat, separator);
}

}  // extern "C"
