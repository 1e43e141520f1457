#pragma once

// Durations cross into Python as datetime.timedelta and come back from a timedelta or a float
// of seconds. A Python int is refused on purpose: whether it would mean seconds, milliseconds or
// nanoseconds is exactly the ambiguity these arguments must not have.

#include <datetime.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace nanobind::detail {

template <>
struct type_caster<std::chrono::nanoseconds> {
    NB_TYPE_CASTER(std::chrono::nanoseconds, const_name("datetime.timedelta | float"))

    static constexpr std::int64_t kNanosecondsPerDay = 86'400'000'000'000;

    static void import_datetime() {
        if (PyDateTimeAPI == nullptr) {
            PyDateTime_IMPORT;
        }
    }

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        import_datetime();
        PyObject* object = src.ptr();
        if (PyFloat_Check(object)) {
            const double seconds = PyFloat_AsDouble(object);
            const double ns = std::trunc(seconds * 1e9);
            // Beyond about 292 years either way there is no 64-bit nanosecond count.
            if (!std::isfinite(ns) || ns >= 9.2233720368547758e18 || ns < -9.2233720368547758e18) {
                return false;
            }
            value = std::chrono::nanoseconds{static_cast<std::int64_t>(ns)};
            return true;
        }
        if (PyDelta_Check(object)) {
            std::int64_t ns = 0;
            const bool overflow =
                __builtin_mul_overflow(std::int64_t{PyDateTime_DELTA_GET_DAYS(object)}, kNanosecondsPerDay, &ns) ||
                __builtin_add_overflow(ns, std::int64_t{PyDateTime_DELTA_GET_SECONDS(object)} * 1'000'000'000, &ns) ||
                __builtin_add_overflow(ns, std::int64_t{PyDateTime_DELTA_GET_MICROSECONDS(object)} * 1'000, &ns);
            if (overflow) {
                return false;
            }
            value = std::chrono::nanoseconds{ns};
            return true;
        }
        return false;
    }

    static handle from_cpp(std::chrono::nanoseconds duration, rv_policy, cleanup_list*) noexcept {
        import_datetime();
        // Whole microseconds, truncated toward zero; timedelta normalises the signs.
        const std::int64_t us = duration.count() / 1'000;
        const auto days = static_cast<int>(us / 86'400'000'000);
        const std::int64_t rest = us % 86'400'000'000;
        return PyDelta_FromDSU(days, static_cast<int>(rest / 1'000'000), static_cast<int>(rest % 1'000'000));
    }
};

}  // namespace nanobind::detail
