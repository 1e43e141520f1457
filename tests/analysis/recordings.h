#pragma once

// Recordings for the analysis tests, written by the real probe, and the figures they must give,
// worked out the plain way: every value kept, sorted, ranked.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_endpoints.h"
#include "support/probe_stream.h"

namespace quorl::testing {

inline constexpr std::int64_t kStart = 1'706'745'599'250'000'000;  // 2024-01-31 23:59:59.25 UTC
inline constexpr std::int64_t kUs = 1'000;
inline constexpr std::int64_t kMs = 1'000'000;
inline constexpr std::int64_t kS = 1'000'000'000;

// The bytes of a complete stream with these absolute tick times, as the probe writes it.
inline std::vector<std::uint8_t> probe_recording(const std::vector<std::int64_t>& ticks,
                                                 std::int64_t period = kMs,
                                                 std::int64_t threshold = 0, int priority = 7) {
    ProbeStream stream("proc", "loop", std::chrono::nanoseconds{kStart},
                       std::chrono::nanoseconds{threshold}, std::chrono::nanoseconds{period},
                       priority);
    for (const std::int64_t tick : ticks) {
        stream.tick(std::chrono::nanoseconds{tick});
    }
    return stream.finish();
}

// Ticks of `cycles` cycles of `period` starting 1 ms after kStart, each up for `up`.
inline std::vector<std::int64_t> regular_ticks(int cycles, std::int64_t period = kMs,
                                               std::int64_t up = 200 * kUs) {
    std::vector<std::int64_t> ticks;
    for (int c = 0; c < cycles; ++c) {
        const std::int64_t start = kStart + kMs + c * period;
        ticks.push_back(start);
        ticks.push_back(start + up);
    }
    return ticks;
}

// Read-only bytes in memory as an endpoint; `max_read` caps each read.
inline std::unique_ptr<fuzz::MemoryIO> memory(const std::vector<std::uint8_t>& bytes,
                                              std::size_t max_read = static_cast<std::size_t>(-1)) {
    return std::make_unique<fuzz::MemoryIO>(bytes.data(), bytes.size(), max_read);
}

// One series as a test sees it: the values in order, and the start of each value's cycle.
struct PlainSeries {
    std::vector<std::int64_t> values;
    std::vector<std::int64_t> starts;
};

// Jitter (start to start) and up time (start to end) straight from the tick list.
struct PlainCycles {
    PlainSeries jitter;
    PlainSeries up;
};

inline PlainCycles plain_cycles(const std::vector<std::int64_t>& ticks) {
    PlainCycles cycles;
    for (std::size_t k = 0; k < ticks.size(); k += 2) {
        if (k >= 2) {
            cycles.jitter.values.push_back(ticks[k] - ticks[k - 2]);
            cycles.jitter.starts.push_back(ticks[k]);
        }
        if (k + 1 < ticks.size()) {
            cycles.up.values.push_back(ticks[k + 1] - ticks[k]);
            cycles.up.starts.push_back(ticks[k]);
        }
    }
    return cycles;
}

// The nearest-rank percentile numerator / denominator: the smallest value with at least that
// share of the values at or below it, by integer arithmetic.
inline std::int64_t sorted_percentile(const std::vector<std::int64_t>& values,
                                      std::int64_t numerator, std::int64_t denominator) {
    const auto n = static_cast<std::int64_t>(values.size());
    const std::int64_t rank =
        std::max<std::int64_t>(1, (numerator * n + denominator - 1) / denominator);
    return values[static_cast<std::size_t>(rank - 1)];
}

inline std::int64_t plain_percentile(std::vector<std::int64_t> values, std::int64_t numerator,
                                     std::int64_t denominator) {
    std::sort(values.begin(), values.end());
    return sorted_percentile(values, numerator, denominator);
}

// The promise of a percentile: within 0.1 % of the exact value, or 1 ns, whichever is larger.
inline bool within_bound(std::int64_t reported, std::int64_t exact) {
    const long double error =
        std::fabs(static_cast<long double>(reported) - static_cast<long double>(exact));
    return error <= std::max(1.0L, std::fabs(static_cast<long double>(exact)) / 1000.0L);
}

// The mean of the distances from the first value: the values near 2^62 lose no digits then.
inline long double plain_mean_offset(const std::vector<std::int64_t>& values) {
    const auto pivot = static_cast<long double>(values.front());
    long double sum = 0;
    for (const std::int64_t v : values) {
        sum += static_cast<long double>(v) - pivot;
    }
    return sum / static_cast<long double>(values.size());
}

inline long double plain_mean(const std::vector<std::int64_t>& values) {
    return static_cast<long double>(values.front()) + plain_mean_offset(values);
}

// Population standard deviation, two passes over the distances from the first value.
inline long double plain_stddev(const std::vector<std::int64_t>& values) {
    const auto pivot = static_cast<long double>(values.front());
    const long double mean = plain_mean_offset(values);
    long double squares = 0;
    for (const std::int64_t v : values) {
        const long double deviation = (static_cast<long double>(v) - pivot) - mean;
        squares += deviation * deviation;
    }
    return std::sqrt(squares / static_cast<long double>(values.size()));
}

// An endpoint whose reads fail with EIO once `good` bytes have been read, as a failing disk.
class FailingIO final : public AbstractIO {
  public:
    FailingIO(const std::vector<std::uint8_t>& bytes, std::size_t good)
        : AbstractIO(access::Read, access::Read),
          memory_(bytes.data(), bytes.size(), 1000),
          good_(good) {}
    ~FailingIO() override { close(); }
    long read(void* buffer, long size) override {
        if (position_ >= good_) {
            errno = EIO;
            return -1;
        }
        const long n =
            memory_.read(buffer, std::min<long>(size, static_cast<long>(good_ - position_)));
        position_ += static_cast<std::size_t>(n > 0 ? n : 0);
        return n;
    }
    long write(const void*, long) override { return -1; }
    std::error_code seek(long position) override {
        position_ = static_cast<std::size_t>(position);
        return memory_.seek(position);
    }

  protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

  private:
    fuzz::MemoryIO memory_;
    std::size_t good_;
    std::size_t position_ = 0;
};

}  // namespace quorl::testing
