// Linux: paths to and from UTF-8, and the text of an error number. Paths are
// bytes here and are converted as they are.
#include <cstring>
#include <string>

#include "platform/os.h"

namespace quillon::os {

Path path_from_utf8(std::string_view text) { return Path(std::u8string(text.begin(), text.end())); }

std::string path_to_utf8(const Path& path) {
    auto s = path.u8string();
    return std::string(s.begin(), s.end());
}

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r: returns either the buffer or a static string.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quillon::os
