#pragma once

#include <chrono>

namespace quorl {

// Wall-clock time in ns since the Unix epoch: the time base of every tick.
inline std::chrono::nanoseconds since_epoch() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

// `since_epoch()` as it was when the library was loaded; the same value on every call.
std::chrono::nanoseconds start_time();

}  // namespace quorl
