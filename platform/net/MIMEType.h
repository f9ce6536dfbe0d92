#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// The preferred MIME type of a file-name extension ("jpg" → "image/jpeg"), from the system's
// /etc/mime.types (the first type that lists the extension). Case does not matter.
std::optional<std::string> mimeTypeForExtension(std::string_view extension);

} // namespace net
