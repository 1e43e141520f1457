#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The loops that every value of a recording passes through, over batches of values. Each comes
// twice, for the processor's wide vector instructions (AVX2) and for any x86-64, the heaviest
// also for AVX-512, and the one the processor runs is picked at first use: plain loops are
// compiled twice by the compiler; those whose vector form it does not find by itself are
// written out with intrinsics. (No
// ifunc-based function multiversioning: its resolvers run before a sanitizer's runtime.)
namespace quorl::kernels {

// The widest instructions the kernels use, in ascending order. Where a loop has no version
// for the widest, it runs the next narrower one.
enum class Width : std::uint8_t { Plain, Avx2, Avx512 };

// The widest this processor runs.
Width supported_width();
// Makes the kernels use at most `width` (never more than the processor runs): for tests, which
// run every version on one machine. Not while another thread runs a kernel.
void use_width(Width width);

// The least and the greatest of `count` (at least 1) values.
void min_max(const std::int64_t* values, std::size_t count, std::int64_t& low, std::int64_t& high);

// The figures of a batch of values: the least and the greatest, the sums of their distances
// d = value - pivot and of d^2 as 32-bit d, and how many exceed each of two limits. The sums are
// exact when every distance lies within (-2^25, 2^25) and there are fewer than 2^13 values,
// which the extremes tell.
struct BatchFigures {
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::int64_t sum = 0;
    std::uint64_t squares = 0;
    std::array<std::uint64_t, 2> above{};
};

// Two limits to count the values above; the largest int64 for none.
using Limits = std::array<std::int64_t, 2>;

// In one pass over `count` (at least 1) values: their BatchFigures around `pivot`, and the
// LogHistogram bucket of each (LogHistogram::index_of) in `buckets`.
BatchFigures extremes_sums_and_buckets(const std::int64_t* values, std::size_t count,
                                       std::int64_t pivot, const Limits& limits,
                                       std::uint32_t* buckets);

// The LogHistogram bucket of each of `count` values.
void buckets(const std::int64_t* values, std::size_t count, std::uint32_t* buckets);

// Turns the sample words at the front of `bytes` (at most `count` words) into absolute
// times: reference + word. Stops at the first command word; returns how many were samples.
std::size_t decode_samples(const std::uint8_t* bytes, std::size_t count, std::int64_t reference,
                           std::int64_t* times);

// How many of the words at the front of `bytes` (at most `count`) are sample words: where the
// first command word lies, found without decoding the samples before it.
std::size_t count_samples(const std::uint8_t* bytes, std::size_t count);

// `cycles` cycles from their ticks: start of cycle c at ticks[2c], end at ticks[2c + 1].
// Writes each start, its jitter (the time since the previous start; `previous` for the first)
// and its up time. Differences wrap instead of overflowing.
void split_cycles(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                  std::int64_t* starts, std::int64_t* jitter, std::int64_t* up);

// One series of a batch of cycles as cycle_figures works it out: its figures around `pivot`
// with its `limits`, and the bucket of each value in `buckets` (room for one per cycle).
struct SeriesBatch {
    std::int64_t pivot = 0;
    Limits limits{};
    std::uint32_t* buckets = nullptr;
    BatchFigures figures;
};

// split_cycles and extremes_sums_and_buckets of both series in one pass over `cycles` (at
// least 1) cycles, without storing the series: what each series' figures and buckets would be
// from the jitter and the up times split_cycles gives.
void cycle_figures(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                   SeriesBatch& jitter, SeriesBatch& up);

}  // namespace quorl::kernels
