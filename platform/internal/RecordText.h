// The layer's own record files (a key's metadata, the store card's card
// file) as text: one "name=value" line per field. Built and split with
// string operations only, never through a stream: a stream that cannot grow
// swallows std::bad_alloc and only sets its bad bit, so a cut text would be
// written, or read, as a whole one. Here a failed allocation throws on to
// the entry point, which answers its family's memory code.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

namespace win::recordtext {

inline void AddField(std::string& text, std::string_view name, std::string_view value)
{
    text.append(name).append(1, '=').append(value).append(1, '\n');
}

// The fields of the lines that hold a '=': the text before the first one
// names the rest. A later line of a name wins.
inline std::map<std::string, std::string> Fields(std::string_view text)
{
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            fields[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return fields;
}

}  // namespace win::recordtext
