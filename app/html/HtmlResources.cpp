/*
 * Looks up the pages, script, style sheet and pictures compiled into the executable, and builds
 * and takes apart the "res" URLs that name them. Lookup ignores ASCII case and scans the generated
 * table in order. ResourceBaseUrl computes its base once and caches it, and MakeResUrl,
 * IsOwnResUrl and PageFromResUrl all build on it. When the module path is unknown the base is
 * empty, so no URL is made and none counts as the program's own.
 */
#include "app/html/HtmlResources.h"

#include <algorithm>

#include "app/html/HtmlText.h"
#include "platform/win_module.h"
#include "platform/win_string.h"

// Generated from the files of the pages folder at build time.
extern const HtmlResource g_jexHtmlResources[];
extern const std::size_t g_jexHtmlResourceCount;

namespace {

// Only A to Z are folded, so non-ASCII letters must match exactly.
std::wstring Lower(const std::wstring& text)
{
    std::wstring out = text;
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

std::wstring NameOf(const HtmlResource& r)
{
    return std::wstring(r.name, r.name + std::char_traits<char>::length(r.name));
}

}  // namespace

const HtmlResource* FindHtmlResource(const std::wstring& page)
{
    // Resource names compare without regard to case, as on the original platform.
    const std::wstring wanted = Lower(page);
    // The first match wins, so "HOME.HTM" finds "home.htm".
    for (std::size_t i = 0; i < g_jexHtmlResourceCount; ++i)
        if (Lower(NameOf(g_jexHtmlResources[i])) == wanted)
            return &g_jexHtmlResources[i];
    return nullptr;
}

std::vector<const HtmlResource*> AllHtmlResources()
{
    std::vector<const HtmlResource*> all;
    for (std::size_t i = 0; i < g_jexHtmlResourceCount; ++i)
        all.push_back(&g_jexHtmlResources[i]);
    return all;
}

std::string HtmlResourceMimeType(const std::wstring& page)
{
    const std::wstring name = Lower(page);
    const auto dot = name.rfind(L'.');
    // A name without a dot gets an empty extension and falls through to octet-stream; "Logo.PNG"
    // gives "png" and so "image/png".
    const std::wstring ext = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
    if (ext == L"htm" || ext == L"html")
        return "text/html";
    if (ext == L"js")
        return "text/javascript";
    if (ext == L"css")
        return "text/css";
    if (ext == L"gif")
        return "image/gif";
    if (ext == L"png")
        return "image/png";
    if (ext == L"jpg" || ext == L"jpeg")
        return "image/jpeg";
    return "application/octet-stream";
}

const std::wstring& ResourceBaseUrl()
{
    // The executable's path in the URL keeps the original "res://module/page"
    // shape, so relative links and form actions resolve under it.
    static const std::wstring base = [] {
        const std::wstring path = win::ModulePath();
        return path.empty() ? std::wstring() : L"res://" + PercentEncodePath(path);
    }();
    return base;
}

std::wstring MakeResUrl(const std::wstring& page)
{
    if (ResourceBaseUrl().empty())
        return {};
    return ResourceBaseUrl() + L"/" + page;
}

bool IsOwnResUrl(const std::wstring& url)
{
    const std::wstring& base = ResourceBaseUrl();
    // A "/" must follow the base directly, so a path that merely starts with the same text, such
    // as the base plus "2/x", is refused.
    return !base.empty() && url.size() > base.size() && url.compare(0, base.size(), base) == 0 &&
           url[base.size()] == L'/';
}

std::wstring PageFromResUrl(const std::wstring& url)
{
    if (!IsOwnResUrl(url))
        return {};
    // For base + "/home.htm?x=1#top" this leaves "home.htm"; anything with a further "/" is
    // refused as not a single page.
    std::wstring rest = url.substr(ResourceBaseUrl().size() + 1);
    const auto cut = rest.find_first_of(L"?#");
    if (cut != std::wstring::npos)
        rest.erase(cut);
    if (rest.find(L'/') != std::wstring::npos)
        return {};
    return PercentDecode(rest);
}
