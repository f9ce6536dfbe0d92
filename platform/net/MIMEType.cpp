/*
 * Answers lookups from a map that is filled from /etc/mime.types on the first call and only read
 * after that, so threads can share it.
 */
#include "net/MIMEType.h"

#include "net/HTTPHeaders.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace net {

static const std::unordered_map<std::string, std::string>& table()
{
    static std::unordered_map<std::string, std::string> s_table;
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // A file that cannot be opened leaves the table empty.
        std::ifstream file("/etc/mime.types");
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            std::string type, extension;
            if (!(fields >> type))
                continue;
            // emplace() keeps the first type of an extension. The line "image/jpeg jpeg jpg" adds
            // two entries; a type without extensions adds none.
            while (fields >> extension)
                s_table.emplace(toLower(extension), type);
        }
    });
    return s_table;
}

std::optional<std::string> mimeTypeForExtension(std::string_view extension)
{
    if (extension.empty())
        return std::nullopt;
    auto& types = table();
    auto it = types.find(toLower(extension));
    if (it == types.end())
        return std::nullopt;
    return it->second;
}

} // namespace net
