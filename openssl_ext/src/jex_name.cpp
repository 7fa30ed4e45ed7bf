// Distinguished-name functions.
#include "openssl_ext/src/jex_name.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "common/src/jex_common.h"
#include "common/src/jex_list.h"
#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/internal/jex_trace.h"
#include "openssl_ext/src/jex_obj.h"
#include "trace/jex_bt_scope.h"

// The item functions are called per name by the crypto library; they trace
// only while the trace switch is on.
#define JEX_ITEM_SCOPE()                                                                                               \
    std::optional<::jex_bt::Scope> jexItemScope_;                                                                      \
    if (JEXint_ParamTrace() == 1)                                                                                      \
    jexItemScope_.emplace(__FILE__, __LINE__, __func__)

namespace {

using jexossl::XCalloc;
using jexossl::XMalloc;
using jexossl::XStrdup;

using jexossl::X509NamePtr;
using NameEntryPtr = jexossl::X509NameEntryPtr;

using ListPtr = jexossl::Owner<JEX_LIST, JEX_List_Free>;

// Diacritics rows are set by JEX_X509Name_SetDiacriticsTable and read by
// JEX_X509Name_AddDiacritics. Only the pointer is kept, so the rows must stay alive while set. The
// table ends at the first row whose plain or withDiacritics text is NULL.
const JEX_X509NAME_DIACRITICS* g_diacritics = nullptr;

// Fixed attribute order of JEX_X509Name_Sort.
const char* const kFixedOrder[] = {
    "2.5.4.6",
    "2.5.4.3",
    "2.5.4.8",
    "2.5.4.7",
    "2.5.4.17",
    "2.5.4.9",
    "2.5.4.10",
    "2.5.4.97",
    "2.5.4.11",
    "1.2.840.113549.1.9.1",
    "2.5.4.42",
    "2.5.4.43",
    "2.5.4.41",
    "2.5.4.4",
    "2.5.4.12",
    "2.5.4.5",
    "2.5.4.44",
    "2.5.4.65",
    "2.5.4.13",
    "2.5.4.46",
    "2.5.4.54",
    "2.5.4.15",
    "1.3.6.1.4.1.311.60.2.1.1",
    "1.3.6.1.4.1.311.60.2.1.2",
    "1.3.6.1.4.1.311.60.2.1.3",
};

// Attribute types whose values AddDiacritics re-encodes as UTF8String.
const int kDiacriticsNids[] = {NID_commonName,
                               NID_localityName,
                               NID_stateOrProvinceName,
                               NID_organizationName,
                               NID_organizationalUnitName,
                               NID_givenName,
                               NID_surname,
                               NID_initials,
                               NID_name,
                               NID_generationQualifier};

// Dotted numeric text of an OID (the last argument 1 forbids names). Empty when the conversion
// fails or would need 1024 bytes or more.
std::string DottedOid(const ASN1_OBJECT* obj)
{
    char buf[1024] = {0};
    int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof(buf)))
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// Raw value bytes as stored, with no charset conversion, so they may hold zero bytes. Empty for a
// missing or empty value.
std::string EntryValue(const X509_NAME_ENTRY* entry)
{
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (!data || ASN1_STRING_length(data) <= 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

// Filter element against an entry: same dotted OID, and the first
// min(value, prefix) bytes equal when a prefix is given.
bool ElementMatches(const JEX_X509NAME_ITEM& element, const std::string& oid, const std::string& value)
{
    if (!element.oid || oid != element.oid)
        return false;
    if (!element.value)
        return true;
    // Only the shorter length is compared. A prefix "Pr" matches "Praha", a value "P" also matches
    // a prefix "Praha", and an empty value matches any prefix.
    size_t n = std::min(value.size(), std::strlen(element.value));
    return std::memcmp(value.data(), element.value, n) == 0;
}

bool ExcludedWhole(const JEX_X509NAME_ITEM* exclude, const std::string& oid)
{
    // The exclude array ends at the first element without an OID; a NULL array excludes nothing.
    // Only elements without a value exclude a whole type.
    for (const JEX_X509NAME_ITEM* e = exclude; e && e->oid; ++e)
        if (!e->value && oid == e->oid)
            return true;
    return false;
}

// Counterpart of ExcludedWhole: only elements with a value are tried, each as a prefix of the
// entry's value.
bool ExcludedByPrefix(const JEX_X509NAME_ITEM* exclude, const std::string& oid, const std::string& value)
{
    for (const JEX_X509NAME_ITEM* e = exclude; e && e->oid; ++e)
        if (e->value && ElementMatches(*e, oid, value))
            return true;
    return false;
}

// One entry as UTF8String; NULL (with a message) for other string types.
X509_NAME_ENTRY* EntryToUtf8(const X509_NAME_ENTRY* entry)
{
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (!data) {
        JEX_ERROR("nepodporovany typ polozky DN");
        return nullptr;
    }
    int type = ASN1_STRING_type(data);
    if (type == V_ASN1_UTF8STRING)
        return X509_NAME_ENTRY_dup(entry);
    // PrintableString and IA5String bytes are taken one by one as code points 0 to 255, and
    // BMPString as big-endian two-byte units. Any other type, such as TeletexString, is refused.
    int width = 0;
    if (type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING)
        width = 1;
    else if (type == V_ASN1_BMPSTRING)
        width = 2;
    if (!width) {
        JEX_ERROR("nepodporovany typ polozky DN");
        return nullptr;
    }
    const unsigned char* in = ASN1_STRING_get0_data(data);
    int len = ASN1_STRING_length(data);
    // An odd BMPString length would leave half a character, so it is refused before the loop,
    // which reads in[i + 1].
    if (len % width != 0) {
        JEX_ERROR("nepodporovany typ polozky DN");
        return nullptr;
    }
    std::string utf8;
    for (int i = 0; i < len; i += width) {
        // BMP bytes 0x00 0xE9 give code point 0xE9, which UTF8_putc writes as the two bytes 0xC3
        // 0xA9.
        unsigned long cp = width == 1 ? in[i] : (static_cast<unsigned long>(in[i]) << 8) | in[i + 1];
        unsigned char buf[8];
        int n = UTF8_putc(buf, sizeof(buf), cp);
        if (n <= 0)
            return nullptr;
        utf8.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    // A new entry with the same attribute type, owned by the caller. An encoding failure inside
    // the loop returns NULL without a message.
    return X509_NAME_ENTRY_create_by_OBJ(nullptr, X509_NAME_ENTRY_get_object(entry), V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(utf8.data()),
                                         static_cast<int>(utf8.size()));
}

// Collects the values of the entries at indexes, sorts them by bytes with the
// list (stable; stops at an empty value as the list does) and gives the
// indexes in the order reached. false when a list operation failed.
bool SortIndexesByValue(const X509_NAME* name, std::vector<int>& indexes)
{
    // Fewer than two entries are already in order.
    if (indexes.size() < 2)
        return true;
    ListPtr list(JEX_List_New());
    if (!list) {
        JEX_ERROR("JEX_List_New");
        return false;
    }
    // values stays parallel to indexes, so position k of one belongs to position k of the other
    // when the sorted list is mapped back.
    std::vector<std::string> values;
    for (int idx : indexes) {
        values.push_back(EntryValue(X509_NAME_get_entry(name, idx)));
        if (JEX_List_AddItem(list.get(), values.back().data(), static_cast<uint32_t>(values.back().size())) < 0) {
            JEX_ERROR("JEX_List_AddItem");
            return false;
        }
    }
    if (JEX_List_SortEx(list.get(), 0, 0, JEX_List_CompareBytes, nullptr) < 0) {
        JEX_ERROR("JEX_List_SortEx");
        return false;
    }
    // Back from values to entries: equal values keep their name order.
    std::vector<bool> used(indexes.size(), false);
    std::vector<int> sorted;
    // The list holds at least two items here, so a failure to reach the first one is an error.
    if (JEX_List_SetCurrentItem(list.get(), JEX_LIST_FIRST) != 1) {
        JEX_ERROR("JEX_List_SetCurrentItem");
        return false;
    }
    for (;;) {
        int64_t len = JEX_List_GetCurrentLength(list.get());
        const unsigned char* bytes = JEX_List_GetCurrentData(list.get());
        std::string value =
            len > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len)) : std::string();
        // Each list item takes the first unused index with an equal value, so two entries with the
        // same value come out in their original name order.
        for (size_t k = 0; k < indexes.size(); ++k) {
            if (!used[k] && values[k] == value) {
                used[k] = true;
                sorted.push_back(indexes[k]);
                break;
            }
        }
        // 1 means moved, 0 means the end of the list, and a negative value is an error.
        int moved = JEX_List_SetCurrentItem(list.get(), JEX_LIST_NEXT);
        if (moved < 0) {
            JEX_ERROR("JEX_List_SetCurrentItem");
            return false;
        }
        if (moved == 0)
            break;
    }
    // indexes now holds only the indexes reached through the list, in sorted order.
    indexes.swap(sorted);
    return true;
}

// loc -1 appends at the end and set 0 starts a new RDN, so every entry becomes its own RDN even if
// it shared one in the source.
bool AppendEntry(X509_NAME* out, const X509_NAME_ENTRY* entry)
{
    return X509_NAME_add_entry(out, entry, -1, 0) == 1;
}

// Raw value bytes of the name converted to UTF-8 and sorted into the fixed
// order. Into out when given (-2 when they do not fit); the byte count, -1
// when a step failed.
long SortedValueString(const X509_NAME* name, const JEX_X509NAME_ITEM* exclude, unsigned char* out, long outSize)
{
    // Converting to UTF-8 first makes values comparable whatever string type each entry had. A
    // failure in either step gives -1.
    X509NamePtr utf8(JEX_X509Name_ConversionToUTF8(name));
    if (!utf8)
        return -1;
    // The fixed-order sort applies the exclude list. A type outside the fixed order that is not
    // wholly excluded makes this step fail.
    X509NamePtr sorted(JEX_X509Name_Sort(utf8.get(), exclude));
    if (!sorted)
        return -1;
    std::string bytes;
    for (int i = 0; i < X509_NAME_entry_count(sorted.get()); ++i)
        bytes += EntryValue(X509_NAME_get_entry(sorted.get(), i));
    if (out) {
        // outSize is the capacity of out; a call with out NULL only measures.
        if (static_cast<long>(bytes.size()) > outSize)
            return -2;
        std::memcpy(out, bytes.data(), bytes.size());
    }
    return static_cast<long>(bytes.size());
}

bool Sha1(const unsigned char* data, size_t len, unsigned char* out)
{
    unsigned int mdLen = 0;
    // out must hold 20 bytes. False when the digest fails or gives another length.
    return EVP_Digest(data, len, out, &mdLen, EVP_sha1(), nullptr) == 1 && mdLen == 20;
}

// SkipEntry of the OID sort: 1 leaves the entry out.
int SkipEntry(const X509_NAME_ENTRY* entry, JEX_X509NAME_ITEM* const* include, const JEX_X509NAME_ITEM* exclude)
{
    char buf[256] = {0};
    // The OID must fit in 255 characters. A longer one is logged and the entry is kept, since 0
    // means keep.
    int needed = OBJ_obj2txt(buf, sizeof(buf), X509_NAME_ENTRY_get_object(entry), 1);
    if (needed < 0 || needed > 255) {
        JEX_ERROR("SkipEntry: pro OID vyzadovan buffer %iB", needed + 1);
        return 0;
    }
    std::string oid(buf);
    std::string value = EntryValue(entry);
    // With an include list, which ends at a NULL pointer, an entry matching no element is left
    // out. Include elements without an OID never match.
    if (include) {
        bool found = false;
        for (JEX_X509NAME_ITEM* const* it = include; *it; ++it)
            if ((*it)->oid && ElementMatches(**it, oid, value)) {
                found = true;
                break;
            }
        if (!found)
            return 1;
    }
    // Exclusion is tried after inclusion, so an entry matching both is left out. An exclude
    // element without a value drops every entry of its type.
    for (const JEX_X509NAME_ITEM* e = exclude; e && e->oid; ++e)
        if (ElementMatches(*e, oid, value))
            return 1;
    return 0;
}

// The UTF-8 copy is freed on return; the sorted result belongs to the caller.
X509_NAME* ConvertDnToUTF8AndSortByOid(const X509_NAME* name, JEX_X509NAME_ITEM* const* include,
                                       const JEX_X509NAME_ITEM* exclude)
{
    X509NamePtr utf8(JEX_X509Name_ConversionToUTF8(name));
    if (!utf8)
        return nullptr;
    return JEX_X509Name_SortByOid(utf8.get(), include, exclude);
}

void FreeItemArray(JEX_X509NAME_ITEM** items)
{
    // Frees items up to the NULL terminator, each with its OID and value, then the array itself. A
    // NULL array frees nothing.
    for (JEX_X509NAME_ITEM** it = items; it && *it; ++it) {
        std::free((*it)->oid);
        std::free((*it)->value);
        std::free(*it);
    }
    std::free(items);
}

using ItemArrayPtr = jexossl::Owner<JEX_X509NAME_ITEM*, FreeItemArray>;

// A zero byte inside a value is written "\00", as OpenSSL's RFC 2253 form
// writes it, so the C text keeps what follows it.
std::string EscapeZeroBytes(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\0')
            out += "\\00";
        else
            out += c;
    }
    return out;
}

