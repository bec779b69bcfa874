// parse_url on any bytes, and the page's address for any port and token.
//
// Input: the text parse_url is given; the same bytes, read as a token
// followed by the port (two bytes, the last one high), make the address.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "homebase/homebase.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto href = quillon::parse_url(text)) {
        FUZZ_CHECK(href->starts_with("http://"));
        for (char c : *href) FUZZ_CHECK(c > 0x20 && c < 0x7F);
        // A serialized URL parses to itself, and keeps its origin.
        FUZZ_CHECK(quillon::parse_url(*href) == href);
        FUZZ_CHECK(quillon::same_origin(text, *href));
    }

    FuzzedDataProvider input(data, size);
    auto port = input.ConsumeIntegral<std::uint16_t>();
    std::string token = input.ConsumeRemainingBytesAsString();
    // The window stops the shell when its address does not parse, so every
    // token must give one that does, on the shell's own origin and page.
    auto href = quillon::parse_url(quillon::home_base_url(port, token));
    FUZZ_CHECK(href.has_value());
    std::string page = "http://127.0.0.1" + (port == 80 ? std::string() : ":" + std::to_string(port)) + "/app";
    FUZZ_CHECK(href->starts_with(page));
    FUZZ_CHECK(href->size() == page.size() || href->compare(page.size(), 3, "#t=") == 0);
    // Whatever the token, the page is on the home base's origin and no other.
    FUZZ_CHECK(quillon::same_origin(*href, page));
    FUZZ_CHECK(!quillon::same_origin(*href, "http://127.0.0.1:" + std::to_string(port == 8788 ? 8789 : 8788) + "/app"));
    return 0;
}
