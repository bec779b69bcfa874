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

// Both addresses parse and have one origin (scheme, host and port). Only
// what parse_url reads counts: anything else (another scheme, a host name)
// is of no origin of the shell's, so it is never the same.
bool same_origin(std::string_view a, std::string_view b);

// A navigation the window will not make is handed to the desktop's own
// program for it only when a person asked for it and its scheme is http,
// https or mailto; every other scheme (file, data, javascript, blob, custom
// ones) is opened by nobody.
bool opens_on_desktop(std::string_view target, bool user_initiated);

}  // namespace quillon