// RFC 2253 text whose escape "\00" survives the unescaping of
// JEX_ConvertFromEscapedUTF8 (it becomes "\\00"); every other escape is left
// to it.
std::string KeepZeroEscapes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end is copied as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        // Text a\00b becomes a\\00b, which the unescaping turns back into a\00b.
        if (text.compare(i + 1, 2, "00") == 0) {
            out += "\\\\00";
            i += 2;
        } else {
            // Any other escape is copied as a pair, so an escaped backslash followed by "00"
            // (\\00) keeps both backslashes and its "00" is not doubled.
            out += text[i];
            out += text[++i];
        }
    }
    return out;
}

}  // namespace

extern "C" {

// Returns one item per entry, with the OID as dotted text and the value converted from UTF-8 into
// charset. The array is freed with JEX_X509Name_FreeItems.
JEX_X509NAME_ITEM** JEX_X509Name_GetItems(const X509_NAME* name, const char* charset, int replacement)
{
    JEX_ITEM_SCOPE();
    if (!name || !charset) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return nullptr;
    }
    // An unknown charset fails the call before any value is read.
    jexossl::MallocPtr<char> probe(JEX_ConvertBytesFromUTF8("", 0, charset, nullptr, 0, nullptr));
    if (!probe) {
        JEX_ERROR("%s: iconv_open: errno=\"%s\"", __func__, std::strerror(errno));
        return nullptr;
    }
    // The replacement becomes a one-byte text; only its low byte is used.
    const char replacementText[2] = {static_cast<char>(replacement), '\0'};
    const int count = X509_NAME_entry_count(name);
    JEX_INFO("pocet polozek DN: %i", count);
    // count + 1 zeroed slots make the array end at a NULL pointer; a name without entries gives
    // only the terminator. On failure, the owner frees the items filled so far.
    ItemArrayPtr items(static_cast<JEX_X509NAME_ITEM**>(XCalloc(static_cast<size_t>(count) + 1, sizeof(void*))));
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = entry ? X509_NAME_ENTRY_get_object(entry) : nullptr;
        const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
        if (!obj || !data) {
            ok = false;
            break;
        }
        // Each OID gets its own 1024-byte buffer. It is handed to the item on success and freed by
        // its owner otherwise.
        jexossl::MallocPtr<char> oid(static_cast<char*>(XCalloc(1024, 1)));
        if (OBJ_obj2txt(oid.get(), 1024, obj, 1) <= 0) {
            ok = false;
            break;
        }
        std::string utf8;
        unsigned char* raw = nullptr;
        // ASN1_STRING_to_UTF8 gives a fresh buffer and its length. A negative length means the
        // string type cannot be converted, and the printed RFC 2253 form is used instead.
        int rawLen = ASN1_STRING_to_UTF8(&raw, data);
        if (rawLen >= 0) {
            jexossl::OpensslBytesPtr<> owned(raw);
            utf8 = EscapeZeroBytes(std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(rawLen)));
        } else {
            // The RFC 2253 form already escapes a zero byte.
            ERR_clear_error();
            jexossl::BioPtr mem(BIO_new(BIO_s_mem()));
            // The fallback keeps the value as OpenSSL prints it in RFC 2253 form, escapes included
            // in the text.
            if (!mem || ASN1_STRING_print_ex(mem.get(), data, ASN1_STRFLGS_RFC2253) < 0) {
                ok = false;
                break;
            }
            char* printed = nullptr;
            long n = BIO_get_mem_data(mem.get(), &printed);
            // An empty printed form leaves the value empty.
            if (n > 0)
                utf8.assign(printed, static_cast<size_t>(n));
        }
        // A character the charset lacks becomes the one replacement byte.
        char* value = JEX_ConvertBytesFromUTF8(utf8.data(), utf8.size(), charset, replacementText, 0, nullptr);
        if (!value) {
            ok = false;
            break;
        }
        // Items follow the name's entry order: item i belongs to entry i.
        auto* item = static_cast<JEX_X509NAME_ITEM*>(XMalloc(sizeof(JEX_X509NAME_ITEM)));
        item->oid = oid.release();
        item->value = value;
        items.get()[i] = item;
    }
    if (!ok) {
        JEX_ERROR("%s", __func__);
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return items.release();
}

