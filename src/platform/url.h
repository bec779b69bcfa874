// The shell's own web addresses, parsed as the WHATWG URL Standard does.
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// Parses an absolute URL as the WHATWG URL Standard does for the shell's own
// addresses (scheme http, IPv4 literal host, port, path, fragment) and
// returns its serialization; nullopt when it does not parse.
std::optional<std::string> parse_url(std::string_view input);

}  // namespace quillon
