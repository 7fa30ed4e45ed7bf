// Reading the registration server's XML answer.
#include "app/html/raclient/RaClient.h"

#include "platform/win_codepage.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using DocPtr = std::unique_ptr<xmlDoc, Free<xmlFreeDoc>>;
using ParserPtr = std::unique_ptr<xmlParserCtxt, Free<xmlFreeParserCtxt>>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, Free<xmlXPathFreeContext>>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, Free<xmlXPathFreeObject>>;

// libxml2 keeps process-wide state that other parts of the program use too:
// it is set up once and never cleaned up while the program runs.
void InitParser()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

void IgnoreError(void*, xmlErrorPtr) { }

// The answer's texts are UTF-8; the client hands out ANSI text, as every
// caller of it expects.
std::string ToAnsi(const std::string& utf8)
{
    return win::ToMultiByte(win::Utf8ToWide(utf8), win::CP_ACP);
}

std::string_view TrimView(std::string_view text)
{
    constexpr const char* kBlanks = "\r\n \t";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string Trim(const std::string& text)
{
    return std::string(TrimView(text));
}

// True when the UTF-8 text has more than limit characters (bytes that do not
// continue a character); stops counting there.
bool LongerThan(std::string_view utf8, std::size_t limit)
{
    std::size_t characters = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters > limit)
            return true;
    }
    return false;
}

// The text and CDATA children of an element or attribute, every piece of
// them in order (comments and processing instructions left out): every text
// the answer is read for goes through here, so none is cut at its first
// piece. Entity references are not expanded: the answer has no use for them.
bool DirectText(const xmlNode* node, std::string& text)
{
    bool found = false;
    text.clear();
    for (const xmlNode* child = node->children; child; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
            text += reinterpret_cast<const char*>(child->content);
            found = true;
        }
    }
    return found;
}

// The attribute of that name as written in the element (no defaults of a DTD).
const xmlNode* FindAttribute(const xmlNode* element, const char* name)
{
    for (const xmlAttr* attr = element->properties; attr; attr = attr->next) {
        if (xmlStrEqual(attr->name, BAD_CAST name))
            return reinterpret_cast<const xmlNode*>(attr);
    }
    return nullptr;
}

// An accepted answer names the few requests of one sending; far more is no
// answer of the server's. The parse stops at the first number too many, so
// such an answer costs neither the time nor the memory of its whole tree.
constexpr int kMaxRequestIds = 1000;
const char* const kTooManyRequestIds = "Too many request IDs provided on acceptance of request";
// A request number is a short string of digits; a longer text is no number
// of the server's and is refused before it is converted or kept.
constexpr std::size_t kMaxRequestIdLength = 64;
const char* const kTooLongRequestId = "Too long request ID provided on acceptance of request";

struct RequestIdCount {
    startElementNsSAX2Func buildElement = nullptr;
    int count = 0;
    bool tooMany = false;
};

// Counts the elements "//ReqID" selects (no namespace) while the tree is built.
void CountRequestId(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                    int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaultedCount,
                    const xmlChar** attributes)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    auto* ids = static_cast<RequestIdCount*>(parser->_private);
    if (!uri && xmlStrEqual(localName, BAD_CAST "ReqID") && ++ids->count > kMaxRequestIds) {
        ids->tooMany = true;
        xmlStopParser(parser);
        return;
    }
    ids->buildElement(context, localName, prefix, uri, namespaceCount, namespaces, attributeCount, defaultedCount,
                      attributes);
}

DocPtr ParseDocument(const std::string& buffer)
{
    // No network, no entity substitution, no external DTD; errors go nowhere
    // (the exception says what was wrong).
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (buffer.size() > INT_MAX)
        throw XMLException("Server response not well-formed");
    ParserPtr parser(xmlNewParserCtxt());
    if (!parser)
        throw XMLException("Server response could not be read");
    RequestIdCount ids;
    ids.buildElement = parser->sax->startElementNs;
    parser->sax->startElementNs = &CountRequestId;
    parser->_private = &ids;
    DocPtr doc(xmlCtxtReadMemory(parser.get(), buffer.data(), static_cast<int>(buffer.size()), "answer.xml", nullptr,
                                 options));
    if (ids.tooMany)
        throw XMLException(kTooManyRequestIds);
    if (!doc)
        throw XMLException("Server response not well-formed");
    return doc;
}

