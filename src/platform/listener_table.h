// The systems' tables of listening TCP sockets, read as plain data: which
// sockets listen on a port for connections to 127.0.0.1, and who owns them.
// Both readers are portable; each system's os file uses its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillon::os {

// The owners' uids of the LISTEN rows on `port` that take 127.0.0.1, from
// the text of /proc/net/tcp (ipv6 false) or /proc/net/tcp6 (ipv6 true).
// nullopt when a row cannot be read.
std::optional<std::vector<std::uint32_t>> proc_net_loopback_listeners(std::string_view table, bool ipv6,
                                                                      std::uint16_t port);

// The owning pids of the rows on `port` that take 127.0.0.1, from the bytes
// that GetExtendedTcpTable gives for TCP_TABLE_OWNER_PID_LISTENER: a
// MIB_TCPTABLE_OWNER_PID (ipv6 false) or MIB_TCP6TABLE_OWNER_PID (ipv6
// true). nullopt when the bytes are too few for the rows they announce.
std::optional<std::vector<std::uint32_t>> tcp_table_loopback_listeners(std::span<const unsigned char> table, bool ipv6,
                                                                       std::uint16_t port);

}  // namespace quillon::os
