// The readers of the systems' listener tables, on tables written here: rows
// of other users and damaged tables that a test cannot make the system
// produce. Both readers are portable, so both run on every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/listener_table.h"

namespace {

using Owners = std::optional<std::vector<std::uint32_t>>;

// ---- /proc/net/tcp and /proc/net/tcp6 ---------------------------------------

const std::string proc_head =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string proc_row(const std::string& local, const std::string& state, const std::string& uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ProcNetTable, OwnersOfTheListenersThatTake127001OnThePort) {
    const std::string any6 = "00000000000000000000000000000000";
    struct Case {
        const char* what;
        std::string table;
        bool ipv6;
        Owners owners;
    };
    // An empty list means the table was read and nobody listens there; nullopt means it could not
    // be read, and the two must not be mixed up. The port 12254 is chosen so that keeping only its
    // low 16 bits would give 2254 and a false match. In the last case the damaged address does no
    // harm, because the row's state already rules it out.
    const Case cases[] = {
        {"127.0.0.1 and 0.0.0.0, two users",
         proc_head + proc_row("0100007F:2254", "0A", "1000") + proc_row("00000000:2254", "0A", "65534"), false,
         std::vector<std::uint32_t>{1000, 65534}},
        {"127.0.0.2, another port, not listening",
         proc_head + proc_row("0200007F:2254", "0A", "1000") + proc_row("0100007F:2255", "0A", "1000") +
             proc_row("0100007F:2254", "01", "1000"),
         false, std::vector<std::uint32_t>{}},
        {"column titles only", proc_head, false, std::vector<std::uint32_t>{}},
        {":: and ::ffff:127.0.0.1 but not ::1",
         proc_head + proc_row(any6 + ":2254", "0A", "7") +
             proc_row("0000000000000000FFFF00000100007F:2254", "0A", "8") +
             proc_row("00000000000000000000000001000000:2254", "0A", "9"),
         true, std::vector<std::uint32_t>{7, 8}},
        {"an IPv4 address in the IPv6 table", proc_head + proc_row("0100007F:2254", "0A", "1000"), true, std::nullopt},
        {"a row cut short", proc_head + "   0: 0100007F:2254 00000000:0000 0A\n", false, std::nullopt},
        {"an empty row", proc_head + "\n", false, std::nullopt},
        {"no port", proc_head + proc_row("0100007F", "0A", "1000"), false, std::nullopt},
        {"a port beyond 16 bits", proc_head + proc_row("0100007F:12254", "0A", "1000"), false, std::nullopt},
        {"a uid that is no number", proc_head + proc_row("0100007F:2254", "0A", "x"), false, std::nullopt},
        {"an unreadable row that is not listening", proc_head + proc_row("x", "01", "1000"), false,
         std::vector<std::uint32_t>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Vectors compare in order, so the owners must come back in the order of their rows.
        EXPECT_EQ(quillon::os::proc_net_loopback_listeners(c.table, c.ipv6, 8788), c.owners);
    }
}

// ---- GetExtendedTcpTable's bytes ---------------------------------------------

using Bytes = std::vector<unsigned char>;

// Low byte first, as Windows lays out a DWORD: 2 becomes 02 00 00 00.
void put_u32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The port in network byte order in the low 16 bits, the high 16 bits not
// defined (here: not zero).
void put_port(Bytes& bytes, std::uint16_t port) {
    // 8788 is 0x2254, so the bytes are 22 54 AB CD. A reader that took all 32 bits for the port
    // would miss every row.
    bytes.insert(bytes.end(), {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port), 0xAB, 0xCD});
}

// The length of `address` picks the row layout in tcp_table: 4 bytes give an IPv4 row, any other
// length the IPv6 one.
struct TcpRow {
    Bytes address;  // 4 or 16 bytes
    std::uint16_t port;
    std::uint32_t pid;
};

// MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID with `count` announced.
Bytes tcp_table(const std::vector<TcpRow>& rows, std::uint32_t count) {
    Bytes bytes;
    // The announced count is written as given, not taken from `rows`, so that a case can make the
    // two disagree.
    put_u32(bytes, count);
    for (const TcpRow& row : rows) {
        // The two layouts differ in more than address size. An IPv4 row starts with the state and
        // takes 24 bytes; an IPv6 row has scope ids, keeps the state near its end and takes 56.
        // Both end with the pid.
        if (row.address.size() == 4) {
            put_u32(bytes, 2);  // MIB_TCP_STATE_LISTEN
            bytes.insert(bytes.end(), row.address.begin(), row.address.end());
            put_port(bytes, row.port);
            put_u32(bytes, 0);
            put_u32(bytes, 0);
        } else {
            bytes.insert(bytes.end(), row.address.begin(), row.address.end());
            put_u32(bytes, 0);
            put_port(bytes, row.port);
            bytes.insert(bytes.end(), 16 + 4 + 4, 0);
            put_u32(bytes, 2);
        }
        put_u32(bytes, row.pid);
    }
    return bytes;
}

TEST(TcpTable, OwningPidsOfTheListenersThatTake127001OnThePort) {
    const Bytes loopback = {127, 0, 0, 1}, any = {0, 0, 0, 0}, other = {127, 0, 0, 2};
    const Bytes any6(16, 0), mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    const Bytes ipv6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<TcpRow> rows4 = {{loopback, 8788, 10}, {any, 8788, 11}, {other, 8788, 12}, {loopback, 8789, 13}};
    const std::vector<TcpRow> rows6 = {{any6, 8788, 20}, {mapped, 8788, 21}, {ipv6_loopback, 8788, 22}};
    struct Case {
        const char* what;
        Bytes table;
        bool ipv6;
        Owners pids;
    };
    const Case cases[] = {
        {"IPv4 rows", tcp_table(rows4, 4), false, std::vector<std::uint32_t>{10, 11}},
        {"IPv6 rows", tcp_table(rows6, 3), true, std::vector<std::uint32_t>{20, 21}},
        {"no rows", tcp_table({}, 0), false, std::vector<std::uint32_t>{}},
        {"fewer rows than announced", tcp_table(rows4, 5), false, std::nullopt},
        {"IPv4 rows read as IPv6", tcp_table(rows4, 4), true, std::nullopt},
        {"a count near 2^32", tcp_table(rows4, 0xFFFFFFFF), false, std::nullopt},
        {"no count", Bytes{0, 0, 0}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quillon::os::tcp_table_loopback_listeners(c.table, c.ipv6, 8788), c.pids);
    }
}

}  // namespace
