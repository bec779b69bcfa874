// The token reader on the bytes of .token and .env: invalid UTF-8, NULs,
// mixed line ends and, stretched, lines of a quarter megabyte. Checked
// against a model of the documented rules that works on code points, not
// bytes.
//
// Input: .token's bytes, "\|", .env's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "homebase/homebase.h"

namespace {

// Strict UTF-8 decoding by the table of well-formed byte sequences;
// nullopt on anything else.
std::optional<std::u32string> decode(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
        unsigned lead = byte(0);
        std::size_t length;
        unsigned low = 0x80, high = 0xBF;
        char32_t c;
        if (lead < 0x80) {
            length = 1, c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, c = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return std::nullopt;
        }
        if (bytes.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned next = byte(k);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return std::nullopt;
            c = c << 6 | (next & 0x3F);
        }
        out += c;
        i += length;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && white_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string expected_token(const std::string& token_file, const std::string& env_file) {
    if (auto token = decode(token_file)) {
        std::u32string_view trimmed = trim(*token);
        if (!trimmed.empty()) return encode(trimmed);
    }
    auto env = decode(env_file);
    if (!env) return "";
    // Lines end at LF, taking a CR just before it along; a text ending in LF
    // has no empty last line.
    std::u32string_view rest = *env, value;
    while (!rest.empty()) {
        std::size_t end = rest.find(U'\n');
        std::u32string_view line = rest.substr(0, end);
        rest = end == std::u32string_view::npos ? U"" : rest.substr(end + 1);
        if (end != std::u32string_view::npos && line.ends_with(U'\r')) line.remove_suffix(1);
        if (!line.starts_with(U"TOKEN=")) continue;
        value = trim(line.substr(6));
        while (value.starts_with(U'"')) value.remove_prefix(1);
        while (value.ends_with(U'"')) value.remove_suffix(1);
    }
    return encode(trim(value));
}

// One input in 128, picked by a hash that mutations cannot steer towards, has
// both texts repeated past 256 KiB. Such a run takes a thousand times longer
// and its loop counts look new to libFuzzer, so it is never kept.
bool stretches(const std::uint8_t* data, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size)) % 128 == 0;
}

std::string stretched(const std::string& text) {
    if (text.empty()) return text;
    std::string out;
    while (out.size() < (256u << 10)) out += text;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    bool stretch = stretches(data, size);
    std::string token_file = input.ConsumeRandomLengthString();
    std::string env_file = input.ConsumeRemainingBytesAsString();
    if (stretch) {
        token_file = stretched(token_file);
        env_file = stretched(env_file);
    }

    std::string_view token = quillon::token_in_token_file(token_file);
    if (token.empty()) token = quillon::token_in_env_file(env_file);
    FUZZ_CHECK(token == expected_token(token_file, env_file));
    // Trimming bytes that are not UTF-8 must at least stay inside them.
    std::string_view trimmed = quillon::trim_white_space(token_file);
    FUZZ_CHECK(trimmed.data() >= token_file.data() &&
               trimmed.data() + trimmed.size() <= token_file.data() + token_file.size());
    return stretch ? -1 : 0;
}
