// The part of the WHATWG URL parser that the shell's own addresses need:
// "http", an IPv4 host in plain dotted decimal, a port, a path of plain
// segments and a fragment. Whatever else the standard allows (other schemes,
// credentials, host names, other IPv4 spellings, dot segments, characters a
// path would encode, queries) gives nullopt rather than a guess. The origin
// of an address is read by the same rules.
#include <cstdint>

#include "platform/url.h"

namespace quillon {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

// UTF-8 decoding as the WHATWG Encoding Standard does it: every maximal
// subpart of an ill-formed sequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size();) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (byte <= 0x7F) {
                out += byte;
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1Fu;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0x0Fu;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x07u;
            } else {
                out += replacement_character;
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The byte is not consumed: it may start the next sequence.
            out += replacement_character;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3Fu);
        if (++seen == needed) {
            out += code_point;
            needed = seen = 0;
        }
    }
    if (needed != 0) out += replacement_character;
    return out;
}

void append_percent_encoded_utf8(std::string& out, char32_t c) {
    unsigned char bytes[4];
    int count;
    if (c < 0x80) {
        bytes[0] = static_cast<unsigned char>(c);
        count = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        count = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        count = 3;
    } else {
        bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        count = 4;
    }
    constexpr char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        out += '%';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
}

bool in_fragment_percent_encode_set(char32_t c) {
    return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters that every version of the standard leaves as they are in a path.
bool is_plain_path_char(char32_t c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) ||
           std::u32string_view(U"-._~!$&'()*+,;=:@%").find(c) != std::u32string_view::npos;
}

// "." and "..", also spelled with %2e, are resolved by the standard.
bool is_dot_segment(std::u32string_view segment) {
    std::u32string dots;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '.') {
            dots += '.';
        } else if (segment.substr(i, 3) == U"%2e" || segment.substr(i, 3) == U"%2E") {
            dots += '.';
            i += 2;
        } else {
            return false;
        }
    }
    return dots == U"." || dots == U"..";
}

// Four decimal numbers 0-255 without leading zeros: the spelling that the
// IPv4 parser keeps unchanged.
std::optional<std::string> plain_ipv4(std::u32string_view host) {
    std::string out;
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = host.find('.', start);
        auto part = host.substr(start, end == std::u32string_view::npos ? host.npos : end - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (char32_t c : part) {
            if (!is_ascii_digit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        out += std::to_string(value);
        if (++parts == 4) return end == std::u32string_view::npos ? std::optional(out) : std::nullopt;
        if (end == std::u32string_view::npos) return std::nullopt;
        out += '.';
        start = end + 1;
    }
}

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_slash(char32_t c) { return c == '/' || c == '\\'; }

// The input as the parser reads it: leading and trailing C0 controls and
// spaces removed, tabs and newlines dropped everywhere.
std::u32string prepare(std::string_view input) {
    std::u32string decoded = decode_utf8(input);
    std::u32string_view trimmed = decoded;
    while (!trimmed.empty() && is_c0_control_or_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_c0_control_or_space(trimmed.back())) trimmed.remove_suffix(1);
    std::u32string text;
    for (char32_t c : trimmed)
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    return text;
}

// The serialized origin, "http://" and the host with any port but 80, and
// where the authority ends in `text`.
struct Origin {
    std::string serialized;
    std::size_t end = 0;
};

// Scheme and authority decide the origin; whatever follows them never makes
// an http URL fail to parse.
std::optional<Origin> parse_origin(std::u32string_view text) {
    // Scheme: only "http", in any letter case.
    std::size_t colon = text.find(':');
    if (colon != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        char32_t c = text[i];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != U"http"[i]) return std::nullopt;
    }
    std::size_t i = colon + 1;
    // A special scheme takes any run of slashes and backslashes before the
    // authority.
    while (i < text.size() && is_slash(text[i])) ++i;

    auto authority_end = text.find_first_of(U"/\\?#", i);
    if (authority_end == text.npos) authority_end = text.size();
    auto authority = text.substr(i, authority_end - i);
    if (authority.find('@') != authority.npos) return std::nullopt;
    auto port_colon = authority.find(':');
    auto host = plain_ipv4(authority.substr(0, port_colon));
    if (!host) return std::nullopt;

    Origin origin{"http://" + *host, authority_end};
    if (port_colon != authority.npos) {
        auto digits = authority.substr(port_colon + 1);
        std::uint32_t port = 0;
        for (char32_t c : digits) {
            if (!is_ascii_digit(c)) return std::nullopt;
            port = port * 10 + (c - '0');
            if (port > 65535) return std::nullopt;
        }
        if (!digits.empty() && port != 80) {
            origin.serialized += ':';
            origin.serialized += std::to_string(port);
        }
    }
    return origin;
}

}  // namespace

std::optional<std::string> parse_url(std::string_view input) {
    std::u32string text = prepare(input);
    auto origin = parse_origin(text);
    if (!origin) return std::nullopt;
    std::string href = std::move(origin->serialized);
    std::size_t i = origin->end;
    if (i < text.size() && is_slash(text[i])) ++i;
    auto path_end = text.find_first_of(U"?#", i);
    if (path_end == text.npos) path_end = text.size();
    if (path_end < text.size() && text[path_end] == '?') return std::nullopt;
    std::size_t segment_start = i;
    for (; i <= path_end; ++i) {
        if (i < path_end && !is_slash(text[i])) {
            if (!is_plain_path_char(text[i])) return std::nullopt;
            continue;
        }
        auto segment = std::u32string_view(text).substr(segment_start, i - segment_start);
        if (is_dot_segment(segment)) return std::nullopt;
        href += '/';
        for (char32_t c : segment) href += static_cast<char>(c);
        segment_start = i + 1;
    }

    if (path_end < text.size()) {
        href += '#';
        for (char32_t c : std::u32string_view(text).substr(path_end + 1)) {
            if (in_fragment_percent_encode_set(c))
                append_percent_encoded_utf8(href, c);
            else
                href += static_cast<char>(c);
        }
    }
    return href;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto first = parse_origin(prepare(a));
    auto second = parse_origin(prepare(b));
    return first && second && first->serialized == second->serialized;
}

bool opens_on_desktop(std::string_view target, bool user_initiated) {
    if (!user_initiated) return false;
    std::u32string text = prepare(target);
    std::size_t colon = text.find(':');
    if (colon == text.npos || colon == 0 || !is_ascii_alpha(text[0])) return false;
    std::string scheme;
    for (char32_t c : std::u32string_view(text).substr(0, colon)) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace quillon
