// The health probe's two ends: the request built for any token, and the
// reader of the answer on a real socket fed any bytes.
//
// Input: the token, "\|", then the bytes of the answer.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "homebase/homebase.h"

namespace {

std::vector<std::string> head_lines(std::string_view request) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < request.size();) {
        std::size_t end = request.find("\r\n", start);
        if (end == std::string_view::npos) end = request.size();
        lines.emplace_back(request.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string token = input.ConsumeRandomLengthString();
    std::string answer = input.ConsumeRemainingBytesAsString();

    // A token without line breaks stays one header field of a head that
    // ends where the request does.
    if (token.find_first_of("\r\n") == std::string::npos) {
        std::string request = quillon::health_request(token);
        FUZZ_CHECK(request.ends_with("\r\n\r\n"));
        auto lines = head_lines(request.substr(0, request.size() - 4));
        FUZZ_CHECK(lines.size() == 4);
        FUZZ_CHECK(lines[0] == "GET /health HTTP/1.1");
        FUZZ_CHECK(lines[2] == "Authorization: Bearer " + token);
    }

    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    quillon::os::Socket reader(ends[0]);
    FUZZ_CHECK(answer.empty() || write(ends[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()));
    close(ends[1]);
    bool healthy = answer.substr(0, 64).starts_with("HTTP/1.1 200");
    FUZZ_CHECK(quillon::read_health_answer(reader) == healthy);
    return 0;
}
