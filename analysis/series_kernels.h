#pragma once

#include <cstddef>
#include <cstdint>

// The loops that every value of a recording passes through, over batches of values. Each comes
// twice, for the processor's wide vector instructions (AVX2) and for any x86-64, and the one the
// processor runs is picked at first use: plain loops are compiled twice by the compiler; those
// whose vector form it does not find by itself are written out with AVX2 intrinsics. (No
// ifunc-based function multiversioning: its resolvers run before a sanitizer's runtime.)
namespace quorl::kernels {

// The least and the greatest of `count` (at least 1) values.
void min_max(const std::int64_t* values, std::size_t count, std::int64_t& low, std::int64_t& high);

// In one pass: the least and the greatest of `count` (at least 1) values, and the sums of
// their distances d = value - pivot and of d^2 as 32-bit d. The sums are exact when every
// distance lies within (-2^25, 2^25) and count is below 2^13, which the extremes tell.
void extremes_and_sums(const std::int64_t* values, std::size_t count, std::int64_t pivot,
                       std::int64_t& low, std::int64_t& high, std::int64_t& sum,
                       std::uint64_t& squares);

// Turns the sample words at the front of `bytes` (at most `count` words) into absolute
// times: reference + word. Stops at the first command word; returns how many were samples.
std::size_t decode_samples(const std::uint8_t* bytes, std::size_t count, std::int64_t reference,
                           std::int64_t* times);

// How many of `count` values exceed `limit`.
std::uint64_t count_above(const std::int64_t* values, std::size_t count, std::int64_t limit);

// `cycles` cycles from their ticks: start of cycle c at ticks[2c], end at ticks[2c + 1].
// Writes each start, its jitter (the time since the previous start; `previous` for the first)
// and its up time. Differences wrap instead of overflowing.
void split_cycles(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                  std::int64_t* starts, std::int64_t* jitter, std::int64_t* up);

// Bucket indexes of `count` values in [0, 2^63) that lie in two neighbouring runs of buckets:
// (value >> low_shift) + low_base, or, for values with bit `high_bit` set when `two_runs`,
// (value >> (low_shift + 1)) + high_base.
void two_run_indexes(const std::int64_t* values, std::size_t count, unsigned low_shift,
                     std::uint64_t low_base, std::uint64_t high_base, unsigned high_bit,
                     bool two_runs, std::uint32_t* indexes);

}  // namespace quorl::kernels
