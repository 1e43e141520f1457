#pragma once

// The values of `quorl record`'s options, read from their command-line text. Each parser
// returns nothing for text it cannot read and says why in `error`, in words a user can act on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::cli {

// A byte count: digits with an optional fraction and unit, as in 512M, 2G, 1.5GiB, 10GB or
// 1000000. K, M, G, T, P and E alone or with "iB" count in powers of 1024, with "B" in powers
// of 1000 (as GNU coreutils read them); the letters in either case.
std::optional<std::uint64_t> parse_byte_size(std::string_view text, std::string& error);

// A byte count for people: "812 bytes", "1 GiB", "1.06 GiB", "812.3 MiB".
std::string format_byte_size(std::uint64_t bytes);

// A duration in seconds with a fraction ("2", "0.5", "1e2"), not negative.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text, std::string& error);

// Where the TCP listener binds. A port alone binds the loopback address, so that only this
// machine can connect unless the user names an address other machines reach.
struct TcpAddress {
    std::string host;  // a name or a numeric address; an IPv6 address without brackets
    std::uint16_t port = 0;
};

// "[HOST:]PORT", an IPv6 host in brackets ("[::1]:5555"); PORT 0 lets the system choose.
std::optional<TcpAddress> parse_tcp_address(std::string_view text, std::string& error);

inline constexpr const char* kLoopbackAddress = "127.0.0.1";

}  // namespace quorl::cli
