#pragma once
// TXml: a small reader for one XML document (the configuration file). It loads
// a file, selects nodes by path and hands out element texts and attribute
// values as wide strings. No operation throws: a failure is reported to the
// log and turns into the "nothing found" result.
//
// Ported from the Windows XML DOM to libxml2: paths are XPath, evaluated from
// the document root when no context node is given; the document is parsed
// with whitespace kept, without network access and without expanding entities.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>
#include <libxml/xpath.h>

using XmlNodeList = std::vector<xmlNode*>;

// Where the reader and the configuration loader write their log lines: the
// application log unless a writer is set (tests record the lines).
using ConfigLogWriter = std::function<void(const std::wstring& line)>;
void SetConfigLogWriter(ConfigLogWriter writer);
void WriteConfigLog(const std::wstring& line);

class TXml {
public:
    TXml();
    virtual ~TXml();
    TXml(const TXml&) = delete;
    TXml& operator=(const TXml&) = delete;

    // A new, empty document (the old one is released first).
    bool Init();
    // Loads and parses the file; false for an empty path, an unreadable file
    // or a parse error (reported with its line and the parser's reason).
    bool Load(const std::wstring& path);
    // Parses a document already read (the configuration loader reads the
    // file itself, from the descriptor it checked); `name` names it in
    // reports. Same results as Load.
    bool LoadBytes(std::string_view bytes, const std::wstring& name);

    // Nodes of the path in document order, or nothing. Without a context
    // node the path is taken from the document root ("jexulvent/csplist/csp").
    std::optional<XmlNodeList> GetNodes(const std::wstring& path, xmlNode* context = nullptr);
    // First node of the path, or null.
    xmlNode* GetElmNode(const std::wstring& path, xmlNode* context = nullptr);
    // Text of the first node of the path; an empty path takes the context node.
    bool GetElmData(const std::wstring& path, xmlNode* context, std::wstring& out);
    // Attribute text (exact name); out is unchanged when the node lacks it.
    bool GetElmAttr(const std::wstring& name, xmlNode* node, std::wstring& out);
    // As GetElmAttr; on success out is the decimal integer at the text's start.
    bool GetElmAttrInt(const std::wstring& name, xmlNode* node, int& out);

    // Builds, stores and logs an error report of a failed operation.
    void ReportComError(std::int32_t code, const std::wstring& operation, const std::wstring& systemText,
                        const std::wstring& source, const std::wstring& description);

    // Name of a node and its text: the concatenated text of the node and its
    // descendants, whitespace kept.
    static std::wstring NodeName(const xmlNode* node);
    static std::wstring NodeText(const xmlNode* node);

    const std::wstring& LastError() const { return m_lastError; }
    std::int32_t LastErrorCode() const { return m_lastErrorCode; }

private:
    bool Failed(int code, int line, const std::wstring& reason);
    xmlXPathObject* Select(const std::wstring& path, xmlNode* context, const wchar_t* operation);

    xmlDoc* m_doc = nullptr;
    std::wstring m_lastError;
    std::int32_t m_lastErrorCode = 0;
};

// The decimal integer at the start of a text (leading blanks skipped); 0 when
// the text does not start with one.
int LeadingInt(const std::wstring& text);
