#pragma once

// Durations printed with adaptive units, from years down to nanoseconds: axis tick labels and
// the statistics sidebar. Pure functions; callable from any thread.

namespace quorl {

// Prints `seconds` in the largest unit in which its magnitude is at least 1 (y, mo, d, h, min,
// s, ms, us, ns) with `precision` decimals. Returns what snprintf returns: the length the full
// text would have; the text is cut to fit `size` and always terminated.
int format_duration(char* buffer, int size, int precision, double seconds);

// A tick formatter for the plots: `value` times the double at `scale` (1.0 for seconds, 0.001
// for milliseconds), at precision 2.
int format_axis_duration(double value, char* buffer, int size, void* scale);

}  // namespace quorl