char* JEX_X509Name_Print(const X509_NAME* name, const char* charset, unsigned long flags)
{
    JEX_ITEM_SCOPE();
    if (!name || !charset) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return nullptr;
    }
    jexossl::BioPtr mem(BIO_new(BIO_s_mem()));
    // ASN1_STRFLGS_RFC2253 is always added. Caller flags replace the default of comma and plus
    // separators with unknown types dumped.
    unsigned long printFlags =
        ASN1_STRFLGS_RFC2253 | (flags ? flags : (XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS));
    // OpenSSL 3.0 answers 0 for a name without entries and -1 on errors.
    if (!mem || X509_NAME_print_ex(mem.get(), name, 0, printFlags) <= 0) {
        JEX_ERROR("%s", __func__);
        JEX_OSSL_ERROR();
        return nullptr;
    }
    char* printed = nullptr;
    long n = BIO_get_mem_data(mem.get(), &printed);
    // The memory BIO's data is not terminated, so the length n bounds the copy.
    std::string text(printed ? printed : "", n > 0 ? static_cast<size_t>(n) : 0);
    // Escapes are removed, except "\00": a zero byte would end the text.
    return JEX_ConvertFromEscapedUTF8(nullptr, 0, KeepZeroEscapes(text).c_str(), charset);
}

