// parse_url against the answers of Node's WHATWG URL parser, checked in as
// tests/url/cases.tsv (written by tests/url/generate.js). The random
// comparison with Node is tests/url/compare.js, run as its own test.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/os.h"
#include "platform/url.h"

namespace {

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

TEST(Url, AgreesWithNodeOnTheCheckedInCases) {
    auto dir = quillon::os::executable_dir();
    ASSERT_TRUE(dir);
    auto table = quillon::os::read_file(*dir / "url_cases.tsv");
    ASSERT_TRUE(table) << "url_cases.tsv is copied next to the test program";

    std::istringstream lines(*table);
    std::string line;
    int cases = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream columns(line);
        std::string expect, input, href, shown;
        std::getline(columns, expect, '\t');
        std::getline(columns, input, '\t');
        std::getline(columns, href, '\t');
        std::getline(columns, shown, '\t');
        auto parsed = quillon::parse_url(from_hex(input));
        if (expect == "same")
            EXPECT_EQ(parsed.value_or("failure"), href) << "input: " << shown;
        else
            EXPECT_EQ(parsed, std::nullopt) << "input: " << shown << " (Node: " << href << ")";
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

TEST(Url, SameOriginComparesSchemeHostAndPortParsed) {
    const std::string window = "http://127.0.0.1:8788/app#t=secret";
    struct Case {
        const char* address;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8788/app#t=secret", true},
        {"http://127.0.0.1:8788/inbox?tab=all#top", true},
        {"http://127.0.0.1:8788", true},
        {"HTTP://127.0.0.1:8788/", true},
        {"http:\\\\127.0.0.1:8788\\app", true},
        {"http://127.0.0.1:08788/", true},
        {"http://127.0.0.1:8789/app", false},
        {"http://127.0.0.1/app", false},
        {"https://127.0.0.1:8788/app", false},
        {"http://localhost:8788/app", false},
        {"http://127.0.0.2:8788/app", false},
        {"http://127.0.0.1:87880/", false},
        {"http://127.0.0.1:87889/", false},
        {"http://127.0.0.1:8788.example.com/", false},
        {"http://127.0.0.1.example.com:8788/", false},
        {"http://127.0.0.1:8788@example.com/", false},
        {"http://example.com/?http://127.0.0.1:8788/", false},
        {"about:blank", false},
        {"data:text/html,http://127.0.0.1:8788/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quillon::same_origin(window, c.address), c.same) << c.address;
    EXPECT_TRUE(quillon::same_origin("http://127.0.0.1:80/", "http://127.0.0.1/x"));
    EXPECT_FALSE(quillon::same_origin("about:blank", "about:blank"));
}

TEST(Url, OnlyWebAndMailAddressesAPersonAskedForGoToTheDesktop) {
    struct Case {
        const char* target;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.com/docs", true}, {"http://localhost:5173/", true},
        {"HTTPS://example.com/", true},     {"mailto:someone@example.com", true},
        {"file:///etc/passwd", false},      {"data:text/html,hello", false},
        {"javascript:alert(1)", false},     {"blob:http://127.0.0.1:8788/0f6e", false},
        {"vscode://file/x", false},         {"ms-settings:", false},
        {"httpx://example.com/", false},    {":https://example.com/", false},
        {"https//example.com", false},      {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quillon::opens_on_desktop(c.target, true), c.opens) << c.target;
        EXPECT_FALSE(quillon::opens_on_desktop(c.target, false)) << c.target << " without a person's request";
    }
}
