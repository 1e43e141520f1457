// How `quorl record` reads sizes, durations and TCP addresses from its command line.
#include "cli/record_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorl::cli {
namespace {

// Units here step by 1024, so decimal sizes such as 10GB are written out in full in the tables
// below.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

TEST(ByteSize, ReadsCountsAndUnits) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    // A lone letter or an iB ending counts in powers of 1024, while a letter followed by B counts
    // in powers of 1000: 4k is 4096 but 4KB is 4000. Case and surrounding spaces do not matter,
    // and a fraction of a byte is dropped, so 2.5 gives 2. The last two rows both come to 2^64,
    // one more than UINT64_MAX, and must be refused rather than wrap to 0.
    for (const Case& c : {
             Case{"0", 0},
             Case{"1000000", 1'000'000},
             Case{"18446744073709551615", UINT64_MAX},
             Case{"512M", 512 * kMiB},
             Case{"2G", 2 * kGiB},
             Case{"1GiB", kGiB},
             Case{"1gib", kGiB},
             Case{"1.5G", kGiB + kGiB / 2},
             Case{"10GB", 10'000'000'000},
             Case{"4k", 4 * kKiB},
             Case{"4KB", 4000},
             Case{"3T", 3 * kGiB * 1024},
             Case{"100B", 100},
             Case{" 2 G ", 2 * kGiB},
             Case{"2.5", 2},
             Case{"", std::nullopt},
             Case{"G", std::nullopt},
             Case{"-1G", std::nullopt},
             Case{"12X", std::nullopt},
             Case{"1e3", std::nullopt},
             Case{"1..5G", std::nullopt},
             Case{"18446744073709551616", std::nullopt},
             Case{"16E", std::nullopt},
         }) {
        // A fresh string for each row, so a message from a refused text cannot carry over into the
        // next check.
        std::string error;
        EXPECT_EQ(parse_byte_size(c.text, error), c.bytes) << "'" << c.text << "'";
        // The message must be empty exactly when a value came back.
        EXPECT_EQ(error.empty(), c.bytes.has_value()) << "'" << c.text << "': " << error;
    }
}

TEST(ByteSize, IsShownInTheLargestUnitThatFits) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // At most two decimals are shown and trailing zeros go: 1 GiB + 64 MiB is 1.0625 GiB, shown as
    // 1.06. UINT64_MAX is one byte short of 16 EiB and rounds up to it.
    for (const Case& c :
         {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{1023, "1023 bytes"}, Case{1024, "1 KiB"},
          Case{kGiB, "1 GiB"}, Case{kGiB + 64 * kMiB, "1.06 GiB"}, Case{kMiB * 3 / 2, "1.5 MiB"},
          Case{UINT64_MAX, "16 EiB"}}) {
        EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
    }
}

TEST(Seconds, ReadsNonNegativeNumbers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> nanoseconds;
    };
    // Exponents are accepted here, unlike in byte sizes, but a unit suffix is not. 1e300 is a
    // finite number whose nanoseconds cannot fit in 64 bits, so it must fail.
    for (const Case& c :
         {Case{"2", 2'000'000'000}, Case{"0.5", 500'000'000}, Case{"1e2", 100'000'000'000},
          Case{"0", 0}, Case{"0.000000001", 1}, Case{"-1", std::nullopt}, Case{"nan", std::nullopt},
          Case{"inf", std::nullopt}, Case{"2s", std::nullopt}, Case{"", std::nullopt},
          Case{"1e300", std::nullopt}}) {
        std::string error;
        const auto duration = parse_seconds(c.text, error);
        // Comparing raw counts also pins the tick to one nanosecond; the optional keeps a refused
        // text distinct from a valid zero.
        EXPECT_EQ(duration ? std::optional<std::int64_t>(duration->count()) : std::nullopt,
                  c.nanoseconds)
            << "'" << c.text << "'";
        EXPECT_EQ(error.empty(), c.nanoseconds.has_value()) << "'" << c.text << "': " << error;
    }
}

// A port alone means this machine only; a host must be written out to let others in.
TEST(TcpAddress, APortAloneIsTheLoopbackAddress) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> address;
    };
    using Address = std::pair<std::string, std::uint16_t>;
    // An IPv6 host needs brackets, which are stripped from the result; without them ::1:5555 does
    // not show where the port begins. An empty host is refused instead of falling back to
    // loopback. Port 0 is accepted, and 65536 is one past the 16-bit limit.
    for (const Case& c : {
             Case{"5555", Address{"127.0.0.1", 5555}},
             Case{"0", Address{"127.0.0.1", 0}},
             Case{"0.0.0.0:5555", Address{"0.0.0.0", 5555}},
             Case{"192.168.1.7:80", Address{"192.168.1.7", 80}},
             Case{"localhost:65535", Address{"localhost", 65535}},
             Case{"[::]:5555", Address{"::", 5555}},
             Case{"[::1]:0", Address{"::1", 0}},
             Case{":5555", std::nullopt},
             Case{"[]:5555", std::nullopt},
             Case{"::1:5555", std::nullopt},
             Case{"[::1]5555", std::nullopt},
             Case{"[::1", std::nullopt},
             Case{"host:", std::nullopt},
             Case{"65536", std::nullopt},
             Case{"-1", std::nullopt},
             Case{"http", std::nullopt},
             Case{"", std::nullopt},
         }) {
        std::string error;
        const auto address = parse_tcp_address(c.text, error);
        // The result is repacked as a pair so that host and port are compared together, with a
        // refusal as nullopt.
        EXPECT_EQ(
            address ? std::optional<Address>(Address{address->host, address->port}) : std::nullopt,
            c.address)
            << "'" << c.text << "'";
        EXPECT_EQ(error.empty(), c.address.has_value()) << "'" << c.text << "': " << error;
    }
}

}  // namespace
}  // namespace quorl::cli
