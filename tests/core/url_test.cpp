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
