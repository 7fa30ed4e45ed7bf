/*
 * Wraps libxml2 for the configuration. Documents are loaded from a file or from memory, nodes are
 * picked with XPath, and element text and attributes come back as wide strings converted from
 * UTF-8. ErrorCapture takes over libxml2's error handlers for the span of one parse or selection,
 * so the first real error feeds the report. Each failure sets m_lastError and m_lastErrorCode and
 * goes to WriteConfigLog, which uses the installed writer or else the application log. A failed
 * load leaves an empty document, so later look-ups find nothing rather than old data.
 */
#include "app/shell/TXml.h"

#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_format.h"
#include "platform/win_string.h"

#include "app/shell/TLogFile.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace {

// A function-local static, so the writer is built on first use, whatever the order of static
// initialisation.
ConfigLogWriter& LogWriter()
{
    static ConfigLogWriter writer;
    return writer;
}

std::string ToUtf8(const std::wstring& text)
{
    return win::WideToUtf8(text);
}
std::wstring FromUtf8(const xmlChar* text)
{
    return text ? win::Utf8ToWide(reinterpret_cast<const char*>(text)) : std::wstring();
}

// libxml2 messages end in a line break, which would split the report, so trailing CR and LF are
// removed.
std::wstring TrimLineEnd(std::wstring text)
{
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    return text;
}

// libxml2 keeps process-wide state: initialise it once and never clean it up
// while the program runs (other libraries in the process use it too).
void InitLibxml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Catches libxml2's errors for the duration of one call, so they reach our
// report and never stderr. The handlers are per thread in libxml2.
class ErrorCapture {
public:
    // The previous handlers and contexts are saved here and restored by the destructor, so
    // captures can nest and the outer one regains control.
    ErrorCapture()
        : m_prevStructured(xmlStructuredError), m_prevStructuredCtx(xmlStructuredErrorContext),
          m_prevGeneric(xmlGenericError), m_prevGenericCtx(xmlGenericErrorContext)
    {
        xmlSetStructuredErrorFunc(this, &ErrorCapture::OnError);
        xmlSetGenericErrorFunc(this, &ErrorCapture::OnGeneric);
    }
    ~ErrorCapture()
    {
        xmlSetStructuredErrorFunc(m_prevStructuredCtx, m_prevStructured);
        xmlSetGenericErrorFunc(m_prevGenericCtx, m_prevGeneric);
    }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    bool HasError() const { return m_has; }
    int Code() const { return m_code; }
    int Line() const { return m_line; }
    const std::wstring& Message() const { return m_message; }

private:
    static void OnError(void* self, xmlErrorPtr error)
    {
        auto* capture = static_cast<ErrorCapture*>(self);
        // The first error is the cause; later ones follow from it.
        if (capture->m_has || error == nullptr || error->level < XML_ERR_ERROR)
            return;
        capture->m_has = true;
        capture->m_code = error->code;
        capture->m_line = error->line;
        capture->m_message = TrimLineEnd(error->message ? FromUtf8(BAD_CAST error->message) : L"");
    }
    // Generic messages are swallowed; the structured handler carries what gets reported.
    static void OnGeneric(void*, const char*, ...) { }

    xmlStructuredErrorFunc m_prevStructured;
    void* m_prevStructuredCtx;
    xmlGenericErrorFunc m_prevGeneric;
    void* m_prevGenericCtx;
    bool m_has = false;
    int m_code = 0;
    int m_line = 0;
    std::wstring m_message;
};

// Walks a chain of siblings and recurses into element children; e.g. <a>x<b>y</b>z</a>, read from
// a's children, gives "xyz".
void AppendText(const xmlNode* node, std::wstring& out)
{
    for (const xmlNode* child = node; child; child = child->next) {
        switch (child->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            out += FromUtf8(child->content);
            break;
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            AppendText(child->children, out);
            break;
        default:
            // Entity references stay unexpanded; comments and processing
            // instructions are not text.
            break;
        }
    }
}

}  // namespace

void SetConfigLogWriter(ConfigLogWriter writer)
{
    // An empty writer brings back the fallback to the application log.
    LogWriter() = std::move(writer);
}

void WriteConfigLog(const std::wstring& line)
{
    // Without an installed writer, the line goes to the application log through "%s", so its text
    // is never used as a format.
    if (LogWriter())
        LogWriter()(line);
    else
        GetLogFile()->Log(L"%s", line.c_str());
}

int LeadingInt(const std::wstring& text)
{
    return win::wtoi(text.c_str());
}

