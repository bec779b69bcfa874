#include "platform/listener_table.h"

#include <charconv>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/listener_address.h"

namespace quillon::os {

namespace {

// An address as /proc/net/tcp{,6} prints it: each 32-bit word of the
// network-order bytes printed as a host-order number.
bool parse_proc_net_address(std::string_view hex, unsigned char* bytes, std::size_t size) {
    if (hex.size() != size * 2) return false;
    for (std::size_t word = 0; word < size / 4; ++word) {
        const char* digits = hex.data() + word * 8;
        std::uint32_t value = 0;
        auto [end, error] = std::from_chars(digits, digits + 8, value, 16);
        if (error != std::errc() || end != digits + 8) return false;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    return true;
}

// The table's DWORDs are little-endian, as every Windows machine is.
std::uint32_t little_endian_u32(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// MIB_TCPROW_OWNER_PID: dwState, dwLocalAddr, dwLocalPort, dwRemoteAddr,
// dwRemotePort, dwOwningPid.
// MIB_TCP6ROW_OWNER_PID: ucLocalAddr[16], dwLocalScopeId, dwLocalPort,
// ucRemoteAddr[16], dwRemoteScopeId, dwRemotePort, dwState, dwOwningPid.
struct TcpRowLayout {
    std::size_t size;
    std::size_t local_address;
    std::size_t local_port;
    std::size_t owning_pid;
};
constexpr TcpRowLayout tcp_row_ipv4{24, 4, 8, 20};
constexpr TcpRowLayout tcp_row_ipv6{56, 0, 20, 52};
// dwNumEntries, then the rows, which need no more than 4-byte alignment.
constexpr std::size_t tcp_table_header_size = 4;

}  // namespace

std::optional<std::vector<std::uint32_t>> proc_net_loopback_listeners(std::string_view table, bool ipv6,
                                                                      std::uint16_t port) {
    const std::size_t address_size = ipv6 ? 16 : 4;
    std::vector<std::uint32_t> owners;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid_text;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid_text))
            return std::nullopt;
        if (state != "0A") continue;  // TCP_LISTEN
        auto colon = local.find(':');
        if (colon == std::string::npos) return std::nullopt;
        unsigned char address[16];
        std::uint16_t local_port = 0;
        std::uint32_t uid = 0;
        std::string_view port_text = std::string_view(local).substr(colon + 1);
        if (!parse_proc_net_address(std::string_view(local).substr(0, colon), address, address_size) ||
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), local_port, 16).ec != std::errc() ||
            std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid).ec != std::errc()) {
            return std::nullopt;
        }
        bool reachable = ipv6 ? takes_ipv4_loopback_v6(address) : takes_ipv4_loopback(address);
        if (local_port == port && reachable) owners.push_back(uid);
    }
    return owners;
}

std::optional<std::vector<std::uint32_t>> tcp_table_loopback_listeners(std::span<const unsigned char> table, bool ipv6,
                                                                       std::uint16_t port) {
    const TcpRowLayout& row = ipv6 ? tcp_row_ipv6 : tcp_row_ipv4;
    if (table.size() < tcp_table_header_size) return std::nullopt;
    const std::uint32_t count = little_endian_u32(table.data());
    if ((table.size() - tcp_table_header_size) / row.size < count) return std::nullopt;
    std::vector<std::uint32_t> owners;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* bytes = table.data() + tcp_table_header_size + i * row.size;
        // The port is in network byte order in the low 16 bits; the rest of
        // that DWORD is not defined.
        const std::uint16_t local_port =
            static_cast<std::uint16_t>(bytes[row.local_port] << 8 | bytes[row.local_port + 1]);
        const unsigned char* address = bytes + row.local_address;
        bool reachable = ipv6 ? takes_ipv4_loopback_v6(address) : takes_ipv4_loopback(address);
        if (local_port == port && reachable) owners.push_back(little_endian_u32(bytes + row.owning_pid));
    }
    return owners;
}

}  // namespace quillon::os
