#pragma once

// Durations printed with adaptive units, from years down to nanoseconds: axis tick labels and
// the statistics sidebar. Pure functions; callable from any thread.

#include <cstdint>

namespace quorl {

// Prints `seconds` in the largest unit in which its magnitude is at least 1 (y, mo, d, h, min,
// s, ms, us, ns) with `precision` decimals. Returns what snprintf returns: the length the full
// text would have; the text is cut to fit `size` and always terminated.
int format_duration(char* buffer, int size, int precision, double seconds);

// The steps of a time axis, in seconds, the smallest at or above `seconds`: 1, 2 and 5 times a
// power of ten below a second; 1, 2, 5, 10, 20 and 30 seconds and minutes; 1, 2, 3, 6 and
// 12 hours; then 1, 2 and 5 times a power of ten of days.
double time_step_at_least(double seconds);

// Elapsed time `seconds` with the decimals a multiple of `step` needs, so that two ticks a
// step apart never print alike: below a second with a step under 0.1 s in the unit of the step
// ("125 us", "12.5 ms"), below a minute in seconds ("12.345 s"), from there as
// [D d ]H:MM:SS[.fff] ("6:40:10").
int format_elapsed(char* buffer, int size, double seconds, double step);

// The wall-clock time `seconds` after `start_ns` (ns since the epoch) as HH:MM:SS[.fff], in
// UTC or in local time, with the date in front when the step is a day or more.
int format_clock(char* buffer, int size, std::int64_t start_ns, double seconds, double step, bool utc);

// A tick formatter for the plots: `value` times the double at `scale` (1.0 for seconds, 0.001
// for milliseconds), at precision 2.
int format_axis_duration(double value, char* buffer, int size, void* scale);

}  // namespace quorl
