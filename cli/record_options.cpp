/*
 * Turns option texts into checked values and byte counts back into readable text. Each parser
 * trims its input, requires the whole of it to match, and returns an empty optional with a message
 * in error when it does not. The message quotes the trimmed text, so the caller only has to add
 * the option's name. error is left alone on success.
 */
#include "record_options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace quorl::cli {

namespace {

// The result is a view into the caller's characters and is valid only as long as they are. The
// casts matter because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::string quoted(std::string_view text) {
    std::string result(1, '\'');
    result.append(text);
    result += '\'';
    return result;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The multiplier of a size unit; 0 when `unit` is none.
long double unit_multiplier(std::string_view unit) {
    if (unit.empty() || equal_ignoring_case(unit, "B")) {
        return 1;
    }
    static constexpr char kPrefixes[] = "KMGTPE";
    for (int power = 1; power <= 6; ++power) {
        const char prefix[2] = {kPrefixes[power - 1], '\0'};
        const std::string letter(prefix);
        // A bare letter and the iB form count in powers of 1024, the B form in powers of 1000, in
        // upper or lower case. So 2G and 2GiB are 2,147,483,648 bytes, while 2GB is 2,000,000,000.
        if (equal_ignoring_case(unit, letter) || equal_ignoring_case(unit, letter + "iB")) {
            return std::pow(1024.0L, power);
        }
        if (equal_ignoring_case(unit, letter + "B")) {
            return std::pow(1000.0L, power);
        }
    }
    return 0;
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view text, std::string& error) {
    const std::string_view given = trim(text);
    const std::string shape = quoted(given) + " is not a size (examples: 512M, 2G, 1GiB, 1000000)";
    std::size_t digits_end = 0;
    // Splits the text into number and unit: "1.5 GiB" gives "1.5" and, after trimming, "GiB". A
    // sign is not accepted here, so "-5" has an empty number and is refused.
    while (
        digits_end < given.size() &&
        (std::isdigit(static_cast<unsigned char>(given[digits_end])) || given[digits_end] == '.')) {
        ++digits_end;
    }
    const std::string_view number = given.substr(0, digits_end);
    const std::string_view unit = trim(given.substr(digits_end));
    if (number.empty()) {
        error = shape;
        return std::nullopt;
    }
    const long double multiplier = unit_multiplier(unit);
    if (multiplier == 0) {
        error = shape;
        return std::nullopt;
    }
    // A plain count is read exactly; doubles would round counts beyond 2^53.
    if (number.find('.') == std::string_view::npos && multiplier == 1) {
        std::uint64_t bytes = 0;
        const auto [end, result] =
            std::from_chars(number.data(), number.data() + number.size(), bytes);
        // 18446744073709551615 is the largest count that fits. One more is reported as too large
        // and not as malformed.
        if (result == std::errc::result_out_of_range) {
            error = quoted(given) + " is more bytes than can be counted";
            return std::nullopt;
        }
        if (result != std::errc() || end != number.data() + number.size()) {
            error = shape;
            return std::nullopt;
        }
        return bytes;
    }
    double value = 0;
    const auto [end, result] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The scan above lets several dots through. For "1.2.3" from_chars stops at the second dot, so
    // the comparison with the end refuses it.
    if (result != std::errc() || end != number.data() + number.size()) {
        error = shape;
        return std::nullopt;
    }
    const long double bytes = static_cast<long double>(value) * multiplier;
    // The bound is 2^64, and converting a value that large to 64 bits would be undefined. "16E" is
    // exactly 2^64 and is refused, "15E" fits.
    if (bytes >= 18446744073709551616.0L) {
        error = quoted(given) + " is more bytes than can be counted";
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(bytes);  // a fraction of a byte is dropped
}

std::string format_byte_size(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // The first division is done here, so unit 0 is KiB: 1536 bytes become 1.5 and are shown as
    // "1.5 KiB".
    long double value = static_cast<long double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2Lf", value);
    std::string shown(text);
    // "1.50" reads as "1.5", "1.00" as "1".
    while (shown.back() == '0') {
        shown.pop_back();
    }
    // The zero stripping stops at the dot, so digits before it are kept: "10.00" becomes "10." and
    // then "10".
    if (shown.back() == '.') {
        shown.pop_back();
    }
    return shown + " " + kUnits[unit];
}

std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text, std::string& error) {
    const std::string_view given = trim(text);
    double seconds = 0;
    const auto [end, result] = std::from_chars(given.data(), given.data() + given.size(), seconds);
    // from_chars also reads "inf" and "nan", which isfinite refuses. Trailing text such as the
    // unit in "5s" fails the end comparison.
    if (given.empty() || result != std::errc() || end != given.data() + given.size() ||
        !std::isfinite(seconds)) {
        error = quoted(given) + " is not a number of seconds";
        return std::nullopt;
    }
    if (seconds < 0) {
        error = quoted(given) + " is negative; give a number of seconds";
        return std::nullopt;
    }
    // Nanosecond counts of 64 bits reach 292 years; a century is more than anyone keeps.
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;
    if (seconds > kLongest) {
        error = quoted(given) + " seconds is longer than a century";
        return std::nullopt;
    }
    // Rounds to the nearest nanosecond, so 1.5 gives 1,500,000,000. The century limit keeps the
    // product near 3.2e18 at most, below the 9.2e18 that 64 bits hold.
    return std::chrono::nanoseconds{std::llround(seconds * 1e9)};
}

std::optional<TcpAddress> parse_tcp_address(std::string_view text, std::string& error) {
    const std::string_view given = trim(text);
    TcpAddress address;
    std::string_view port = given;
    if (!given.empty() && given.front() == '[') {
        const auto close = given.find(']');
        // The size test comes first so that the character after the bracket is read only if it
        // exists. "[::1]:5555" gives the host "::1" and the port "5555".
        if (close == std::string_view::npos || close + 1 >= given.size() ||
            given[close + 1] != ':') {
            error = quoted(given) + " is not [HOST]:PORT";
            return std::nullopt;
        }
        address.host = std::string(given.substr(1, close - 1));
        port = given.substr(close + 2);
    } else if (const auto colon = given.find(':'); colon != std::string_view::npos) {
        // A second colon outside brackets leaves it unclear where the host ends, so the text is
        // refused instead of split at a guess.
        if (given.find(':', colon + 1) != std::string_view::npos) {
            error = quoted(given) + ": write an IPv6 address in brackets, as in [::1]:5555";
            return std::nullopt;
        }
        address.host = std::string(given.substr(0, colon));
        port = given.substr(colon + 1);
    } else {
        address.host = kLoopbackAddress;
    }
    // Catches ":5555" and "[]:5555". A port alone has already been given the loopback address.
    if (address.host.empty()) {
        error = quoted(given) +
                " names no host: give the port alone for this machine only, or a host "
                "before the colon (0.0.0.0 for every interface)";
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, result] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsing into a wider type lets 70000 be seen as out of range before the cast to 16 bits,
    // which would otherwise cut it to 4464.
    if (port.empty() || result != std::errc() || end != port.data() + port.size() ||
        value > 65535) {
        error = quoted(given) + " has no port from 0 to 65535 (0 lets the system choose)";
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

}  // namespace quorl::cli