// A NULL array is logged and ignored.
void JEX_X509Name_FreeItems(JEX_X509NAME_ITEM** items)
{
    JEX_ITEM_SCOPE();
    if (!items) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return;
    }
    FreeItemArray(items);
}

// records ends at the first element without an OID and may hold at most capacity elements.
// Capacity 2 with three records gives NULL and frees what was copied. Unused slots up to capacity
// + 1 stay NULL, so the result ends at a NULL pointer.
JEX_X509NAME_ITEM** JEX_X509Name_SetItems(int capacity, const JEX_X509NAME_ITEM* records)
{
    JEX_ITEM_SCOPE();
    if (!records || capacity < 0) {
        JEX_ERROR("%s: parametry funkce", __func__);
        return nullptr;
    }
    ItemArrayPtr items(static_cast<JEX_X509NAME_ITEM**>(XCalloc(static_cast<size_t>(capacity) + 1, sizeof(void*))));
    for (int i = 0; records[i].oid; ++i) {
        if (i >= capacity) {
            JEX_ERROR("%s: nedostatecna velikost vystupniho pole", __func__);
            return nullptr;
        }
        auto* item = static_cast<JEX_X509NAME_ITEM*>(XMalloc(sizeof(JEX_X509NAME_ITEM)));
        item->oid = XStrdup(records[i].oid);
        // OID and value are copied, so the result does not depend on records afterwards. A NULL
        // value stays NULL.
        item->value = records[i].value ? XStrdup(records[i].value) : nullptr;
        items.get()[i] = item;
    }
    return items.release();
}

