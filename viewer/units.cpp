#include "units.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quorl {

namespace {

struct Unit {
    double threshold;  // smallest magnitude, in seconds, printed in this unit
    double divisor;    // larger units divide ...
    double factor;     // ... smaller ones multiply, so that each prints exactly
    const char* format;
};

constexpr Unit kUnits[] = {
    {31536000.0, 31536000.0, 1.0, "%.*f y"},  // 365 days
    {2592000.0, 2592000.0, 1.0, "%.*f mo"},   // 30 days
    {86400.0, 86400.0, 1.0, "%.*f d"},
    {3600.0, 3600.0, 1.0, "%.*f h"},
    {60.0, 60.0, 1.0, "%.*f min"},
    {1.0, 1.0, 1.0, "%.*f s"},
    {0.001, 1.0, 1000.0, "%.*f ms"},
    {0.000001, 1.0, 1000000.0, "%.*f us"},
};

}  // namespace

int format_duration(char* buffer, int size, int precision, double seconds) {
    const double magnitude = std::fabs(seconds);
    for (const Unit& unit : kUnits) {
        if (magnitude >= unit.threshold) {
            const double value = unit.divisor != 1.0 ? seconds / unit.divisor : seconds * unit.factor;
            return std::snprintf(buffer, static_cast<std::size_t>(size), unit.format, precision, value);
        }
    }
    // Below a microsecond, and NaN, which fails every test above.
    return std::snprintf(buffer, static_cast<std::size_t>(size), "%.*f ns", precision, seconds * 1000000000.0);
}

double time_step_at_least(double seconds) {
    static constexpr double kLadder[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 1800,
                                         3600, 7200, 10800, 21600, 43200, 86400};
    if (!(seconds > 0.0) || !std::isfinite(seconds)) {
        return 1.0;
    }
    if (seconds < 1.0 || seconds > 86400.0) {
        // 1, 2 and 5 times a power of ten (of seconds, or of days above a day).
        const double unit = seconds < 1.0 ? 1.0 : 86400.0;
        const double scaled = seconds / unit;
        double power = std::pow(10.0, std::floor(std::log10(scaled)) - 1.0);
        for (;;) {
            for (const double mantissa : {1.0, 2.0, 5.0}) {
                if (mantissa * power >= scaled * (1.0 - 1e-12)) {
                    return mantissa * power * unit;
                }
            }
            power *= 10.0;
        }
    }
    for (const double step : kLadder) {
        if (step >= seconds * (1.0 - 1e-12)) {
            return step;
        }
    }
    return 86400.0;
}

namespace {

// Decimals that show multiples of `step` (in some unit) apart: none for whole steps.
int decimals_for(double step) {
    int decimals = 0;
    double scaled = step;
    while (decimals < 9 && std::fabs(scaled - std::round(scaled)) > 1e-6 * std::fabs(scaled)) {
        scaled *= 10.0;
        ++decimals;
    }
    return decimals;
}

// [D d ]H:MM:SS[.fff] of a non-negative number of seconds.
int format_hms(char* buffer, int size, double seconds, int decimals, const char* sign) {
    const double scale = std::pow(10.0, decimals);
    // Rounded once, in units of the last decimal, so that 59.9996 becomes 1:00.000 and not 0:60.
    const auto units = static_cast<std::int64_t>(std::llround(seconds * scale));
    const auto per_second = static_cast<std::int64_t>(std::llround(scale));
    const std::int64_t whole = units / per_second;
    const std::int64_t fraction = units % per_second;
    const std::int64_t days = whole / 86400;
    const int hours = static_cast<int>(whole / 3600 % 24);
    const int minutes = static_cast<int>(whole / 60 % 60);
    const int secs = static_cast<int>(whole % 60);
    char tail[24] = "";
    if (decimals > 0) {
        std::snprintf(tail, sizeof tail, ".%0*lld", decimals, static_cast<long long>(fraction));
    }
    if (days > 0) {
        return std::snprintf(buffer, static_cast<std::size_t>(size), "%s%lld d %02d:%02d:%02d%s", sign,
                             static_cast<long long>(days), hours, minutes, secs, tail);
    }
    return std::snprintf(buffer, static_cast<std::size_t>(size), "%s%d:%02d:%02d%s", sign, hours, minutes, secs, tail);
}

}  // namespace

int format_elapsed(char* buffer, int size, double seconds, double step) {
    if (std::fabs(seconds) < std::fabs(step) * 1e-6) {
        seconds = 0.0;  // a tick computed a hair off zero (or -0.0) reads as 0, not -0
    }
    const double magnitude = std::fabs(seconds);
    if (!std::isfinite(seconds)) {
        return std::snprintf(buffer, static_cast<std::size_t>(size), "%f s", seconds);
    }
    if (magnitude >= 60.0) {
        return format_hms(buffer, size, magnitude, step < 1.0 ? decimals_for(step) : 0, seconds < 0 ? "-" : "");
    }
    if (magnitude >= 1.0 || step >= 0.1) {
        return std::snprintf(buffer, static_cast<std::size_t>(size), "%.*f s", decimals_for(step), seconds);
    }
    // Below a second, the unit in which the step is at least a tenth.
    const double unit = step >= 1e-4 ? 1e-3 : step >= 1e-7 ? 1e-6 : 1e-9;
    const char* format = unit == 1e-3 ? "%.*f ms" : unit == 1e-6 ? "%.*f us" : "%.*f ns";
    return std::snprintf(buffer, static_cast<std::size_t>(size), format, decimals_for(step / unit), seconds / unit);
}

int format_clock(char* buffer, int size, std::int64_t start_ns, double seconds, double step, bool utc) {
    // Whole seconds and the fraction apart: the epoch in ns does not fit a double exactly.
    const int decimals = step < 1.0 ? decimals_for(step) : 0;
    const double scale = std::pow(10.0, decimals);
    const std::int64_t start_units = start_ns / static_cast<std::int64_t>(std::llround(1e9 / scale));
    const std::int64_t units = start_units + static_cast<std::int64_t>(std::llround(seconds * scale));
    const auto per_second = static_cast<std::int64_t>(std::llround(scale));
    std::int64_t whole = units / per_second;
    std::int64_t fraction = units % per_second;
    if (fraction < 0) {
        fraction += per_second;
        --whole;
    }
    const auto time = static_cast<std::time_t>(whole);
    std::tm parts{};
    if ((utc ? gmtime_r(&time, &parts) : localtime_r(&time, &parts)) == nullptr) {
        return std::snprintf(buffer, static_cast<std::size_t>(size), "?");
    }
    char tail[24] = "";
    if (decimals > 0) {
        std::snprintf(tail, sizeof tail, ".%0*lld", decimals, static_cast<long long>(fraction));
    }
    if (step >= 86400.0) {
        return std::snprintf(buffer, static_cast<std::size_t>(size), "%04d-%02d-%02d", parts.tm_year + 1900,
                             parts.tm_mon + 1, parts.tm_mday);
    }
    return std::snprintf(buffer, static_cast<std::size_t>(size), "%02d:%02d:%02d%s", parts.tm_hour, parts.tm_min,
                         parts.tm_sec, tail);
}

int format_axis_duration(double value, char* buffer, int size, void* scale) {
    return format_duration(buffer, size, 2, value * *static_cast<const double*>(scale));
}

}  // namespace quorl
