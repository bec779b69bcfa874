// The reader of GetExtendedTcpTable's listener tables on any bytes, against
// the rows laid out as Microsoft documents MIB_TCPROW_OWNER_PID and
// MIB_TCP6ROW_OWNER_PID (declared here, not taken from a header). Like
// Windows, this runs only on little-endian machines.
//
// Input: the table's bytes, then a byte whose low bit picks IPv6, then the
// port (two bytes, the last one high).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "platform/listener_table.h"

namespace {

struct TcpRow {
    std::uint32_t state;
    std::uint32_t local_address;  // network byte order
    std::uint32_t local_port;     // network byte order in the low 16 bits
    std::uint32_t remote_address;
    std::uint32_t remote_port;
    std::uint32_t owning_pid;
};
static_assert(sizeof(TcpRow) == 24);

struct Tcp6Row {
    unsigned char local_address[16];
    std::uint32_t local_scope_id;
    std::uint32_t local_port;
    unsigned char remote_address[16];
    std::uint32_t remote_scope_id;
    std::uint32_t remote_port;
    std::uint32_t state;
    std::uint32_t owning_pid;
};
static_assert(sizeof(Tcp6Row) == 56);

std::uint16_t port_of(std::uint32_t field) {
    auto network = static_cast<std::uint16_t>(field & 0xFFFF);
    return static_cast<std::uint16_t>(network >> 8 | (network & 0xFF) << 8);
}

// 127.0.0.1 or 0.0.0.0, as bytes in network order.
bool takes_127_0_0_1(const unsigned char* a) {
    bool loopback = a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
    bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    return loopback || any;
}

template <class Row, class Reachable>
std::vector<std::uint32_t> listeners(const std::vector<std::uint8_t>& table, std::uint32_t count, std::uint16_t port,
                                     Reachable reachable) {
    std::vector<std::uint32_t> pids;
    for (std::uint32_t i = 0; i < count; ++i) {
        Row row;
        std::memcpy(&row, table.data() + 4 + i * sizeof(Row), sizeof(Row));
        if (port_of(row.local_port) == port && reachable(row)) pids.push_back(row.owning_pid);
    }
    return pids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto port = input.ConsumeIntegral<std::uint16_t>();
    bool ipv6 = input.ConsumeBool();
    std::vector<std::uint8_t> table = input.ConsumeRemainingBytes<std::uint8_t>();
    auto pids = quillon::os::tcp_table_loopback_listeners(table, ipv6, port);

    std::uint32_t count = 0;
    if (table.size() >= 4) std::memcpy(&count, table.data(), 4);
    std::uint64_t needed = 4 + std::uint64_t{count} * (ipv6 ? sizeof(Tcp6Row) : sizeof(TcpRow));
    FUZZ_CHECK(pids.has_value() == (table.size() >= 4 && needed <= table.size()));
    if (!pids) return 0;
    if (ipv6) {
        FUZZ_CHECK(*pids == listeners<Tcp6Row>(table, count, port, [](const Tcp6Row& row) {
            const unsigned char* a = row.local_address;
            static constexpr unsigned char zeros[16] = {};
            bool mapped = std::memcmp(a, zeros, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
            return std::memcmp(a, zeros, 16) == 0 || (mapped && takes_127_0_0_1(a + 12));
        }));
    } else {
        FUZZ_CHECK(*pids == listeners<TcpRow>(table, count, port, [](const TcpRow& row) {
            return takes_127_0_0_1(reinterpret_cast<const unsigned char*>(&row.local_address));
        }));
    }
    return 0;
}