// Every entry is re-encoded as UTF8String by EntryToUtf8. PrintableString, IA5String and BMPString
// values are converted; other types fail.
X509_NAME* JEX_X509Name_ConversionToUTF8(const X509_NAME* name)
{
    JEX_BT_SCOPE();
    if (!name) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    X509NamePtr out(X509_NAME_new());
    // A failed entry resets out, which ends the loop and makes the whole call fail, so there is no
    // partial result.
    for (int i = 0; out && i < X509_NAME_entry_count(name); ++i) {
        NameEntryPtr entry(EntryToUtf8(X509_NAME_get_entry(name, i)));
        if (!entry || !AppendEntry(out.get(), entry.get()))
            out.reset();
    }
    if (!out) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return out.release();
}

X509_NAME* JEX_X509Name_Normalizing(const X509_NAME* name, const unsigned long* codePoints, int count,
                                    unsigned long replacement)
{
    JEX_BT_SCOPE();
    if (!name || !codePoints || count <= 0) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    // Searches the caller's codePoints linearly for each character.
    auto listed = [&](unsigned long cp) {
        for (int k = 0; k < count; ++k)
            if (codePoints[k] == cp)
                return true;
        return false;
    };
    X509NamePtr out(X509_NAME_new());
    bool ok = out != nullptr;
    for (int i = 0; ok && i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        int type = data ? ASN1_STRING_type(data) : -1;
        // The replacement is built in the entry's own encoding. That is UTF-8 bytes for
        // UTF8String, one byte for PrintableString and IA5String (at most 0xFF), and two
        // big-endian bytes for BMPString (at most 0xFFFF).
        std::string repl;
        int width = 0;  // 0 = UTF-8
        if (type == V_ASN1_UTF8STRING) {
            unsigned char buf[8];
            int n = UTF8_putc(buf, sizeof(buf), replacement);
            if (n <= 0) {
                ok = false;
                break;
            }
            repl.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        } else if (type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING) {
            if (replacement > 0xFF) {
                JEX_ERROR("znak onechar=%lu je mimo rozsah IA5String", replacement);
                ok = false;
                break;
            }
            repl.assign(1, static_cast<char>(replacement));
            width = 1;
        } else if (type == V_ASN1_BMPSTRING) {
            if (replacement > 0xFFFF) {
                JEX_ERROR("znak onechar=%lu je mimo rozsah BMPString", replacement);
                ok = false;
                break;
            }
            repl.push_back(static_cast<char>(replacement >> 8));
            repl.push_back(static_cast<char>(replacement & 0xFF));
            width = 2;
        } else {
            JEX_ERROR("nepodporovany typ polozky DN");
            ok = false;
            break;
        }
        const unsigned char* in = ASN1_STRING_get0_data(data);
        const int len = ASN1_STRING_length(data);
        std::string value;
        bool pendingRun = false;
        // Listed characters are dropped. A run of them between two kept characters becomes one
        // replacement, and runs at the start or end vanish. With space and '-' listed and
        // replacement ' ', "  AB--CD " becomes "AB CD".
        for (int pos = 0; pos < len;) {
            unsigned long cp = 0;
            int n = 0;
            if (width == 0) {
                // Invalid UTF-8 fails the whole call.
                n = UTF8_getc(in + pos, len - pos, &cp);
                if (n <= 0) {
                    ok = false;
                    break;
                }
            } else if (width == 1) {
                cp = in[pos];
                n = 1;
            } else {
                // A trailing single byte of a BMPString fails the call.
                if (pos + 1 >= len) {
                    ok = false;
                    break;
                }
                cp = (static_cast<unsigned long>(in[pos]) << 8) | in[pos + 1];
                n = 2;
            }
            if (listed(cp)) {
                // Set only when something was kept before, which drops a leading run. A trailing
                // run leaves it set and is never written.
                pendingRun = !value.empty();
            } else {
                if (pendingRun)
                    value += repl;
                pendingRun = false;
                // Kept characters are copied as their original bytes, in the original encoding.
                value.append(reinterpret_cast<const char*>(in + pos), static_cast<size_t>(n));
            }
            pos += n;
        }
        if (!ok)
            break;
        // An entry whose value is empty after removal is left out. The others keep their type, and
        // each becomes its own RDN.
        if (!value.empty() && X509_NAME_add_entry_by_OBJ(out.get(), X509_NAME_ENTRY_get_object(entry), type,
                                                         reinterpret_cast<const unsigned char*>(value.data()),
                                                         static_cast<int>(value.size()), -1, 0) != 1)
            ok = false;
    }
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    return out.release();
}

