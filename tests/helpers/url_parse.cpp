// Reads one hex-encoded input per line on standard input and prints what
// parse_url makes of it, one line each: the href, or "failure".
#include <iostream>
#include <string>

#include "platform/url.h"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        auto href = quillon::parse_url(bytes);
        std::cout << (href ? *href : "failure") << '\n';
    }
}
