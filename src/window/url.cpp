#include "window/main_window.h"

namespace quillon {

std::optional<std::string> parse_url(std::string_view) { return std::nullopt; }

}  // namespace quillon