// NULL turns the replacements of JEX_X509Name_AddDiacritics off.
void JEX_X509Name_SetDiacriticsTable(const JEX_X509NAME_DIACRITICS* rows)
{
    JEX_BT_SCOPE();
    g_diacritics = rows;
}

// Returns a new name with the listed types in UTF-8 and the table replacements applied; the input
// is not changed.
X509_NAME* JEX_X509Name_AddDiacritics(const X509_NAME* name)
{
    JEX_BT_SCOPE();
    if (!name) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    X509NamePtr out(X509_NAME_new());
    bool ok = out != nullptr;
    for (int i = 0; ok && i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* src = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(src));
        bool reencode = false;
        // Only the listed types are re-encoded to UTF8String, which fails for unsupported string
        // types. Other entries are duplicated unchanged.
        for (int n : kDiacriticsNids)
            reencode = reencode || n == nid;
        NameEntryPtr entry(reencode ? EntryToUtf8(src) : X509_NAME_ENTRY_dup(src));
        if (!entry) {
            ok = false;
            break;
        }
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry.get());
        if (data && ASN1_STRING_type(data) == V_ASN1_UTF8STRING) {
            // Only UTF8String values are changed, by each row with the same NID in table order.
            // Each row sees the result of the rows before it.
            for (const JEX_X509NAME_DIACRITICS* row = g_diacritics; row && row->plain && row->withDiacritics; ++row) {
                if (row->nid != nid)
                    continue;
                std::string value = EntryValue(entry.get());
                // Only the first occurrence is replaced: a row "a" to "á" turns "aXa" into "áXa".
                // A row with an empty plain text is skipped.
                size_t at = value.find(row->plain);
                if (at == std::string::npos || !*row->plain)
                    continue;
                value.replace(at, std::strlen(row->plain), row->withDiacritics);
                JEX_INFO("nahrada hodnoty polozky %s: '%s' -> '%s'", OBJ_nid2ln(nid), row->plain, row->withDiacritics);
                if (X509_NAME_ENTRY_set_data(entry.get(), V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(value.size())) != 1) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok && !AppendEntry(out.get(), entry.get()))
            ok = false;
    }
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // The result is traced as UTF-8 text. A name without entries is not printed, since
    // JEX_X509Name_Print fails for it.
    if (X509_NAME_entry_count(out.get()) > 0) {
        jexossl::MallocPtr<char> text(JEX_X509Name_Print(out.get(), "UTF-8", 0));
        if (text)
            JEX_INFO("%s", text.get());
    }
    return out.release();
}

