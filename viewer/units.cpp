#include "units.h"

#include <cmath>
#include <cstdio>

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

int format_axis_duration(double value, char* buffer, int size, void* scale) {
    return format_duration(buffer, size, 2, value * *static_cast<const double*>(scale));
}

}  // namespace quorl