class Answer {
public:
    explicit Answer(const std::string& buffer) : m_doc(ParseDocument(buffer))
    {
        m_context.reset(xmlXPathNewContext(m_doc.get()));
        if (!m_context)
            throw XMLException("Server response could not be read");
        m_context->error = &IgnoreError;
    }

    std::string Status();
    void RequestIds(std::vector<RaRequestId>& ids);
    [[noreturn]] void ThrowDenial();

private:
    // The nodes of path in document order; null when the path selects nothing.
    XPathObjectPtr Select(const char* path)
    {
        XPathObjectPtr result(xmlXPathEvalExpression(BAD_CAST path, m_context.get()));
        if (!result || result->type != XPATH_NODESET || !result->nodesetval)
            return nullptr;
        return result;
    }
    // The text of the first node of path.
    bool FirstText(const char* path, std::string& text)
    {
        XPathObjectPtr nodes = Select(path);
        return nodes && nodes->nodesetval->nodeNr > 0 && DirectText(nodes->nodesetval->nodeTab[0], text);
    }

    DocPtr m_doc;
    XPathContextPtr m_context;
};

std::string Answer::Status()
{
    std::string status;
    if (!FirstText("//Body/@status", status))
        throw XMLException("Server response does not contain status code");
    return status;
}

void Answer::RequestIds(std::vector<RaRequestId>& ids)
{
    XPathObjectPtr nodes = Select("//ReqID");
    if (!nodes)
        throw XMLException("No request ID provided on acceptance of request");
    if (nodes->nodesetval->nodeNr > kMaxRequestIds)
        throw XMLException(kTooManyRequestIds);
    std::vector<RaRequestId> found;
    for (int i = 0; i < nodes->nodesetval->nodeNr; ++i) {
        const xmlNode* node = nodes->nodesetval->nodeTab[i];
        const xmlNode* caType = FindAttribute(node, "ca_type");
        if (!caType)
            throw XMLException("No request ca_type provided on acceptance of request");
        RaRequestId record;
        DirectText(caType, record.caType);
        record.caType = ToAnsi(record.caType);
        // The whole text: a comment, a processing instruction or a CDATA
        // section may split the number, and neither half is the number.
        std::string whole;
        if (!DirectText(node, whole))
            throw XMLException("Empty request ID provided on request acceptance");
        const std::string_view text = TrimView(whole);
        if (LongerThan(text, kMaxRequestIdLength))
            throw XMLException(kTooLongRequestId);
        record.id = ToAnsi(std::string(text));
        // A number made only of blanks is no number: the caller would show
        // an empty request number as the server's acceptance.
        if (record.id.empty())
            throw XMLException("Empty request ID provided on request acceptance");
        found.push_back(std::move(record));
    }
    ids.insert(ids.end(), found.begin(), found.end());
}

void Answer::ThrowDenial()
{
    std::string code;
    if (!FirstText("//Error/Code", code))
        throw XMLException("Request denied with no error code provided");
    std::string message;
    if (!FirstText("//Error/Message", message))
        message = "No message.";
    throw ResponseException(ToAnsi(Trim(code)), ToAnsi(Trim(message)));
}

}  // namespace

void RaClient::ParseResponse(const std::string& buffer, std::vector<RaRequestId>& ids)
{
    InitParser();
    Answer answer(buffer);
    const std::string status = answer.Status();
    if (status == "ok") {
        answer.RequestIds(ids);
        return;
    }
    if (status == "error")
        answer.ThrowDenial();
    throw XMLException("Wrong status code provided");
}
