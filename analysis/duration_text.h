#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorl {

// How far a cycle's jitter may exceed the nominal period before the cycle counts as over: a
// share of the period or a fixed time.
struct OverMargin {
    bool is_percent = true;
    double percent = 10.0;  // of the period, when is_percent
    std::int64_t ns = 0;    // otherwise

    // The margin for `period` (ns), rounded to the nearest ns.
    std::int64_t of(std::int64_t period) const;
};

// Reads a duration written with its unit: "1.5ms", "200us", "2 ms", "1500000ns", "1s" (units
// ns, us or µs, ms, s; decimals allowed down to whole nanoseconds). A bare number is refused,
// since nothing tells its unit. Returns why `text` is not a duration, or empty with `ns` set.
std::string parse_duration(std::string_view text, std::int64_t& ns);

// Reads a margin: a percentage of the period ("10%") or a duration as parse_duration reads it.
std::string parse_over_margin(std::string_view text, OverMargin& margin);

// A time for people to read, in the unit its magnitude calls for: "850 ns", "12.345 us",
// "1.234 ms", "2.500 s".
std::string format_ns(double ns);

// The margin as written: "10%" or a duration.
std::string format_margin(const OverMargin& margin);

}  // namespace quorl
