// Which listening addresses take a connection made to 127.0.0.1, as the
// systems' socket tables give them (network byte order).
#pragma once

#include <cstring>

namespace quillon::os {

// 127.0.0.1 or the IPv4 wildcard.
inline bool takes_ipv4_loopback(const unsigned char* address) {
    static constexpr unsigned char loopback[4] = {127, 0, 0, 1};
    static constexpr unsigned char any[4] = {};
    return std::memcmp(address, loopback, 4) == 0 || std::memcmp(address, any, 4) == 0;
}

// The IPv6 wildcard (dual-stack sockets take IPv4 too) or an IPv4-mapped
// address that takes 127.0.0.1.
inline bool takes_ipv4_loopback_v6(const unsigned char* address) {
    static constexpr unsigned char any[16] = {};
    static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address, any, 16) == 0) return true;
    return std::memcmp(address, mapped_prefix, 12) == 0 && takes_ipv4_loopback(address + 12);
}

}  // namespace quillon::os
