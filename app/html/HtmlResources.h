// The pages, script, style sheet and pictures compiled into the executable,
// and the "res" URLs under which the view shows them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct HtmlResource {
    const char* name;  // file name as stored, e.g. "home.htm"
    const unsigned char* data;
    std::size_t size;
};

// The resource whose name equals page without regard to case, or null.
const HtmlResource* FindHtmlResource(const std::wstring& page);
// Every compiled-in resource, in name order.
std::vector<const HtmlResource*> AllHtmlResources();
// MIME type by the name's extension ("text/html" for .htm, ...).
std::string HtmlResourceMimeType(const std::wstring& page);

// "res://" + the executable's path (percent-encoded) without the trailing
// page: the only place commands are accepted from.
const std::wstring& ResourceBaseUrl();
// ResourceBaseUrl() + "/" + page; empty when the program's path is unknown.
std::wstring MakeResUrl(const std::wstring& page);
// The page name when url is ResourceBaseUrl() + "/" + name (query and
// fragment dropped), else empty.
std::wstring PageFromResUrl(const std::wstring& url);
// True when url lies under the program's own resource base.
bool IsOwnResUrl(const std::wstring& url);
