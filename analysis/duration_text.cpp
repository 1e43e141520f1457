/*
 * Converts durations and margins between the text people write and nanosecond values. Parsing
 * peels views off the front of the input: the blanks go, take_number consumes the digits, and what
 * remains has to be a unit, or nothing when a percent sign closed the text. A margin without that
 * sign goes through parse_duration, and a fixed one is printed through format_ns. Both parsers
 * write their output only when they return an empty string.
 */
#include "analysis/duration_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorl {

namespace {

// 128 bits, so that ten times a value within the int64 range plus one more scaled digit cannot
// overflow before the limit is checked.
__extension__ typedef __int128 Wide;

constexpr const char* kUnitsHint = "write it with a unit: ns, us, ms or s (e.g. 1.5ms or 200us)";

struct Unit {
    std::string_view name;
    std::int64_t ns;
};

// The micro sign (U+00B5) and the Greek mu (U+03BC) look alike but differ in UTF-8, so each has
// its own entry.
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1'000},        {"\xC2\xB5s", 1'000}, {"\xCE\xBCs", 1'000},
    {"ms", 1'000'000}, {"s", 1'000'000'000},
};

bool is_space(char c) {
    return c == ' ' || c == '\t';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits "12.5" off the front of `text`: whole digits and fraction digits. False when there are
// no digits at all.
bool take_number(std::string_view& text, std::string_view& whole, std::string_view& fraction) {
    // Either side of the point may be missing: "5." and ".5" pass, a lone "." does not.
    std::size_t at = 0;
    while (at < text.size() && is_digit(text[at])) {
        ++at;
    }
    whole = text.substr(0, at);
    fraction = {};
    if (at < text.size() && text[at] == '.') {
        const std::size_t begin = ++at;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
        }
        fraction = text.substr(begin, at - begin);
    }
    text.remove_prefix(at);
    return !whole.empty() || !fraction.empty();
}

std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out += text;
    out += '\'';
    return out;
}

}  // namespace

std::int64_t OverMargin::of(std::int64_t period) const {
    if (!is_percent) {
        return ns;
    }
    const long double margin = std::round(static_cast<long double>(period) * percent / 100.0L);
    // Converting a floating value outside the int64 range is undefined, so the result saturates;
    // 9.2e18 lies just under 2^63.
    if (margin >= 9.2e18L) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return margin <= -9.2e18L ? std::numeric_limits<std::int64_t>::min()
                              : static_cast<std::int64_t>(margin);
}

std::string parse_duration(std::string_view text, std::int64_t& ns) {
    std::string_view rest = trim(text);
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        return quoted(text) + " is not a duration: no sign, " + kUnitsHint;
    }
    std::string_view whole, fraction;
    if (!take_number(rest, whole, fraction)) {
        return quoted(text) + " is not a duration: " + kUnitsHint;
    }
    const std::string_view unit_text = trim(rest);
    if (unit_text.empty()) {
        return quoted(text) + " has no unit: " + kUnitsHint;
    }
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
        if (candidate.name == unit_text) {
            unit = &candidate;
        }
    }
    if (unit == nullptr) {
        return quoted(text) + " has an unknown unit " + quoted(unit_text) + ": use ns, us, ms or s";
    }
    // Exact decimal arithmetic: 1.5ms is 1500000 ns, not what a double makes of it.
    constexpr Wide kLimit = std::numeric_limits<std::int64_t>::max();
    Wide value = 0;
    for (const char digit : whole) {
        // Each digit goes in already scaled to nanoseconds: "12us" gives 1000, then 10 * 1000 + 2
        // * 1000 = 12000. Checking after every digit bounds the value however long the number is.
        value = value * 10 + (digit - '0') * Wide{unit->ns};
        if (value > kLimit) {
            return quoted(text) + " is too long: at most 292 years fit";
        }
    }
    // Without this, "1.5000000000ms" with its ten fraction digits would fail the length check
    // below.
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.remove_suffix(1);
    }
    // No unit is longer than 10^9 ns, so a fraction of more than 9 digits (trailing zeros
    // aside) cannot come to whole nanoseconds.
    if (fraction.size() > 9) {
        return quoted(text) + " is finer than a nanosecond";
    }
    Wide digits = 0;
    Wide scale = 1;
    for (const char digit : fraction) {
        digits = digits * 10 + (digit - '0');
        scale *= 10;
    }
    // For "1.5ms", 5 * 1000000 divides by 10 and adds 500000; for "0.5ns", 5 * 1 leaves a
    // remainder and is refused.
    if (digits * unit->ns % scale != 0) {
        return quoted(text) + " is finer than a nanosecond";
    }
    value += digits * unit->ns / scale;
    // The fraction can cross the limit by itself: 9223372036s fits, 9223372036.9s does not.
    if (value > kLimit) {
        return quoted(text) + " is too long: at most 292 years fit";
    }
    ns = static_cast<std::int64_t>(value);
    return {};
}

std::string parse_over_margin(std::string_view text, OverMargin& margin) {
    const std::string_view rest = trim(text);
    if (!rest.empty() && rest.back() == '%') {
        std::string_view number = trim(rest.substr(0, rest.size() - 1));
        std::string_view whole, fraction;
        // Copied first because take_number consumes `number`; whatever it leaves, as in "10x%",
        // refuses the text.
        const std::string digits(number);
        if (!take_number(number, whole, fraction) || !number.empty()) {
            return quoted(text) +
                   " is not a margin: write a share of the period (10%) or a duration (200us)";
        }
        margin.is_percent = true;
        // Not strtod: its decimal point follows the locale.
        std::from_chars(digits.data(), digits.data() + digits.size(), margin.percent);
        margin.ns = 0;
        return {};
    }
    std::int64_t ns = 0;
    std::string problem = parse_duration(text, ns);
    if (!problem.empty()) {
        return problem + ", or a share of the period such as 10%";
    }
    margin.is_percent = false;
    margin.ns = ns;
    return {};
}

std::string format_ns(double ns) {
    char text[64];
    const double magnitude = std::fabs(ns);
    // Each unit from where its rounded text reaches 1: 999.9996 us prints as 1.000 ms, not 1000.000
    // us.
    if (!(magnitude < 999.95)) {
        // The magnitude picks the unit but the signed value is printed: -1500 gives "-1.500 us".
        // NaN fails every comparison and so ends up in us.
        const double divisor = magnitude >= 999'999'500.0 ? 1e9
                               : magnitude >= 999'999.5   ? 1e6
                                                          : 1e3;
        const char* unit = divisor == 1e9 ? "s" : divisor == 1e6 ? "ms" : "us";
        std::snprintf(text, sizeof text, "%.3f %s", ns / divisor, unit);
    } else if (ns == std::floor(ns)) {
        std::snprintf(text, sizeof text, "%.0f ns", ns);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    }
    return text;
}

std::string format_margin(const OverMargin& margin) {
    if (!margin.is_percent) {
        return format_ns(static_cast<double>(margin.ns));
    }
    char text[32];
    // %g drops trailing zeros and keeps six significant digits: 10.0 prints as "10%".
    std::snprintf(text, sizeof text, "%g%%", margin.percent);
    return text;
}

}  // namespace quorl