TXml::TXml()
{
    // libxml2 is initialised once per process, before any document exists.
    InitLibxml();
}

TXml::~TXml()
{
    if (m_doc)
        xmlFreeDoc(m_doc);
}

// Any previous document and error are dropped and replaced by an empty document with no root.
// Returns false, with a report, when no document can be created.
bool TXml::Init()
{
    m_lastError.clear();
    m_lastErrorCode = 0;
    if (m_doc) {
        xmlFreeDoc(m_doc);
        m_doc = nullptr;
    }
    m_doc = xmlNewDoc(BAD_CAST "1.0");
    if (!m_doc) {
        ReportComError(XML_ERR_NO_MEMORY, L"Init()", L"", L"libxml2", L"out of memory");
        return false;
    }
    return true;
}

bool TXml::Load(const std::wstring& path)
{
    if (path.empty())
        return false;
    // The file is read here and parsed from memory, so the path is never
    // taken as a URL and compressed files are not unpacked; only a regular
    // file is read (a FIFO would block for good).
    std::string bytes;
    if (!win::ReadRegularFile(win::ToPath(path), bytes, true)) {
        const int code = XML_IO_LOAD_ERROR;
        const win::DWORD error = win::GetLastError();
        const std::wstring reason = error == win::ERROR_ACCESS_DENIED ? L"it is not a regular file or cannot be read"
                                                                      : win::SystemErrorText(error);
        // A document is created first when there is none, so Failed always has one to replace.
        if (!m_doc && !Init())
            return false;
        return Failed(code, 0, reason);
    }
    return LoadBytes(bytes, path);
}

bool TXml::LoadBytes(std::string_view bytes, const std::wstring& name)
{
    if (!m_doc && !Init())
        return false;
    m_lastError.clear();
    m_lastErrorCode = 0;

    ErrorCapture capture;
    // Whitespace kept (no NOBLANKS); no network; entities not substituted
    // and no external DTD loaded (no NOENT, DTDLOAD or DTDATTR).
    const int options = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
    // xmlReadMemory takes an int length, so larger inputs are not parsed and end in the generic
    // failure below.
    xmlDoc* doc = bytes.size() > INT_MAX ? nullptr
                                         : xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()),
                                                         ToUtf8(name).c_str(), nullptr, options);
    // A document counts only when no error was captured, and a partial document returned alongside
    // an error is freed. On any failure, Failed then replaces the old document with an empty one.
    if (doc && !capture.HasError()) {
        xmlFreeDoc(m_doc);
        m_doc = doc;
        return true;
    }
    if (doc)
        xmlFreeDoc(doc);
    if (capture.HasError())
        return Failed(capture.Code(), capture.Line(), capture.Message());
    return Failed(XML_ERR_INTERNAL_ERROR, 0, L"the document could not be parsed");
}

bool TXml::Failed(int code, int line, const std::wstring& reason)
{
    // As after a failed load of the DOM, the document is empty now.
    xmlFreeDoc(m_doc);
    m_doc = xmlNewDoc(BAD_CAST "1.0");

    // The line is 0 when the failure has no position, e.g. when the file could not be read.
    m_lastError = L"TXml::LoadFromFile(): parse error at line " + std::to_wstring(line) + L"\n" + reason;
    m_lastErrorCode = code;
    WriteConfigLog(L"TXml::Load(): parse error " + m_lastError);
    return false;
}

xmlXPathObject* TXml::Select(const std::wstring& path, xmlNode* context, const wchar_t* operation)
{
    ErrorCapture capture;
    // Errors raised during evaluation are captured, so a bad path reports libxml2's own message.
    xmlXPathContext* ctx = xmlXPathNewContext(m_doc);
    if (!ctx) {
        ReportComError(XML_ERR_NO_MEMORY, operation, L"", L"libxml2", L"out of memory");
        return nullptr;
    }
    // Without a context node, the search starts at the document node.
    ctx->node = context ? context : reinterpret_cast<xmlNode*>(m_doc);
    xmlXPathObject* result = xmlXPathEvalExpression(BAD_CAST ToUtf8(path).c_str(), ctx);
    xmlXPathFreeContext(ctx);
    // Expressions that yield a number, string or boolean, such as count(x), are rejected as
    // selecting no nodes.
    if (result && result->type != XPATH_NODESET) {
        xmlXPathFreeObject(result);
        ReportComError(XPATH_INVALID_TYPE, operation, L"", L"libxml2", L"the path selects no nodes: " + path);
        return nullptr;
    }
    if (!result) {
        const std::wstring description =
            capture.HasError() ? capture.Message() + L": " + path : L"invalid path: " + path;
        ReportComError(capture.HasError() ? capture.Code() : XPATH_EXPR_ERROR, operation, L"", L"libxml2", description);
        return nullptr;
    }
    if (result->nodesetval)
        xmlXPathNodeSetSort(result->nodesetval);
    return result;
}