int JEX_X509Name_SHA1(const X509_NAME* name, unsigned char* out, int size)
{
    JEX_BT_SCOPE();
    if (!name || !out || size < 20) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    unsigned char* raw = nullptr;
    // i2d_X509_NAME allocates the DER copy, which its owner frees.
    int len = i2d_X509_NAME(name, &raw);
    jexossl::OpensslBytesPtr<> der(raw);
    if (len <= 0 || !Sha1(der.get(), static_cast<size_t>(len), out)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // Returns the DER length, not the digest length; out holds the 20-byte SHA-1.
    return len;
}

// Hashes the values of the name after UTF-8 conversion and fixed-order sorting, measured first and
// then written by SortedValueString.
int JEX_X509Name_SHA1_SortDNInUTF8(const X509_NAME* name, unsigned char* out, int size,
                                   const JEX_X509NAME_ITEM* exclude)
{
    JEX_BT_SCOPE();
    if (!name || !out || size < 20) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    // Both passes use the same exclude list, so the buffer always fits.
    long needed = SortedValueString(name, exclude, nullptr, 0);
    if (needed < 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // One spare byte gives a nonempty buffer even when needed is 0. needed is passed as the
    // capacity.
    std::vector<unsigned char> bytes(static_cast<size_t>(needed) + 1);
    long n = SortedValueString(name, exclude, bytes.data(), needed);
    if (n < 0 || !Sha1(bytes.data(), static_cast<size_t>(n), out)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // Returns the number of hashed bytes, for example 6 for "CZTest".
    return static_cast<int>(n);
}

int JEX_X509Name_SHA1_SortDNInUTF8AndIdentification(const X509_NAME* name, const char* identification,
                                                    unsigned char* out, int size)
{
    JEX_BT_SCOPE();
    if (!out || size < 20) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    // A NULL name fails here, inside JEX_X509Name_ConversionToUTF8.
    long needed = SortedValueString(name, nullptr, nullptr, 0);
    if (needed < 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // A NULL or empty identification adds nothing.
    size_t identLen = identification ? std::strlen(identification) : 0;
    std::vector<unsigned char> bytes(static_cast<size_t>(needed) + identLen + 1);
    long n = SortedValueString(name, nullptr, bytes.data(), needed);
    if (n < 0) {
        JEX_OSSL_ERROR();
        return -1;
    }
    // The identification follows the values: "CZTest" and "123" hash the 9 bytes "CZTest123", and
    // the call returns 9.
    if (identLen)
        std::memcpy(bytes.data() + n, identification, identLen);
    size_t total = static_cast<size_t>(n) + identLen;
    if (!Sha1(bytes.data(), total, out)) {
        JEX_OSSL_ERROR();
        return -1;
    }
    return static_cast<int>(total);
}

int JEX_X509Name_FindEntry(const X509_NAME* name, const char* oid, const char* prefix, int start)
{
    JEX_BT_SCOPE();
    JEX_INFO("oid='%s' prefix='%s' indexfrom=%i", oid ? oid : "(null)", prefix ? prefix : "(null)", start);
    if (!name || !oid) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    // A negative start searches from the first entry.
    if (start < 0)
        start = 0;
    int result = -1;
    for (int i = start; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!entry) {
            JEX_OSSL_ERROR();
            return -1;
        }
        char dotted[4096] = {0};
        int n = OBJ_obj2txt(dotted, sizeof(dotted), X509_NAME_ENTRY_get_object(entry), 1);
        if (n <= 0 || n >= static_cast<int>(sizeof(dotted))) {
            JEX_OSSL_ERROR();
            return -1;
        }
        if (std::strcmp(dotted, oid) != 0)
            continue;
        if (prefix) {
            std::string value = EntryValue(entry).c_str();  // up to its first zero byte
            if (value.compare(0, std::strlen(prefix), prefix) != 0 || value.size() < std::strlen(prefix)) {
                JEX_INFO("index=%i: prefix se neshoduje s hodnotou '%s'", i, value.c_str());
                continue;
            }
        }
        result = i;
        break;
    }
    JEX_INFO("EntryIndex=%i", result);
    // -1 both when nothing matches and on errors.
    return result;
}

int JEX_X509Name_EntryCount(const X509_NAME* name, const char* oid, const char* prefix)
{
    JEX_BT_SCOPE();
    JEX_INFO("oid='%s' prefix='%s'", oid ? oid : "(null)", prefix ? prefix : "(null)");
    if (!name || !oid) {
        JEX_ERROR("parametry funkce");
        return -1;
    }
    int count = 0;
    // Each search starts after the previous match. A -1 from an error also ends the loop, leaving
    // the count of matches found so far.
    for (int at = JEX_X509Name_FindEntry(name, oid, prefix, 0); at >= 0;
         at = JEX_X509Name_FindEntry(name, oid, prefix, at + 1))
        ++count;
    JEX_INFO("EntryCount=%i", count);
    return count;
}

// The first pass checks every type that is not wholly excluded against kFixedOrder. The second
// builds the output type by type.
X509_NAME* JEX_X509Name_Sort(const X509_NAME* name, const JEX_X509NAME_ITEM* exclude)
{
    JEX_BT_SCOPE();
    if (!name) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    const int count = X509_NAME_entry_count(name);
    // Dotted OIDs are computed once and reused in both passes.
    std::vector<std::string> oids(static_cast<size_t>(count));
    JEX_INFO("AKCE: kontrola vyskytu nepodporovanych polozek");
    for (int i = 0; i < count; ++i) {
        oids[i] = DottedOid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i)));
        // A wholly excluded type is allowed even when it is not in the fixed order.
        if (ExcludedWhole(exclude, oids[i]))
            continue;
        const char* longName = JEX_Obj_GetName(oids[i].c_str(), 1);
        JEX_INFO("%s", longName);
        bool known = false;
        for (const char* fixed : kFixedOrder)
            known = known || oids[i] == fixed;
        // Any other type fails the whole call instead of being dropped.
        if (!known) {
            JEX_ERROR("interni chyba - nepodporovana polozka %s", longName);
            return nullptr;
        }
    }
    JEX_INFO("AKCE: vyber a serazeni polozek");
    X509NamePtr out(X509_NAME_new());
    if (!out) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // Output follows kFixedOrder, and within one type entries are sorted by raw value bytes.
    // [CN=b, C=CZ, CN=a] becomes [C=CZ, CN=a, CN=b].
    for (const char* fixed : kFixedOrder) {
        if (ExcludedWhole(exclude, fixed))
            continue;
        std::vector<int> indexes;
        // Prefix exclusion drops single entries of a type that is otherwise kept.
        for (int i = 0; i < count; ++i)
            if (oids[i] == fixed && !ExcludedByPrefix(exclude, oids[i], EntryValue(X509_NAME_get_entry(name, i))))
                indexes.push_back(i);
        JEX_INFO("name=%s count=%i", JEX_Obj_GetName(fixed, 1), static_cast<int>(indexes.size()));
        if (!SortIndexesByValue(name, indexes)) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
        for (int idx : indexes)
            if (!AppendEntry(out.get(), X509_NAME_get_entry(name, idx))) {
                JEX_OSSL_ERROR();
                return nullptr;
            }
    }
    return out.release();
}

