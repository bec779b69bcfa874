// The reader of /proc/net/tcp and /proc/net/tcp6 on any text. Each row is
// read on its own, so the whole table must give what its rows give one by
// one: every row's owners in order, or nothing when any row is unreadable.
//
// Input: the table's text, then a byte whose low bit picks tcp6, then the
// port (two bytes, the last one high).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/listener_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto port = input.ConsumeIntegral<std::uint16_t>();
    bool ipv6 = input.ConsumeBool();
    std::string table = input.ConsumeRemainingBytesAsString();
    auto owners = quillon::os::proc_net_loopback_listeners(table, ipv6, port);

    std::vector<std::string> lines;
    for (std::size_t start = 0; start < table.size();) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        lines.push_back(table.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::uint32_t> row_by_row;
    bool readable = true;
    for (std::size_t i = 1; i < lines.size() && readable; ++i) {
        auto row = quillon::os::proc_net_loopback_listeners(lines[0] + "\n" + lines[i] + "\n", ipv6, port);
        readable = row.has_value();
        if (row) row_by_row.insert(row_by_row.end(), row->begin(), row->end());
    }
    FUZZ_CHECK(owners.has_value() == readable);
    if (owners) FUZZ_CHECK(*owners == row_by_row);
    return 0;
}