std::optional<XmlNodeList> TXml::GetNodes(const std::wstring& path, xmlNode* context)
{
    if (!m_doc)
        return std::nullopt;
    // Whole paths from the root: the DOM's element-by-path look-up found them
    // wherever the document started.
    const std::wstring xpath = (context || (!path.empty() && path[0] == L'/')) ? path : L"/" + path;
    xmlXPathObject* result = Select(xpath, context, L"GetNodes()");
    if (!result)
        return std::nullopt;
    XmlNodeList nodes;
    if (result->nodesetval) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i)
            nodes.push_back(result->nodesetval->nodeTab[i]);
    }
    xmlXPathFreeObject(result);
    return nodes;
}

xmlNode* TXml::GetElmNode(const std::wstring& path, xmlNode* context)
{
    if (!m_doc)
        return nullptr;
    // The path is evaluated as given, from the context or the document node, and only the first
    // match in document order is returned.
    xmlXPathObject* result = Select(path, context, L"GetElmNode()");
    if (!result)
        return nullptr;
    xmlNode* node = (result->nodesetval && result->nodesetval->nodeNr > 0) ? result->nodesetval->nodeTab[0] : nullptr;
    xmlXPathFreeObject(result);
    return node;
}

bool TXml::GetElmData(const std::wstring& path, xmlNode* context, std::wstring& out)
{
    if (!context && !m_doc)
        return false;
    xmlNode* node = nullptr;
    // An empty path reads the context node itself; with no document, this is the only case that
    // can succeed.
    if (path.empty()) {
        node = context;
    } else if (m_doc) {
        xmlXPathObject* result = Select(path, context, L"GetElmData()");
        if (!result)
            return false;
        if (result->nodesetval && result->nodesetval->nodeNr > 0)
            node = result->nodesetval->nodeTab[0];
        xmlXPathFreeObject(result);
    }
    if (!node)
        return false;
    out = NodeText(node);
    return true;
}

bool TXml::GetElmAttr(const std::wstring& name, xmlNode* node, std::wstring& out)
{
    // Only element nodes are searched. An attribute matches only when it has no namespace and its
    // name matches exactly, and the first match wins.
    if (!node || node->type != XML_ELEMENT_NODE)
        return false;
    const std::string key = ToUtf8(name);
    for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
        if (attr->ns == nullptr && key == reinterpret_cast<const char*>(attr->name)) {
            out = NodeText(reinterpret_cast<const xmlNode*>(attr));
            return true;
        }
    }
    return false;
}

bool TXml::GetElmAttrInt(const std::wstring& name, xmlNode* node, int& out)
{
    std::wstring text;
    if (!GetElmAttr(name, node, text))
        return false;
    // out is overwritten whenever the attribute exists, with LeadingInt of its text, whatever that
    // text is.
    out = LeadingInt(text);
    return true;
}

void TXml::ReportComError(std::int32_t code, const std::wstring& operation, const std::wstring& systemText,
                          const std::wstring& source, const std::wstring& description)
{
    // The code is printed as eight hex digits (code 1 gives 0x00000001), and each empty part is
    // printed as null.
    m_lastError = L"TXml::" + operation + L"error: kod = 0x" + win::FormatW(16, L"%08X", static_cast<unsigned>(code)) +
                  L", " + (systemText.empty() ? L"null" : systemText) + L"\n\nzdroj = " +
                  (source.empty() ? L"null" : source) + L"\npopis = " + (description.empty() ? L"null" : description) +
                  L"\n";
    m_lastErrorCode = code;
    WriteConfigLog(m_lastError);
}

std::wstring TXml::NodeName(const xmlNode* node)
{
    return node ? FromUtf8(node->name) : std::wstring();
}

std::wstring TXml::NodeText(const xmlNode* node)
{
    std::wstring out;
    if (!node)
        return out;
    // Elements, attributes and the document give the joined text of their descendants, while text,
    // CDATA, comment and PI nodes give their own content. Any other node type gives an empty
    // string.
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_NODE:
        AppendText(node->children, out);
        break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        out = FromUtf8(node->content);
        break;
    default:
        break;
    }
    return out;
}