// Unlike JEX_X509Name_Sort, any attribute type is accepted. The order comes from the OIDs
// themselves, and SkipEntry decides which entries are kept.
X509_NAME* JEX_X509Name_SortByOid(const X509_NAME* name, JEX_X509NAME_ITEM* const* include,
                                  const JEX_X509NAME_ITEM* exclude)
{
    JEX_BT_SCOPE();
    if (!name) {
        JEX_ERROR("parametry funkce");
        return nullptr;
    }
    JEX_INFO("AKCE: vyber a serazeni polozek");
    ListPtr result(JEX_List_New());
    if (!result) {
        JEX_ERROR("JEX_List_New");
        return nullptr;
    }
    const int count = X509_NAME_entry_count(name);
    const ASN1_OBJECT* previous = nullptr;
    for (;;) {
        // Next type: the smallest OID above the previous one.
        const ASN1_OBJECT* next = nullptr;
        for (int i = 0; i < count; ++i) {
            const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i));
            // Types at or below the previous one were already handled, so each type is visited
            // once.
            if (previous && OBJ_cmp(obj, previous) <= 0)
                continue;
            if (!next || OBJ_cmp(obj, next) < 0)
                next = obj;
        }
        if (!next)
            break;
        previous = next;
        std::vector<int> indexes;
        // The search starts at -1 and continues after the given position, so every entry of the
        // type is visited in name order.
        for (int at = X509_NAME_get_index_by_OBJ(name, next, -1); at >= 0;
             at = X509_NAME_get_index_by_OBJ(name, next, at)) {
            if (SkipEntry(X509_NAME_get_entry(name, at), include, exclude)) {
                JEX_INFO("polozka #%i vyjmuta", at);
                continue;
            }
            indexes.push_back(at);
        }
        JEX_INFO("name=%s count=%i", JEX_Obj_GetName(DottedOid(next).c_str(), 1), static_cast<int>(indexes.size()));
        if (!SortIndexesByValue(name, indexes)) {
            JEX_OSSL_ERROR();
            return nullptr;
        }
        // Each type's indexes go into their own list as int bytes and are appended to result by
        // the merge.
        ListPtr typed(JEX_List_New());
        if (!typed) {
            JEX_ERROR("JEX_List_New");
            return nullptr;
        }
        for (int idx : indexes)
            if (JEX_List_AddItem(typed.get(), &idx, sizeof(idx)) < 0) {
                JEX_ERROR("JEX_List_AddItem");
                return nullptr;
            }
        // A nonzero result fails the call, and typed is then still freed by its owner.
        if (JEX_List_Merge(result.get(), typed.get()) != 0) {
            JEX_ERROR("JEX_List_Merge");
            return nullptr;
        }
        (void)typed.release();  // the merge freed its record
    }
    JEX_INFO("AKCE: sestaveni vystupniho DN");
    X509NamePtr out(X509_NAME_new());
    if (!out) {
        JEX_OSSL_ERROR();
        return nullptr;
    }
    // A name whose entries are all skipped gives an empty name, not NULL.
    if (JEX_List_Count(result.get()) > 0) {
        if (JEX_List_SetCurrentItem(result.get(), JEX_LIST_FIRST) != 1) {
            JEX_ERROR("JEX_List_SetCurrentItem");
            return nullptr;
        }
        for (;;) {
            int idx = 0;
            // The index is read back from the stored bytes with memcpy, the same way it was added.
            std::memcpy(&idx, JEX_List_GetCurrentData(result.get()), sizeof(idx));
            if (!AppendEntry(out.get(), X509_NAME_get_entry(name, idx))) {
                JEX_OSSL_ERROR();
                return nullptr;
            }
            int moved = JEX_List_SetCurrentItem(result.get(), JEX_LIST_NEXT);
            if (moved < 0) {
                JEX_ERROR("JEX_List_SetCurrentItem");
                return nullptr;
            }
            if (moved == 0)
                break;
        }
    }
    return out.release();
}

// Both names go through UTF-8 conversion and OID sorting with the same include and exclude lists,
// so entry order and string type do not change the result.
int JEX_X509Name_Compare(const X509_NAME* a, const X509_NAME* b, JEX_X509NAME_ITEM* const* include,
                         const JEX_X509NAME_ITEM* exclude)
{
    JEX_BT_SCOPE();
    if (!a || !b) {
        JEX_INFO("null parametr(y)");
        // Both NULL count as equal (0); one NULL counts as different (1).
        return (!a && !b) ? 0 : 1;
    }
    JEX_INFO("ConvertDnToUTF8AndSortByOid #1");
    X509NamePtr sortedA(ConvertDnToUTF8AndSortByOid(a, include, exclude));
    JEX_INFO("ConvertDnToUTF8AndSortByOid #2");
    X509NamePtr sortedB(ConvertDnToUTF8AndSortByOid(b, include, exclude));
    // A conversion or sort failure of either name gives -1.
    if (!sortedA || !sortedB)
        return -1;
    int cmp = X509_NAME_cmp(sortedA.get(), sortedB.get());
    JEX_INFO("X509_NAME_cmp = %i", cmp);
    if (cmp == 0)
        return 0;
    // X509_NAME_cmp's error value -2 becomes -1, and any other difference becomes 1, so the result
    // tells equality only, not order.
    return cmp == -2 ? -1 : 1;
}

}  // extern "C"
